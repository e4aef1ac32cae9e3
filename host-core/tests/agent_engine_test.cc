// The real background program, "host-agent serve", on a socket in a temporary folder, holding a
// real engine server on loopback, driven through the client the app uses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host-core/agent.h"
#include "host-core/pipe_client.h"
#include "support/host_fixture.h"
#include "support/scripted_service.h"

extern char** environ;

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr uid_t kOwner = 1000;
constexpr auto kBound = 30s;

// One run of host-agent serve, under its own descriptor limit when one is given; ended by
// SIGTERM as systemd ends it.
class Agent {
 public:
  Agent(const std::string& sockets, const std::string& state,
        std::optional<rlimit> files = std::nullopt) {
    std::vector<std::string> args = {
        VANTREL_TEST_HOST_AGENT, "serve", "--owner-uid",  std::to_string(kOwner),
        "--firewall-port",       "5201",  "--socket-dir", sockets,
        "--state-dir",           state,   "--engine",     VANTREL_TEST_ENGINE};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (files && ::setrlimit(RLIMIT_NOFILE, &*files) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Agent() {
    if (pid_ > 0) terminate();
  }
  // The exit code after SIGTERM; -1 when it had to be killed.
  int terminate() {
    ::kill(pid_, SIGTERM);
    return exit_code();
  }
  // The exit code once it ends by itself; -1 when it had to be killed.
  int exit_code() {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(pidfd_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// A connection of this process's own, written and read by hand.
struct RawClient {
  // Made once the agent is known to listen (the app's client, which waits for its socket, has
  // been answered): `error` is the connect's errno.
  explicit RawClient(const std::string& path, time_t read_bound_seconds = 10) {
    auto c = rt::connect_unix(path, 5s);
    fd = std::move(c.fd);
    error = c.error;
    timeval limit{read_bound_seconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::string exchange(const std::string& bytes) {
    (void)!::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  rt::UniqueFd fd;
  int error = 0;
};

class AgentEngine : public ::testing::Test {
 protected:
  AgentEngine() {
    ::mkdir(sockets().c_str(), 0700);
    ::mkdir(state().c_str(), 0700);
  }
  std::string sockets() const { return root.path + "/run"; }
  std::string state() const { return root.path + "/state"; }
  std::string socket() const { return sockets() + "/host.sock"; }
  PipeClient client(std::uint32_t version = 1, rt::Duration connect_bound = 10s) {
    auto config = PipeClientConfig::make(socket(), connect_bound,
                                         ServiceIdentity{ServiceIdentity::UserId{"0"}, true});
    config.protocol_version = version;
    return PipeClient(runtime, config);
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  HostEvent next(HostSubscription& sub) {
    auto got = run(rt::with_timeout(sub.events.recv(), kBound));
    if (!got || !std::holds_alternative<HostEvent>(*got)) {
      ADD_FAILURE() << "no event in time";
      return HostEvent{"", 0, HostEventKind::Resync{}};
    }
    return std::get<HostEvent>(std::move(*got));
  }
  template <class K>
  K expect(HostSubscription& sub) {
    for (;;) {
      HostEvent e = next(sub);
      if (std::holds_alternative<HostEventKind::Interval>(e.kind.value) &&
          !std::is_same_v<K, HostEventKind::Interval>)
        continue;
      const K* k = std::get_if<K>(&e.kind.value);
      EXPECT_TRUE(k) << debug_description(e);
      return k ? *k : K{};
    }
  }
  HostConfig loopback() const { return HostConfig{port, "127.0.0.1", StopAfter::Manual{}}; }

  TempFolder root;
  rt::Runtime runtime;
  std::uint16_t port = free_port();
};

TEST_F(AgentEngine, HoldsAServerThatTheClientStartsFollowsAndStops) {
  Agent agent(sockets(), state());
  auto c = client();
  auto before = run(c.service_status());
  ASSERT_TRUE(before.ok()) << before.error().text;
  EXPECT_FALSE(before.value().desired_running);
  EXPECT_EQ(before.value().firewall_port, 5201);
  EXPECT_EQ(before.value().snapshot.state, HostState::stopped);

  auto sub = run(c.subscribe());
  ASSERT_TRUE(sub.ok()) << sub.error().text;
  ASSERT_TRUE(run(c.start(loopback())).ok());
  EXPECT_EQ(run(c.start(loopback())).error(), HostError::already_running());
  EXPECT_EQ(expect<HostEventKind::Starting>(sub.value()).config, loopback());
  EXPECT_EQ(expect<HostEventKind::Listening>(sub.value()).port, port);

  ASSERT_EQ(run_client(port, {"-t", "1"}), 0);
  EXPECT_EQ(expect<HostEventKind::ClientConnected>(sub.value()).test.client, "127.0.0.1");
  EXPECT_EQ(expect<HostEventKind::TestFinished>(sub.value()).test.outcome,
            SessionOutcome::completed);
  auto during = run(c.service_status());
  ASSERT_TRUE(during.ok());
  EXPECT_TRUE(during.value().desired_running);
  EXPECT_EQ(during.value().snapshot.sessions.size(), 1u);
  EXPECT_EQ(during.value().snapshot.epoch, sub.value().snapshot.epoch);

  ASSERT_TRUE(run(c.stop()).ok());
  EXPECT_EQ(expect<HostEventKind::Stopped>(sub.value()).reason, StopReason::user_requested);
  auto after = run(c.service_status());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value().desired_running);
  EXPECT_FALSE(port_listening(port));
  EXPECT_EQ(load_desired(state()), (DesiredState{false, loopback()}));

  // Settings the service cannot keep are refused with their sentence.
  HostConfig one_test = loopback();
  one_test.stop_after = StopAfter::OneTest{};
  EXPECT_EQ(run(c.start(one_test)).error(),
            HostError::unavailable(std::string(problem_text(ConfigProblem::one_test_always_on))));
  EXPECT_EQ(agent.terminate(), 0);
}

TEST_F(AgentEngine, ARestartResumesTheServerItWasToKeep) {
  std::string first_epoch;
  {
    Agent agent(sockets(), state());
    auto c = client();
    auto sub = run(c.subscribe());
    ASSERT_TRUE(sub.ok()) << sub.error().text;
    first_epoch = sub.value().snapshot.epoch;
    ASSERT_TRUE(run(c.start(loopback())).ok());
    expect<HostEventKind::Starting>(sub.value());
    expect<HostEventKind::Listening>(sub.value());
    // Ended as systemd ends it: the server goes, the wish stays; the subscription resyncs.
    EXPECT_EQ(agent.terminate(), 0);
    HostEvent last = next(sub.value());
    while (!std::holds_alternative<HostEventKind::Resync>(last.kind.value))
      last = next(sub.value());
    EXPECT_EQ(last.epoch, first_epoch);
    EXPECT_FALSE(port_listening(port));
  }
  EXPECT_EQ(load_desired(state()), (DesiredState{true, loopback()}));

  Agent again(sockets(), state());
  auto c = client();
  auto sub = run(c.subscribe());
  ASSERT_TRUE(sub.ok()) << sub.error().text;
  EXPECT_NE(sub.value().snapshot.epoch, first_epoch);
  EXPECT_EQ(sub.value().snapshot.config, loopback());
  if (sub.value().snapshot.state != HostState::listening)
    expect<HostEventKind::Listening>(sub.value());
  EXPECT_TRUE(wait_listening(port));
  ASSERT_TRUE(run(c.stop()).ok());
  EXPECT_EQ(load_desired(state()).running, false);
}

TEST_F(AgentEngine, HelloMismatchesAndMalformedLinesAreAnswered) {
  Agent agent(sockets(), state());
  EXPECT_EQ(run(client(2).status()).error(),
            HostError::unavailable("The background service is a different version from this "
                                   "app. Update the app, or reinstall it."));
  {
    RawClient raw(socket());
    EXPECT_EQ(raw.exchange("{\"version\":2}\n"), "{\"versionMismatch\":{\"agent\":1}}\n");
  }
  {
    RawClient raw(socket());
    EXPECT_EQ(raw.exchange("{\"version\":1} {\"version\":1}\n"),
              "{\"rejected\":{\"message\":\"The hello could not be read (trailing characters at "
              "line 1 column 15).\"}}\n");
  }
  {
    RawClient raw(socket());
    EXPECT_EQ(raw.exchange("{\"version\":1}\r\n"), "\"welcome\"\n");
    EXPECT_TRUE(raw.exchange("\"status\"\r\n").starts_with("{\"status\":{\"snapshot\":"));
  }
  {
    RawClient raw(socket());
    EXPECT_EQ(raw.exchange("{\"version\":1}\n"), "\"welcome\"\n");
    const std::string reply = raw.exchange("\"" + std::string(kMaxRequestLine, 'x') + "\"\n");
    EXPECT_TRUE(reply.starts_with("{\"rejected\":{\"message\":\"The request could not be read ("))
        << reply;
  }
}

// What a process of another user gets from the socket: "E<errno>" or the reply to its hello.
std::string hello_as(uid_t user, const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string result;
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(1);
    RawClient raw(path);
    result = raw.error ? "E" + std::to_string(raw.error) : raw.exchange("{\"version\":1}\n");
    (void)!::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return got;
}

TEST_F(AgentEngine, OnlyTheOwnerAndRootAreServed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ASSERT_EQ(::chmod(sockets().c_str(), 0755), 0);  // as systemd makes it: others may enter
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  Agent agent(sockets(), state());
  ASSERT_TRUE(run(client().status()).ok());
  EXPECT_EQ(hello_as(kOwner, socket()), "\"welcome\"\n");
  EXPECT_EQ(hello_as(2345, socket()), "E" + std::to_string(EACCES));
  // Were the socket's file opened to all, the service still serves nobody else.
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  EXPECT_EQ(hello_as(2345, socket()),
            "{\"rejected\":{\"message\":\"This user account is not allowed to control the "
            "background service.\"}}\n");
}

// A process of another user that opens up to `count` connections, one after the other, and says
// nothing on any of them; they stay open until the object goes.
class SilentConnections {
 public:
  SilentConnections(uid_t user, const std::string& path, int count) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(1);
      int opened = 0;
      // Stops at the first connection that finds the service's queue full for a second.
      while (opened < count && rt::connect_unix(path, 1s).fd.release() >= 0) ++opened;
      (void)!::write(report[1], &opened, sizeof opened);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (::read(report[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = -1;
    ::close(report[0]);
  }
  ~SilentConnections() {
    ::close(hold_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  int opened() const { return opened_; }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
  int opened_ = -1;
};

// The owner floods the service with silent connections, more than its descriptors would hold
// under its own limit: another client is still answered within the status client's bound.
TEST_F(AgentEngine, SilentConnectionsOfOneUserLeaveOthersServed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as the owner";
  ASSERT_EQ(::chmod(sockets().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  const struct {
    const char* name;
    rlimit files;
    int silent;
  } cases[] = {
      {"a soft limit below the hard one", {32, 4096}, 32},
      {"a hard limit that the connections would fill", {128, 128}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(sockets(), state(), c.files);
    ASSERT_TRUE(run(client().status()).ok());
    SilentConnections silent(kOwner, socket(), c.silent);
    EXPECT_EQ(silent.opened(), c.silent);
    auto status = run(client(1, 1500ms).service_status());
    EXPECT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(agent.terminate(), 0);
  }
}

// Closed well within the bound a hello has once it has begun.
TEST_F(AgentEngine, AConnectionWhoseHelloNeverBeginsIsClosedSoon) {
  Agent agent(sockets(), state());
  ASSERT_TRUE(run(client().status()).ok());
  RawClient raw(socket(), 5);
  ASSERT_EQ(raw.error, 0);
  char c;
  EXPECT_EQ(::read(raw.fd.get(), &c, 1), 0) << "errno " << errno;
}

// A desired state planted where the service keeps its own is never started: a state folder
// another user could write to stops the service before it starts anything.
TEST_F(AgentEngine, AStateFolderThatIsNotItsOwnStopsTheService) {
  const std::string planted = root.path + "/planted";
  const std::string real_folder = root.path + "/real";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"open to everyone", [&] { ASSERT_EQ(::chmod(planted.c_str(), 0777), 0); }},
      {"another user's", [&] { ASSERT_EQ(::chown(planted.c_str(), 2345, 2345), 0); }},
      {"a link to a folder",
       [&] {
         std::filesystem::rename(planted, real_folder);
         std::filesystem::create_directory_symlink(real_folder, planted);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::getuid() != 0 && std::string_view(c.name) == "another user's") continue;
    std::filesystem::remove_all(planted);
    std::filesystem::remove_all(real_folder);
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    ASSERT_TRUE(save_desired(planted, DesiredState{true, loopback()}));
    c.make();
    Agent agent(sockets(), planted);
    EXPECT_EQ(agent.exit_code(), 1);
    EXPECT_FALSE(port_listening(port));
  }
}

// The desired state is read only from the file itself, never from where a link points.
TEST_F(AgentEngine, ADesiredStateBehindALinkIsNotStarted) {
  TempFolder elsewhere;
  const DesiredState planted{true, loopback()};
  ASSERT_TRUE(save_desired(elsewhere.path, planted));
  const std::string link = state() + "/desired.json";
  ASSERT_EQ(::symlink((elsewhere.path + "/desired.json").c_str(), link.c_str()), 0);
  EXPECT_EQ(load_desired(state()), DesiredState{});

  Agent agent(sockets(), state());
  auto status = run(client().service_status());
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_FALSE(status.value().desired_running);
  EXPECT_EQ(status.value().snapshot.state, HostState::stopped);
  EXPECT_FALSE(port_listening(port));
  EXPECT_EQ(load_desired(elsewhere.path), planted);
}

}  // namespace
}  // namespace vantrel::host
