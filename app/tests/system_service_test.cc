// The system's service control: systemctl's answers mapped to states, pkexec's and the
// installer's exit codes through a stand-in runner, and where host-agent may be trusted.
#include "app/host/system_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/fake_runner.h"
#include "test-support/temp_dir.h"

namespace vantrel::host {
namespace {

namespace fs = std::filesystem;

TEST(SystemService, MapsTheUnitsStates) {
  struct Case {
    std::string output;
    ServiceState state;
  };
  // Stopped needs a loaded unit that is inactive or failed, while not-found means not installed.
  // Everything else is other, an empty output included. The two properties may come in either
  // order and with either line ending.
  const std::vector<Case> cases = {
      {"LoadState=not-found\nActiveState=inactive\n", ServiceState::not_installed},
      {"LoadState=loaded\nActiveState=inactive\n", ServiceState::stopped},
      {"ActiveState=failed\r\nLoadState=loaded\r\n", ServiceState::stopped},
      {"LoadState=loaded\nActiveState=active\n", ServiceState::other},
      {"LoadState=loaded\nActiveState=activating\n", ServiceState::other},
      {"LoadState=masked\nActiveState=inactive\n", ServiceState::other},
      {"", ServiceState::other},
  };
  for (const Case& c : cases) EXPECT_EQ(service_state_from_show(c.output), c.state) << c.output;
}

using app::testing::FakeRunner;

// A process that started and ended by itself; the start error and the time-out flag keep their
// defaults.
process::BoundedOutput exited(int code, std::string output = {}) {
  process::BoundedOutput out;
  out.exit_code = code;
  out.output = std::move(output);
  return out;
}

// A service control with everything it asks the system for replaced: the runner, the path of the
// agent, the user id, which is 1000 here, and whether systemd is running. An agent of nullopt
// stands for one that may not be used.
struct Control {
  explicit Control(std::optional<std::string> agent = "/opt/vantrel/host-agent",
                   bool systemd = true) {
    control =
        make_system_service_control({runner, [agent] { return agent; }, [] { return uid_t{1000}; },
                                     [systemd] { return systemd; }});
  }
  // Has its value before the constructor's body runs, so the control and the test share the same
  // runner.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<ServiceControl> control;
};

TEST(SystemService, InstallsThroughPkexecAndExplainsItsExitCodes) {
  const InstallError declined{InstallError::Kind::declined, {}};
  // The texts are compared word for word, as they are what the user gets to read.
  auto failed = [](std::string text) { return InstallError{InstallError::Kind::failed, text}; };
  struct Case {
    process::BoundedOutput ran;
    std::optional<InstallError> result;
  };
  process::BoundedOutput missing;
  missing.start_errno = ENOENT;
  process::BoundedOutput killed;  // ended by a signal: no code
  // 126 and 127 come from pkexec itself, and 126, a dismissed prompt, is the user's choice and
  // carries no text. 1 to 4 are the installer's own codes, and any other code is named by its
  // number. The last two have no exit code: one process never started, the other never finished.
  const std::vector<Case> cases = {
      {exited(0), std::nullopt},
      {exited(126), declined},
      {exited(127), failed("this user account is not authorised to set up the background service")},
      {exited(1), failed("setup failed; details are in /var/lib/orbelen-traffic-host/install.log")},
      {exited(2), failed("the setup program did not accept its instructions")},
      {exited(3), failed("the folder /var/lib/orbelen-traffic-host already exists and cannot be "
                         "trusted; an administrator should delete it")},
      {exited(4), failed("setup failed before it had a safe place to record why")},
      {exited(9), failed("the setup program ended with code 9")},
      {missing, failed("pkexec: No such file or directory (os error 2)")},
      {killed, failed("the setup program did not finish")},
  };
  for (const Case& c : cases) {
    // A new control for each case, so that the count of calls starts from zero.
    Control fake;
    fake.runner->next = c.ran;
    EXPECT_EQ(fake.control->install(5201), c.result);
    ASSERT_EQ(fake.runner->calls.size(), 1u);
    // The command is passed as separate arguments, with the port and the owner's id as decimal
    // text. The id has to be handed over because under pkexec the installer runs as another user.
    EXPECT_EQ(fake.runner->calls[0],
              (std::vector<std::string>{"pkexec", "/opt/vantrel/host-agent", "install", "--port",
                                        "5201", "--owner-uid", "1000"}));
  }
  // The code is above 2,147,483,647, the largest signed 32-bit number; printed as signed it would
  // come out as -1073741819.
  EXPECT_EQ(install_exit_message(3221225477u), "the setup program ended with code 3221225477");

  Control untrusted(std::nullopt);
  EXPECT_EQ(untrusted.control->install(5201),
            failed("the app is not installed for the whole system"));
  // The path is checked before anything runs, so the user is never asked for a password on behalf
  // of an agent that cannot be used.
  EXPECT_TRUE(untrusted.runner->calls.empty());
}

TEST(SystemService, IsAvailableWhenInstalledOrWhenTheAgentCanBeTrusted) {
  Control trusted;
  trusted.runner->next = exited(0, "LoadState=not-found\nActiveState=inactive\n");
  EXPECT_EQ(trusted.control->availability(),
            (ServiceAvailability{std::nullopt, ServiceState::not_installed}));
  // One call reads both properties, so the two values describe the same moment.
  EXPECT_EQ(
      trusted.runner->calls,
      (std::vector<std::vector<std::string>>{
          {"systemctl", "show", "-p", "LoadState,ActiveState", "orbelen-traffic-host.service"}}));

  Control untrusted(std::nullopt);
  // Not-found is enough by itself; no ActiveState line is needed.
  untrusted.runner->next = exited(0, "LoadState=not-found\n");
  EXPECT_EQ(untrusted.control->availability().unavailable,
            "The background service is only available when the app is installed for the whole "
            "system.");
  // Installed: usable whatever the path.
  untrusted.runner->next = exited(0, "LoadState=loaded\nActiveState=inactive\n");
  EXPECT_EQ(untrusted.control->availability(),
            (ServiceAvailability{std::nullopt, ServiceState::stopped}));
}

// Only a system without the manager makes the service unusable here: no systemd as the first
// process (containers, some desktops) or no systemctl. Every other failed read is a passing one:
// the state is other and the service itself is asked. Each answer takes one question.
TEST(SystemService, OnlyAMissingManagerMakesTheServiceUnusable) {
  const std::string unusable =
      "The background service needs the system's service manager, which cannot be reached here.";
  // A process that could not be started has an error number and no exit code. ENOENT means there
  // is no such program, while EAGAIN means the system was short of something for the moment.
  auto not_started = [](int error) {
    process::BoundedOutput out;
    out.start_errno = error;
    return out;
  };
  process::BoundedOutput hung;
  hung.timed_out = true;
  const auto no_systemd =
      exited(1, "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
  const auto bus_error =
      exited(1,
             "Failed to get properties: Failed to activate service 'org.freedesktop.systemd1': "
             "timed out (service_start_timeout=25000ms)\n");
  struct Case {
    const char* what;
    process::BoundedOutput ran;
    bool systemd;
    bool usable;
    ServiceState state;
  };
  // Whether systemd runs is asked separately and not read from the output: a bus error also ends
  // with code 1 and stays usable, while a call that hangs without systemd is unusable although it
  // printed nothing.
  const Case cases[] = {
      {"systemd absent", no_systemd, false, false, ServiceState::other},
      {"systemctl missing", not_started(ENOENT), true, false, ServiceState::other},
      {"past the bound", hung, true, true, ServiceState::other},
      {"past the bound without systemd", hung, false, false, ServiceState::other},
      {"a bus error", bus_error, true, true, ServiceState::other},
      {"no process to start it in", not_started(EAGAIN), true, true, ServiceState::other},
      {"not installed", exited(0, "LoadState=not-found\nActiveState=inactive\n"), true, true,
       ServiceState::not_installed},
      {"stopped", exited(0, "LoadState=loaded\nActiveState=failed\n"), true, true,
       ServiceState::stopped},
      {"running", exited(0, "LoadState=loaded\nActiveState=active\n"), true, true,
       ServiceState::other},
      {"unreadable output", exited(0, "\x01garbage"), true, true, ServiceState::other},
  };
  for (const Case& c : cases) {
    Control fake("/opt/vantrel/host-agent", c.systemd);
    fake.runner->next = c.ran;
    const auto found = fake.control->availability();
    EXPECT_EQ(found.unavailable, c.usable ? std::nullopt : std::optional(unusable)) << c.what;
    EXPECT_EQ(found.state, c.state) << c.what;
    // Counted before query, which makes a call of its own.
    EXPECT_EQ(fake.runner->calls.size(), 1u) << c.what;
    // The plain query reports the same state even where the service is unusable; only availability
    // gives the reason.
    EXPECT_EQ(fake.control->query(), c.state) << c.what;
  }
}

// Lays out a system in small, with the agent in opt/vantrel and a second copy in a home folder,
// and a rule that covers only this tree.
class TrustedPath : public ::testing::Test {
 protected:
  TrustedPath() {
    ::chmod(tree.str().c_str(), 0755);
    fs::create_directories(root() / "opt/vantrel");
    fs::create_directories(root() / "home/someone");
    std::ofstream(agent()) << "#!/bin/sh\n";
    std::ofstream(root() / "home/someone/host-agent") << "#!/bin/sh\n";
    // The modes are set explicitly because new files and folders follow the umask: with 002 the
    // folders would be 0775, writable by the group, and the rule would refuse them all.
    for (const auto& p :
         {root() / "opt", root() / "opt/vantrel", root() / "home", root() / "home/someone"})
      ::chmod(p.c_str(), 0755);
    ::chmod(agent().c_str(), 0755);
    // The file has to lie below one of these. The usr folder is never created, so a prefix that
    // does not exist must do no harm.
    rule.prefixes = {root() / "usr", root() / "opt"};
    rule.top = root();
    // The tree belongs to whoever runs the tests, so that user takes the place of the owner a
    // system install would have.
    rule.owner = ::getuid();
  }
  fs::path root() const { return tree.path(); }
  fs::path agent() const { return root() / "opt/vantrel/host-agent"; }

  test_support::TempDir tree{"vantrel-host"};
  TrustRule rule;
};

TEST_F(TrustedPath, TrustsOnlyASystemInstallNobodyElseCanChange) {
  EXPECT_EQ(trusted_file(agent(), rule), agent());
  // Reached through a link, it is judged where it lies.
  fs::create_directory_symlink(root() / "opt/vantrel", root() / "home/someone/app");
  // The link lies outside the prefixes but leads inside, and the answer is the real path and not
  // the one asked for. A caller that uses the answer no longer depends on the link.
  EXPECT_EQ(trusted_file(root() / "home/someone/app/host-agent", rule), agent());
  fs::create_symlink(root() / "home/someone/host-agent", root() / "opt/vantrel/other");
  // The other way round: a link inside a prefix does not help a file that really lies in a home
  // folder.
  EXPECT_EQ(trusted_file(root() / "opt/vantrel/other", rule), std::nullopt);

  EXPECT_EQ(trusted_file(root() / "home/someone/host-agent", rule), std::nullopt);
  EXPECT_EQ(trusted_file(root() / "opt/vantrel/missing", rule), std::nullopt);
  EXPECT_EQ(trusted_file(root() / "opt", rule), std::nullopt);  // the folder itself

  ::chmod((root() / "opt/vantrel").c_str(), 0775);  // a group may write the folder
  // The file itself is unchanged, but whoever can write its folder can put another file in its
  // place.
  EXPECT_EQ(trusted_file(agent(), rule), std::nullopt);
  ::chmod((root() / "opt/vantrel").c_str(), 0755);
  ::chmod(agent().c_str(), 0757);  // anyone may write the file
  EXPECT_EQ(trusted_file(agent(), rule), std::nullopt);
  ::chmod(agent().c_str(), 0755);
  ::chmod(root().c_str(), 0777);  // a folder further up
  EXPECT_EQ(trusted_file(agent(), rule), std::nullopt);
  ::chmod(root().c_str(), 0755);
  // With all modes put back the same path is accepted again, so each refusal above came from the
  // one bit that was changed.
  EXPECT_EQ(trusted_file(agent(), rule), agent());

  // Only root can give a folder to another user, so this step is left out in an ordinary run.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown((root() / "opt").c_str(), 4321, 4321), 0);  // another owner
    EXPECT_EQ(trusted_file(agent(), rule), std::nullopt);
  }
}

}  // namespace
}  // namespace vantrel::host
