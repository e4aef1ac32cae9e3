// Engine, account and start-up status; written only, as command replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/server.h"

namespace vantrel {

// DescribeEnum<EngineSource> lists its names in the same order as these enumerators, so a new
// source needs both places changed together.
enum class EngineSource { bundled, user_override, system_path, missing };

// A default-constructed status reports no engine at all: available is false and source is missing.
// Code that finds an engine has to set both, since nothing here ties one to the other.
struct EngineStatus {
  std::optional<std::string> resolved_path;  // none for the bundled engine and when missing
  bool available = false;
  std::optional<std::string> version;
  EngineSource source = EngineSource::missing;
  bool supports_json_stream = false;
  std::optional<std::string> guidance;
  bool operator==(const EngineStatus&) const = default;
};

enum class AccountState { signed_out, signed_in, expired };
enum class SignedOutNotice { account_deleted, sign_in_expired };
enum class SyncState { off, idle, syncing, retrying, paused };

// The defaults describe a signed-out account with sync off and nothing pending, so a fresh object
// is already a consistent reply.
struct AccountStatus {
  bool available = false;
  AccountState state = AccountState::signed_out;
  std::optional<std::string> email;
  std::optional<std::string> name;
  // Three states: empty is kept apart from an explicit false, so test has_value() before reading
  // the answer.
  std::optional<bool> sync_consent;
  bool share_custom_hosts = false;
  SyncState sync = SyncState::off;
  std::uint32_t pending = 0;
  std::uint32_t earlier_runs = 0;
  std::optional<SignedOutNotice> notice;
  bool mfa_pending = false;
  std::optional<std::string> sign_up_pending;  // e-mail of a sign-up waiting for its code
  bool operator==(const AccountStatus&) const = default;
};

// Everything the first paint needs.
struct Bootstrap {
  EngineStatus engine;
  // A ServerSnapshot has no groups, unlike the ServerList that answers list_servers.
  ServerSnapshot servers;
  std::optional<Run> active_run;
  // The field is still declared with req in Describe<Bootstrap>, so the key belongs to the record
  // although it carries no runs.
  std::vector<Run> recent_runs;  // always empty
  std::string app_version;
  bool operator==(const Bootstrap&) const = default;
};

template <>
struct DescribeEnum<EngineSource> {
  static constexpr std::string_view name = "EngineSource";
  // The size is written out. One name too many does not compile, but one too few compiles and
  // leaves an empty string_view at the end.
  static constexpr std::array<std::string_view, 4> names = {"bundled", "userOverride", "systemPath",
                                                            "missing"};
};
template <>
struct DescribeEnum<AccountState> {
  static constexpr std::string_view name = "AccountState";
  static constexpr std::array<std::string_view, 3> names = {"signedOut", "signedIn", "expired"};
};
template <>
struct DescribeEnum<SignedOutNotice> {
  static constexpr std::string_view name = "SignedOutNotice";
  static constexpr std::array<std::string_view, 2> names = {"accountDeleted", "signInExpired"};
};
template <>
struct DescribeEnum<SyncState> {
  static constexpr std::string_view name = "SyncState";
  static constexpr std::array<std::string_view, 5> names = {"off", "idle", "syncing", "retrying",
                                                            "paused"};
};
template <>
struct Describe<EngineStatus> {
  using T = EngineStatus;
  static constexpr std::string_view name = "EngineStatus";
  // Each entry pairs a JSON key in camel case with its member. A member added to the struct but
  // not here still compiles, yet stays out of the described record.
  static inline const auto fields = std::make_tuple(
      decl::nullable("resolvedPath", &T::resolved_path), decl::req("available", &T::available),
      decl::nullable("version", &T::version), decl::req("source", &T::source),
      decl::req("supportsJsonStream", &T::supports_json_stream),
      decl::nullable("guidance", &T::guidance));
};
template <>
struct Describe<AccountStatus> {
  using T = AccountStatus;
  static constexpr std::string_view name = "AccountStatus";
  // The five optional members use nullable and the others req; keep that split when a member
  // changes to or from std::optional.
  static inline const auto fields = std::make_tuple(
      decl::req("available", &T::available), decl::req("state", &T::state),
      decl::nullable("email", &T::email), decl::nullable("name", &T::name),
      decl::nullable("syncConsent", &T::sync_consent),
      decl::req("shareCustomHosts", &T::share_custom_hosts), decl::req("sync", &T::sync),
      decl::req("pending", &T::pending), decl::req("earlierRuns", &T::earlier_runs),
      decl::nullable("notice", &T::notice), decl::req("mfaPending", &T::mfa_pending),
      decl::nullable("signUpPending", &T::sign_up_pending));
};
template <>
struct Describe<Bootstrap> {
  using T = Bootstrap;
  static constexpr std::string_view name = "Bootstrap";
  // The nested records bring their own descriptions: EngineStatus from above, ServerSnapshot and
  // Run from the included headers.
  static inline const auto fields = std::make_tuple(
      decl::req("engine", &T::engine), decl::req("servers", &T::servers),
      decl::nullable("activeRun", &T::active_run), decl::req("recentRuns", &T::recent_runs),
      decl::req("appVersion", &T::app_version));
};

}  // namespace vantrel
