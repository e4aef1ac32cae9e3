// The account side's log events, written through the program's one log door.
#pragma once

#include <string_view>

#include "runtime/log_line.h"

namespace vantrel::app::auth::detail {

// Every event of the account code: the filter selects it by this target.
inline constexpr std::string_view kLogTarget = "vantrel_lib::auth";

// A fixed message and the error's display text. Only fixed texts and display texts of errors go
// in; never a token, password or body.
inline void warn(std::string_view message, std::string_view error) {
  rt::log_event(spdlog::level::warn, kLogTarget, message, {{"error", error}});
}

}  // namespace vantrel::app::auth::detail
