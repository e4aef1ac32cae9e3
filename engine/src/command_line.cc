/*
 * Checks the option values a person enters and turns them, with a host and port, into the argument
 * list for the engine program. Values travel as text keyed by option id, and REGISTRY supplies
 * each option's flag, kind, limits and conflicts, so both the checks and the argument builder walk
 * that table. The widest path is options::check: it parses the target, fills in the UDP bitrate,
 * builds the arguments and reports a command, an error or both. options_from_config produces the
 * same kind of value map from a recorded TestConfig, and listed_support reads which flags a
 * server's listing names.
 */
#include "engine/command_line.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"

namespace vantrel::engine {
namespace {

// Decodes character by character, so is_control sees whole code points and not single bytes of a
// longer sequence.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = utf8_at(s, i);
    if (is_control(ch.cp)) return true;
    i += ch.len;
  }
  return false;
}

// Empty text is refused, which is how callers reject a missing number, such as the fraction in
// "1." or the digits in a bare "K".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps malformed text apart from a proper number outside its limits, so that parse_error can
// report them as different errors.
enum class Parse { ok, invalid, out_of_range };

// Both limits are inclusive and one leading sign is accepted. With limits 1 to 128, "+5" is ok,
// "-3" and "200" are out of range, and "5s" is invalid.
Parse check_integer(std::string_view v, std::uint32_t min, std::uint32_t max) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return Parse::invalid;
  std::string_view text = v;
  // from_chars takes a minus but not a plus, so the plus is dropped first. The digit check above
  // has already turned away empty text, which front() requires.
  if (text.front() == '+') text.remove_prefix(1);
  // A signed 64-bit value holds negatives as well as every 32-bit limit, so the comparisons below
  // cannot wrap. A number too long even for this fails in from_chars and counts as invalid.
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return Parse::invalid;
  if (n < static_cast<std::int64_t>(min) || n > static_cast<std::int64_t>(max)) {
    return Parse::out_of_range;
  }
  return Parse::ok;
}

// The standard text form of a 64-bit float: optional sign, digits with an optional fraction and
// exponent (and the names of infinity and NaN, which the caller refuses).
std::optional<double> read_f64(std::string_view v) {
  std::string_view text = v;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and then read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double d = 0.0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  // from_chars leaves d unchanged here, so the text's exponent decides the direction: "1e-999"
  // gives 0, while "1e999" gives infinity, which check_decimal refuses as invalid.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    // Too large in magnitude reads as infinity, too small as zero.
    const bool tiny =
        text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    return tiny ? 0.0 : HUGE_VAL;
  }
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return d;
}

Parse check_decimal(std::string_view v, double min, double max) {
  const auto d = read_f64(v);
  // The finite test must come before the range test: a NaN would pass the latter, because both of
  // its comparisons are false.
  if (!d || !std::isfinite(*d)) return Parse::invalid;
  if (*d < min || *d > max) return Parse::out_of_range;
  return Parse::ok;
}

// A rate is a size, optionally followed by a slash and a whole number: "10M/32" passes, "10M/" and
// "10M/3K" do not.
bool is_valid_rate(std::string_view v) {
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return is_valid_size(v);
  return is_valid_size(v.substr(0, slash)) && all_digits(v.substr(slash + 1));
}

std::optional<OptionError> parse_error(Parse p, const std::string& id) {
  switch (p) {
    case Parse::ok:
      return std::nullopt;
    case Parse::invalid:
      return OptionError::invalid_value(id);
    case Parse::out_of_range:
      return OptionError::out_of_range(id);
  }
  return std::nullopt;
}

// Expects a value that is already trimmed, as check_option_values passes it, because the switch
// and enum cases compare the text exactly, including its case.
std::optional<OptionError> check_kind(const OptionSpec& spec, std::string_view v) {
  const std::string id(spec.id);
  switch (spec.kind.name) {
    case KindName::switch_:
      if (v == "true" || v == "false") return std::nullopt;
      return OptionError::invalid_value(id);
    case KindName::integer:
      return parse_error(check_integer(v, spec.kind.int_min, spec.kind.int_max), id);
    case KindName::decimal:
      return parse_error(check_decimal(v, spec.kind.dec_min, spec.kind.dec_max), id);
    case KindName::size:
      if (is_valid_size(v)) return std::nullopt;
      return OptionError::invalid_value(id);
    case KindName::rate:
      if (is_valid_rate(v)) return std::nullopt;
      return OptionError::invalid_value(id);
    case KindName::enum_:
      for (std::string_view choice : spec.kind.values) {
        if (choice == v) return std::nullopt;
      }
      return OptionError::invalid_value(id);
    case KindName::text:
    case KindName::path:
      if (has_control(v)) return OptionError::invalid_value(id);
      return std::nullopt;
  }
  return std::nullopt;
}

// A missing id and a blank value both give empty text. The view points into the string held by the
// map, so it must not be used after that entry changes.
std::string_view trimmed_value(const OptionValueMap& values, std::string_view id) {
  const auto it = values.find(std::string(id));
  if (it == values.end()) return {};
  return trim_white_space(it->second);
}

}  // namespace

std::string_view option_error_kind_name(OptionError::Kind kind) {
  switch (kind) {
    case OptionError::Kind::invalid_host:
      return "invalidHost";
    case OptionError::Kind::conflict:
      return "conflict";
    case OptionError::Kind::out_of_range:
      return "outOfRange";
    case OptionError::Kind::unsupported:
      return "unsupported";
    case OptionError::Kind::invalid_value:
      return "invalidValue";
    case OptionError::Kind::unknown_option:
      return "unknownOption";
  }
  return "";
}

std::string OptionError::message() const {
  switch (kind) {
    case Kind::invalid_host:
      return "that is not a valid server address";
    case Kind::conflict:
      return fmt::format("{} and {} cannot be used together", id, other);
    case Kind::out_of_range:
      return fmt::format("{} is outside its allowed range", id);
    case Kind::unsupported:
      return fmt::format("{} is not supported on this operating system", id);
    case Kind::invalid_value:
      return fmt::format("{} has an invalid value", id);
    case Kind::unknown_option:
      return fmt::format("{} is not a known option", id);
  }
  return {};
}

namespace {
// The fields depend on the kind: a conflict names its two options as a and b, an invalid host
// names none, and the rest carry one id. The ordered JSON type keeps kind first.
nlohmann::ordered_json error_value(const OptionError& e) {
  nlohmann::ordered_json out;
  out["kind"] = std::string(option_error_kind_name(e.kind));
  if (e.kind == OptionError::Kind::conflict) {
    out["a"] = e.id;
    out["b"] = e.other;
  } else if (e.kind != OptionError::Kind::invalid_host) {
    out["id"] = e.id;
  }
  return out;
}
}  // namespace

std::string OptionError::to_json() const { return error_value(*this).dump(); }

// Both keys are written every time, with an explicit null when there is no error. A command and an
// error can appear together, as options::check returns them for an invalid host.
std::string OptionsCheck::to_json() const {
  nlohmann::ordered_json out;
  out["command"] = command;
  out["error"] = error ? error_value(*error) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

// The host is checked before the port, so when both are bad the host error is the one returned. A
// blank port gives port 0, meaning not given, which engine_args replaces later.
OptionResult<Target> parse_target(std::string_view host_text, std::string_view port_text) {
  const std::string_view host = trim_white_space(host_text);
  if (!vantrel::is_safe_argument(host)) return OptionError::invalid_host();
  const std::string_view port = trim_white_space(port_text);
  Target target{std::string(host), 0};
  if (port.empty()) return target;
  if (!all_digits(port)) return OptionError::invalid_value("port");
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Text made of digits can still overflow 32 bits, which from_chars reports as an error. So "0",
  // "65536" and "99999999999" all end as out of range.
  if (ec != std::errc{} || end != port.data() + port.size() || n == 0 || n > 65535) {
    return OptionError::out_of_range("port");
  }
  target.port = static_cast<std::uint16_t>(n);
  return target;
}

// A switch is set only by "true", the other kinds by any text left after trimming. An option that
// is not set skips the value checks and cannot cause a conflict.
bool is_option_set(const OptionValueMap& values, const OptionSpec& spec) {
  const auto it = values.find(std::string(spec.id));
  if (it == values.end()) return false;
  const std::string_view v = trim_white_space(it->second);
  if (spec.kind.name == KindName::switch_) return v == "true";
  return !v.empty();
}

// Checks the form only, not the magnitude: digits, an optional fraction and at most one unit
// letter. "128" and "1.5M" pass, while ".5", "5." and "10MB" fail.
bool is_valid_size(std::string_view text) {
  std::string_view v = trim_white_space(text);
  if (!v.empty()) {
    switch (v.back()) {
      case 'k':
      case 'K':
      case 'm':
      case 'M':
      case 'g':
      case 'G':
      case 't':
      case 'T':
        v.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return all_digits(v);
  return all_digits(v.substr(0, dot)) && all_digits(v.substr(dot + 1));
}

std::optional<OptionError> check_option_values(const OptionValueMap& values, Os platform) {
  // Unknown ids need their own pass, since the loop below walks the registry and would never meet
  // them. They are refused even when their value is blank.
  for (const auto& [key, value] : values) {
    if (find_option(key) == nullptr) return OptionError::unknown_option(key);
  }
  // The registry's order decides which problem is reported when there are several, because the
  // first one found is returned.
  for (const OptionSpec& spec : REGISTRY) {
    if (!is_option_set(values, spec)) continue;
    if (!supports(spec, platform)) return OptionError::unsupported(std::string(spec.id));
    if (auto problem = check_kind(spec, trimmed_value(values, spec.id))) return problem;
    // It is enough that one option of a pair lists the other, since each set option gets its turn
    // here.
    for (std::string_view other : spec.conflicts) {
      const OptionSpec* o = find_option(other);
      if (o != nullptr && is_option_set(values, *o)) {
        return OptionError::conflict(std::string(spec.id), std::string(other));
      }
    }
  }
  return std::nullopt;
}

OptionResult<std::vector<std::string>> engine_args(const Target& target,
                                                   const OptionValueMap& values, Os platform) {
  // The host is tested here as well as in parse_target, because a Target can also be built
  // directly.
  if (!vantrel::is_safe_argument(target.host)) return OptionError::invalid_host();
  if (auto problem = check_option_values(values, platform)) return *problem;
  const std::uint16_t port = target.port == 0 ? 5201 : target.port;
  // The host must stay at index 1: options::check overwrites that element by position.
  std::vector<std::string> args{"-c", target.host, "-p", fmt::format("{}", port), "--json-stream"};
  for (const OptionSpec& spec : REGISTRY) {
    // Options with any other handling have been checked above but add no argument here.
    if (spec.handling != OptionHandling::pass_through) continue;
    // Interval is the exception to leaving out unset options: it is passed with 1 when blank.
    if (spec.id == "interval") {
      const std::string_view v = trimmed_value(values, spec.id);
      args.emplace_back(spec.flag);
      args.emplace_back(v.empty() ? std::string_view("1") : v);
      continue;
    }
    if (!is_option_set(values, spec)) continue;
    args.emplace_back(spec.flag);
    if (spec.kind.name != KindName::switch_) args.emplace_back(trimmed_value(values, spec.id));
  }
  return args;
}

// engine_args does not apply this default, so a caller that wants it must call this first, as
// options::check does. A bitrate already given is left alone, even if the later checks will refuse
// it.
void apply_udp_bitrate_default(OptionValueMap& values) {
  if (trimmed_value(values, "udp") != "true") return;
  if (!trimmed_value(values, "bitrate").empty()) return;
  set_option(values, "bitrate", "100M");
}

void set_option(OptionValueMap& values, std::string_view id, std::string_view value) {
  values.insert_or_assign(std::string(id), std::string(value));
}

// Leaves out what equals the default, such as a single stream or zero omitted seconds; interval is
// written in every case. The values are not checked here.
OptionValueMap options_from_config(const TestConfig& config) {
  OptionValueMap values;
  const float interval = config.interval_seconds;
  // The finite test is needed because a NaN is not less than 0.1 and would get past that
  // comparison.
  if (!std::isfinite(interval) || interval < 0.1f) {
    set_option(values, "interval", "1");
  } else if (std::fabs(interval - std::round(interval)) < 1.1920929e-7f) {
    // An interval within float rounding error of a whole number is written without a fraction, so
    // 2.0 becomes "2".
    set_option(values, "interval",
               fmt::format("{}", static_cast<std::int64_t>(std::round(interval))));
  } else {
    // For a float, to_chars writes the shortest text that reads back as the same value, so 0.1f
    // gives "0.1" and not the longer digits of a widened double.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, interval);
    set_option(values, "interval", ec == std::errc{} ? std::string_view(buf, end - buf) : "1");
  }
  std::visit(
      [&](const auto& limit) {
        using L = std::decay_t<decltype(limit)>;
        const std::string n = fmt::format("{}", limit.value);
        if constexpr (std::is_same_v<L, RunLimit::Seconds>) set_option(values, "time", n);
        if constexpr (std::is_same_v<L, RunLimit::Bytes>) set_option(values, "bytes", n);
        if constexpr (std::is_same_v<L, RunLimit::Blocks>) set_option(values, "blocks", n);
      },
      config.limit.value);
  if (config.direction == Direction::download) set_option(values, "reverse", "true");
  if (config.direction == Direction::bidirectional) set_option(values, "bidir", "true");
  const bool udp = config.protocol == Protocol::udp;
  // UDP gets a bitrate even when the config has none, with the same 100M that
  // apply_udp_bitrate_default uses. Without UDP it is written only when recorded.
  if (udp) {
    set_option(values, "udp", "true");
    set_option(values, "bitrate", fmt::format("{}M", config.bitrate_mbps.value_or(100)));
  } else if (config.bitrate_mbps) {
    set_option(values, "bitrate", fmt::format("{}M", *config.bitrate_mbps));
  }
  if (config.streams > 1) set_option(values, "parallel", fmt::format("{}", config.streams));
  if (config.omit_seconds != 0) set_option(values, "omit", fmt::format("{}", config.omit_seconds));
  if (config.window_kb && *config.window_kb != 0) {
    set_option(values, "window", fmt::format("{}K", *config.window_kb));
  }
  // With UDP these two are dropped even if the config holds them.
  if (!udp) {
    if (config.mss_bytes && *config.mss_bytes != 0) {
      set_option(values, "mss", fmt::format("{}", *config.mss_bytes));
    }
    if (config.congestion) {
      const std::string_view c = trim_white_space(*config.congestion);
      if (!c.empty()) set_option(values, "congestion", c);
    }
  }
  if (config.bind_address) {
    const std::string_view b = trim_white_space(*config.bind_address);
    if (!b.empty()) set_option(values, "bind", b);
  }
  return values;
}

// Compares whole words, lowercased, so "-R/-u" lists both options while "--udp-only" lists
// neither. Absent text, or text with no words, gives unknown and not not_listed, since it says
// nothing either way.
ListedSupport listed_support(const std::optional<std::string>& listed_options) {
  if (!listed_options) return {Listing::unknown, Listing::unknown};
  const std::string_view text = *listed_options;
  bool any = false;
  bool reverse = false;
  bool udp = false;
  std::string word;
  // Neighbouring separators, as in ", ", leave the word empty; the early return keeps them from
  // counting as a word.
  auto end_word = [&] {
    if (word.empty()) return;
    any = true;
    reverse = reverse || word == "-r" || word == "--reverse";
    udp = udp || word == "-u" || word == "--udp";
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = utf8_at(text, i);
    if (is_white_space(c) || c == ',' || c == '/' || c == ';') {
      end_word();
    } else {
      for (std::size_t k = 0; k < len; ++k) {
        char b = text[i + k];
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        word.push_back(b);
      }
    }
    i += len;
  }
  // The last word may have no separator after it, so it is closed here.
  end_word();
  if (!any) return {Listing::unknown, Listing::unknown};
  return {reverse ? Listing::listed : Listing::not_listed,
          udp ? Listing::listed : Listing::not_listed};
}

namespace options {

// A bad host does not stop the other checks. A port or option error returns an empty command,
// while a bad host alone returns the full command, with "<server>" as its host, together with the
// error.
OptionsCheck check(std::string_view host, std::string_view port, const OptionValues& form,
                   Os platform) {
  bool host_invalid = false;
  auto parsed = parse_target(host, port);
  if (const auto* e = std::get_if<OptionError>(&parsed)) {
    if (e->kind != OptionError::Kind::invalid_host) return OptionsCheck{{}, *e};
    // The host error hid any port error, so the port is parsed again beside a host that passes.
    parsed = parse_target("placeholder", port);
    if (const auto* port_error = std::get_if<OptionError>(&parsed)) {
      return OptionsCheck{{}, *port_error};
    }
    host_invalid = true;
  }
  const Target& target = std::get<Target>(parsed);
  // The default bitrate goes into a copy, so the form's own bitrate stays blank.
  OptionValueMap copy = form.values;
  apply_udp_bitrate_default(copy);
  auto args = engine_args(target, copy, platform);
  if (const auto* e = std::get_if<OptionError>(&args)) return OptionsCheck{{}, *e};
  auto& list = std::get<std::vector<std::string>>(args);
  // Done after engine_args has finished, so this display text does not go through its host check.
  if (host_invalid) list[1] = "<server>";
  OptionsCheck out;
  out.command.reserve(list.size() + 1);
  out.command.emplace_back(kEngineProgramName);
  for (auto& a : list) out.command.push_back(std::move(a));
  if (host_invalid) out.error = OptionError::invalid_host();
  return out;
}

}  // namespace options

}  // namespace vantrel::engine
