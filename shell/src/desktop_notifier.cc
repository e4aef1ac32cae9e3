/*
 * Shows desktop notifications through libnotify, binding the library and initialising it on the
 * first notify call, so a system without it gets false from notify.
 */
#include "shell/desktop_notifier.h"

#include <libnotify/notify.h>

#include "runtime/late_library.h"

namespace vantrel::shell {
namespace {

// The notification library, opened with the first notification rather than at start-up.
struct NotifyLib {
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_uninit) uninit = nullptr;
  decltype(&::notify_notification_new) notification_new = nullptr;
  decltype(&::notify_notification_show) notification_show = nullptr;
  bool ok = false;
};

// The static is initialised once per process, even with concurrent callers, so a failed binding is
// kept and not tried again.
const NotifyLib& notify_lib() {
  static const NotifyLib lib = [] {
    rt::LateLibrary so("libnotify.so.4", "vantrel_lib::notification");
    NotifyLib n;
    n.ok = so.bind("notify_init", n.init) && so.bind("notify_uninit", n.uninit) &&
           so.bind("notify_notification_new", n.notification_new) &&
           so.bind("notify_notification_show", n.notification_show);
    return n;
  }();
  return lib;
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

DesktopNotifier::~DesktopNotifier() {
  // ready_ is set only after a complete binding, so uninit is bound here.
  if (ready_) notify_lib().uninit();
}

bool DesktopNotifier::notify(const std::string& title, const std::string& body) {
  const NotifyLib& lib = notify_lib();
  if (!lib.ok) return false;
  // A failed init leaves ready_ false, and the next notification tries again.
  if (!ready_) ready_ = lib.init(app_name_.c_str());
  if (!ready_) return false;
  NotifyNotification* n = lib.notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool ok = lib.notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(n);
  return ok;
}

}  // namespace vantrel::shell
