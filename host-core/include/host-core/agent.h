// The background service itself ("host-agent serve"): the in-app supervisor run under the
// service's own account, driven over its Unix socket by the owner the installer named.
//
// Each connection: a user holds at most a few dozen at once (one more is closed unanswered), so
// that one user's connections never take every descriptor; a hello must begin within a
// moment; the peer must be the owner or root (else one Rejected and the end); the hello is
// answered Welcome or VersionMismatch; then one request and one reply, or for a subscription
// the snapshot and every later event until the client goes (a lag ends it with one Resync).
// Requests have a bound; a subscription's stream has none. At start the soft descriptor limit
// is raised to the hard one.
//
// What it is to keep running survives a restart: the desired state (running or not, and the
// settings) is written to desired.json in its state folder whenever a request changes it or the
// server stops by itself, and a fresh start resumes it. Ending the service by signal stops the
// server but keeps the wish, so the next start brings it back. The state folder must be private
// to the service's account, as the socket's folder must, and desired.json is never read
// through a link: what the service finds there it starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/json.h"

namespace vantrel::host {

inline constexpr const char* kAgentSocketDir = "/run/orbelen-traffic-host";
inline constexpr const char* kAgentSocketName = "host.sock";
inline constexpr const char* kAgentStateDir = "/var/lib/orbelen-traffic-host/service";

struct AgentSettings {
  std::string socket_dir = kAgentSocketDir;    // must be private to the service's account
  std::string state_dir = kAgentStateDir;      // so must this
  uid_t owner_uid = 0;                         // the one user besides root it serves
  std::optional<std::uint16_t> firewall_port;  // the port its installer admitted
  std::string engine;                          // the engine file it starts
};

// What the service is to keep running.
struct DesiredState {
  bool running = false;
  std::optional<HostConfig> config;
  bool operator==(const DesiredState&) const = default;
};

// Nothing (and running false) when the file is missing, unreadable or a link; the reason is
// logged.
DesiredState load_desired(const std::string& state_dir);
// Written to a temporary file, flushed and renamed; false when that failed.
bool save_desired(const std::string& state_dir, const DesiredState& desired);

// Serves until SIGTERM or SIGINT; the process's exit code (0, or 1 when its state folder is not
// private to it or it could not listen).
int run_agent(const AgentSettings& settings);

}  // namespace vantrel::host

namespace vantrel {
template <>
struct Describe<host::DesiredState> {
  static constexpr std::string_view name = "DesiredState";
  static constexpr bool object_only = true;
  static inline const auto fields =
      std::make_tuple(decl::req("running", &host::DesiredState::running),
                      decl::nullable("config", &host::DesiredState::config));
};
}  // namespace vantrel
