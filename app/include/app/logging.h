// The log's filter and terminal output: lines from every module (runtime/log_line.h, the one
// door and line form) go to standard output when the filter read from VANTREL_LOG, or the
// default "vantrel=info,warn", selects their target and level.
#pragma once

#include <spdlog/common.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app::log {

inline constexpr std::string_view kFilterVariable = "VANTREL_LOG";
inline constexpr std::string_view kDefaultFilter = "vantrel=info,warn";

class Filter {
 public:
  // Nothing when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// The variable's filter when it is set and parses, else the default.
Filter filter_from(const char* variable_value);

// The target of a line other modules wrote ("[target] ..." or "target: ..."), or empty.
std::string_view target_of(std::string_view payload);

// Installs the process-wide logger; throws when that cannot be done.
void install();

// The app's own events, through the same door (a field owns its text, so a call may build it).
struct Field {
  std::string_view name;
  std::string value;
};

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(spdlog::level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(spdlog::level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(spdlog::level::err, t, m, f);
}

}  // namespace vantrel::app::log
