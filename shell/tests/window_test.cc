// The window layer in the real window: a GTK window with the embedded page under the virtual
// display, driven by script run in the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "config/built_config.h"
#include "shell/bridge.h"
#include "shell/gtk_shell.h"
#include "test-support/window_page.h"

namespace vantrel::shell {
namespace {

// The program's side, reduced to the one command these tests call.
class PlatformOnly : public CommandHost {
 public:
  bool dispatch(std::string_view name, const Json&, Reply reply, ChannelOpener) const override {
    if (name != "platform") return false;
    reply.resolve("\"linux\"");
    return true;
  }
};

// A loopback listener that counts who connects, standing for "another address".
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }
  int fd = -1;
  int port = 0;
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The web view's storage goes to a folder of this test's own.
    ready_ = test_support::init_test_display("vantrel-shell-window");
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no display";
    context_.emplace(config::generated_context(config::FrontendAssets::embedded()));
  }

  void open_window() {
    shell_ = std::make_unique<GtkShell>(*context_);
    bridge_ = std::make_shared<Bridge>(context_->permissions, commands_, *shell_, "test-token");
    shell_->create_main_window(bridge_);
    ASSERT_TRUE(shell_->wait_loaded(20000));
  }

  // The value of an async function body run in the page, as JSON.
  Json page(const std::string& body) { return test_support::page_value(*shell_, body); }

  // Turns the event loop until the icon was drawn or refused.
  std::optional<bool> wait_icon() {
    for (int i = 0; i < 200 && !shell_->icon_set(); ++i) shell_->spin(50);
    return shell_->icon_set();
  }

  static inline bool ready_ = false;
  std::optional<config::AppContext> context_;
  PlatformOnly commands_;
  std::unique_ptr<GtkShell> shell_;
  std::shared_ptr<Bridge> bridge_;
};

TEST_F(WindowTest, BroadcastEventsReachListenersAndAReloadDropsThem) {
  open_window();
  Json r = page(R"(
    window.__got = [];
    window.__stop = await window.__VANTREL__.listen("sync:run-rekeyed", (e) => window.__got.push(e));
    return "listening";)");
  EXPECT_EQ(r, "listening");
  bridge_->emit("sync:run-rekeyed", R"({"old":"a","new":"b"})");
  shell_->spin(300);
  r = page("return window.__got;");
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_EQ(r[0]["event"], "sync:run-rekeyed");
  EXPECT_EQ(r[0]["payload"], Json({{"old", "a"}, {"new", "b"}}));

  page("await window.__stop(); return null;");
  bridge_->emit("sync:run-rekeyed", R"({"old":"c","new":"d"})");
  shell_->spin(300);
  EXPECT_EQ(page("return window.__got.length;"), 1);

  page(R"(window.__again = await window.__VANTREL__.listen("sync:run-rekeyed", () => {});
    return null;)");
  auto epoch = bridge_->epoch();
  shell_->reload();
  ASSERT_TRUE(shell_->wait_loaded(20000));
  EXPECT_GT(bridge_->epoch(), epoch);
  bridge_->emit("sync:run-rekeyed", R"({"old":"e","new":"f"})");
  shell_->spin(300);
  EXPECT_EQ(page("return typeof window.__got;"), "undefined");
  EXPECT_EQ(page("return await window.__VANTREL__.invoke('platform');"), "linux");
}

TEST_F(WindowTest, PagesComeFromTheAppUnderThePolicyAndNavigationStaysHome) {
  open_window();
  Json r = page(R"(
    const index = await fetch("/index.html");
    const missing = await fetch("/no/such/file.js");
    return { status: index.status, csp: index.headers.get("content-security-policy"),
             missing: missing.status, origin: location.origin };)");
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["csp"], context_->config.csp);
  EXPECT_EQ(r["missing"], 404);
  page(R"(location.href = "https://example.invalid/"; return null;)");
  shell_->spin(500);
  EXPECT_TRUE(shell_->current_uri().starts_with("vantrel://localhost/")) << shell_->current_uri();
}

// The policy lets the page reach only its own origin: an inline script, eval and a connection to
// any other address (the loopback, or local addresses this layer does not serve) are refused.
TEST_F(WindowTest, ThePolicyBlocksInlineScriptEvalAndOtherAddresses) {
  open_window();
  Listener other;
  ASSERT_GT(other.port, 0);
  std::string body = R"(
    const violations = [];
    document.addEventListener("securitypolicyviolation",
      (e) => violations.push(e.effectiveDirective + " " + e.blockedURI));
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.head.appendChild(inline);
    let evalRan = false;
    try { evalRan = eval("true"); } catch (e) {}
    const reached = {};
    for (const url of ["http://127.0.0.1:PORT/x", "http://ipc.localhost/x",
                       "http://asset.localhost/x"]) {
      try { await fetch(url); reached[url] = true; } catch (e) { reached[url] = false; }
    }
    const own = (await fetch("/index.html")).status;
    await new Promise((r) => setTimeout(r, 100));
    return { inlineRan: window.__inlineRan === true, evalRan, reached, own, violations };)";
  body.replace(body.find("PORT"), 4, std::to_string(other.port));
  Json r = page(body);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_FALSE(r["inlineRan"]);
  EXPECT_FALSE(r["evalRan"]);
  EXPECT_EQ(r["own"], 200);
  for (const auto& [url, reached] : r["reached"].items()) EXPECT_FALSE(reached) << url;
  const std::string seen = r["violations"].dump();
  for (const char* want :
       {"script-src", "connect-src http://127.0.0.1", "connect-src http://ipc.localhost",
        "connect-src http://asset.localhost"})
    EXPECT_NE(seen.find(want), std::string::npos) << want << " in " << seen;
  EXPECT_EQ(other.accepted(), 0);
}

// The first document reaches the view without the scheme handler, yet it is held to the policy
// it would have been served under, even one stricter than its own markup's.
TEST_F(WindowTest, TheFirstDocumentIsHeldToTheServedPolicy) {
  context_->config.csp = "default-src 'self'; style-src 'self'";
  open_window();
  // Waits for the refusal itself; a page that never refuses runs into the call's own bound.
  Json r = page(R"(
    const refused = new Promise((r) => document.addEventListener("securitypolicyviolation",
      (e) => { if (e.effectiveDirective.startsWith("style-src")) r("style-src"); }));
    const style = document.createElement("style");
    style.textContent = "body { outline: 1px solid red; }";
    document.head.appendChild(style);
    return { href: location.href, directive: await refused };)");
  EXPECT_EQ(r["href"], "vantrel://localhost/index.html") << r.dump();
  EXPECT_EQ(r["directive"], "style-src") << r.dump();
}

// Work held for the first paint runs once the page's frame is on screen, once each, and work
// asked for later runs at once.
TEST_F(WindowTest, WorkAfterTheFirstPaintRunsOnceThePageHasPainted) {
  shell_ = std::make_unique<GtkShell>(*context_);
  bridge_ = std::make_shared<Bridge>(context_->permissions, commands_, *shell_, "test-token");
  int early = 0;
  Json painted;
  shell_->after_first_paint([&] {
    ++early;
    painted = page("return performance.getEntriesByName('first-contentful-paint').length;");
  });
  shell_->create_main_window(bridge_);
  ASSERT_TRUE(shell_->wait_loaded(20000));
  for (int i = 0; i < 200 && early == 0; ++i) shell_->spin(50);
  EXPECT_EQ(early, 1);
  EXPECT_EQ(painted, 1);
  int late = 0;
  shell_->after_first_paint([&] { ++late; });
  for (int i = 0; i < 100 && late == 0; ++i) shell_->spin(20);
  EXPECT_EQ(late, 1);
  shell_->spin(200);
  EXPECT_EQ(early, 1);
}

TEST_F(WindowTest, TheWindowCarriesTheProductsIcon) {
  open_window();
  ASSERT_EQ(wait_icon(), true);
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW(shell_->window()));
  ASSERT_NE(icons, nullptr);
  auto* largest = static_cast<GdkPixbuf*>(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(largest), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(largest));
  EXPECT_GT(g_list_length(icons), 1u);
  g_list_free(icons);
}

TEST_F(WindowTest, AnIconThatCannotBeLoadedCostsOnlyTheIconAndOneWarning) {
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  context_->window_icon_image = "<svg this is not";
  open_window();
  auto set = wait_icon();
  spdlog::set_default_logger(previous);
  EXPECT_EQ(set, false);
  EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(shell_->window())), nullptr);
  const std::string log = out.str();
  const std::string line =
      "vantrel_lib::window: failed to load the default window icon from the application icon "
      "resource";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(page("return await window.__VANTREL__.invoke('platform');"), "linux");
}

TEST_F(WindowTest, TheBuiltFrontEndDrawsIntoItsRoot) {
  if (context_->assets.is_fallback()) GTEST_SKIP() << "this build carries the fallback page";
  open_window();
  Json r;
  for (int i = 0; i < 100; ++i) {
    r = page(R"(const root = document.getElementById("root");
      return root ? root.childElementCount : -1;)");
    if (r.is_number() && r.get<int>() > 0) break;
    shell_->spin(100);
  }
  EXPECT_GT(r.get<int>(), 0);
}

}  // namespace
}  // namespace vantrel::shell

namespace vantrel::shell {
namespace {

// The save dialog as built, answered through the seam as the person would: a chosen file and
// a closed dialog.
TEST_F(WindowTest, TheSaveDialogAsksWithItsTitleNameAndFilter) {
  open_window();
  std::vector<SaveAnswer> answers;
  struct Pick {
    std::string file;  // a name in /tmp; "": closed
  } pick;
  GtkNativeDialog* pending = nullptr;
  shell_->save_dialog_seam = [&](GtkFileChooserNative* chooser) {
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    EXPECT_STREQ(gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(chooser)), "Save test report");
    EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(fc));
    GSList* filters = gtk_file_chooser_list_filters(fc);
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "PDF report");
    g_slist_free(filters);
    char* name = gtk_file_chooser_get_current_name(fc);
    EXPECT_STREQ(name, "traffic-report-x.pdf");
    g_free(name);
    pending = GTK_NATIVE_DIALOG(chooser);
  };
  auto ask = [&] {
    shell_->save("Save test report", "traffic-report-x.pdf", "PDF report", "*.pdf",
                 [&](SaveAnswer a) { answers.push_back(a); });
    ASSERT_NE(pending, nullptr);
    GtkNativeDialog* chooser = std::exchange(pending, nullptr);
    if (pick.file.empty()) {
      g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
      return;
    }
    // The chooser takes a folder in its own time, as it does when the person picks one.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), "/tmp");
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), pick.file.c_str());
    for (int i = 0; i < 100; ++i) {
      GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
      if (f) {
        g_object_unref(f);
        break;
      }
      shell_->spin(20);
    }
    g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_ACCEPT);
  };
  pick.file = "chosen report.pdf";
  ask();
  pick.file = "";
  ask();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].path, "/tmp/chosen report.pdf");
  EXPECT_FALSE(answers[1].path || answers[1].refusal);
}

}  // namespace
}  // namespace vantrel::shell
