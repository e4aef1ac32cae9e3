/*
 * These tests start real child processes through process::spawn and read the events each one sends
 * until its channel closes. Some children are the real engine talking to a local server. Others
 * are small scripts that misbehave in one chosen way, such as ignoring a signal or flooding
 * stderr. A run that succeeds ends with an End event, one that fails ends with an Exited event,
 * and a stopped one closes its channel without Exited. The last tests check that no child is left
 * behind when the runtime or the whole holding process goes away.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;
#include "test-support/engine_server.h"
#include "test-support/temp_dir.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;
using test_support::EngineServer;

std::string fake(const char* name) { return std::string(VANTREL_TEST_DATA) + "/fakes/" + name; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Run {
  std::vector<ProcessEvent> events;
  bool closed = false;  // the channel closed within the bound
};

// Starts one child and reads its channel to the end. `on_event` may stop it.
Run run_child(rt::Runtime& rt, EngineLaunch launch, process::Timings timings = {},
              std::function<bool(const ProcessEvent&)> stop_when = nullptr) {
  return rt.block_on([&]() -> rt::Task<Run> {
    Run run;
    rt::Bounded<ProcessEvent> events(256);
    // Held in an optional so that the handle can be given up after a stop while the channel is
    // still being read.
    std::optional<EngineProcess> child = process::spawn(rt, launch, events, timings);
    for (;;) {
      // Two layers of optional come back. An empty outer one means 30 seconds passed without an
      // event, an empty inner one means the channel was closed, and otherwise there is an event.
      auto ev = co_await rt::with_timeout(events.recv(), 30s);
      if (!ev) co_return run;  // hung: closed stays false
      if (!*ev) break;
      run.events.push_back(std::move(**ev));
      // Once the handle is reset the condition is no longer asked, so the child is stopped at most
      // once. The loop keeps reading, which lets a test see whatever arrives after the stop.
      if (stop_when && child && stop_when(run.events.back())) {
        child->kill();
        child.reset();
      }
    }
    run.closed = true;
    co_return run;
  }());
}

// Copies out the events of one kind in the order they arrived.
template <class V>
std::vector<V> all_of(const Run& r) {
  std::vector<V> out;
  for (const auto& e : r.events) {
    if (auto* v = std::get_if<V>(&e.value)) out.push_back(*v);
  }
  return out;
}

// The extra arguments come after the fixed ones. JSON stream output is always requested here,
// since the events are made from it.
EngineLaunch client(std::uint16_t port, std::vector<std::string> extra) {
  EngineLaunch l;
  l.program = VANTREL_TEST_ENGINE;
  l.args = {"-c", "127.0.0.1", "-p", std::to_string(port), "--json-stream"};
  l.args.insert(l.args.end(), extra.begin(), extra.end());
  return l;
}

TEST(EngineProcess, ProgramThatCannotStartGivesOneFailure) {
  rt::Runtime rt;
  // An absolute path that does not exist and a bare program name must end the same way: one Exited
  // event and a closed channel.
  for (std::string program : {"/nonexistent/traffic-engine", "traffic-engine"}) {
    // The launch fields are, in order, the program, its arguments, the password and the raw log
    // path.
    auto run = run_child(rt, EngineLaunch{program, {}, {}, {}});
    EXPECT_TRUE(run.closed);
    ASSERT_EQ(run.events.size(), 1u) << program;
    auto exited = std::get<ProcessEvent::Exited>(run.events[0].value);
    EXPECT_EQ(exited.log_line, "No such file or directory");
    EXPECT_EQ(exited.failure, RunFailure(RunFailure::EngineUnavailable{process::kStartGuidance}));
  }
}

TEST(EngineProcess, RealEngineRuns) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Leg leg;
  } cases[] = {
      {"upload", {"-t", "1"}, Leg::upload},
      {"download", {"-t", "1", "-R"}, Leg::download},
      {"udp", {"-t", "1", "-u", "-b", "5M"}, Leg::upload},
  };
  rt::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, so one run cannot find the server still busy with the
    // previous one.
    EngineServer server;
    ASSERT_TRUE(server.listening());
    auto run = run_child(rt, client(server.port(), c.args));
    EXPECT_TRUE(run.closed);
    auto samples = all_of<ProcessEvent::Sample>(run);
    ASSERT_FALSE(samples.empty());
    for (const auto& s : samples) EXPECT_EQ(s.sample.leg, c.leg);
    auto ends = all_of<ProcessEvent::End>(run);
    ASSERT_EQ(ends.size(), 1u);
    const auto& m = ends[0].metrics;
    // Only the figure for the tested direction is required. With -R the server sends, so that run
    // must fill the download side.
    EXPECT_TRUE(c.leg == Leg::upload ? m.upload_mbps.has_value() : m.download_mbps.has_value());
    ASSERT_TRUE(m.summary);
    EXPECT_EQ(m.summary->iperf_version, "iperf 3.18");
    EXPECT_TRUE(all_of<ProcessEvent::Exited>(run).empty());
    // End has to be the last event, and a run that succeeded reports no Exited beside it.
    EXPECT_TRUE(std::holds_alternative<ProcessEvent::End>(run.events.back().value));
  }
}

TEST(EngineProcess, RefusedPortEndsInAFailure) {
  rt::Runtime rt;
  // Nothing listens on this port, so the engine starts normally and fails only when it connects.
  // The reason must therefore come from the engine's own output.
  auto run = run_child(rt, client(test_support::free_port(), {"-t", "1"}));
  EXPECT_TRUE(run.closed);
  EXPECT_TRUE(all_of<ProcessEvent::Sample>(run).empty());
  EXPECT_TRUE(all_of<ProcessEvent::End>(run).empty());
  ASSERT_FALSE(run.events.empty());
  auto exited = std::get<ProcessEvent::Exited>(run.events.back().value);
  ASSERT_TRUE(exited.failure);
  ASSERT_TRUE(exited.log_line);
  EXPECT_NE(exited.log_line->find("Connection refused"), std::string::npos);
}

TEST(EngineProcess, StopInTheMiddleEndsTheChildWithoutAFailure) {
  rt::Runtime rt;
  EngineServer server;
  ASSERT_TRUE(server.listening());
  auto run = run_child(
      rt, client(server.port(), {"-t", "20", "-i", "0.2"}), {},
      [](const ProcessEvent& e) { return std::holds_alternative<ProcessEvent::Sample>(e.value); });
  EXPECT_TRUE(run.closed);
  EXPECT_FALSE(all_of<ProcessEvent::Sample>(run).empty());
  // A stop that was asked for is not a failure, so no Exited event may follow it.
  EXPECT_TRUE(all_of<ProcessEvent::Exited>(run).empty());
}

TEST(EngineProcess, StopRequestReachesAChildThatIgnoresSigint) {
  rt::Runtime rt;
  process::Timings t;
  // A short grace keeps the test fast: SIGINT has no effect on this script, so the child ends only
  // by what follows the grace.
  t.interrupt_grace = 100ms;
  auto closed = rt.block_on([&]() -> rt::Task<bool> {
    rt::Bounded<ProcessEvent> events(8);
    auto child = process::spawn(rt, EngineLaunch{fake("ignores_sigint.sh"), {}, {}, {}}, events, t);
    // A signal sent before the script has set its trap would end it in the default way, and the
    // test would then prove nothing.
    co_await rt::sleep_for(200ms);  // let it start and trap SIGINT
    child.kill();
    auto ev = co_await rt::with_timeout(events.recv(), 10s);
    co_return ev.has_value() && !ev->has_value();  // closed, with no Exited event
  }());
  EXPECT_TRUE(closed);
}

TEST(EngineProcess, ChildThatClosesItsOutputIsStoppedWithoutExitCode) {
  rt::Runtime rt;
  process::Timings t;
  // Two waits apply in turn: 200 ms for the child to exit after its output has closed, then 200 ms
  // for it to react to the interrupt. Both are shortened from their defaults.
  t.exit_after_output = 200ms;
  t.interrupt_grace = 200ms;
  auto run = run_child(rt, EngineLaunch{fake("closes_output.sh"), {}, {}, {}}, t);
  EXPECT_TRUE(run.closed);
  ASSERT_EQ(run.events.size(), 1u);
  auto exited = std::get<ProcessEvent::Exited>(run.events[0].value);
  // The child was ended from outside, so the failure says it was killed and carries no exit code.
  EXPECT_EQ(exited.failure, RunFailure(RunFailure::EngineKilled{}));
}

TEST(EngineProcess, StderrFloodDoesNotBlockAndKeepsTheFirst16KiB) {
  rt::Runtime rt;
  auto run = run_child(rt, EngineLaunch{fake("floods_stderr.sh"), {}, {}, {}});
  EXPECT_TRUE(run.closed);
  ASSERT_EQ(run.events.size(), 1u);
  auto exited = std::get<ProcessEvent::Exited>(run.events[0].value);
  ASSERT_TRUE(exited.failure);
  auto* exit = std::get_if<RunFailure::EngineExit>(&exited.failure->value);
  ASSERT_NE(exit, nullptr);
  // Exit code 3 also proves that stderr was read to its end. If reading stopped after the kept
  // part, a full pipe would block the script before it could exit.
  EXPECT_EQ(exit->code, 3);
  // 16 KiB is 16 * 1024 = 16384 bytes. Anything beyond that is read but not kept.
  EXPECT_EQ(exit->stderr_text, std::string(16384, 'e'));
}

TEST(EngineProcess, PasswordOnlyThroughTheEnvironmentAndRawLogLines) {
  ::setenv("IPERF3_PASSWORD", "from-the-app", 1);
  rt::Runtime rt;
  test_support::TempDir dir("vantrel-process");
  auto log = (dir.path() / "raw.log").string();
  // The parent's environment holds a password of its own at this point. A launch without one must
  // remove the variable from the child's environment, not pass the parent's value on.
  auto without = run_child(rt, EngineLaunch{fake("prints_env.sh"), {"x"}, {}, log});
  EXPECT_TRUE(without.closed);
  auto first = read_file(log);
  EXPECT_EQ(first.find("IPERF3_PASSWORD"), std::string::npos);
  // The newlines on both sides make this match whole lines. "crlf-line" directly followed by "\n"
  // shows that the carriage return was taken off before logging.
  EXPECT_NE(first.find("\narg=x\ncrlf-line\n"), std::string::npos);
  EXPECT_EQ(first.find('\r'), std::string::npos);

  auto with = run_child(rt, EngineLaunch{fake("prints_env.sh"), {"y"}, "s3cret", log});
  EXPECT_TRUE(with.closed);
  auto both = read_file(log);
  ASSERT_TRUE(both.starts_with(first));  // appended after the first child's lines
  auto second = both.substr(first.size());
  // The launch's password replaces the inherited value, and the last check makes sure it was not
  // handed over as an argument as well, where other users could see it in the process list.
  EXPECT_NE(second.find("\nIPERF3_PASSWORD=s3cret\n"), std::string::npos);
  EXPECT_EQ(second.find("from-the-app"), std::string::npos);
  EXPECT_EQ(second.find("arg=s3cret"), std::string::npos);
  ::unsetenv("IPERF3_PASSWORD");

  // A raw log inside a missing folder: the child runs as usual.
  auto lost = run_child(
      rt,
      EngineLaunch{fake("prints_env.sh"), {}, {}, (dir.path() / "missing" / "raw.log").string()});
  // Losing the raw log must neither stop the child nor create the missing folder.
  EXPECT_TRUE(lost.closed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The run's password reaches an authenticating server through IPERF3_PASSWORD only.
TEST(EngineProcess, PasswordAuthenticatesAgainstARealServer) {
  test_support::TempDir dir("vantrel-process");
  auto d = dir.path().string();
  // Prepares what the server needs for authentication: an RSA key pair and a user file. The file
  // holds the name and the SHA-256 of "{alice}s3cret", the form iperf3 expects, so the password
  // itself is not stored.
  auto cmd = "openssl genrsa -out " + d + "/priv.pem 2048 2>/dev/null && openssl rsa -in " + d +
             "/priv.pem -pubout -out " + d + "/pub.pem 2>/dev/null && printf 'alice,%s\\n' " +
             "$(printf '{alice}s3cret' | sha256sum | cut -d' ' -f1) > " + d + "/users.csv";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl is not available";
  rt::Runtime rt;
  for (auto [password, ok] : {std::pair{"s3cret", true}, std::pair{"wrong", false}}) {
    SCOPED_TRACE(password);
    // With -1 the server handles one client and exits, so each password is tried against a fresh
    // server.
    EngineServer server({"-1", "--rsa-private-key-path", d + "/priv.pem", "--authorized-users-path",
                         d + "/users.csv"});
    ASSERT_TRUE(server.listening());
    auto launch = client(
        server.port(), {"-t", "1", "--username", "alice", "--rsa-public-key-path", d + "/pub.pem"});
    launch.password = password;
    auto run = run_child(rt, launch);
    EXPECT_TRUE(run.closed);
    // The right password gives one End and no Exited. The wrong one gives no End and at least one
    // Exited.
    EXPECT_EQ(all_of<ProcessEvent::End>(run).size(), ok ? 1u : 0u);
    EXPECT_EQ(all_of<ProcessEvent::Exited>(run).empty(), ok);
  }
}

// Shutting the runtime down ends the child's task, and the child with it.
TEST(EngineProcess, RuntimeShutdownEndsTheChild) {
  test_support::TempDir dir("vantrel-process");
  auto pid_file = dir.path() / "engine.pid";
  rt::Runtime rt;
  rt::Bounded<ProcessEvent> events(256);
  auto child =
      process::spawn(rt, EngineLaunch{fake("writes_pid.sh"), {pid_file.string()}, {}, {}}, events);
  pid_t engine = -1;
  // Waits up to 1000 * 10 ms = 10 seconds for the script to write its process id.
  for (int i = 0; i < 1000 && engine < 0; ++i) {
    if (std::filesystem::exists(pid_file)) {
      engine = std::stoi(read_file(pid_file));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GT(engine, 0);
  rt.shutdown();
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // had waited for would still be found, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(::kill(engine, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(events.is_closed());
}

// The application side is SIGKILLed while its engine runs: the engine dies with it.
TEST(EngineProcess, EngineDiesWithItsHolder) {
  test_support::TempDir dir("vantrel-process");
  auto pid_file = dir.path() / "engine.pid";
  // Orphans come to this process, so the engine's end can be seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The fork comes before this test creates a runtime, and the child builds its own. Only the
  // calling thread survives a fork, so a runtime made earlier would lack its threads in the child.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    rt::Runtime rt;
    rt::Bounded<ProcessEvent> events(256);
    // The handle stays alive while the holder sleeps in pause, so the engine keeps running until
    // the holder is killed.
    auto child = process::spawn(
        rt, EngineLaunch{fake("writes_pid.sh"), {pid_file.string()}, {}, {}}, events);
    ::pause();
    ::_exit(0);
  }
  pid_t engine = -1;
  for (int i = 0; i < 1000 && engine < 0; ++i) {
    if (std::filesystem::exists(pid_file)) {
      engine = std::stoi(read_file(pid_file));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GT(engine, 0);
  ::kill(holder, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    // The engine becomes this process's child only after the holder has died. Until then waitpid
    // returns -1, which the loop treats like "not yet" and tries again.
    if (::waitpid(engine, &st, WNOHANG) == engine) {
      reaped = true;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Checked only after the subreaper setting has been switched off, so a failure here does not
  // leave it on for later tests.
  ASSERT_TRUE(reaped);
  EXPECT_TRUE(WIFSIGNALED(st));
  // The status must show death by SIGKILL, which rules out that the script simply finished by
  // itself.
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

}  // namespace
}  // namespace vantrel::engine
