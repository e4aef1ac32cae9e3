#pragma once
// The GTK 3 + WebKitGTK window layer: the undecorated window "main" with a web view that shows
// the embedded front end through the "vantrel" URI scheme under the content security policy, with
// the product's icon and the native dialogs parented to it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/built_config.h"
#include "shell/bridge.h"
#include "shell/shell.h"
#include "shell/url_opener.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GError GError;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkFileChooserNative GtkFileChooserNative;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace vantrel::shell {

inline constexpr std::string_view kScheme = "vantrel";
inline constexpr std::string_view kOrigin = "vantrel://localhost";

// This process's environment without what GtkShell::init added to it, for the programs it starts.
std::vector<std::string> program_environment();

class GtkShell : public UiThread, public MainWindow, public PageSink, public Dialogs {
 public:
  explicit GtkShell(const config::AppContext& context);
  ~GtkShell() override;

  // gtk_init, with GL left out of the window layer (see the .cc); false when there is no display.
  static bool init();

  // Creates the window "main" from the configuration and starts loading the page; the bridge gets
  // the page's messages. The icon is drawn off this thread once the page has painted.
  void create_main_window(std::shared_ptr<Bridge> bridge);
  // Runs `work` on this thread once the page's first frame is on screen, or at once when it
  // already is; a page that has not painted within kLatestPaintMs (a hidden window never does)
  // runs it then. For start-up work the first frame does not need: done before it, it held the
  // paint back.
  void after_first_paint(std::function<void()> work);
  static constexpr unsigned kLatestPaintMs = 3000;
  // Lets a WebDriver session drive the main view (test builds only; call before the window).
  void allow_automation() { automation_ = true; }
  void run();
  void quit();

  // The close button of the window manager (the close is always cancelled).
  std::function<void()> on_close_requested;

  // UiThread
  void post(std::function<void()> work) override;
  bool on_ui_thread() const override;

  // MainWindow
  void show() override;
  void hide() override;
  void unminimize() override;
  void focus() override;
  void minimize() override;
  void toggle_maximize() override;
  void start_dragging() override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  void reload() override;

  // PageSink
  void deliver(const PageMessage& m) override;

  // Dialogs. `ask` is a warning with a confirming and a cancelling button.
  void ask(std::string title, std::string text, std::string confirm, std::string cancel,
           std::function<void(bool)> done) override;
  void save(std::string title, std::string suggested_name, std::string filter_name,
            std::string pattern, std::function<void(SaveAnswer)> done) override;
  // Test seam: when set, a save dialog is handed to it instead of being shown, and is answered
  // by emitting its "response" signal, so no click is needed.
  std::function<void(GtkFileChooserNative*)> save_dialog_seam;

  // Runs script in the page.
  void run_script(const std::string& script);

  // Test hooks: run the body of an async function in the page and wait for its value (as JSON),
  // or for the page to finish loading, turning the event loop meanwhile. Nothing on time-out.
  std::optional<std::string> call_in_page(const std::string& body, int bound_ms);
  bool wait_loaded(int bound_ms);
  void spin(int ms);
  WebKitWebView* view() const { return view_; }
  GtkWidget* window() const { return window_; }
  std::string current_uri() const;
  // Whether the icon was drawn and set, or nothing while it is still being drawn.
  std::optional<bool> icon_set() const { return icon_set_; }

  struct Impl;

 private:
  void drain();
  void set_up_web_context();
  void set_up_view();
  void set_up_window();
  void load_start_page();
  void first_paint_done();
  void load_icon();
  void icon_loaded(GdkPixbuf* large, const GError* error);

  const config::AppContext& context_;
  std::thread::id ui_thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::shared_ptr<Bridge> bridge_;
  unsigned window_state_ = 0;
  int last_width_ = 0;
  int last_height_ = 0;
  bool loaded_ = false;
  bool automation_ = false;
  bool first_paint_noted_ = false;
  bool first_painted_ = false;
  std::vector<std::function<void()>> after_paint_;
  std::optional<bool> icon_set_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  XdgOpener opener_;
};

}  // namespace vantrel::shell
