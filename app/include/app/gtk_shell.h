#pragma once
// The GTK 3 + WebKitGTK window layer: the undecorated window "main" with a web view that shows
// the embedded front end through the "vantrel" URI scheme under the content security policy.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/bridge.h"
#include "app/window.h"
#include "config/built_config.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace vantrel::app {

inline constexpr std::string_view kScheme = "vantrel";
inline constexpr std::string_view kOrigin = "vantrel://localhost";

// The external addresses the URL opener hands to xdg-open.
bool is_external_url(std::string_view url);

// This process's environment without what GtkShell::init added to it, for the programs it starts.
char** child_environment();

class XdgOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override;
};

class GtkShell : public UiThread,
                 public MainWindow,
                 public PageSink,
                 public Dialogs,
                 public Notifier {
 public:
  explicit GtkShell(const config::AppContext& context);
  ~GtkShell() override;

  // gtk_init, with GL left out of the window layer (see the .cc); false when there is no display.
  static bool init();

  // Creates the window "main" from the configuration and loads the page; the bridge gets the
  // page's messages.
  void create_main_window(std::shared_ptr<Bridge> bridge);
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

  // Dialogs
  void ask(std::string title, std::string text, std::string confirm, std::string cancel,
           std::function<void(bool)> done) override;
  void save(std::string title, std::string suggested_name, std::string filter_name,
            std::string pattern, std::function<void(std::optional<std::string>)> done) override;

  // Notifier
  bool notify(const std::string& title, const std::string& body) override;

  // Runs script in the page.
  void run_script(const std::string& script);

  // Test hooks: run the body of an async function in the page and wait for its value (as JSON),
  // or for the page to finish loading, turning the event loop meanwhile. Nothing on time-out.
  std::optional<std::string> call_in_page(const std::string& body, int bound_ms);
  bool wait_loaded(int bound_ms);
  void spin(int ms);
  WebKitWebView* view() const { return view_; }
  std::string current_uri() const;

  struct Impl;

 private:
  void drain();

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
  bool first_paint_noted_ = false;
  bool notify_ready_ = false;
  XdgOpener opener_;
};

}  // namespace vantrel::app
