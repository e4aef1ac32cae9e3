#pragma once
// The desktop notice at the end of a run the person cannot see.

#include <optional>
#include <string>
#include <utility>

#include "vantrel-protocol/run.h"

namespace vantrel::app {

// Nothing, or the title and body to show.
std::optional<std::pair<std::string, std::string>> completion_notification(const Run& run,
                                                                           bool window_on_screen);

}  // namespace vantrel::app
