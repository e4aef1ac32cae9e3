/*
 * Routes the history module's log lines to rt::log_event under one fixed target; the helpers named
 * after a level go through the single-field event.
 */
#pragma once

// Log lines of the history module in the program's line form:
// "target: message field=\"value\"".

#include <spdlog/spdlog.h>

#include "runtime/log_line.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace vantrel::store::log {

inline constexpr std::string_view kTarget = "vantrel_lib::history";

inline void event(spdlog::level::level_enum level, std::string_view message, std::string_view field,
                  std::string_view value) {
  rt::log_event(level, kTarget, message, {{field, value}});
}

// Use this form for a line with several fields. The list's elements live only as long as the call
// that wrote them, so write the braces in the call itself.
inline void event(spdlog::level::level_enum level, std::string_view message,
                  std::initializer_list<rt::LogField> fields) {
  rt::log_event(level, kTarget, message, fields);
}

inline void info(std::string_view message, std::string_view field, std::string_view value) {
  event(spdlog::level::info, message, field, value);
}
inline void warn(std::string_view message, std::string_view field, std::string_view value) {
  event(spdlog::level::warn, message, field, value);
}
inline void error(std::string_view message, std::string_view field, std::string_view value) {
  event(spdlog::level::err, message, field, value);
}

}  // namespace vantrel::store::log
