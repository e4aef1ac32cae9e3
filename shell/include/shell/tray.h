#pragma once
// The tray icon: a StatusNotifierItem (Ayatana AppIndicator) with a GTK menu of named items. It
// knows no command: whoever builds it names the items and gets the chosen item's id back.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;

namespace vantrel::shell {

// One menu entry; an empty id is a separator.
struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  std::string title;     // the item's title, and the title of its tooltip
  std::string icon_svg;  // the icon's image; empty: the host's default icon
  std::vector<TrayItem> items;
  std::string secondary_target;  // the item the icon's secondary activation chooses
};

// The menu's live texts and enabled states; calls are made on the UI thread.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual void set_enabled(const std::string& id, bool enabled) = 0;
  virtual void set_text(const std::string& id, const std::string& text) = 0;
};

class AppIndicatorTray : public TrayMenu {
 public:
  using OnItem = std::function<void(const std::string& id)>;
  // Whether a StatusNotifier host shows the icon; called on the UI thread when that is known
  // (false at once without a watcher, else once the watcher has answered) and on each change.
  using OnShown = std::function<void(bool shown)>;

  // Builds on the UI thread; nothing, with `error` set, when the indicator cannot be made.
  static std::unique_ptr<AppIndicatorTray> create(const TraySpec& spec, OnItem on_item,
                                                  OnShown on_shown, std::string& error);
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  void set_enabled(const std::string& id, bool enabled) override;
  void set_text(const std::string& id, const std::string& text) override;

  // Test hooks: an item's current text and state, the secondary target's id, and choosing an
  // item as the menu does.
  std::optional<std::string> text(const std::string& id) const;
  std::optional<bool> enabled(const std::string& id) const;
  std::optional<std::string> secondary_target() const;
  std::vector<std::string> ids() const;
  void choose(const std::string& id);

  struct Impl;

 private:
  AppIndicatorTray() = default;
  GDBusConnection* bus_ = nullptr;  // the session bus, made before the indicator asks for it
  unsigned tooltip_filter_ = 0;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::string> order_;
  std::map<std::string, GtkWidget*> items_;
  OnItem on_item_;
  OnShown on_shown_;
  std::string icon_dir_;
  bool connected_ = false;
  std::optional<bool> reported_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantrel::shell
