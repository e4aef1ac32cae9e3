// The records the service answers, read from reply bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel-protocol/json.h"

namespace vantrel::api {

// Records the service answers, read with the records' codec (vantrel-protocol/json.h). Each
// reader takes the whole body and gives none when it is not that record: one JSON object, keys
// matched exactly, a repeated key or a wrong member type refused, unknown keys skipped, a
// missing or null optional key absent. Readers never report why: their input holds secrets.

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

namespace vantrel {

// Read only (they carry secrets, and the client never writes them) and objects only (the
// service's form has no array form).
template <>
struct Describe<api::SessionUser> {
  static constexpr std::string_view name = "SessionUser";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  using T = api::SessionUser;
  static inline const auto fields =
      std::make_tuple(decl::req("id", &T::id), decl::nullable("email", &T::email),
                      decl::nullable("name", &T::name));
};
template <>
struct Describe<api::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  using T = api::Session;
  static inline const auto fields = std::make_tuple(
      decl::req("accessToken", &T::access_token), decl::req("refreshToken", &T::refresh_token),
      decl::nullable("expiresAt", &T::expires_at), decl::req("user", &T::user));
};
template <>
struct Describe<api::ErrorBody> {
  static constexpr std::string_view name = "ErrorBody";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  static inline const auto fields = std::make_tuple(decl::req("code", &api::ErrorBody::code));
};
template <>
struct Describe<api::MfaChallengeBody> {
  static constexpr std::string_view name = "MfaChallengeBody";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  using T = api::MfaChallengeBody;
  static inline const auto fields =
      std::make_tuple(decl::req("mfaRequired", &T::mfa_required),
                      decl::req("mfaToken", &T::mfa_token), decl::req("factorId", &T::factor_id));
};
template <>
struct Describe<api::MfaStatus> {
  static constexpr std::string_view name = "MfaStatus";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  static inline const auto fields = std::make_tuple(decl::req("enabled", &api::MfaStatus::enabled));
};
template <>
struct Describe<api::MfaEnrollment> {
  static constexpr std::string_view name = "MfaEnrollment";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  using T = api::MfaEnrollment;
  static inline const auto fields =
      std::make_tuple(decl::req("factorId", &T::factor_id), decl::req("qrCode", &T::qr_code),
                      decl::req("secret", &T::secret));
};
template <>
struct Describe<api::Answer> {
  static constexpr std::string_view name = "Answer";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  static inline const auto fields = std::make_tuple(decl::nullable("status", &api::Answer::status));
};
template <>
struct Describe<api::Saved> {
  static constexpr std::string_view name = "Saved";
  static constexpr bool read_only = true;
  static constexpr bool object_only = true;
  static inline const auto fields = std::make_tuple(decl::nullable("name", &api::Saved::name));
};

}  // namespace vantrel
