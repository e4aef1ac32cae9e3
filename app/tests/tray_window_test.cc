// The tray and the window together, on a session bus of the test's own: closing hides to the
// tray while a host shows the icon and "Open" brings the window back; without a host, closing
// during a test asks in the window, whose quit button ends the test and asks for the exit. The
// live screen promises the tray only while one shows the icon.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "app/commands/surface.h"
#include "app/lifecycle/quit.h"
#include "app/tray/tray.h"
#include "config/built_config.h"
#include "engine/driver.h"
#include "runtime/runtime.h"
#include "shell/bridge.h"
#include "shell/gtk_shell.h"
#include "support/dispatch.h"
#include "support/loopback_engine.h"
#include "support/quit_fakes.h"
#include "test-support/bus_stubs.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using test_support::BusStub;
using test_support::PrivateBus;
using test_support::spin_until;

// Each test gets its own runtime, window, bridge and command context, while the bus and the GTK
// start-up are shared by the suite. Only the shell handle is partly fake: hide, show and emit act
// on the real window, and what the fake still answers for, such as quitting, is counted in fake_.
class TrayWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the folder outlives this function and the paths set below stay usable for the
    // whole suite.
    static test_support::TempDir storage("vantrel-tray-window");
    setenv("XDG_DATA_HOME", storage.file("data").c_str(), 1);
    setenv("XDG_CACHE_HOME", storage.file("cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Before anything in this process reaches a session bus.
    bus_ = new PrivateBus();
    // GTK is started only when the bus is up; SetUp turns a false result into a skip.
    ready_ = bus_->ok() && shell::GtkShell::init();
  }

  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    // A skip leaves SetUp here but TearDown still runs, so TearDown has to cope with a fixture
    // that was never filled.
    if (!ready_) GTEST_SKIP() << "no display or no dbus-daemon";
    context_.emplace(config::generated_context(config::FrontendAssets::embedded()));
    shell_ = std::make_unique<shell::GtkShell>(*context_);
    dispatcher_.emplace(runtime_);
    bridge_ =
        std::make_shared<shell::Bridge>(context_->permissions, *dispatcher_, *shell_, "test-token");
    AppStateParts parts;
    parts.driver = &testing::until_cancelled;
    ctx_->runtime = &runtime_;
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    ctx_->shared.app->accounts_handle = std::make_shared<testing::SignedOut>();
    ShellHandle h = fake_.handle();
    shell::GtkShell* s = shell_.get();
    // Commands run on the runtime's workers, and GTK belongs to one thread, so hide and show are
    // posted to the shell instead of being called directly.
    h.hide = [s] { s->post([s] { s->hide(); }); };
    h.show = [s] { s->post([s] { shell::show_main_window(s); }); };
    h.emit = [b = bridge_](std::string event, std::string payload) {
      b->emit(event, std::move(payload));
    };
    // The handle is copied here, so the three replacements above have to be made before this line.
    ctx_->shell = h;
    register_commands(*dispatcher_, ctx_);
    shell_->create_main_window(bridge_);
    auto c = ctx_;
    // The callback holds its own share of the context, and the closing logic runs as a runtime
    // task, so callers wait for its effect with spin_until.
    shell_->on_close_requested = [c] { c->runtime->spawn(close_main_window(c), "close"); };
    // Loading alone is not enough: a quit question emitted before the page listens would reach
    // nobody, hence the second wait.
    ASSERT_TRUE(shell_->wait_loaded(20000));
    // The page's quit dialog has mounted and listens.
    ASSERT_TRUE(spin_until([&] { return bridge_->listens("lifecycle:quit-requested"); }, 20000));
  }

  void TearDown() override {
    // The runtime stops first, because its tasks use the context, the tray and the raw shell
    // pointer captured in SetUp.
    runtime_.shutdown();
    tray_.reset();
  }

  // The string alternative means the run started. ASSERT_TRUE returns only from this helper, so
  // after a failed start the calling test still goes on.
  void start_test() {
    auto started = ctx_->shared.app->runs->start(testing::loopback_request(5201));
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
  }

  bool test_running() { return ctx_->shared.app->runs->active_run().has_value(); }

  // The page loaded again, as it finds the test in flight: the live screen's foot.
  std::string live_foot() {
    shell_->call_in_page("location.reload(); return true;", 2000);
    std::string foot;
    // The result of the wait is dropped: on a timeout the foot stays empty and the caller's
    // comparison fails.
    spin_until(
        [&] {
          // The page's answer comes back as JSON text, so a string keeps its quotes and a missing
          // element reads as the word null.
          auto out = shell_->call_in_page(
              "return document.querySelector('.live-foot')?.textContent ?? null;", 2000);
          foot = out && *out != "null" ? *out : std::string();
          return !foot.empty();
        },
        20000);
    return foot;
  }

  static inline PrivateBus* bus_ = nullptr;
  static inline bool ready_ = false;
  testing::LogCapture log_;
  std::optional<config::AppContext> context_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<shell::GtkShell> shell_;
  std::optional<Dispatcher> dispatcher_;
  std::shared_ptr<shell::Bridge> bridge_;
  testing::FakeShell fake_;
  ContextPtr ctx_ = std::make_shared<CommandContext>();
  std::shared_ptr<shell::AppIndicatorTray> tray_;
};

TEST_F(TrayWindowTest, CloseHidesToTheShownTrayAndOpenBringsTheWindowBack) {
  // The watcher has to be on the bus before the tray is built; the tests without one get the
  // failure line in the log instead.
  BusStub watcher(BusStub::Kind::watcher);
  ASSERT_TRUE(watcher.ready());
  tray_ = build_tray(tray_links(ctx_), *shell_, *context_);
  ASSERT_TRUE(tray_);
  // The flag is set some time after build_tray returns, and closing earlier would not yet hide to
  // the tray.
  ASSERT_TRUE(spin_until([&] { return ctx_->shared.tray_ready->load(); }, 10000));
  EXPECT_EQ(tray_->secondary_target(), "open");
  start_test();
  // The status loop's first pass enables the test's items.
  EXPECT_TRUE(spin_until([&] { return tray_->enabled("cancel-test") == true; }, 10000));
  EXPECT_EQ(tray_->text("exit"), "Exit");

  // This goes through the window's own close request, and so through on_close_requested, as a
  // person's click would.
  gtk_window_close(GTK_WINDOW(shell_->window()));
  ASSERT_TRUE(spin_until([&] { return !shell_->is_visible(); }, 10000));
  EXPECT_TRUE(test_running());
  EXPECT_EQ(fake_.quits, 0);

  tray_->choose("open");
  EXPECT_TRUE(spin_until([&] { return shell::main_window_on_screen(shell_.get()); }, 10000));
  EXPECT_EQ(live_foot(),
            "\"You can close this window. The test keeps running in the system tray, and you will "
            "get a notification when it finishes.\"");
}

TEST_F(TrayWindowTest, WithoutAHostTheLiveScreenPromisesNoTray) {
  tray_ = build_tray(tray_links(ctx_), *shell_, *context_);
  ASSERT_TRUE(tray_);
  // build_tray returns a tray even without a host, and the failure shows only later in the log.
  // Waiting for it settles the tray's state before the page is read.
  ASSERT_TRUE(spin_until(
      [&] { return log_.has("could not create the tray icon; closing the window will quit"); },
      10000));
  start_test();
  EXPECT_EQ(live_foot(),
            "\"You can minimize this window. The test keeps running, and you will get a "
            "notification when it finishes.\"");
}

TEST_F(TrayWindowTest, WithoutAHostClosingDuringATestAsksInTheWindow) {
  tray_ = build_tray(tray_links(ctx_), *shell_, *context_);
  ASSERT_TRUE(tray_);
  ASSERT_TRUE(spin_until(
      [&] { return log_.has("could not create the tray icon; closing the window will quit"); },
      10000));
  EXPECT_FALSE(ctx_->shared.tray_ready->load());
  start_test();

  gtk_window_close(GTK_WINDOW(shell_->window()));
  // Gives the heading as JSON text, the word null while no dialog is open, and an empty string
  // when the call brought no answer.
  auto title = [&] {
    auto out = shell_->call_in_page(
        "return document.querySelector('[role=\"alertdialog\"] h2')?.textContent ?? null;", 2000);
    return out ? *out : std::string();
  };
  ASSERT_TRUE(spin_until([&] { return title() == "\"A test is running\""; }, 15000))
      << title() << log_.text();
  // The window reported in time: no native question, nothing quits.
  spin_until([] { return false; }, 2000);
  // The condition just above never holds, so that wait lasts its full two seconds and gives a late
  // native question time to appear before these checks that nothing happened.
  EXPECT_TRUE(fake_.asked.empty());
  EXPECT_FALSE(log_.has("the window did not show the quit question"));
  EXPECT_EQ(fake_.quits, 0);
  EXPECT_TRUE(test_running());

  // The label is split over two literals that join to "Stop the test and quit". The script's
  // answer is not looked at; a missing button shows up as the timeout below.
  shell_->call_in_page(
      "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Stop the test and "
      "quit').click(); return true;",
      2000);
  ASSERT_TRUE(spin_until([&] { return fake_.quits == 1; }, 10000));
  // No wait here: the run has to be over by the time the exit is asked for.
  EXPECT_FALSE(test_running());
}

}  // namespace
}  // namespace vantrel::app
