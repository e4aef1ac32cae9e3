// The program's one log door: every module writes its lines through log_event, in the one line
// form "target: message name=\"value\" ...", which the log filter reads the target back from.
// A module names only its target, "vantrel_lib::<module>", which the default filter selects.
#pragma once

#include <spdlog/spdlog.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace vantrel::rt {

struct LogField {
  std::string_view name;
  std::string_view value;
};

// `fields`: any range of items with `name` and `value` convertible to string_view.
template <class Fields>
std::string log_line(std::string_view target, std::string_view message, const Fields& fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 16);
  line.append(target).append(": ").append(message);
  for (const auto& f : fields) {
    const std::string_view value = f.value;
    line.append(" ").append(f.name).append("=\"");
    for (char c : value) {
      if (c == '"' || c == '\\') line.push_back('\\');
      if (c == '\n') {
        line.append("\\n");
        continue;
      }
      line.push_back(c);
    }
    line.push_back('"');
  }
  return line;
}

template <class Fields>
void log_event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
               const Fields& fields) {
  spdlog::log(level, "{}", log_line(target, message, fields));
}

inline void log_event(spdlog::level::level_enum level, std::string_view target,
                      std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event<std::initializer_list<LogField>>(level, target, message, fields);
}

}  // namespace vantrel::rt
