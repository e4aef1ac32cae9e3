// The engine's client command line built from option values, and the check of those values.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/options.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/text.h"

namespace vantrel::engine {

// Option id -> value text, ordered by the bytes of the id. Values are kept as given; readers trim.
using OptionValueMap = std::map<std::string, std::string>;

// The platform every option check of this program passes.
inline constexpr Os kPlatform = Os::linux;

// The name every shown command line starts with, whatever program is really started.
inline constexpr std::string_view kEngineProgramName = "traffic-engine";

struct OptionError {
  enum class Kind {
    invalid_host,
    conflict,
    out_of_range,
    unsupported,
    invalid_value,
    unknown_option
  };
  Kind kind = Kind::invalid_host;
  std::string id;     // the option (a for conflict); empty for invalidHost
  std::string other;  // b for conflict; empty otherwise

  static OptionError invalid_host() { return {Kind::invalid_host, {}, {}}; }
  static OptionError conflict(std::string a, std::string b) {
    return {Kind::conflict, std::move(a), std::move(b)};
  }
  static OptionError out_of_range(std::string id) {
    return {Kind::out_of_range, std::move(id), {}};
  }
  static OptionError unsupported(std::string id) { return {Kind::unsupported, std::move(id), {}}; }
  static OptionError invalid_value(std::string id) {
    return {Kind::invalid_value, std::move(id), {}};
  }
  static OptionError unknown_option(std::string id) {
    return {Kind::unknown_option, std::move(id), {}};
  }

  // The one-sentence text, such as "time and bytes cannot be used together".
  std::string message() const;
  // {"kind":"conflict","a":"time","b":"bytes"}, {"kind":"invalidHost"},
  // {"kind":"outOfRange","id":..}
  std::string to_json() const;

  bool operator==(const OptionError&) const = default;
};

std::string_view option_error_kind_name(OptionError::Kind kind);

// A host and a port; port 0 means "not given" and becomes 5201 on the command line.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Target&) const = default;
};

// Either the value or the first problem found.
template <typename T>
using OptionResult = std::variant<T, OptionError>;

// The values of an option form (the argument `options` of check_options).
struct OptionValues {
  OptionValueMap values;
};

// The core's judgement of a form: the command line it gives and the first problem.
struct OptionsCheck {
  std::vector<std::string> command;
  std::optional<OptionError> error;

  std::string to_json() const;
};

using ::vantrel::trim_white_space;

// An option value read as an unsigned decimal: a leading "+" allowed, no sign, fraction or other
// character; none when it does not fit T.
template <typename T>
std::optional<T> read_unsigned(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  T n{};
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

OptionResult<Target> parse_target(std::string_view host, std::string_view port);

// The engine's arguments (without the program name) for a target, in registry order.
OptionResult<std::vector<std::string>> engine_args(const Target& target,
                                                   const OptionValueMap& values, Os platform);

std::optional<OptionError> check_option_values(const OptionValueMap& values, Os platform);

bool is_option_set(const OptionValueMap& values, const OptionSpec& spec);

bool is_valid_size(std::string_view text);

void apply_udp_bitrate_default(OptionValueMap& values);

void set_option(OptionValueMap& values, std::string_view id, std::string_view value);

// The option values that give the engine command line of a recorded configuration.
OptionValueMap options_from_config(const TestConfig& config);

// What a server's listed options say of reverse mode and UDP; no text or no word gives unknown.
ListedSupport listed_support(const std::optional<std::string>& listed_options);

namespace options {
// Never fails: a problem that stops the command line gives an empty command.
OptionsCheck check(std::string_view host, std::string_view port, const OptionValues& values,
                   Os platform);
}  // namespace options

}  // namespace vantrel::engine

namespace vantrel {
// Read only (the argument of check_options): {"values": {...}} or [ {...} ]; absent is empty.
template <>
struct Describe<engine::OptionValues> {
  using T = engine::OptionValues;
  static constexpr std::string_view name = "OptionValues";
  static constexpr bool read_only = true;
  static inline const auto fields = std::make_tuple(decl::with_default("values", &T::values));
};
}  // namespace vantrel
