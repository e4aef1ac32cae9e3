// "host-agent install --port N --owner-uid U", run as root through pkexec: makes the service's
// account and folders, writes and starts its systemd unit, and opens the port in the firewall
// that is active (firewalld or ufw; none active, nothing to open).
//
// Exit codes (never 126 or 127, which are pkexec's own):
//   0 installed and started; 1 a step failed, the reason is in the log; 2 the arguments were
//   refused; 3 the installer's folder exists and cannot be trusted; 4 failed before the log
//   could be opened.
// Every step that changes the machine goes through InstallSystem, so that tests run the
// installer without changing anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::host {

inline constexpr const char* kInstallFolder = "/var/lib/orbelen-traffic-host";
inline constexpr const char* kInstallLog = "/var/lib/orbelen-traffic-host/install.log";
inline constexpr const char* kUnitPath = "/etc/systemd/system/orbelen-traffic-host.service";

enum class InstallExit : int {
  installed = 0,
  failed = 1,
  bad_arguments = 2,
  untrusted_folder = 3,
  no_log = 4
};

struct InstallRequest {
  std::uint16_t port = 0;
  uid_t owner_uid = 0;
};

// The arguments after "install", or none when they are refused.
std::optional<InstallRequest> parse_install_arguments(const std::vector<std::string>& args);

class InstallSystem {
 public:
  enum class Folder { missing, trusted, untrusted };
  struct Account {
    uid_t uid;
    gid_t gid;
  };
  struct Ran {
    int exit_code = -1;  // -1: it could not be started or did not end
    std::string output;
  };
  virtual ~InstallSystem() = default;
  // Trusted: a real folder of root that nobody else may write to.
  virtual Folder folder(const std::string& path) = 0;
  // Each answers none, or the failure text for the log.
  virtual std::optional<std::string> make_folder(const std::string& path, unsigned mode, uid_t uid,
                                                 gid_t gid) = 0;
  virtual std::optional<std::string> write_file(const std::string& path,
                                                const std::string& contents, unsigned mode) = 0;
  virtual bool open_log(const std::string& path) = 0;
  virtual void log(const std::string& line) = 0;
  virtual std::optional<Account> account(const std::string& name) = 0;
  // A system tool by name (useradd, systemctl, firewall-cmd, ufw); bounded.
  virtual Ran run(const std::vector<std::string>& argv) = 0;
  // The resolved path of this program, started by the unit.
  virtual std::string agent_path() = 0;
};

// The real system: root's files, process/'s bounded runs.
std::unique_ptr<InstallSystem> real_install_system();

// The systemd unit that runs `agent` for this request.
std::string service_unit(const std::string& agent, const InstallRequest& request);

InstallExit run_installer(const std::vector<std::string>& args, InstallSystem& system);

}  // namespace vantrel::host
