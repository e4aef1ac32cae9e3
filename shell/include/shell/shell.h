#pragma once
// The window layer's small interfaces, so that the program never knows it runs on GTK.
//
// shell/ is the Linux stand-in for a web-view application shell: the GTK window with its WebKit
// view (gtk_shell.h), the page bridge that carries named commands, channels and events for
// whoever registers them (commands.h, bridge.h), native dialogs, desktop notifications
// (desktop_notifier.h), the single-instance guard (single_instance.h), the URL opener
// (url_opener.h) and operating-system information (inside the library, src/os_info.h). The tray
// icon and its menu will live here too, beside the window, behind an interface of the same kind.
// It knows no command and no subsystem.
//
// Errors: nothing in shell/ throws across its boundary. An operation that can fail answers false
// or nothing (a notification not shown, an address not opened, a guard that could not be taken)
// and logs its reason once under a `vantrel_lib::` target; a page call that fails is rejected with
// the shell's own plain text.

#include <functional>
#include <optional>
#include <string>

namespace vantrel::shell {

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

// What a save dialog answered: both empty when the person closed it without choosing; a
// refusal when the chosen location is not a file-system path.
struct SaveAnswer {
  std::optional<std::string> path;
  std::optional<std::string> refusal;
};

// Native dialogs; each answers through its callback on the UI thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A question with two buttons; true when the first (confirm) button was chosen.
  virtual void ask(std::string title, std::string text, std::string confirm, std::string cancel,
                   std::function<void(bool)> done) = 0;
  // A save dialog with a title, a suggested name and one named filter (a glob such as "*.pdf").
  virtual void save(std::string title, std::string suggested_name, std::string filter_name,
                    std::string pattern, std::function<void(SaveAnswer)> done) = 0;
};

// A desktop notification; false when it could not be shown.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool notify(const std::string& title, const std::string& body) = 0;
};

// Opens an external address with the person's own program; false when it could not.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const std::string& url) = 0;
};

// Brings the window "main" to the front: unminimize, show, focus, each failure ignored.
void show_main_window(MainWindow* window);
// The window exists, is visible and is not minimized.
bool main_window_on_screen(const MainWindow* window);

}  // namespace vantrel::shell
