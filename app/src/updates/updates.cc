#include "app/updates/updates.h"

namespace vantrel::app {

void Updates::set_deadline(std::optional<std::chrono::system_clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

std::optional<std::chrono::system_clock::time_point> Updates::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

std::optional<CommandError> check_update_required(const Updates& updates,
                                                  std::chrono::system_clock::time_point now) {
  auto deadline = updates.deadline();
  if (!deadline || now < *deadline) return std::nullopt;
  return CommandError::make("updateRequired",
                            "This version of the app needs an update before it can run more "
                            "tests. It installs by itself; you can also choose Update now.");
}

}  // namespace vantrel::app
