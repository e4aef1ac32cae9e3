// The log's filter and terminal output, installed once by each of our programs: lines from every
// module (log_line.h, the one door and line form) go to standard output when the filter read
// from VANTREL_LOG, or the default "vantrel=info,warn", selects their target and level.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::rt {

inline constexpr std::string_view kLogFilterVariable = "VANTREL_LOG";
inline constexpr std::string_view kDefaultLogFilter = "vantrel=info,warn";

class LogFilter {
 public:
  // Nothing when the text does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// The variable's filter when it is set and parses, else the default.
LogFilter log_filter_from(const char* variable_value);

// The target of a line other modules wrote ("[target] ..." or "target: ..."), or empty.
std::string_view log_target_of(std::string_view payload);

// Installs the process-wide logger; throws when that cannot be done.
void install_logging();

}  // namespace vantrel::rt
