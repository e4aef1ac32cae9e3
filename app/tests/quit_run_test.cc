// Quitting with a real engine test running on loopback, through the tray's Exit and through
// SIGTERM: the run ends stored as cancelled with what was measured, and no engine child is left.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/commands/surface.h"
#include "app/host/system_service.h"
#include "app/lifecycle/quit.h"
#include "app/tray/tray.h"
#include "engine/driver.h"
#include "engine/executable.h"
#include "engine/metrics.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/loopback_engine.h"
#include "support/quit_fakes.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

// Starts a real run for every test and returns from SetUp only once samples exist, so each quit
// has something to store. ASSERT failures in SetUp keep the test body from running.
class QuitWithARunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listening());
    dir_.emplace("vantrel-quit");
    AppStateParts parts;
    parts.folder = dir_->path();
    parts.store = store::open_history(dir_->str(), [](const std::vector<IntervalSample>& s) {
      return engine::metrics_from_samples(s, std::nullopt);
    });
    ASSERT_TRUE(parts.store);
    parts.driver = engine::make_run_driver(runtime_);
    // control_ is read here, so a derived fixture has to replace it in its constructor, before
    // SetUp runs.
    parts.service_control = control_;
    ctx_->runtime = &runtime_;
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    ctx_->shell = shell_.handle();
    // Taken before the run starts. Taken later, the list would include the engine's process and
    // hide one that survived the quit.
    before_ = testing::children();
    ctx_->shared.app->runs->set_engine(VANTREL_TEST_ENGINE);
    auto started = ctx_->shared.app->runs->start(testing::loopback_request(server_.port()));
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    id_ = std::get<std::string>(started);
    // Measuring: samples have arrived.
    ASSERT_TRUE(shell_.wait(
        [&] {
          // A started run alone is not enough: the stored run is later required to have samples.
          auto run = ctx_->shared.app->runs->active_run();
          return run && !run->samples.empty();
        },
        30s));
  }

  void TearDown() override {
    // The held runner is let go before the runtime shuts down, so no call is still blocked in it.
    // The context holding the app state goes next, and the folder with the database last.
    systemctl_->release();
    runtime_.shutdown();
    ctx_.reset();
    dir_.reset();
  }

  void expect_stored_and_no_child() {
    auto run = ctx_->shared.app->store_handle->get_run(id_);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, RunState::cancelled);
    EXPECT_TRUE(run->finished_at);
    EXPECT_FALSE(run->samples.empty()) << "what was measured is kept";
    auto now = testing::children();
    // Subtracting the children that existed before leaves only processes the test brought about.
    for (pid_t p : before_) now.erase(p);
    EXPECT_TRUE(now.empty()) << "an engine child survived the quit";
  }

  // The service manager as this machine would answer is none of the test's business.
  std::shared_ptr<testing::HeldRunner> systemctl_ = std::make_shared<testing::HeldRunner>();
  std::shared_ptr<host::ServiceControl> control_ = host::unavailable_service_control();
  testing::LoopbackServer server_;
  std::optional<test_support::TempDir> dir_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  FakeShell shell_;
  ContextPtr ctx_ = std::make_shared<CommandContext>();
  std::set<pid_t> before_;
  std::string id_;
};

TEST_F(QuitWithARunTest, TheTraysExitAsksThenStopsAndStoresTheRun) {
  on_tray_menu_event(tray_links(ctx_), "exit");
  // The run must not be stopped before the question is answered, so the test waits for it and only
  // then says yes.
  ASSERT_TRUE(shell_.wait([&] { return shell_.asked.size() == 1; }));
  shell_.answer(true);
  ASSERT_TRUE(shell_.wait([&] { return shell_.quits == 1; }, 10s));
  expect_stored_and_no_child();
}

TEST_F(QuitWithARunTest, SigtermQuitsWithoutAQuestionAndStoresTheRun) {
  auto sources = quit_on_signals(ctx_);
  // The signal goes to the test process itself. The handlers must already be installed, because
  // the default action of SIGTERM would end the whole test program.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  // The GLib sources only run when the main context is iterated, and no main loop does that here.
  // Each pass is non-blocking, with a 5 ms sleep when nothing was dispatched, so the deadline is
  // still checked.
  while (shell_.quits == 0 && std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  // Removed before the assertions, so a failed one cannot leave the sources installed for later
  // tests.
  for (unsigned s : sources) g_source_remove(s);
  ASSERT_EQ(shell_.quits, 1);
  EXPECT_TRUE(shell_.asked.empty());
  EXPECT_TRUE(shell_.events.empty());
  expect_stored_and_no_child();
}

// systemd runs, and `systemctl show` hangs past every bound.
class QuitWhileTheManagerHangsTest : public QuitWithARunTest {
 protected:
  // Runs after the base members are built and before SetUp, which hands control_ to the app state.
  QuitWhileTheManagerHangsTest() {
    control_ = host::make_system_service_control(
        {.runner = systemctl_,
         .agent_path = [] { return std::optional<std::string>("/opt/vantrel/host-agent"); },
         .user = {},
         .systemd_booted = [] { return true; }});
  }
};

// The reading gives up at its bound while systemctl still hangs, and the test in flight is
// still stopped and kept as cancelled.
TEST_F(QuitWhileTheManagerHangsTest, TheReadingGivesUpAndTheRunIsKeptAsCancelled) {
  testing::LogCapture log;
  runtime_.spawn(request_quit(ctx_, true), "quit");
  ASSERT_TRUE(shell_.wait([&] { return shell_.quits == 1; }, 10s)) << log.text();
  // One start and no release yet: the quit got through while the call was still held, and did not
  // ask again.
  EXPECT_EQ(systemctl_->started(), 1) << "the manager was asked and is still answering";
  EXPECT_TRUE(log.has("reading what is running timed out")) << log.text();
  EXPECT_FALSE(log.has("quit did not finish cleanly")) << log.text();
  expect_stored_and_no_child();
}

}  // namespace
}  // namespace vantrel::app
