#pragma once
// What the rest of the app knows of updates: the required-by deadline of the kept update, and
// the refusal of new tests once it has passed.

#include <chrono>
#include <mutex>
#include <optional>

#include "app/commands/command_error.h"

namespace vantrel::app {

// The update state: the required-by deadline of the kept update (the kept update itself
// belongs to the update check).
class Updates {
 public:
  void set_deadline(std::optional<std::chrono::system_clock::time_point> deadline);
  std::optional<std::chrono::system_clock::time_point> deadline() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
};

std::optional<CommandError> check_update_required(const Updates& updates,
                                                  std::chrono::system_clock::time_point now);

}  // namespace vantrel::app
