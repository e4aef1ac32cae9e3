#pragma once
// The window layer's small interfaces, so the core never knows it runs on GTK. The real
// implementation is gtk_shell; tests use the fakes in tests/support.

#include <functional>
#include <optional>
#include <string>

namespace vantrel::app {

// Runs work on the UI (event-loop) thread; post may be called from any thread.
class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual void post(std::function<void()> work) = 0;
  virtual bool on_ui_thread() const = 0;
};

// The window "main". Calls are made on the UI thread; failures are ignored by the callers.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void start_dragging() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual void reload() = 0;
};

// Native dialogs; each answers through its callback on the UI thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A question with two buttons; true when the first (confirm) button was chosen.
  virtual void ask(std::string title, std::string text, std::string confirm, std::string cancel,
                   std::function<void(bool)> done) = 0;
  // A save dialog with a suggested name and one named filter; nothing when cancelled.
  virtual void save(std::string title, std::string suggested_name, std::string filter_name,
                    std::string pattern, std::function<void(std::optional<std::string>)> done) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool notify(const std::string& title, const std::string& body) = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const std::string& url) = 0;
};

// Brings the window "main" to the front: unminimize, show, focus, each failure ignored.
void show_main_window(MainWindow* window);
// The window exists, is visible and is not minimized.
bool main_window_on_screen(const MainWindow* window);

}  // namespace vantrel::app
