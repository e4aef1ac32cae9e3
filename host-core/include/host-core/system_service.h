// The background service on this system: its state in systemd, the trusted location of
// "host-agent", and its installation through pkexec. The application plugs
// make_system_service_control() into Host::create beside make_pipe_service_host().
//
// Every program is started through process/ with an argument vector (never a shell) and a bound:
// systemctl within a few seconds; the elevated installer within kInstallBound, since a person
// answers its prompt.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-core/backend.h"
#include "process/bounded_run.h"

namespace vantrel::host {

inline constexpr const char* kServiceUnit = "orbelen-traffic-host.service";
inline constexpr const char* kAgentProgramName = "host-agent";
inline constexpr std::chrono::milliseconds kQueryBound{5000};
inline constexpr std::chrono::milliseconds kInstallBound{15 * 60 * 1000};
// pkexec's own answers: the person dismissed the prompt; not authorised (or no agent to ask).
inline constexpr int kElevationDeclined = 126;
inline constexpr int kElevationRefused = 127;

// Starts a program by its argument vector and reads what it prints: the system's tools and
// pkexec. argv[0] is an absolute path or a name looked up in the system's own folders.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual process::BoundedOutput run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) = 0;
};
std::shared_ptr<ProgramRunner> system_program_runner();

// `systemctl show -p LoadState,ActiveState` output as this program sees it: not-found is
// not_installed; loaded and inactive or failed is stopped; everything else, unreadable
// included, is other.
ServiceState service_state_from_show(std::string_view output);

// Where a file may be trusted to start as the service: strictly below one of `prefixes`, and the
// file and every folder above it up to `top` owned by `owner` and writable by nobody else.
struct TrustRule {
  std::vector<std::filesystem::path> prefixes = {"/usr", "/opt"};
  std::filesystem::path top = "/";
  uid_t owner = 0;
};
// The resolved (canonical) regular file when it may be trusted; none otherwise.
std::optional<std::filesystem::path> trusted_file(const std::filesystem::path& file,
                                                  const TrustRule& rule = {});

// "host-agent" beside this program when its resolved path may be trusted.
std::optional<std::string> installed_host_agent();

// The sentence for an installer's exit code.
std::string install_exit_message(std::uint32_t code);

struct SystemServiceParts {
  std::shared_ptr<ProgramRunner> runner = system_program_runner();
  std::function<std::optional<std::string>()> agent_path = installed_host_agent;
  std::function<uid_t()> user;  // the owner handed to the installer; this process's user if unset
};

// The application's ServiceControl: stateless, every call blocks (run them on the blocking pool).
std::shared_ptr<ServiceControl> make_system_service_control(SystemServiceParts parts = {});

}  // namespace vantrel::host
