// The background service on this system: its state in systemd, the trusted location of
// "host-agent", and its installation through pkexec. The application gives
// make_system_service_control() to Host::create beside make_pipe_service_host().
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

#include "app/host/service.h"
#include "host-core/program_runner.h"

namespace vantrel::host {

inline constexpr const char* kAgentProgramName = "host-agent";
inline constexpr std::chrono::milliseconds kQueryBound{5000};
inline constexpr std::chrono::milliseconds kInstallBound{15 * 60 * 1000};
// pkexec's own answers: the person dismissed the prompt; not authorised (or no agent to ask).
inline constexpr int kElevationDeclined = 126;
inline constexpr int kElevationRefused = 127;

// `systemctl show -p LoadState,ActiveState` output as this program sees it: not-found is
// not_installed; loaded and inactive or failed is stopped; everything else, unreadable
// included, is other.
ServiceState service_state_from_show(std::string_view output);

// Whether systemd runs as the first process, by systemd's own test: /run/systemd/system is a
// folder. Only where it is not (containers, some desktops) is a failing systemctl the manager's
// absence rather than a passing failure.
bool booted_with_systemd();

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
std::optional<std::string> host_agent_path();

// The sentence for an installer's exit code.
std::string install_exit_message(std::uint32_t code);

struct SystemServiceParts {
  std::shared_ptr<ProgramRunner> runner = system_program_runner();
  std::function<std::optional<std::string>()> agent_path = host_agent_path;
  std::function<uid_t()> user;  // the owner handed to the installer; this process's user if unset
  std::function<bool()> systemd_booted = booted_with_systemd;
};

// The application's ServiceControl: stateless, every call blocks (run them on the blocking pool).
std::shared_ptr<ServiceControl> make_system_service_control(SystemServiceParts parts = {});

}  // namespace vantrel::host
