/*
 * Finds out the background service's state through systemctl and installs it through pkexec, both
 * run by the runner in SystemServiceParts. Each command's outcome is read in a fixed order, from
 * failure to start, through time-out, to exit code, and mapped to a ServiceState or an
 * InstallError. A separate set of functions locates the agent next to the running program and
 * accepts it only if its real location, owner and permissions pass.
 */
#include "app/host/system_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/linux_texts.h"
#include "host-core/error.h"
#include "runtime/files.h"

namespace vantrel::host {
namespace {

// lstat judges a symbolic link itself, so a link fails the type test. Mode 0755 passes, 0775 fails
// on the group write bit, and a path that can't be read counts as a failure.
bool owned_and_closed(const std::filesystem::path& p, uid_t owner, bool want_dir) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Compares whole path parts, not text, so "/usr/library/x" is not below "/usr/lib". A path equal
// to the folder is not below it either.
bool strictly_below(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = file.begin();
  for (const auto& part : folder) {
    // A trailing slash on the folder yields an empty last part, which would match nothing.
    if (part.empty()) continue;
    if (f == file.end() || *f != part) return false;
    ++f;
  }
  return f != file.end();
}

class SystemServiceControl final : public ServiceControl {
 public:
  explicit SystemServiceControl(SystemServiceParts parts) : parts_(std::move(parts)) {}

  ServiceAvailability availability() override {
    const auto state = read_state();
    if (!state) return {app::linux_texts::kManagerUnreachable, ServiceState::other};
    // not_installed without a text means the service is absent but an agent is there to install
    // it.
    if (*state != ServiceState::not_installed || parts_.agent_path()) return {std::nullopt, *state};
    return {app::linux_texts::kServiceUnavailable, *state};
  }

  // ServiceState has no value for an unreachable manager, so that case is folded into other, which
  // no caller can mistake for stopped.
  ServiceState query() override { return read_state().value_or(ServiceState::other); }

  std::optional<InstallError> install(std::uint16_t port) override {
    auto agent = parts_.agent_path();
    if (!agent) return failed(app::linux_texts::kNotInstalledSystemWide);
    // The user is read before elevation and passed along explicitly, because the program pkexec
    // starts runs under another account.
    const uid_t user = parts_.user ? parts_.user() : ::getuid();
    auto out = parts_.runner->run({"pkexec", *agent, "install", "--port", std::to_string(port),
                                   "--owner-uid", std::to_string(user)},
                                  kInstallBound);
    if (out.start_errno)
      return failed(fmt::format("pkexec: {}", os_error_sentence(*out.start_errno)));
    // This also guards the dereference below: a command can end without an exit code.
    if (out.timed_out || !out.exit_code) return failed(app::linux_texts::kInstallerUnfinished);
    const int code = *out.exit_code;
    if (code == 0) return std::nullopt;
    // A declined prompt has its own kind and no text, so callers can tell it from a failure.
    if (code == kElevationDeclined) return InstallError{InstallError::Kind::declined, {}};
    if (code == kElevationRefused) return failed(app::linux_texts::kNotAuthorised);
    return failed(install_exit_message(static_cast<std::uint32_t>(code)));
  }

 private:
  // None only where there is no manager to ask: no systemctl to start, or no systemd as the
  // first process. Any other failure (past the bound, a bus error on a loaded machine) passes,
  // so it is other and the service itself is asked.
  std::optional<ServiceState> read_state() {
    auto out = parts_.runner->run(
        {"systemctl", "show", "-p", "LoadState,ActiveState", kServiceUnit}, kQueryBound);
    if (out.start_errno == ENOENT) return std::nullopt;
    // An empty exit_code also compares unequal to 0, so a command that ended without one lands
    // here.
    if (out.start_errno || out.timed_out || out.exit_code != 0) {
      if (!parts_.systemd_booted()) return std::nullopt;
      return ServiceState::other;
    }
    return service_state_from_show(out.output);
  }
  static InstallError failed(std::string text) {
    return InstallError{InstallError::Kind::failed, std::move(text)};
  }
  SystemServiceParts parts_;
};

}  // namespace

// Looks lines up by key, so their order doesn't matter. "LoadState=loaded" with
// "ActiveState=inactive" gives stopped; with "ActiveState=active", or with a key absent, the
// result is other.
ServiceState service_state_from_show(std::string_view output) {
  std::string_view load, active;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The last line may lack a line feed. Without the npos case, nl + 1 would wrap to 0 and the
    // loop would read the same line for ever.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("LoadState=")) load = line.substr(10);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
  }
  if (load == "not-found") return ServiceState::not_installed;
  if (load == "loaded" && (active == "inactive" || active == "failed"))
    return ServiceState::stopped;
  return ServiceState::other;
}

// This directory exists only when systemd is the running init system, not merely installed.
bool booted_with_systemd() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> trusted_file(const std::filesystem::path& file,
                                                  const TrustRule& rule) {
  std::error_code ec;
  // Links are resolved first, so every later test applies to the real file.
  const auto resolved = std::filesystem::canonical(file, ec);
  if (ec) return std::nullopt;
  bool below = false;
  for (const auto& prefix : rule.prefixes) {
    // A prefix that can't be resolved is skipped; the others can still match.
    const auto p = std::filesystem::weakly_canonical(prefix, ec);
    if (!ec && strictly_below(resolved, p)) below = true;
  }
  if (!below || !owned_and_closed(resolved, rule.owner, false)) return std::nullopt;
  const auto top = std::filesystem::weakly_canonical(rule.top, ec);
  if (ec) return std::nullopt;
  // Checks each folder from the file's parent up to and including top, since whoever can write to
  // a folder can replace what is in it. For "/usr/lib/x/agent" with top "/usr" that is
  // "/usr/lib/x", "/usr/lib" and "/usr". If top is not an ancestor, the walk ends at the root.
  for (auto folder = resolved.parent_path();; folder = folder.parent_path()) {
    if (!owned_and_closed(folder, rule.owner, true)) return std::nullopt;
    if (folder == top || folder == folder.parent_path()) break;
  }
  // Callers get the resolved path, the one that was checked, not the one they passed in.
  return resolved;
}

std::optional<std::string> host_agent_path() {
  const auto self = rt::program_path();
  if (!self) return std::nullopt;
  auto found = trusted_file(self->parent_path() / kAgentProgramName);
  if (!found) return std::nullopt;
  return found->string();
}

// install handles 0 and the two elevation codes before it calls this, so they have no case here.
std::string install_exit_message(std::uint32_t code) {
  switch (code) {
    case 1:
      return app::linux_texts::kSetupFailed;
    case 2:
      return "the setup program did not accept its instructions";
    case 3:
      return app::linux_texts::kStateFolderUntrusted;
    case 4:
      return "setup failed before it had a safe place to record why";
    default:
      return fmt::format("the setup program ended with code {}", code);
  }
}

std::shared_ptr<ServiceControl> make_system_service_control(SystemServiceParts parts) {
  return std::make_shared<SystemServiceControl>(std::move(parts));
}

}  // namespace vantrel::host
