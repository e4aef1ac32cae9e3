// The hosting commands through the dispatcher: a server started by start_server on loopback
// and tested by a real engine client while subscribe_server relays its events, the tray's
// reading of it, its stop; the checks that come before the engine, the previews, the addresses,
// and the Always-on commands while no background service can be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include "app/commands/surface.h"
#include "app/host/system_service.h"
#include "app/tray/tray.h"
#include "engine/executable.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/fake_runner.h"
#include "support/loopback_engine.h"
#include "support/quit_fakes.h"
#include "test-support/engine_server.h"
#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/json.h"

extern char** environ;

namespace vantrel::app {
namespace {

// What the page's channel receives, waited for by content.
class PageChannel : public Channel {
 public:
  // Messages may arrive from a runtime thread while the test thread waits, so the push is made
  // under the lock and every waiter is woken to look through the list again.
  bool send(std::string json) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(json));
    cv_.notify_all();
    return true;
  }
  // The index of the first message from `from` on that holds `needle`; fails the test when none
  // comes in time.
  std::size_t wait_for(std::string_view needle, std::size_t from = 0) {
    // Messages stored before this call count too, since the search covers the whole list from
    // `from` on and is repeated after each wake. When 30 seconds pass without a match, the failure
    // is recorded but the test goes on, and the returned 0 is then no real match.
    std::unique_lock lock(mu_);
    std::size_t found = 0;
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (std::size_t i = from; i < messages_.size(); ++i)
        if (messages_[i].find(needle) != std::string::npos) return found = i, true;
      return false;
    });
    EXPECT_TRUE(ok) << "no message with " << needle;
    return found;
  }
  // Parses under the lock, so the caller gets its own value while more messages may still arrive.
  // An index past the end throws from at().
  HostEvent event(std::size_t i) {
    std::lock_guard lock(mu_);
    return from_json<HostEvent>(messages_.at(i));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// The last two arguments are Json rather than strings so that a case can pass null as the address,
// meaning all networks, or an object such as {"minutes": {"minutes": 0}} as the stop rule. The
// default address keeps a started server on loopback.
Json config_json(std::uint16_t port, Json stop_after = "manual", Json bind = "127.0.0.1") {
  return {{"port", port}, {"bindAddress", bind}, {"stopAfter", stop_after}};
}

// Runs the registered commands against a real runtime and app state. Tests act through call(), by
// command name and JSON arguments, and reach into ctx_ to inspect the host or to replace it with a
// fake.
class HostCommandsTest : public ::testing::Test {
 protected:
  // With `with_engine` false, locate_engine is left as AppStateParts has it, which is how the
  // derived fixture gets an app whose start_server answers engineUnavailable.
  explicit HostCommandsTest(bool with_engine = true)
      : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    AppStateParts parts;
    parts.driver = &testing::held_run;
    if (with_engine)
      parts.locate_engine = [this]() -> rt::Task<EngineStatus> {
        // The lookup reads runtime_ through `this`, so the fixture has to outlive any lookup still
        // in progress.
        co_return co_await engine::locate_engine_async(runtime_, VANTREL_TEST_ENGINE);
      };
    ctx_->runtime = &runtime_;
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    // The commands share ctx_ with the fixture, so a host assigned to ctx_->shared.app->host later
    // in a test is the one the next command uses.
    register_commands(d_, ctx_);
  }
  // The body runs before any member is destroyed, so the runtime is shut down while the dispatcher
  // and the context its work may use still exist.
  ~HostCommandsTest() override { runtime_.shutdown(); }

  // Blocks until the command replies. The first value tells success from failure, and the second
  // holds the result or the error object. Parsing does not throw: text that is not JSON becomes a
  // discarded value, which then fails the caller's comparison.
  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object(),
                             ChannelOpener opener = nullptr) {
    testing::Answered a;
    EXPECT_TRUE(d_.dispatch(name, args, a.reply(), std::move(opener))) << name;
    auto [ok, text] = a.wait();
    return {ok, Json::parse(text, nullptr, false)};
  }
  Json error(std::string kind, std::string message) {
    return {{"kind", std::move(kind)}, {"message", std::move(message)}};
  }

  // Declaration order matters here: d_ is built from runtime_, and members are destroyed in
  // reverse, so the runtime goes last.
  rt::Runtime runtime_;
  Dispatcher d_;
  ContextPtr ctx_ = std::make_shared<CommandContext>();
};

TEST_F(HostCommandsTest, AServerStartedByCommandIsFollowedWhileAnEngineClientTestsIt) {
  const std::uint16_t port = test_support::free_port();
  auto [started, snapshot] = call("start_server", {{"config", config_json(port)}});
  ASSERT_TRUE(started) << snapshot.dump();
  // The command answers before the engine accepts connections, so the test has to wait for the
  // "listening" message before it connects a client.
  EXPECT_EQ(snapshot["state"], "starting");
  EXPECT_EQ(snapshot["config"], config_json(port));

  auto page = std::make_shared<PageChannel>();
  // The opener ignores the channel argument and hands over `page`, so everything relayed ends up
  // where the test can wait for it. The answer, `from`, carries the epoch and the last sequence
  // number that the relayed events continue from.
  auto [subscribed, from] = call("subscribe_server", {{"channel", {{"__channel", 1}}}},
                                 [page](const Json&) -> ChannelPtr { return page; });
  ASSERT_TRUE(subscribed) << from.dump();
  const std::size_t listening = page->wait_for("listening");
  ASSERT_TRUE(test_support::port_listening(port));
  auto [status_ok, status] = call("server_status");
  ASSERT_TRUE(status_ok);
  EXPECT_EQ(status["state"], "listening");
  // The tray offers to stop it, as a server that ends with the app.
  const Running running =
      runtime_.block_on(what_is_running(ctx_->shared.app->runs, ctx_->shared.app->host));
  EXPECT_EQ(running.server, ServerRunning::app_open);
  EXPECT_TRUE(menu_state(running).stop_server);
  EXPECT_EQ(
      call("start_server", {{"config", config_json(port)}}),
      std::pair(false, error("alreadyRunning",
                             "A server is already running. Stop it before starting another.")));

  // With -R the client receives, which is why the server's own record of the test below has the
  // direction `sending`.
  ASSERT_EQ(test_support::run_engine_client(port, {"-t", "1", "-R"}), 0);
  // Each wait starts at the index of an earlier match, so a message from before that point cannot
  // satisfy it.
  const std::size_t connected = page->wait_for("clientConnected", listening);
  page->wait_for("interval", connected);
  const std::size_t finished = page->wait_for("testFinished", connected);
  const HostEvent done = page->event(finished);
  EXPECT_EQ(done.epoch, from["epoch"]);
  // The stream must join the snapshot without a gap or a repeat: if lastSeq is 3, the first
  // relayed event has to be number 4.
  EXPECT_EQ(page->event(0).seq, from["lastSeq"].get<std::uint64_t>() + 1);
  const auto& test = std::get<HostEventKind::TestFinished>(done.kind.value).test;
  EXPECT_EQ(test.client, "127.0.0.1");
  EXPECT_EQ(test.direction, HostDirection::sending);

  auto [stopped, after] = call("stop_server");
  ASSERT_TRUE(stopped) << after.dump();
  EXPECT_EQ(after["state"], "stopped");
  // Stopping keeps the record of what was served, here the single client test.
  EXPECT_EQ(after["sessions"].size(), 1u);
  // Searching from the finished test on ties this stop reason to the stop_server call above.
  page->wait_for("userRequested", finished);
  EXPECT_TRUE(testing::children().empty());
  EXPECT_EQ(
      runtime_.block_on(what_is_running(ctx_->shared.app->runs, ctx_->shared.app->host)).server,
      ServerRunning::no_server);
}

// The address and the mode shape the command line: a null address leaves out -B, oneTest adds -1,
// and always-on adds the two time limits. The same oneTest setting is accepted in the second row
// and refused in the third, because only the third asks for always-on. In the last row 300 is too
// large for an IPv4 octet.
TEST_F(HostCommandsTest, PreviewsGiveTheEngineWordsOrTheProblem) {
  struct Case {
    Json config;
    bool always_on;
    Json answer;
  } cases[] = {
      {config_json(5201, "manual", nullptr), true,
       Json::array({"traffic-engine", "-s", "-p", "5201", "--json-stream", "--idle-timeout", "600",
                    "--server-max-duration", "3600"})},
      {config_json(5202, "oneTest"), false,
       Json::array(
           {"traffic-engine", "-s", "-p", "5202", "--json-stream", "-B", "127.0.0.1", "-1"})},
      {config_json(5201, "oneTest", nullptr), true,
       error("invalidConfig",
             "A server that stops after one test cannot keep running after restarts.")},
      {config_json(5201, "manual", "10.0.0.300"), false,
       error("invalidConfig", "Choose one of this computer's IPv4 addresses, or all networks.")},
  };
  for (const Case& c : cases) {
    auto [ok, answer] =
        call("preview_server_command", {{"config", c.config}, {"alwaysOn", c.always_on}});
    // The expected answer doubles as the expected outcome: an argument array means success, an
    // error object means failure.
    EXPECT_EQ(ok, c.answer.is_array()) << c.config.dump();
    EXPECT_EQ(answer, c.answer) << c.config.dump();
  }
  // A key the settings do not declare is the window shell's argument error.
  Json stray = config_json(5201);
  stray["extra"] = 1;
  auto [ok, answer] = call("preview_server_command", {{"config", stray}, {"alwaysOn", false}});
  EXPECT_FALSE(ok);
  // Only the absence of an argument list is checked, so the form of the argument error can change
  // without breaking this test.
  EXPECT_FALSE(answer.is_array()) << answer.dump();
}

// Stopping an idle host counts as success and answers with a snapshot, so a caller need not check
// first whether a server is running.
TEST_F(HostCommandsTest, StoppingWithNothingRunningAnswersTheStoppedServer) {
  auto [ok, snapshot] = call("stop_server");
  ASSERT_TRUE(ok) << snapshot.dump();
  EXPECT_EQ(snapshot["state"], "stopped");
  EXPECT_EQ(call("server_status").second["state"], "stopped");
}

// Every address offered is one another device could reach: never loopback or link-local.
TEST_F(HostCommandsTest, HostAddressesAreThisComputersReachableIpv4Addresses) {
  // An empty list passes, so the test also holds on a machine without a network.
  auto [ok, list] = call("host_addresses");
  ASSERT_TRUE(ok) << list.dump();
  ASSERT_TRUE(list.is_array());
  for (const Json& a : list) {
    EXPECT_EQ(a.size(), 2u) << a.dump();
    const std::string address = a["address"];
    EXPECT_FALSE(a["name"].get<std::string>().empty()) << a.dump();
    // rfind with position 0 can match only at the start, so a result of 0 means the address begins
    // with that prefix.
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    EXPECT_NE(address.rfind("169.254.", 0), 0u) << address;
  }
}

// The status command succeeds even where the service is unavailable and carries the reason as
// data, while enabling fails with that same reason. The oneTest call shows the order of the
// checks: it gets invalidConfig, so the settings are judged before availability.
TEST_F(HostCommandsTest, AlwaysOnAnswersThatNoBackgroundServiceCanBeUsedHere) {
  const std::string reason =
      "The background service is only available when the app is installed for the whole system.";
  auto [ok, status] = call("always_on_status");
  ASSERT_TRUE(ok) << status.dump();
  EXPECT_EQ(status, (Json{{"condition", "notInstalled"},
                          {"available", false},
                          {"unavailableReason", reason},
                          {"installed", false},
                          {"serviceActive", false},
                          {"firewallPort", nullptr}}));
  EXPECT_EQ(call("enable_always_on", {{"config", config_json(5201)}}),
            std::pair(false, error("hostUnavailable", reason)));
  EXPECT_EQ(call("enable_always_on", {{"config", config_json(5201, "oneTest")}}),
            std::pair(false, error("invalidConfig",
                                   "A server that stops after one test cannot "
                                   "keep running after restarts.")));
  EXPECT_FALSE(ctx_->shared.app->host->service_owned());
}

// Handing the server to a background service, with the service's manager and link as fakes.
TEST_F(HostCommandsTest, EnableAlwaysOnInstallsOnlyWhenNeededAndHandsTheServerOver) {
  using host::HostError;
  using host::InstallError;
  using host::ServiceState;
  const std::uint16_t port = 5201;
  // A service that is up and listening, with the firewall port as the one varying part. A port
  // equal to the requested 5201 needs no install, while 5301 leads to one for 5201.
  auto serving = [](std::optional<std::uint16_t> firewall) {
    host::HostResult<host::ServiceStatus> s = testing::service_status(true, HostState::listening);
    s.value().firewall_port = firewall;
    return s;
  };
  const std::string unverified =
      "The background service is running but could not be verified, so nothing was changed and "
      "no permission was requested. Restart this computer, or reinstall the app.";
  // Each row sets what the fakes answer, then lists the installs and client calls expected in
  // order. After a fresh install, a start refused as already running is followed by a stop and a
  // second start; without an install the same refusal goes back to the caller and the running
  // server is left alone.
  struct Case {
    const char* what;
    // What the service manager reports, set apart from `status`, the service's own answer. The two
    // can disagree, as in the unverifiable row, where the manager reports `other` but the service
    // cannot be reached.
    ServiceState state;
    host::HostResult<host::ServiceStatus> status;
    // Empty lets the install succeed.
    std::optional<InstallError> install;
    // Fails the first start alone, so the retry after a stop can succeed.
    std::optional<HostError> first_start;
    std::vector<std::uint16_t> installs;
    std::vector<std::string> calls;
    // Empty means the command is expected to succeed.
    std::optional<std::string> error_kind;
  } cases[] = {
      {"running for this port", ServiceState::other, serving(port), {}, {}, {}, {"start"}, {}},
      {"running for another port",
       ServiceState::other,
       serving(5301),
       {},
       {},
       {port},
       {"start"},
       {}},
      {"a fresh install meets a running server",
       ServiceState::not_installed,
       HostError::unavailable("no socket"),
       {},
       HostError::already_running(),
       {port},
       {"start", "stop", "start"},
       {}},
      {"already running without an install",
       ServiceState::other,
       serving(port),
       {},
       HostError::already_running(),
       {},
       {"start"},
       "alreadyRunning"},
      {"declined at the prompt",
       ServiceState::stopped,
       HostError::unavailable("no socket"),
       InstallError{InstallError::Kind::declined, ""},
       {},
       {port},
       {},
       "elevationDeclined"},
      {"running but unverifiable",
       ServiceState::other,
       HostError::unavailable("no socket"),
       {},
       {},
       {},
       {},
       "hostUnavailable"},
  };
  // Every row gets its own fakes, so recorded installs and calls start empty and ownership does
  // not carry over from the row before.
  for (const Case& c : cases) {
    testing::FakeHosting hosting(runtime_);
    ctx_->shared.app->host = hosting.host;
    hosting.control->usable = true;
    hosting.control->state = c.state;
    hosting.control->install_answer = c.install;
    hosting.service->answer = c.status;
    hosting.service->client->first_start_failure = c.first_start;
    auto [ok, answer] =
        call("enable_always_on", {{"config", config_json(port, "manual", nullptr)}});
    EXPECT_EQ(ok, !c.error_kind) << c.what << ": " << answer.dump();
    if (c.error_kind) {
      EXPECT_EQ(answer["kind"], *c.error_kind) << c.what;
    }
    // `what` is a C string, so it is compared through std::string; comparing the pointers would
    // test addresses instead of text.
    if (c.what == std::string("running but unverifiable")) {
      EXPECT_EQ(answer["message"], unverified);
    }
    EXPECT_EQ(hosting.control->installs, c.installs) << c.what;
    EXPECT_EQ(hosting.service->client->calls, c.calls) << c.what;
    // The server belongs to the service exactly when the command succeeded; a declined prompt or a
    // failed start leaves the flag unset.
    EXPECT_EQ(hosting.host->service_owned(), ok) << c.what;
  }
}

// The manager's word is enough for `installed`, but `serviceActive` stays false without a verified
// answer from the service. `available` is still true, so the problem shows in the condition and
// not as an unavailable reason.
TEST_F(HostCommandsTest, AlwaysOnStatusOfARunningServiceThatCannotBeVerified) {
  testing::FakeHosting hosting(runtime_);
  ctx_->shared.app->host = hosting.host;
  hosting.control->usable = true;
  hosting.control->state = host::ServiceState::other;
  auto [ok, status] = call("always_on_status");
  ASSERT_TRUE(ok);
  EXPECT_EQ(status, (Json{{"condition", "unverified"},
                          {"available", true},
                          {"unavailableReason", nullptr},
                          {"installed", true},
                          {"serviceActive", false},
                          {"firewallPort", nullptr}}));
}

// The background service holds the server and the service manager's read runs past its bound:
// the service's answer alone keeps the flag, and stop_server reaches the service's server (or
// answers its failure), never the idle in-app server.
TEST_F(HostCommandsTest, AManagerReadPastItsBoundLeavesTheServerWithTheService) {
  testing::FakeHosting hosting(runtime_);
  auto systemctl = std::make_shared<testing::FakeRunner>();
  systemctl->next.timed_out = true;  // as it answers on a loaded machine now and then
  // Uses the real service control over a fake runner instead of hosting.control, so the timed-out
  // read passes through the code that interprets it.
  auto host =
      host::Host::create(runtime_, hosting.service,
                         host::make_system_service_control(
                             {systemctl,
                              [] { return std::optional<std::string>("/opt/vantrel/host-agent"); },
                              {},
                              [] { return true; }}));
  ctx_->shared.app->host = host;
  // Sets the state a successful enable_always_on would have left, without going through an
  // install.
  host->set_service_owned(true);
  hosting.service->answer = testing::service_status(true, HostState::listening);

  auto [ok, status] = call("always_on_status");
  ASSERT_TRUE(ok) << status.dump();
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["serviceActive"], true);
  EXPECT_EQ(status["condition"], "ready");

  EXPECT_TRUE(call("stop_server").first);
  EXPECT_EQ(hosting.service->client->stops, 1);
  // Stopping the server does not take it back from the service: the flag stays, so the next stop
  // is sent there too.
  EXPECT_TRUE(host->service_owned());

  hosting.service->client->failure = host::HostError::unavailable("the service did not answer");
  auto [stopped, answer] = call("stop_server");
  EXPECT_FALSE(stopped);
  EXPECT_EQ(answer["message"], "the service did not answer") << answer.dump();
  // The count rises even though the call failed, which shows that the request reached the service
  // and its error was passed on.
  EXPECT_EQ(hosting.service->client->stops, 2);
}

// TEST_F builds its fixture without arguments, so leaving out the engine needs a class of its own.
class HostCommandsWithoutEngine : public HostCommandsTest {
 protected:
  HostCommandsWithoutEngine() : HostCommandsTest(false) {}
};

// The settings are checked before the engine is looked for; then a missing engine stops the start.
TEST_F(HostCommandsWithoutEngine, TheSettingsAreCheckedFirstAndNothingStarts) {
  // Port 0 fits the 16-bit type but lies outside the accepted range. Getting invalidConfig rather
  // than engineUnavailable is what proves the order of the checks.
  EXPECT_EQ(call("start_server", {{"config", config_json(0)}}),
            std::pair(false, error("invalidConfig", "Choose a port between 1 and 65535.")));
  EXPECT_EQ(
      call("start_server", {{"config", config_json(5201, {{"minutes", {{"minutes", 0}}}})}}),
      std::pair(false, error("invalidConfig", "Choose a time between 1 minute and 24 hours.")));
  // These settings are valid, so the start gets as far as the engine lookup and fails there.
  auto [ok, answer] = call("start_server", {{"config", config_json(5201)}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer["kind"], "engineUnavailable");
  EXPECT_FALSE(ctx_->shared.app->host->in_app_running());
}

}  // namespace
}  // namespace vantrel::app
