// The quit flow and the quit sequence: the steps under their bounds and the budget, the one
// sequence per process, the question while a test runs (the window's, else the native one), the
// window's close with and without a tray icon, and the tray's reading of what runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "app/commands/surface.h"
#include "app/host/system_service.h"
#include "app/lifecycle/quit.h"
#include "app/tray/tray.h"
#include "engine/driver.h"
#include "runtime/runtime.h"
#include "support/loopback_engine.h"
#include "support/quit_fakes.h"
#include "test-support/engine_server.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHosting;
using testing::FakeShell;
using testing::LogCapture;

// Steps that take as long as the test says and note that they began.
class TimedSteps : public QuitSteps {
 public:
  // With 0 ms a step ends practically at once; a test raises only the durations it is about.
  rt::Duration sync_takes = 0ms, test_takes = 0ms, server_takes = 0ms, flush_takes = 0ms;
  std::vector<std::string> began;

  rt::Task<void> stop_sync() override { return step("sync", sync_takes); }
  rt::Task<void> stop_test() override { return step("test", test_takes); }
  rt::Task<void> stop_server() override { return step("server", server_takes); }
  rt::Task<void> flush_history() override { return step("flush", flush_takes); }

 private:
  // The name is noted before the sleep, so a step that is cut off still appears in `began`. It is
  // taken by value because the coroutine keeps its own copy across the suspension.
  rt::Task<void> step(std::string name, rt::Duration takes) {
    began.push_back(std::move(name));
    co_await rt::sleep_for(takes);
  }
};

TEST(QuitSequence, StepsRunInOrderUnderTheirBoundsAndTheBudget) {
  // Two limits show in the rows. A test end of 3 s is reported by its own name although the budget
  // is 5 s, so the step has a shorter bound of its own, and the flush still follows. With a budget
  // of 1200 ms, a test end of 900 ms leaves 300 ms for a flush that needs 900 ms, so the sequence
  // as a whole is reported instead of a step.
  struct Case {
    const char* what;
    rt::Duration budget;
    bool test, server;
    rt::Duration test_takes, flush_takes;
    std::vector<std::string> began, unfinished;
    // Last and with a default, so that rows without a slow sync worker can leave it out.
    rt::Duration sync_takes = 0ms;
  } cases[] = {
      {"nothing runs", 5s, false, false, 0ms, 0ms, {"sync", "flush"}, {}},
      {"test and server", 5s, true, true, 10ms, 0ms, {"sync", "test", "server", "flush"}, {}},
      {"a slow test end", 5s, true, false, 3s, 0ms, {"sync", "test", "flush"}, {"stop the test"}},
      // An upload in flight is not waited out; the rest of the sequence still runs.
      {"a sync worker mid-request",
       5s,
       true,
       false,
       0ms,
       0ms,
       {"sync", "test", "flush"},
       {"stop the sync worker"},
       3s},
      {"budget ends in the flush",
       1200ms,
       true,
       false,
       900ms,
       900ms,
       {"sync", "test", "flush"},
       {"the whole quit sequence"}},
      // The first step is still under way when the budget ends, so nothing after it begins.
      {"a zero budget still begins",
       0ms,
       true,
       true,
       1s,
       0ms,
       {"sync"},
       {"the whole quit sequence"},
       1s},
  };
  rt::Runtime runtime;
  for (const Case& c : cases) {
    TimedSteps steps;
    steps.sync_takes = c.sync_takes;
    steps.test_takes = c.test_takes;
    steps.flush_takes = c.flush_takes;
    // The two flags decide whether the test and server steps take part; sync and flush have no
    // flag.
    auto unfinished = runtime.block_on(run_quit_sequence(c.budget, c.test, c.server, steps));
    EXPECT_EQ(steps.began, c.began) << c.what;
    EXPECT_EQ(unfinished, c.unfinished) << c.what;
  }
}

class QuitFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppStateParts parts;
    // The tests rely on a run staying active until a quit or a tray command cancels it, so no run
    // may end by itself while a question is open.
    parts.driver = &testing::until_cancelled;
    ctx_->runtime = &runtime_;
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    // Replaces the host made with the app state, so that the quit reads the scripted service and
    // control.
    ctx_->shared.app->host = hosting_.host;
    ctx_->shell = shell_.handle();
  }
  // The context, shell and hosting are destroyed before the runtime, being declared after it.
  // Shutting the runtime down here keeps its tasks from running on into their destruction.
  void TearDown() override { runtime_.shutdown(); }

  // A started run yields its id as a string; the other alternative is a refusal. A failed
  // assertion here leaves only this helper, not the calling test.
  void start_test() {
    auto started = ctx_->shared.app->runs->start(testing::loopback_request(5201));
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    run_id_ = std::get<std::string>(started);
  }
  // Needs start_test() first. The id is kept after the run has ended, so the final state can still
  // be read.
  RunState last_state() { return ctx_->shared.app->runs->subscribe(run_id_)->snapshot.run.state; }
  void quit(bool confirmed) { runtime_.block_on(request_quit(ctx_, confirmed)); }
  bool test_running() { return ctx_->shared.app->runs->active_run().has_value(); }

  // Declared before the runtime, so the capture outlives everything that may still log.
  LogCapture log_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  FakeHosting hosting_{runtime_};
  FakeShell shell_;
  ContextPtr ctx_ = std::make_shared<CommandContext>();
  std::string run_id_;
};

TEST_F(QuitFlowTest, WithNothingRunningTheSequenceRunsAtOnceAndOnlyOnce) {
  quit(false);
  quit(false);
  // Calls the sequence directly instead of through a request. It carries the same context's guard,
  // so the count must still stay at 1.
  runtime_.block_on(quit_and_exit(5s, false, false, quit_parts(*ctx_)));
  EXPECT_EQ(shell_.quits, 1);
  EXPECT_TRUE(shell_.events.empty());
  EXPECT_TRUE(shell_.asked.empty());
  EXPECT_FALSE(log_.has("quit did not finish cleanly"));
}

TEST_F(QuitFlowTest, AWindowThatReportsInTimeAsksAndNothingQuits) {
  // The window's report comes from within the emit itself, which is as early as it can be, so the
  // native dialog is not needed.
  shell_.on_emit = [this](const std::string&) { ctx_->shared.quit_prompt->signal_shown(); };
  start_test();
  quit(false);
  EXPECT_EQ(shell_.events, (std::vector<std::string>{"lifecycle:quit-requested"}));
  EXPECT_GE(shell_.shows, 1);
  EXPECT_TRUE(shell_.asked.empty());
  EXPECT_EQ(shell_.quits, 0);
  EXPECT_TRUE(test_running());
  // The window's own quit button.
  runtime_.block_on(request_quit(ctx_, true));
  EXPECT_EQ(shell_.quits, 1);
  EXPECT_FALSE(test_running());
}

TEST_F(QuitFlowTest, ASilentWindowLeadsToOneNativeQuestion) {
  start_test();
  ctx_->shared.quit_prompt->signal_shown();  // a late report of an earlier question answers none
  // Runs on another thread, since the request is still open while the question is; this thread has
  // to stay free to wait for the dialog and answer it.
  auto first = std::async([this] { quit(false); });
  ASSERT_TRUE(shell_.wait([&] { return shell_.asked.size() == 1; }));
  EXPECT_TRUE(log_.has("the window did not show the quit question; asking with a native dialog"));
  // The fake records the text and both button labels as one string joined by bars.
  EXPECT_EQ(shell_.asked[0],
            "A test is running. Quitting stops it, and what was measured so far is saved as "
            "cancelled. | Stop the test and quit | Keep the test running");
  // A second Exit while the dialog is open waits its own time and finds the dialog open.
  quit(false);
  EXPECT_EQ(shell_.asked.size(), 1u);
  shell_.answer(false);
  first.get();
  EXPECT_EQ(shell_.quits, 0);
  EXPECT_TRUE(test_running());

  // A refusal must not use up the question or the quit guard: the next request asks again, which
  // makes two questions in all.
  auto again = std::async([this] { quit(false); });
  ASSERT_TRUE(shell_.wait([&] { return shell_.asked.size() == 2; }));
  shell_.answer(true);
  again.get();
  EXPECT_EQ(shell_.quits, 1);
  EXPECT_FALSE(test_running());
  // The quit cancels the run rather than dropping it, so its last state can still be read as
  // cancelled.
  EXPECT_EQ(last_state(), RunState::cancelled);
}

TEST_F(QuitFlowTest, CloseHidesWhileTheTrayIsShownAndQuitsWithoutIt) {
  // The flag is read at each close, not once at startup, so the same window first hides and then
  // quits. The hide count stays at 1 for the second close.
  ctx_->shared.tray_ready->store(true);
  runtime_.block_on(close_main_window(ctx_));
  EXPECT_EQ(shell_.hides, 1);
  EXPECT_EQ(shell_.quits, 0);
  ctx_->shared.tray_ready->store(false);
  runtime_.block_on(close_main_window(ctx_));
  EXPECT_EQ(shell_.hides, 1);
  EXPECT_EQ(shell_.quits, 1);
}

// The app's real server, from the hosting command through the engine, is stopped by the quit
// and leaves no child; a server the background service holds is never stopped.
TEST_F(QuitFlowTest, OnlyTheAppsOwnServerIsStoppedOnQuit) {
  auto& supervisor = hosting_.host->in_app().supervisor();
  supervisor.set_engine(VANTREL_TEST_ENGINE);
  const HostConfig config{test_support::free_port(), "127.0.0.1", StopAfter::Manual{}};
  // Started through the in-app backend, so a real child process exists that the quit has to end.
  ASSERT_TRUE(runtime_.block_on(hosting_.host->in_app().start(config)).ok());
  ASSERT_TRUE(hosting_.host->in_app_running());
  // Already confirmed, so no question comes in between.
  quit(true);
  EXPECT_EQ(shell_.quits, 1);
  EXPECT_EQ(supervisor.state(), HostState::stopped);
  EXPECT_TRUE(testing::children().empty());
  // The service's client must not be touched while the app holds the server.
  EXPECT_EQ(hosting_.service->client->stops, 0);

  // The first quit has used up the guard, and a second request on it would do nothing. The copy
  // keeps the app, host and shell but gets a fresh guard, so the quit count goes on from 1 to 2.
  auto other = std::make_shared<CommandContext>(*ctx_);
  other->shared.quit_guard = std::make_shared<std::atomic<bool>>(false);
  hosting_.control->usable = true;
  hosting_.control->state = host::ServiceState::other;
  hosting_.service->answer = testing::service_status(true, HostState::listening);
  runtime_.block_on(request_quit(other, true));
  EXPECT_EQ(shell_.quits, 2);
  EXPECT_TRUE(hosting_.host->service_owned());
  EXPECT_EQ(hosting_.service->client->stops, 0) << "the Always-on server keeps running";
}

TEST_F(QuitFlowTest, TheReadingOfWhatRunsFollowsTheHostsOwner) {
  using host::ServiceState;
  // A request that fails, as opposed to a service that answers that it holds nothing.
  const host::HostResult<host::ServiceStatus> silent = host::HostError::unavailable("no answer");
  // The rows set the app's own state against the service's answer. A listening app server wins
  // even over a service that reports listening, while a failed one counts as none. A desired
  // service server counts although it is stopped at the moment. When the service is silent, the
  // earlier flag decides, so Always on stays.
  struct Case {
    const char* what;
    ServiceState service;
    host::HostResult<host::ServiceStatus> answer;
    bool flag_before;
    HostState app;
    ServerRunning want;
  } cases[] = {
      {"nothing", ServiceState::not_installed, silent, false, HostState::stopped,
       ServerRunning::no_server},
      {"the app's server", ServiceState::other, testing::service_status(true, HostState::listening),
       true, HostState::listening, ServerRunning::app_open},
      {"a failed app server", ServiceState::not_installed, silent, false, HostState::failed,
       ServerRunning::no_server},
      {"the service's server", ServiceState::other,
       testing::service_status(true, HostState::stopped), false, HostState::stopped,
       ServerRunning::always_on},
      {"a service that holds none", ServiceState::other,
       testing::service_status(false, HostState::failed), true, HostState::stopped,
       ServerRunning::no_server},
      {"a silent service keeps Always on", ServiceState::stopped, silent, true, HostState::stopped,
       ServerRunning::always_on},
  };
  // One run spans all the rows, which is why the test half of the expected reading is true
  // throughout.
  start_test();
  hosting_.control->usable = true;
  for (const Case& c : cases) {
    hosting_.control->state = c.service;
    hosting_.service->answer = c.answer;
    // Set for each row, because the reading before it may have changed the flag.
    hosting_.host->set_service_owned(c.flag_before);
    hosting_.set_app_server(c.app);
    Running r = runtime_.block_on(what_is_running(ctx_->shared.app->runs, ctx_->shared.app->host));
    EXPECT_EQ(r, (Running{true, c.want})) << c.what;
  }
}

// A menu that records the changes it was given, from whichever thread.
class RecordingMenu : public shell::TrayMenu {
 public:
  // Changes are kept as text: turning an item on gives `exit on`, and a new label gives `exit
  // "Exit"`, with the quotes telling the two kinds apart.
  void set_enabled(const std::string& id, bool on) override { note(id + (on ? " on" : " off")); }
  void set_text(const std::string& id, const std::string& text) override {
    note(id + " \"" + text + "\"");
  }
  // The last change of `id` is `change`.
  bool shows(const std::string& id, const std::string& change) {
    std::unique_lock lock(mu);
    // Only the newest change of the id counts: after `cancel-test on` and then `cancel-test off`,
    // asking for `on` waits out the 20 s and fails. The space after the id keeps it from matching
    // a longer id that begins the same way.
    return cv.wait_for(lock, 20s, [&] {
      for (auto it = changes.rbegin(); it != changes.rend(); ++it)
        if (it->starts_with(id + " ")) return *it == change;
      return false;
    });
  }
  // The loop tests reach it only through shows(), under the mutex. The TrayStatus test reads and
  // clears it directly, as its own thread is the one that applies the changes.
  std::vector<std::string> changes;

 private:
  void note(std::string change) {
    {
      std::lock_guard lock(mu);
      changes.push_back(std::move(change));
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

TEST(TrayStatus, AppliesTheFirstReadingAndThenOnlyChanges) {
  RecordingMenu menu;
  TrayStatus status;
  // The reading must not be remembered when there was no menu to put it on; otherwise the next
  // call, with the same reading, would apply nothing.
  EXPECT_FALSE(status.apply(Running{}, nullptr)) << "nothing applied without a menu";
  EXPECT_TRUE(status.apply(Running{}, &menu));
  EXPECT_EQ(menu.changes,
            (std::vector<std::string>{"view-current-test off", "cancel-test off", "stop-server off",
                                      "stop-server \"Stop Server\"", "exit \"Exit\""}));
  // The same reading again makes no change and reports false.
  EXPECT_FALSE(status.apply(Running{}, &menu));
  menu.changes.clear();
  EXPECT_TRUE(status.apply(Running{true, ServerRunning::app_open}, &menu));
  EXPECT_EQ(menu.changes, (std::vector<std::string>{
                              "view-current-test on", "cancel-test on", "stop-server on",
                              "stop-server \"Stop Server (runs only while the app is open)\"",
                              "exit \"Exit (stops the server)\""}));
  menu.changes.clear();
  EXPECT_TRUE(status.apply(Running{false, ServerRunning::always_on}, &menu));
  // One apply writes its five changes in a fixed order, three switches and then two labels, so the
  // labels are at 3 and 4.
  EXPECT_EQ(menu.changes[3], "stop-server \"Stop Server (Always on)\"");
  EXPECT_EQ(menu.changes[4], "exit \"Exit (the Always-on server keeps running)\"");
}

TEST_F(QuitFlowTest, TheTrayMenuOpensFollowsCancelsStopsAndQuits) {
  start_test();
  on_tray_menu_event(tray_links(ctx_), "open");
  on_tray_menu_event(tray_links(ctx_), "view-current-test");
  // An unknown id does nothing, so the two shows counted next come from the two items before it.
  on_tray_menu_event(tray_links(ctx_), "nothing");
  EXPECT_EQ(shell_.shows, 2);
  EXPECT_EQ(shell_.events, (std::vector<std::string>{"lifecycle:view-current-test"}));
  on_tray_menu_event(tray_links(ctx_), "cancel-test");
  // The cancel may still be in progress when the menu event returns, hence the wait.
  ASSERT_TRUE(shell_.wait([&] { return !test_running(); }));
  EXPECT_EQ(last_state(), RunState::cancelled);

  // The service holds the server, and its stop fails.
  hosting_.control->usable = true;
  hosting_.control->state = host::ServiceState::other;
  hosting_.service->answer = testing::service_status(true, HostState::listening);
  hosting_.service->client->failure = host::HostError::unavailable("could not reach it");
  on_tray_menu_event(tray_links(ctx_), "stop-server");
  ASSERT_TRUE(shell_.wait([&] { return log_.has("could not stop the server from the tray"); }));
  EXPECT_TRUE(log_.has("could not reach it"));
  // The attempt is counted although it failed, so the item did reach the service's client.
  EXPECT_EQ(hosting_.service->client->stops, 1);

  // The run has ended and a server held by the service is no reason to ask, so the exit goes
  // through without a question.
  on_tray_menu_event(tray_links(ctx_), "exit");
  ASSERT_TRUE(shell_.wait([&] { return shell_.quits == 1; }));
}

}  // namespace
}  // namespace vantrel::app

namespace vantrel::app {
namespace {

// Time moves only when the test says; the test can wait until the loop sleeps.
class SteppedClock final : public host::SupervisorClock {
 public:
  rt::Clock::time_point now() override { return now_.get(); }
  // The deadline stays registered for as long as this coroutine lives, so a sleep that is
  // cancelled disappears from the set as well.
  rt::Task<void> sleep_until(rt::Clock::time_point t) override {
    Asleep asleep(*this, t);
    auto rx = now_.subscribe();
    auto reached = [t](rt::Clock::time_point n) { return n >= t; };
    (void)co_await rx.wait_for(reached);
  }
  // Sleepers whose deadline has now been reached wake up; later ones keep waiting.
  void advance(rt::Duration d) {
    now_.modify([d](rt::Clock::time_point& n) { n += d; });
  }
  // Until `n` sleepers wait for a time still to come.
  bool wait_asleep(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      const auto now = now_.get();
      // A sleeper that is due but has not run yet still stands in the set. Counting only later
      // deadlines leaves it out: at 3 s a deadline of 3 s does not count, and one of 6 s does.
      return std::size_t(std::count_if(deadlines_.begin(), deadlines_.end(),
                                       [&](auto t) { return t > now; })) >= n;
    });
  }

 private:
  struct Asleep {
    Asleep(SteppedClock& c, rt::Clock::time_point t) : clock(c), deadline(t) {
      clock.note([&](auto& all) { all.insert(deadline); });
    }
    ~Asleep() {
      // Erases a single entry by iterator. Erasing by value would remove every equal deadline, and
      // two parts of the loop may well sleep until the same time.
      clock.note([&](auto& all) { all.erase(all.find(deadline)); });
    }
    SteppedClock& clock;
    rt::Clock::time_point deadline;
  };
  // Changes the set under the lock and notifies after releasing it, so that a woken waiter does
  // not run straight into the held mutex.
  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mu_);
      f(deadlines_);
    }
    cv_.notify_all();
  }
  rt::Watch<rt::Clock::time_point> now_{rt::Clock::time_point{}};
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<rt::Clock::time_point> deadlines_;
};

// systemctl as it answers without systemd as the first process.
class NoSystemd final : public host::ProgramRunner {
 public:
  // The arguments are ignored: each command fails the same way and only the number of calls
  // matters.
  process::BoundedOutput run(const std::vector<std::string>&, std::chrono::milliseconds) override {
    ++calls;
    process::BoundedOutput out;
    out.exit_code = 1;
    out.output = "System has not been booted with systemd as init system (PID 1). Can't operate.";
    return out;
  }
  std::atomic<int> calls{0};
};

// The status loop on a clock the test moves, over a started and then ended test.
class TrayLoopTest : public ::testing::Test {
 protected:
  // Ends the loop before the menu, clock and app state it works on are destroyed.
  void TearDown() override { runtime_.shutdown(); }

  void start_loop(std::shared_ptr<host::ServiceControl> control) {
    AppStateParts parts;
    parts.driver = &testing::until_cancelled;
    parts.service = service_;
    parts.service_control = std::move(control);
    app_ = make_app_state(runtime_, std::move(parts));
    TrayLinks links;
    links.runtime = &runtime_;
    links.runs = app_->runs;
    links.host = app_->host;
    links.clock = clock_;
    runtime_.spawn(tray_status_loop(links, menu_), "tray_status_loop");
    // The clock has not moved yet, so this label can only come from a pass made before the first
    // sleep. It also gives the tests a known starting point.
    ASSERT_TRUE(menu_->shows("exit", "exit \"Exit\"")) << "the first pass applies at once";
  }

  // Within one period of 3 s the test's items follow a started and then an ended test, with
  // `asleep` parts of the loop waiting on the clock.
  void follows_the_test(int asleep) {
    ASSERT_TRUE(
        std::holds_alternative<std::string>(app_->runs->start(testing::loopback_request(5201))));
    // Moving the clock before the loop sleeps could lose the step: a loop that sets its deadline
    // only after the move to 3 s would wait for 6 s, and nothing would wake it. So each advance
    // comes after the sleepers are in place.
    ASSERT_TRUE(clock_->wait_asleep(asleep));
    clock_->advance(3s);
    EXPECT_TRUE(menu_->shows("cancel-test", "cancel-test on"));
    EXPECT_TRUE(menu_->shows("view-current-test", "view-current-test on"));
    (void)runtime_.block_on(app_->runs->stop());
    // The loop must have finished the previous pass and gone back to sleep, now until a later
    // time.
    ASSERT_TRUE(clock_->wait_asleep(asleep));
    clock_->advance(3s);
    EXPECT_TRUE(menu_->shows("cancel-test", "cancel-test off"));
  }

  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  std::shared_ptr<RecordingMenu> menu_ = std::make_shared<RecordingMenu>();
  std::shared_ptr<testing::FakeServiceHost> service_ = std::make_shared<testing::FakeServiceHost>();
  std::shared_ptr<AppState> app_;
};

TEST_F(TrayLoopTest, AServiceManagerThatCannotBeReachedIsAskedOnceAPassAndNeverThePipe) {
  auto systemctl = std::make_shared<NoSystemd>();
  start_loop(host::make_system_service_control(
      {.runner = systemctl,
       .agent_path = [] { return std::optional<std::string>("/opt/vantrel/host-agent"); },
       .user = {},
       .systemd_booted = [] { return false; }}));
  // The test's items and the server's items are followed by separate parts of the loop, and here
  // both have reached their sleep.
  ASSERT_TRUE(clock_->wait_asleep(2));
  EXPECT_EQ(systemctl->calls, 1);
  follows_the_test(2);
  EXPECT_EQ(service_->questions.get(), 0) << "a service that cannot be used here is not asked";
  ASSERT_TRUE(clock_->wait_asleep(2));
  // One call from the first pass and one for each of the two advances of 3 s.
  EXPECT_EQ(systemctl->calls, 3) << "one question to the service manager per pass";
  EXPECT_TRUE(menu_->shows("stop-server", "stop-server \"Stop Server\""));
}

TEST_F(TrayLoopTest, ASlowStatusAnswerHoldsBackOnlyTheServersItems) {
  auto control = std::make_shared<testing::FakeServiceControl>();
  control->usable = true;
  control->state = host::ServiceState::other;
  // Holds the service's answer back until true is sent below.
  service_->answers.send(false);
  service_->answer = testing::service_status(true, HostState::listening);
  start_loop(control);
  auto asked = service_->questions.subscribe();
  auto once = [](int n) { return n >= 1; };
  // Makes sure the status request is really under way before the clock moves. The timeout turns a
  // question that never comes into a failure instead of a hang.
  ASSERT_TRUE(runtime_.block_on(rt::with_timeout(asked.wait_for(once), 20s)));
  follows_the_test(1);  // the server's reading is still waiting for its answer
  // Two periods have passed with the answer outstanding, and no second request was stacked on the
  // first.
  EXPECT_EQ(service_->questions.get(), 1);
  service_->answers.send(true);
  EXPECT_TRUE(menu_->shows("stop-server", "stop-server \"Stop Server (Always on)\""));
  EXPECT_TRUE(menu_->shows("exit", "exit \"Exit (the Always-on server keeps running)\""));
}

}  // namespace
}  // namespace vantrel::app
