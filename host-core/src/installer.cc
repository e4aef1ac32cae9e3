/*
 * Installs the background service on a systemd machine: account, state folder, unit file and
 * firewall rule, then enabling and restarting. run_installer fixes the order and reaches the
 * machine only through InstallSystem, while Steps turns failed results into log lines. The log has
 * to be open before Steps is used, because the real log() drops lines while it has no descriptor.
 * A failure ends the run where it stands and undoes nothing; a later run accepts the account and
 * state folder that are already there.
 */
#include "host-core/installer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "host-core/agent.h"
#include "host-core/backend.h"
#include "host-core/program_runner.h"
#include "pipe_stream.h"
#include "runtime/files.h"

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;

// Given to each tool run separately, so the whole installation may take longer.
constexpr auto kToolBound = 60s;

// Parses the whole string: a sign, a blank, trailing characters or an overflow gives none. The
// range is checked before the cast, so 65537 is refused as a port instead of wrapping to 1.
template <class N>
std::optional<N> decimal(const std::string& text, N least, N most) {
  unsigned long long n = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc{} || p != end || n < least || n > most) return std::nullopt;
  return static_cast<N>(n);
}

// Only characters that a unit's command line takes as they stand.
bool plain_path(const std::string& path) {
  // A space would split ExecStart into further arguments, and systemd expands % and $, so a path
  // with such characters is refused rather than quoted.
  return !path.empty() && path.front() == '/' && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+';
  });
}

// Holds only a reference to the system, which must outlive it. Its methods log the reason for a
// failure themselves, so callers just stop.
class Steps {
 public:
  explicit Steps(InstallSystem& system) : sys_(system) {}

  // False (after a line in the log) when the step failed.
  bool check(const std::optional<std::string>& failure, std::string_view step) {
    if (!failure) return true;
    sys_.log(fmt::format("{} failed: {}", step, *failure));
    return false;
  }
  bool tool(const std::vector<std::string>& argv) {
    auto ran = sys_.run(argv);
    if (ran.exit_code == 0) return true;
    sys_.log(
        fmt::format("{} failed with code {}: {}", fmt::join(argv, " "), ran.exit_code, ran.output));
    return false;
  }

  // An existing account is reused, so a second run does not call useradd again. After a creation
  // the name is looked up once more, because the ids are needed and useradd's result does not
  // carry them.
  std::optional<InstallSystem::Account> service_account() {
    if (auto found = sys_.account(kServiceAccount)) return found;
    if (!tool({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
               "/nonexistent", "--shell", "/usr/sbin/nologin", kServiceAccount}))
      return std::nullopt;
    auto made = sys_.account(kServiceAccount);
    if (!made) sys_.log("the service account is missing after it was made");
    return made;
  }

  // The active firewall's rule for the engine's port, both protocols; none active, nothing.
  bool open_port(std::uint16_t port) {
    const std::string tcp = fmt::format("{}/tcp", port), udp = fmt::format("{}/udp", port);
    // firewalld is asked first; any code but 0 moves on to ufw.
    if (sys_.run({"firewall-cmd", "--state"}).exit_code == 0) {
      // Permanent rules change only the stored configuration; the reload puts them into force.
      return tool({"firewall-cmd", "--permanent", "--add-port=" + tcp}) &&
             tool({"firewall-cmd", "--permanent", "--add-port=" + udp}) &&
             tool({"firewall-cmd", "--reload"});
    }
    auto ufw = sys_.run({"ufw", "status"});
    // ufw also exits with 0 when it is inactive, so its output has to be searched as well.
    if (ufw.exit_code == 0 && ufw.output.find("Status: active") != std::string::npos)
      return tool({"ufw", "allow", tcp}) && tool({"ufw", "allow", udp});
    sys_.log("no firewall is active; there is no port to open");
    return true;
  }

 private:
  InstallSystem& sys_;
};

class RealInstallSystem final : public InstallSystem {
 public:
  ~RealInstallSystem() override {
    if (log_fd_ >= 0) ::close(log_fd_);
  }
  // lstat does not follow links, so a link counts as untrusted. So does a folder that root does
  // not own or that group or others may write: 0755 passes, 0775 does not. Errors other than
  // ENOENT are untrusted too, never missing.
  Folder folder(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return errno == ENOENT ? Folder::missing : Folder::untrusted;
    const bool ok =
        S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return ok ? Folder::trusted : Folder::untrusted;
  }
  std::optional<std::string> make_folder(const std::string& path, unsigned mode, uid_t uid,
                                         gid_t gid) override {
    // Something already at the path is accepted for now; the open below then insists on a real
    // folder and fails on a link.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return os_error_sentence(errno);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error_sentence(errno);
    int error = 0;
    // Working on the descriptor changes the very folder that was opened, even if the path is
    // swapped meanwhile. The fchmod also restores mode bits that the umask took from mkdir. The
    // error is saved before close() can overwrite errno.
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0) error = errno;
    ::close(fd);
    if (error != 0) return os_error_sentence(error);
    return std::nullopt;
  }
  std::optional<std::string> write_file(const std::string& path, const std::string& contents,
                                        unsigned mode) override {
    if (const int error = rt::replace_file(path, contents, mode, rt::Umask::ignored))
      return os_error_sentence(error);
    return std::nullopt;
  }
  bool open_log(const std::string& path) override {
    // Appending keeps the lines of earlier runs.
    log_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    return log_fd_ >= 0;
  }
  void log(const std::string& line) override {
    // Without the floor, %S would print fractions of a second too.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%SZ} {}\n", now, line);
    if (log_fd_ >= 0) (void)!::write(log_fd_, text.data(), text.size());
  }
  std::optional<Account> account(const std::string& name) override {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown name returns 0 but leaves found null, so both are tested. The entry's strings
    // point into buf; only the ids are copied out.
    if (::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found)
      return std::nullopt;
    return Account{found->pw_uid, found->pw_gid};
  }
  Ran run(const std::vector<std::string>& argv) override {
    auto out = runner_->run(argv, kToolBound);
    Ran ran;
    ran.output = std::move(out.output);
    // A program that did not start, ran out of time or has no exit code leaves exit_code at its
    // initial value in Ran.
    if (!out.start_errno && !out.timed_out && out.exit_code) ran.exit_code = *out.exit_code;
    return ran;
  }
  std::string agent_path() override {
    return rt::program_path().value_or(std::filesystem::path()).string();
  }

 private:
  std::shared_ptr<ProgramRunner> runner_ = system_program_runner();
  int log_fd_ = -1;
};

}  // namespace

// Takes both flags in either order, each with its value. A repeated flag fails its "not yet set"
// test and ends in the last branch, so it is refused.
std::optional<InstallRequest> parse_install_arguments(const std::vector<std::string>& args) {
  if (args.size() != 4) return std::nullopt;
  std::optional<std::uint16_t> port;
  std::optional<uid_t> owner;
  for (std::size_t i = 0; i < 4; i += 2) {
    if (args[i] == "--port" && !port) {
      port = decimal<std::uint16_t>(args[i + 1], 1, 65535);
      if (!port) return std::nullopt;
    } else if (args[i] == "--owner-uid" && !owner) {
      // The largest value, 0xFFFFFFFF, is left out because it equals uid_t(-1), which the agent
      // counts for peers with unreadable credentials.
      owner = decimal<uid_t>(args[i + 1], 0, 0xFFFFFFFEu);
      if (!owner) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!port || !owner) return std::nullopt;
  return InstallRequest{*port, *owner};
}

// The agent path goes into ExecStart unquoted, so it must have passed plain_path.
// ProtectSystem=strict makes the file system read-only for the service; ReadWritePaths reopens the
// state folder, where the agent saves its desired state.
std::string service_unit(const std::string& agent, const InstallRequest& request) {
  return fmt::format(
      "[Unit]\n"
      "Description=Orbelen traffic host: keeps a hosted test server running\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User={account}\n"
      "Group={account}\n"
      "ExecStart={agent} serve --owner-uid {owner} --firewall-port {port} --socket-dir {run} "
      "--state-dir {state}\n"
      "RuntimeDirectory=orbelen-traffic-host\n"
      "RuntimeDirectoryMode=0755\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n"
      "PrivateTmp=yes\n"
      "ReadWritePaths={state}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("account", kServiceAccount), fmt::arg("agent", agent),
      fmt::arg("owner", request.owner_uid), fmt::arg("port", request.port),
      fmt::arg("run", kAgentSocketDir), fmt::arg("state", kAgentStateDir));
}

InstallExit run_installer(const std::vector<std::string>& args, InstallSystem& system) {
  const auto request = parse_install_arguments(args);
  if (!request) return InstallExit::bad_arguments;
  // Nothing can be logged yet, so failures up to open_log are told by the exit code alone.
  switch (system.folder(kInstallFolder)) {
    case InstallSystem::Folder::untrusted:
      return InstallExit::untrusted_folder;
    case InstallSystem::Folder::missing:
      if (system.make_folder(kInstallFolder, 0755, 0, 0)) return InstallExit::no_log;
      break;
    case InstallSystem::Folder::trusted:
      break;
  }
  if (!system.open_log(kInstallLog)) return InstallExit::no_log;
  system.log(fmt::format("setting up for user {} on port {}", request->owner_uid, request->port));

  Steps steps(system);
  // The account comes first because its ids become the owner of the state folder. The agent
  // refuses to start unless that folder is private to the user it runs as.
  const auto account = steps.service_account();
  if (!account) return InstallExit::failed;
  if (!steps.check(system.make_folder(kAgentStateDir, 0700, account->uid, account->gid),
                   "the service's state folder"))
    return InstallExit::failed;
  const std::string agent = system.agent_path();
  if (!plain_path(agent)) {
    system.log(fmt::format("the program's path cannot stand in a unit: {}", agent));
    return InstallExit::failed;
  }
  if (!steps.check(system.write_file(kUnitPath, service_unit(agent, *request), 0644), "the unit"))
    return InstallExit::failed;
  if (!steps.open_port(request->port)) return InstallExit::failed;
  // The reload makes systemd read the new unit. A restart, unlike a start, also replaces a service
  // still running with the previous one.
  if (!steps.tool({"systemctl", "daemon-reload"}) ||
      !steps.tool({"systemctl", "enable", kServiceUnit}) ||
      !steps.tool({"systemctl", "restart", kServiceUnit}))
    return InstallExit::failed;
  system.log("the background service is installed and started");
  return InstallExit::installed;
}

std::unique_ptr<InstallSystem> real_install_system() {
  return std::make_unique<RealInstallSystem>();
}

}  // namespace vantrel::host
