#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace vantrel::api::detail {

// Structured events of the account side: a target module, a fixed message and the error's display
// text. Only fixed texts and display texts of errors go in; never a token, password or body.
inline void warn(std::string_view target, std::string_view message, std::string_view error) {
  spdlog::warn("{}: {} error=\"{}\"", target, message, error);
}

inline void warn(std::string_view target, std::string_view message) {
  spdlog::warn("{}: {}", target, message);
}

inline void error(std::string_view target, std::string_view message, std::string_view error) {
  spdlog::error("{}: {} error=\"{}\"", target, message, error);
}

}  // namespace vantrel::api::detail
