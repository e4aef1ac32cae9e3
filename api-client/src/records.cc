#include "api-client/records.h"

namespace vantrel::api {

namespace {

// The record, or none: a reading error is not passed on, its text could quote a secret.
template <class T>
std::optional<T> read(std::string_view body) {
  try {
    return from_json<T>(body);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::optional<Session> read_session(std::string_view body) {
  auto s = read<Session>(body);
  // Tokens end up in an Authorization header or a request body; anything but visible ASCII there
  // would be a header injection or a broken request, so such an answer is not a session.
  if (s && (!is_visible_ascii(s->access_token) || !is_visible_ascii(s->refresh_token))) {
    return std::nullopt;
  }
  return s;
}

std::optional<ErrorBody> read_error_body(std::string_view body) { return read<ErrorBody>(body); }

std::optional<MfaChallengeBody> read_mfa_challenge(std::string_view body) {
  return read<MfaChallengeBody>(body);
}

std::optional<MfaStatus> read_mfa_status(std::string_view body) { return read<MfaStatus>(body); }

std::optional<MfaEnrollment> read_mfa_enrollment(std::string_view body) {
  return read<MfaEnrollment>(body);
}

std::optional<Answer> read_answer(std::string_view body) { return read<Answer>(body); }

std::optional<Saved> read_saved(std::string_view body) { return read<Saved>(body); }

}  // namespace vantrel::api
