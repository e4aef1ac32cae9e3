// Whatever the engine prints or fails to print, the run ends in a defined state with a failure a
// person can read: the driver and the real process layer against small stand-in engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "engine/driver.h"
#include "leg.h"
#include "support/driver_fakes.h"
#include "test-support/temp_dir.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;
using testing::at;
using ::testing::Contains;
using ::testing::HasSubstr;

// Spliced into the shell scripts below between single quotes, so the data directory's path must
// not contain a single quote itself.
const std::string kRealStream = std::string(VANTREL_TEST_DATA) + "/driver/upload-1s.jsonl";

// Puts the body behind a `#!/bin/sh` line in a directory of its own, so the real process layer has
// an actual program to start. Keep the object alive until the run has ended, since it owns the
// directory that holds the script.
class ScriptEngine {
 public:
  explicit ScriptEngine(const std::string& body) : path_(dir_.file("traffic-engine")) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends. That
    // must come before the launch: a file still open for writing can be refused for execution.
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before `path_`, whose initialiser calls `dir_.file()`; members are
  // initialised in declaration order.
  test_support::TempDir dir_{"vantrel-engine"};
  std::string path_;
};

// Binds to port 0 on loopback, so the system picks a free port and `port()` reads it back. Nothing
// here accepts: the kernel completes the handshake for a listening socket, which is enough for the
// driver's connect to succeed.
struct Listener {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

RunJob upload_job(const std::string& program, std::vector<PortCandidate> cands) {
  RunJob job{};
  job.engine_program = program;
  PlannedLeg upload{};
  upload.kind = LegKind::tcp_upload;
  upload.options = OptionValueMap{{"time", "1"}};
  // The upload leg sits at index 1, behind a default leg; the silent-engine test relies on that
  // position when it replaces the options.
  job.plan.legs = {PlannedLeg{}, upload};
  job.candidates = std::move(cands);
  job.location_names = {"Here"};
  job.request.mode = TestMode::custom;
  return job;
}

class DriverScriptsTest : public ::testing::Test {
 protected:
  DriverScriptsTest() {
    // The pauses shrink to 1 ms, but the watchdog grace stays in seconds, because real shell
    // processes need real time to start and print.
    timings.same_server_wait = 1ms;
    timings.leg_pause = 1ms;
    timings.watchdog_grace = 2s;
    timings.preflight.pause = 1ms;
  }
  RunOutcome drive(const RunJob& job) {
    DriverEnv env{live, *launcher, *network, timings};
    return runtime.block_on(drive_run(job, env));
  }
  // Declared first because the launcher and the network are built from it, and so that it is
  // destroyed after them.
  rt::Runtime runtime;
  testing::RecordingLive live;
  std::shared_ptr<EngineLauncher> launcher = process_launcher(runtime);
  std::shared_ptr<preflight::Network> network = preflight::system_network(runtime);
  DriverTimings timings;
  Listener listener;
};

TEST_F(DriverScriptsTest, EveryEngineEndingIsADefinedOutcome) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<RunFailure> want;  // none: completed
  };
  // The empty end record follows the error on purpose: it must not pass for a result, so the
  // outcome has to come from the error text.
  const std::string busy =
      R"(echo '{"event":"error","data":"the server is busy running a test. try again later"}')"
      "\necho '{\"event\":\"end\",\"data\":{}}'\nexit 1";
  // The crash case prints two lines of the recorded stream and then has the shell kill itself, as
  // `$$` is its own process id. The last case shows the opposite priority: once a full end record
  // has arrived, exit code 1 no longer turns the run into a failure.
  const Case cases[] = {
      {"prints nothing", "exit 0", RunFailure{failure::NoUsableOutput{}}},
      {"truncated line",
       R"(printf '{"event":"interval","data":{"streams":[')"
       "\nexit 0",
       RunFailure{failure::NoUsableOutput{}}},
      {"error record and an empty end record", busy, RunFailure{failure::ServerBusy{}}},
      {"unknown error text",
       R"(echo '{"event":"error","data":"unable to send control message: Broken pipe"}')"
       "\nexit 1",
       RunFailure{failure::EngineExit{1, "unable to send control message: Broken pipe"}}},
      {"crash after a sample", "head -n 2 '" + kRealStream + "'\nkill -SEGV $$",
       RunFailure{failure::EngineKilled{}}},
      {"exit code with stderr", "echo 'bad things' >&2\nexit 3",
       RunFailure{failure::EngineExit{3, "bad things"}}},
      {"end record, then a failing exit", "cat '" + kRealStream + "'\nexit 1", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::RecordingLive fresh;
    DriverEnv env{fresh, *launcher, *network, timings};
    ScriptEngine engine(c.body);
    const auto out =
        runtime.block_on(drive_run(upload_job(engine.path(), {at(listener.port())}), env));
    if (!c.want) {
      const auto* done = std::get_if<RunCompleted>(&out.value);
      ASSERT_TRUE(done) << c.name;
      EXPECT_GT(*done->metrics.upload_mbps, 0) << c.name;
      continue;
    }
    const auto* f = std::get_if<RunFailure>(&out.value);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(*f, *c.want) << c.name;
  }
}

// An engine that says it started and then falls silent is stopped, whatever limits the leg:
// a leg of unknown length is bounded by its reporting interval and a grace.
TEST_F(DriverScriptsTest, SilentEngineOnALegOfUnknownLengthIsStopped) {
  timings.stall_grace = 300ms;
  // `exec` replaces the shell with `sleep`, so the process that gets stopped is the sleeping one
  // and no grandchild is left running.
  ScriptEngine engine(R"(echo '{"event":"start","data":{"version":"fake"}}')"
                      "\nexec sleep 60");
  // A byte limit, a block limit with its own half-second interval, and no limit at all: none of
  // them tells the driver how many seconds the leg should last.
  const OptionValueMap limits[] = {
      {{"bytes", "10M"}}, {{"blocks", "100"}, {"interval", "0.5"}}, {}};
  for (const auto& options : limits) {
    RunJob job = upload_job(engine.path(), {at(listener.port())});
    job.plan.legs[1].options = options;
    DriverEnv env{live, *launcher, *network, timings};
    // The 30 s limit is shorter than the script's 60 s sleep, so an engine that is never stopped
    // shows up as an empty result here and not as a late normal ending.
    const auto out = runtime.block_on(rt::with_timeout(drive_run(job, env), 30s));
    ASSERT_TRUE(out) << "the run never ended";
    const auto* f = std::get_if<RunFailure>(&out->value);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, RunFailure{failure::NoUsableOutput{}});
  }
}

TEST_F(DriverScriptsTest, BusyEngineAnswerMovesToTheNextPort) {
  Listener second;
  const auto a = listener.port();
  const auto b = second.port();
  // Busy on the first port it is given, a whole test on any other.
  ScriptEngine engine(
      "case \" $* \" in *\" -p " + std::to_string(a) +
      " \"*) echo '{\"event\":\"error\",\"data\":\"the server is busy running a test. "
      "try again later\"}'; echo '{\"event\":\"end\",\"data\":{}}'; exit 1;; esac\ncat '" +
      kRealStream + "'");
  // The system hands out the two ports in no particular order, so they are sorted to give the
  // range a proper lower and upper end.
  const std::pair<std::uint16_t, std::uint16_t> range{std::min(a, b), std::max(a, b)};
  const auto out = drive(upload_job(engine.path(), {at(a, 0, range), at(b, 0, range)}));
  ASSERT_TRUE(std::holds_alternative<RunCompleted>(out.value))
      << ::testing::PrintToString(live.log);
  EXPECT_EQ(live.log.back(),
            "Found a free port: 127.0.0.1 port " + std::to_string(b) + " after 1 busy port");
  // The engine's own error text reaches the log as the child's detail line.
  EXPECT_THAT(live.log, Contains(HasSubstr("the server is busy running a test")));
}

}  // namespace
}  // namespace vantrel::engine
