/*
 * Prints log lines whose target and level pass a filter. The filter text is parsed into
 * directives, each a target prefix with a minimum level. For each message FilterSink takes the
 * target out of the text, asks the filter, and hands the message to the terminal sink if it
 * passes. install_logging builds this chain and makes it spdlog's default logger.
 */
#include "runtime/log_sink.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace vantrel::rt {
namespace {

// Ignores ASCII case, so "WARN" and "warn" are the same. An unknown word gives nullopt, which lets
// the parser take a bare word as a target instead.
std::optional<spdlog::level::level_enum> level_named(std::string_view s) {
  using L = spdlog::level::level_enum;
  struct Row {
    std::string_view name;
    L level;
  };
  static constexpr Row rows[] = {{"trace", L::trace}, {"debug", L::debug}, {"info", L::info},
                                 {"warn", L::warn},   {"error", L::err},   {"off", L::off}};
  for (const auto& r : rows) {
    if (s.size() != r.name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = same && c == r.name[i];
    }
    if (same) return r.level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-';
}

// Passes a line on to the terminal sink only when the filter lets its target and level through.
class FilterSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FilterSink(LogFilter filter, spdlog::sink_ptr out)
      : filter_(std::move(filter)), out_(std::move(out)) {}

 protected:
  // base_sink calls this with its mutex held, so one message at a time passes through.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!filter_.enabled(log_target_of(payload), msg.level)) return;
    out_->log(msg);
  }
  void flush_() override { out_->flush(); }

 private:
  LogFilter filter_;
  spdlog::sink_ptr out_;
};

}  // namespace

// For example "info, a::b=debug" gives an empty target at info and "a::b" at debug. Empty parts
// between commas are skipped, but one malformed part rejects the whole text, and so does text with
// no directive in it.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  if (trim(text).empty()) return std::nullopt;
  // After a trailing comma start equals the size; substr still accepts that and gives an empty
  // part.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part =
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = level_named(part)) {
          // An empty target is a prefix of every target, so this level is the fallback.
          f.directives_.push_back({"", *lvl});
        } else {
          // A bare target enables it fully.
          for (char c : part)
            if (!is_target_char(c)) return std::nullopt;
          f.directives_.push_back({std::string(part), spdlog::level::trace});
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto lvl = level_named(trim(part.substr(eq + 1)));
        if (target.empty() || !lvl) return std::nullopt;
        for (char c : target)
          if (!is_target_char(c)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // The longest matching prefix wins, and on equal length the later directive does. With
    // "info,a::b=debug", target "a::b::c" gets debug and "a" gets info.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // Without a fallback level, targets that no directive names stay silent.
  if (!best) return false;
  // off is the highest level value, so the comparison alone would pass a message logged at off.
  return best->level != spdlog::level::off && level >= best->level;
}

LogFilter log_filter_from(const char* value) {
  if (value) {
    if (auto f = LogFilter::parse(value)) return *f;
  }
  // The default text must itself parse, since the result is dereferenced unchecked.
  return *LogFilter::parse(kDefaultLogFilter);
}

// Both "[a::b] text" and "a::b: text" give "a::b". A head without "::", as in "error: text",
// counts as ordinary prose and gives an empty target, which only a fallback level can match.
std::string_view log_target_of(std::string_view payload) {
  if (payload.starts_with("[")) {
    auto end = payload.find(']');
    if (end != std::string_view::npos) return payload.substr(1, end - 1);
    return {};
  }
  auto colon = payload.find(": ");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view head = payload.substr(0, colon);
  for (char c : head)
    if (!is_target_char(c)) return {};
  if (head.find("::") == std::string_view::npos) return {};
  return head;
}

void install_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = !(no_color && *no_color);
  auto terminal = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto sink = std::make_shared<FilterSink>(
      log_filter_from(std::getenv(std::string(kLogFilterVariable).c_str())), terminal);
  // The filter hands each line on unformatted, so the terminal sink is the one that formats.
  terminal->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc));
  auto logger = std::make_shared<spdlog::logger>("vantrel", sink);
  // Everything must reach FilterSink; a higher level here would drop lines before a directive
  // could ask for them.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

}  // namespace vantrel::rt
