#include "api-client/records.h"

#include "strict_json.h"

namespace vantrel::api {

using detail::Field;
using nlohmann::json;

namespace {

bool required_text(const json& o, const char* key, std::string& out) {
  return detail::get_text(o, key, out) == Field::Ok;
}

bool optional_text(const json& o, const char* key, std::optional<std::string>& out) {
  std::string v;
  switch (detail::get_text(o, key, v)) {
    case Field::Ok:
      out = std::move(v);
      return true;
    case Field::Absent:
      out.reset();
      return true;
    case Field::Bad:
      return false;
  }
  return false;
}

bool required_bool(const json& o, const char* key, bool& out) {
  return detail::get_bool(o, key, out) == Field::Ok;
}

std::optional<SessionUser> read_user(const json& o) {
  if (!o.is_object()) return std::nullopt;
  SessionUser u;
  if (!required_text(o, "id", u.id) || !optional_text(o, "email", u.email) ||
      !optional_text(o, "name", u.name)) {
    return std::nullopt;
  }
  return u;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::optional<Session> read_session(std::string_view body) {
  auto o = detail::parse_object(body);
  if (!o) return std::nullopt;
  Session s;
  if (!required_text(*o, "accessToken", s.access_token) ||
      !required_text(*o, "refreshToken", s.refresh_token)) {
    return std::nullopt;
  }
  std::int64_t expires = 0;
  switch (detail::get_i64(*o, "expiresAt", expires)) {
    case Field::Ok:
      s.expires_at = expires;
      break;
    case Field::Absent:
      break;
    case Field::Bad:
      return std::nullopt;
  }
  auto it = o->find("user");
  if (it == o->end()) return std::nullopt;
  auto user = read_user(*it);
  if (!user) return std::nullopt;
  s.user = std::move(*user);
  // Tokens end up in an Authorization header or a request body; anything but visible ASCII there
  // would be a header injection or a broken request, so such an answer is not a session.
  if (!is_visible_ascii(s.access_token) || !is_visible_ascii(s.refresh_token)) return std::nullopt;
  return s;
}

std::optional<ErrorBody> read_error_body(std::string_view body) {
  auto o = detail::parse_object(body);
  if (!o) return std::nullopt;
  ErrorBody e;
  if (!required_text(*o, "code", e.code)) return std::nullopt;
  return e;
}

std::optional<MfaChallengeBody> read_mfa_challenge(std::string_view body) {
  auto o = detail::parse_object(body);
  if (!o) return std::nullopt;
  MfaChallengeBody m;
  if (!required_bool(*o, "mfaRequired", m.mfa_required) ||
      !required_text(*o, "mfaToken", m.mfa_token) || !required_text(*o, "factorId", m.factor_id)) {
    return std::nullopt;
  }
  return m;
}

std::optional<MfaStatus> read_mfa_status(std::string_view body) {
  auto o = detail::parse_object(body);
  if (!o) return std::nullopt;
  MfaStatus m;
  if (!required_bool(*o, "enabled", m.enabled)) return std::nullopt;
  return m;
}

std::optional<MfaEnrollment> read_mfa_enrollment(std::string_view body) {
  auto o = detail::parse_object(body);
  if (!o) return std::nullopt;
  MfaEnrollment m;
  if (!required_text(*o, "factorId", m.factor_id) || !required_text(*o, "qrCode", m.qr_code) ||
      !required_text(*o, "secret", m.secret)) {
    return std::nullopt;
  }
  return m;
}

std::optional<Answer> read_answer(std::string_view body) {
  auto o = detail::parse_object(body);
  if (!o) return std::nullopt;
  Answer a;
  if (!optional_text(*o, "status", a.status)) return std::nullopt;
  return a;
}

std::optional<Saved> read_saved(std::string_view body) {
  auto o = detail::parse_object(body);
  if (!o) return std::nullopt;
  Saved s;
  if (!optional_text(*o, "name", s.name)) return std::nullopt;
  return s;
}

}  // namespace vantrel::api
