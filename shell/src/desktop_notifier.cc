#include "shell/desktop_notifier.h"

#include <libnotify/notify.h>

namespace vantrel::shell {

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

DesktopNotifier::~DesktopNotifier() {
  if (ready_) notify_uninit();
}

bool DesktopNotifier::notify(const std::string& title, const std::string& body) {
  if (!ready_) ready_ = notify_init(app_name_.c_str());
  if (!ready_) return false;
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(n);
  return ok;
}

}  // namespace vantrel::shell
