#include "shell/tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "runtime/late_library.h"

namespace vantrel::shell {
namespace {

// The indicator library (and its menu-export libraries), opened when the tray is made rather than
// at start-up.
struct IndicatorLib {
  decltype(&::app_indicator_new) make = nullptr;
  decltype(&::app_indicator_set_title) set_title = nullptr;
  decltype(&::app_indicator_set_menu) set_menu = nullptr;
  decltype(&::app_indicator_set_secondary_activate_target) set_secondary = nullptr;
  decltype(&::app_indicator_get_secondary_activate_target) secondary = nullptr;
  decltype(&::app_indicator_set_status) set_status = nullptr;
  bool ok = false;
};

const IndicatorLib& indicator_lib() {
  static const IndicatorLib lib = [] {
    rt::LateLibrary so("libayatana-appindicator3.so.1", "vantrel_lib::tray");
    IndicatorLib i;
    i.ok = so.bind("app_indicator_new", i.make) &&
           so.bind("app_indicator_set_title", i.set_title) &&
           so.bind("app_indicator_set_menu", i.set_menu) &&
           so.bind("app_indicator_set_secondary_activate_target", i.set_secondary) &&
           so.bind("app_indicator_get_secondary_activate_target", i.secondary) &&
           so.bind("app_indicator_set_status", i.set_status);
    return i;
  }();
  return lib;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kIdKey = "vantrel-tray-id";
constexpr int kBusBoundMs = 1000;

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// Without a watcher on the session bus no host can show the icon.
bool watcher_present() {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusBoundMs,
      nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

// The icon's image as a file in a folder of its own, which a host reads by its path.
std::string write_icon(const std::string& name, const std::string& svg) {
  if (svg.empty()) return {};
  gchar* dir = g_dir_make_tmp("vantrel-tray-XXXXXX", nullptr);
  if (!dir) return {};
  std::string folder(dir);
  g_free(dir);
  std::ofstream out(std::filesystem::path(folder) / (name + ".svg"), std::ios::binary);
  out << svg;
  out.close();
  if (!out) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return {};
  }
  return folder;
}

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPaths = "/org/ayatana/NotificationItem/";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The indicator serves no ToolTip property, which hosts show on hover. It is added on the
// connection, where every message passes: a Get of it is answered here, and the indicator's
// answer to a GetAll gets it added. Runs on the bus's own thread.
struct ToolTip {
  std::string title;
  std::mutex mu;
  std::set<std::pair<std::string, guint32>> get_alls;  // (sender, serial) asked of the item

  GVariant* value() const { return g_variant_new("(sa(iiay)ss)", "", nullptr, title.c_str(), ""); }

  static bool to_item(GDBusMessage* m, const char* member) {
    const char* path = g_dbus_message_get_path(m);
    const char* iface = g_dbus_message_get_interface(m);
    const char* name = g_dbus_message_get_member(m);
    GVariant* body = g_dbus_message_get_body(m);
    if (!path || !iface || !name || !body ||
        std::strncmp(path, kItemPaths, std::strlen(kItemPaths)))
      return false;
    if (std::strcmp(iface, kProperties) || std::strcmp(name, member)) return false;
    if (!g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 1)
      return false;
    GVariant* first = g_variant_get_child_value(body, 0);
    const bool ours = g_variant_is_of_type(first, G_VARIANT_TYPE_STRING) &&
                      !std::strcmp(g_variant_get_string(first, nullptr), kItemInterface);
    g_variant_unref(first);
    return ours;
  }

  static bool asks_tooltip(GDBusMessage* m) {
    if (!to_item(m, "Get")) return false;
    const gchar *iface = nullptr, *property = nullptr;
    g_variant_get(g_dbus_message_get_body(m), "(&s&s)", &iface, &property);
    return property && !std::strcmp(property, "ToolTip");
  }

  GDBusMessage* incoming(GDBusConnection* bus, GDBusMessage* m) {
    if (g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    if (asks_tooltip(m)) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(m);
      g_dbus_message_set_body(reply, g_variant_new("(v)", value()));
      g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
      g_object_unref(m);
      return nullptr;
    }
    if (to_item(m, "GetAll") && g_dbus_message_get_sender(m)) {
      std::lock_guard lock(mu);
      get_alls.emplace(g_dbus_message_get_sender(m), g_dbus_message_get_serial(m));
    }
    return m;
  }

  GDBusMessage* outgoing(GDBusMessage* m) {
    if (g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN) return m;
    const char* to = g_dbus_message_get_destination(m);
    GVariant* body = g_dbus_message_get_body(m);
    if (!to || !body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) return m;
    {
      std::lock_guard lock(mu);
      if (!get_alls.erase({to, g_dbus_message_get_reply_serial(m)})) return m;
    }
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
    GVariant* dict = g_variant_get_child_value(body, 0);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const gchar* key = nullptr;
    GVariant* v = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &v)) {
      g_variant_builder_add(&all, "{sv}", key, v);
      g_variant_unref(v);
    }
    g_variant_unref(dict);
    g_variant_builder_add(&all, "{sv}", "ToolTip", value());
    GDBusMessage* copy = g_dbus_message_copy(m, nullptr);
    g_object_unref(m);
    if (!copy) return nullptr;
    g_dbus_message_set_body(copy, g_variant_new("(a{sv})", &all));
    return copy;
  }

  static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* m, gboolean in, gpointer data) {
    auto* self = static_cast<ToolTip*>(data);
    return in ? self->incoming(bus, m) : self->outgoing(m);
  }
};

}  // namespace

// Callbacks from GLib, with the tray's liveness checked where they may come late.
struct AppIndicatorTray::Impl {
  struct Pending {
    AppIndicatorTray* tray;
    std::weak_ptr<bool> alive;
  };

  static void activated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id && self->on_item_) self->on_item_(id);
  }

  // Told once per change.
  static void report(AppIndicatorTray* tray, bool value) {
    if (tray->reported_ == value) return;
    tray->reported_ = value;
    if (tray->on_shown_) tray->on_shown_(value);
  }

  static void shown(const Pending& p, bool value) {
    if (!p.alive.expired()) report(p.tray, value);
  }

  // A watcher took the item: shown only when a host has registered with it.
  static void host_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);
    bool host = false;
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      host = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
             g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(reply);
    }
    if (p->alive.expired()) return;
    if (!p->tray->connected_) return;
    shown(*p, host);
  }

  static void connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->connected_ = connected;
    GDBusConnection* bus = connected ? session_bus() : nullptr;
    if (!bus) {
      report(self, false);
      return;
    }
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusBoundMs, nullptr,
                           &host_answered, new Pending{self, self->alive_});
    g_object_unref(bus);
  }

  static gboolean no_watcher(gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    if (!p->alive.expired() && !p->tray->connected_) shown(*p, false);
    return G_SOURCE_REMOVE;
  }
};

std::unique_ptr<AppIndicatorTray> AppIndicatorTray::create(const TraySpec& spec, OnItem on_item,
                                                           OnShown on_shown, std::string& error) {
  const IndicatorLib& lib = indicator_lib();
  if (!lib.ok) {
    error = "the indicator library could not be loaded";
    return nullptr;
  }
  std::unique_ptr<AppIndicatorTray> tray(new AppIndicatorTray());
  tray->on_item_ = std::move(on_item);
  tray->on_shown_ = std::move(on_shown);
  tray->menu_ = gtk_menu_new();
  if (!tray->menu_) {
    error = "the tray menu could not be made";
    return nullptr;
  }
  g_object_ref_sink(tray->menu_);
  for (const TrayItem& item : spec.items) {
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), gtk_separator_menu_item_new());
      continue;
    }
    // A plain label: no mnemonic, so no item has a keyboard accelerator.
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(item.id.c_str()), g_free);
    gtk_widget_set_sensitive(w, item.enabled);
    g_signal_connect(w, "activate", G_CALLBACK(&Impl::activated), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), w);
    tray->items_[item.id] = w;
    tray->order_.push_back(item.id);
  }
  gtk_widget_show_all(tray->menu_);

  tray->icon_dir_ = write_icon(spec.id, spec.icon_svg);
  // The icon goes by its file's full path, never through an icon theme path: with one set, the
  // indicator's stand-in for a missing StatusNotifier host reads past the end of the theme's
  // search-path list (a crash under the sanitizers, stray reads otherwise).
  const std::string icon_name =
      tray->icon_dir_.empty()
          ? "application-x-executable"
          : (std::filesystem::path(tray->icon_dir_) / (spec.id + ".svg")).string();
  // The indicator asks for the session bus and for the watcher's name at once, and builds its
  // watcher proxy on the bus it was given: when the name's answer comes first, that is no bus,
  // and the item is never registered. With the process's bus made beforehand, the bus is handed
  // over in the next turn of the loop, before any answer from the bus can arrive.
  tray->bus_ = session_bus();
  if (tray->bus_)
    tray->tooltip_filter_ =
        g_dbus_connection_add_filter(tray->bus_, &ToolTip::filter, new ToolTip{spec.title, {}, {}},
                                     [](gpointer p) { delete static_cast<ToolTip*>(p); });
  tray->indicator_ =
      lib.make(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator_) {
    error = "the indicator could not be made";
    return nullptr;
  }
  lib.set_title(tray->indicator_, spec.title.c_str());
  g_signal_connect(tray->indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(&Impl::connection_changed), tray.get());
  lib.set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  if (auto it = tray->items_.find(spec.secondary_target); it != tray->items_.end())
    lib.set_secondary(tray->indicator_, it->second);
  lib.set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Told from the event loop, after the caller has the tray in hand.
  if (!watcher_present())
    g_idle_add(&Impl::no_watcher, new Impl::Pending{tray.get(), tray->alive_});
  return tray;
}

AppIndicatorTray::~AppIndicatorTray() {
  alive_.reset();
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (bus_) {
    if (tooltip_filter_) g_dbus_connection_remove_filter(bus_, tooltip_filter_);
    g_object_unref(bus_);
  }
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

void AppIndicatorTray::set_enabled(const std::string& id, bool enabled) {
  if (auto it = items_.find(id); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled);
}

void AppIndicatorTray::set_text(const std::string& id, const std::string& text) {
  if (auto it = items_.find(id); it != items_.end())
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
}

std::optional<std::string> AppIndicatorTray::text(const std::string& id) const {
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(it->second)));
}

std::optional<bool> AppIndicatorTray::enabled(const std::string& id) const {
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return gtk_widget_get_sensitive(it->second) != FALSE;
}

std::optional<std::string> AppIndicatorTray::secondary_target() const {
  GtkWidget* w = indicator_lib().secondary(indicator_);
  if (!w) return std::nullopt;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kIdKey));
  if (!id) return std::nullopt;
  return std::string(id);
}

std::vector<std::string> AppIndicatorTray::ids() const { return order_; }

void AppIndicatorTray::choose(const std::string& id) {
  if (auto it = items_.find(id); it != items_.end())
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

}  // namespace vantrel::shell
