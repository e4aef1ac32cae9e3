// The installer's steps and exit codes against a stand-in system that records what it was asked.
#include "host-core/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace vantrel::host {
namespace {

using Argv = std::vector<std::string>;

// Records what the installer asks for and answers from plain fields. A test sets the answers first
// (install_folder, fail_folder, log_opens, user_made, agent, answers), runs the installer once,
// then reads folders, files, log_lines and ran. Use a fresh object for each run, because the
// recordings only grow.
class FakeSystem final : public InstallSystem {
 public:
  Folder folder(const std::string&) override { return install_folder; }
  std::optional<std::string> make_folder(const std::string& path, unsigned mode, uid_t uid,
                                         gid_t) override {
    // A returned text means failure and an empty optional means success. The refused path is not
    // recorded, so folders holds only what was really made.
    if (path == fail_folder) return "Permission denied (os error 13)";
    folders[path] = {mode, uid};
    return std::nullopt;
  }
  std::optional<std::string> write_file(const std::string& path, const std::string& contents,
                                        unsigned) override {
    files[path] = contents;
    return std::nullopt;
  }
  bool open_log(const std::string&) override { return log_opens; }
  void log(const std::string& line) override { log_lines.push_back(line); }
  // The lookup finds nobody until useradd has been run, so the installer has to look the account
  // up again after creating it to learn the id 990.
  std::optional<Account> account(const std::string&) override {
    if (!user_made) return std::nullopt;
    return Account{990, 990};
  }
  Ran run(const Argv& argv) override {
    ran.push_back(argv);
    // This is set before the scripted answer is looked up, so even a useradd scripted to fail
    // leaves the account present. The installer must therefore stop on the exit code itself.
    if (argv[0] == "useradd") user_made = true;
    // An answer applies only when the whole argument vector is equal. With one argument different,
    // the command falls through to the defaults below.
    auto it = answers.find(argv);
    if (it != answers.end()) return it->second;
    // Firewall probes fail unless told otherwise: no firewall is active.
    if (argv == Argv{"firewall-cmd", "--state"} || argv == Argv{"ufw", "status"}) return Ran{1, ""};
    return Ran{0, ""};
  }
  std::string agent_path() override { return agent; }

  Folder install_folder = Folder::missing;
  std::string fail_folder;
  bool log_opens = true;
  bool user_made = false;
  std::string agent = "/opt/vantrel/host-agent";
  std::map<Argv, Ran> answers;

  std::map<std::string, std::pair<unsigned, uid_t>> folders;
  std::map<std::string, std::string> files;
  std::vector<std::string> log_lines;
  std::vector<Argv> ran;
};

const Argv kArgs = {"--port", "5201", "--owner-uid", "1000"};

TEST(Installer, RefusesArgumentsItWasNotMeantToGet) {
  // The values sit just outside the limits: port 0 and 65536 around 1 to 65535, and owner ids -1
  // and 4294967295, which is the same as -1 in a 32-bit uid_t and so names no user. The others are
  // missing, repeated, misspelt or surplus options, and a number with a letter after it.
  for (const Argv& args :
       std::vector<Argv>{{},
                         {"--port", "5201"},
                         {"--port", "0", "--owner-uid", "1000"},
                         {"--port", "65536", "--owner-uid", "1000"},
                         {"--port", "5201", "--owner-uid", "-1"},
                         {"--port", "5201", "--owner-uid", "4294967295"},
                         {"--port", "5201", "--port", "5202"},
                         {"--owner-uid", "1000", "--port", "52x"},
                         {"--port", "5201", "--owner-sid", "1000"},
                         {"--port", "5201", "--owner-uid", "1000", "--x", "1"}}) {
    FakeSystem sys;
    EXPECT_EQ(run_installer(args, sys), InstallExit::bad_arguments)
        << ::testing::PrintToString(args);
    // Arguments are checked before the first command, so a refusal leaves the machine untouched.
    EXPECT_TRUE(sys.ran.empty());
  }
  // Both lower limits are accepted, and the two options may come in either order.
  EXPECT_EQ(parse_install_arguments({"--owner-uid", "0", "--port", "1"})->port, 1);
}

TEST(Installer, SetsUpTheAccountFoldersUnitAndServiceWithNoFirewallActive) {
  FakeSystem sys;
  ASSERT_EQ(run_installer(kArgs, sys), InstallExit::installed);
  // The outer folder belongs to root and others may only read it, while the inner one is open to
  // the service account alone: 990 is the id that the fake gives out after useradd.
  EXPECT_EQ(sys.folders.at("/var/lib/orbelen-traffic-host"), (std::pair<unsigned, uid_t>{0755, 0}));
  EXPECT_EQ(sys.folders.at("/var/lib/orbelen-traffic-host/service"),
            (std::pair<unsigned, uid_t>{0700, 990}));
  const std::string& unit = sys.files.at("/etc/systemd/system/orbelen-traffic-host.service");
  EXPECT_NE(unit.find("User=orbelen-traffic-host\n"), std::string::npos);
  // The program comes from agent_path, the owner id and the port from kArgs.
  EXPECT_NE(unit.find("ExecStart=/opt/vantrel/host-agent serve --owner-uid 1000 --firewall-port "
                      "5201 --socket-dir /run/orbelen-traffic-host --state-dir "
                      "/var/lib/orbelen-traffic-host/service\n"),
            std::string::npos);
  EXPECT_NE(unit.find("RuntimeDirectory=orbelen-traffic-host\n"), std::string::npos);
  // The whole list is compared, so a command added, dropped or moved fails the test. The order
  // matters: systemd must reload its units before it can enable the new one, and both firewall
  // probes are asked because each of them fails here.
  const std::vector<Argv> expected = {
      {"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
       "--shell", "/usr/sbin/nologin", "orbelen-traffic-host"},
      {"firewall-cmd", "--state"},
      {"ufw", "status"},
      {"systemctl", "daemon-reload"},
      {"systemctl", "enable", "orbelen-traffic-host.service"},
      {"systemctl", "restart", "orbelen-traffic-host.service"}};
  EXPECT_EQ(sys.ran, expected);
  EXPECT_EQ(sys.log_lines.back(), "the background service is installed and started");
}

TEST(Installer, OpensThePortInTheFirewallThatIsActive) {
  FakeSystem firewalld;
  firewalld.answers[{"firewall-cmd", "--state"}] = {0, "running\n"};
  ASSERT_EQ(run_installer(kArgs, firewalld), InstallExit::installed);
  // Index 0 is useradd, so the four commands compared start at index 1. Rules added with
  // --permanent reach the running firewall only through the reload, which therefore has to come
  // last.
  EXPECT_EQ(std::vector<Argv>(firewalld.ran.begin() + 1, firewalld.ran.begin() + 5),
            (std::vector<Argv>{{"firewall-cmd", "--state"},
                               {"firewall-cmd", "--permanent", "--add-port=5201/tcp"},
                               {"firewall-cmd", "--permanent", "--add-port=5201/udp"},
                               {"firewall-cmd", "--reload"}}));

  FakeSystem ufw;
  ufw.answers[{"ufw", "status"}] = {0, "Status: active\n"};
  ASSERT_EQ(run_installer(kArgs, ufw), InstallExit::installed);
  // The firewalld probe at index 1 fails first, so the ufw commands start at index 2. Rules given
  // to ufw apply at once and need no reload.
  EXPECT_EQ(std::vector<Argv>(ufw.ran.begin() + 2, ufw.ran.begin() + 5),
            (std::vector<Argv>{
                {"ufw", "status"}, {"ufw", "allow", "5201/tcp"}, {"ufw", "allow", "5201/udp"}}));

  FakeSystem inactive;
  // The probe succeeds here as well, so the exit code cannot tell the two states apart. The word
  // "inactive" also contains "active", so a plain search for that word would open the port by
  // mistake.
  inactive.answers[{"ufw", "status"}] = {0, "Status: inactive\n"};
  ASSERT_EQ(run_installer(kArgs, inactive), InstallExit::installed);
  EXPECT_EQ(std::count_if(inactive.ran.begin(), inactive.ran.end(),
                          [](const Argv& a) { return a.size() > 1 && a[1] == "allow"; }),
            0);
}

TEST(Installer, ExitsWithTheCodeOfTheStepThatFailed) {
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> arrange;
    // Failures up to the opening of the log have codes of their own (untrusted_folder, no_log).
    // The later steps share failed, and there the log tells what went wrong.
    InstallExit exit;
  };
  // Each entry breaks one step of a run that would otherwise succeed. The agent path fails because
  // of its space: systemd splits ExecStart at spaces.
  const std::vector<Case> cases = {
      {"untrusted folder",
       [](FakeSystem& s) { s.install_folder = InstallSystem::Folder::untrusted; },
       InstallExit::untrusted_folder},
      {"folder cannot be made",
       [](FakeSystem& s) { s.fail_folder = "/var/lib/orbelen-traffic-host"; }, InstallExit::no_log},
      {"log cannot be opened", [](FakeSystem& s) { s.log_opens = false; }, InstallExit::no_log},
      {"state folder",
       [](FakeSystem& s) { s.fail_folder = "/var/lib/orbelen-traffic-host/service"; },
       InstallExit::failed},
      {"useradd",
       [](FakeSystem& s) {
         s.answers[{"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                    "/nonexistent", "--shell", "/usr/sbin/nologin", "orbelen-traffic-host"}] = {
             9, "no"};
       },
       InstallExit::failed},
      {"agent path", [](FakeSystem& s) { s.agent = "/opt/my app/host-agent"; },
       InstallExit::failed},
      {"firewall",
       [](FakeSystem& s) {
         // Exit code 0 with no output is enough for firewalld to count as active. Otherwise the
         // installer would never reach the reload that fails on the next line.
         s.answers[{"firewall-cmd", "--state"}] = {0, ""};
         s.answers[{"firewall-cmd", "--reload"}] = {1, "busy"};
       },
       InstallExit::failed},
      {"systemctl",
       [](FakeSystem& s) {
         s.answers[{"systemctl", "restart", "orbelen-traffic-host.service"}] = {5, "failed"};
       },
       InstallExit::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    // The account exists beforehand except in the useradd case, which needs it missing so that the
    // command is run at all.
    sys.user_made = c.name != "useradd";
    c.arrange(sys);
    EXPECT_EQ(run_installer(kArgs, sys), c.exit);
    // Only these runs got far enough to have a log. Its last line must not be the success message,
    // which would hide the failure.
    if (c.exit == InstallExit::failed) {
      EXPECT_FALSE(sys.log_lines.empty());
      EXPECT_NE(sys.log_lines.back(), "the background service is installed and started");
    }
  }
  // A trusted folder is kept as it is.
  FakeSystem kept;
  // The count of 0 below shows that make_folder was not called for a folder already in place, so
  // its owner and mode are not reset.
  kept.install_folder = InstallSystem::Folder::trusted;
  EXPECT_EQ(run_installer(kArgs, kept), InstallExit::installed);
  EXPECT_EQ(kept.folders.count("/var/lib/orbelen-traffic-host"), 0u);
}

}  // namespace
}  // namespace vantrel::host
