#pragma once
// Desktop notifications through libnotify, under the product's name.

#include <string>

#include "shell/shell.h"

namespace vantrel::shell {

class DesktopNotifier : public Notifier {
 public:
  explicit DesktopNotifier(std::string app_name);
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Call on the UI thread. The notification service is reached on first use.
  bool notify(const std::string& title, const std::string& body) override;

 private:
  std::string app_name_;
  bool ready_ = false;
};

}  // namespace vantrel::shell
