#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::api {

// Records the service answers. Each reader takes the whole body and gives none when it is not that
// record: one JSON object, keys matched exactly, a repeated key or a wrong member type refused,
// unknown keys ignored, a missing or null optional key absent. Readers never report why: their
// input holds secrets.

struct SessionUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool operator==(const SessionUser&) const = default;
};

// Both tokens go into request bodies and headers later, so a Session whose tokens hold anything
// but visible ASCII is refused.
struct Session {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;
  SessionUser user;
  bool operator==(const Session&) const = default;
};

struct ErrorBody {
  std::string code;
};

struct MfaChallengeBody {
  bool mfa_required = false;
  std::string mfa_token;
  std::string factor_id;
};

struct MfaStatus {
  bool enabled = false;
};

struct MfaEnrollment {
  std::string factor_id;
  std::string qr_code;
  std::string secret;
};

struct Answer {
  std::optional<std::string> status;
};

struct Saved {
  std::optional<std::string> name;
};

std::optional<Session> read_session(std::string_view body);
std::optional<ErrorBody> read_error_body(std::string_view body);
std::optional<MfaChallengeBody> read_mfa_challenge(std::string_view body);
std::optional<MfaStatus> read_mfa_status(std::string_view body);
std::optional<MfaEnrollment> read_mfa_enrollment(std::string_view body);
std::optional<Answer> read_answer(std::string_view body);
std::optional<Saved> read_saved(std::string_view body);

// True when every byte is visible ASCII ("!" to "~").
bool is_visible_ascii(std::string_view text);

}  // namespace vantrel::api
