/*
 * Turns a host configuration into the argument words for a server, or into the first problem found
 * in it. The checks run before any words are built, so a result holds either a full command or a
 * ConfigProblem. The app and service paths share server_args; the service path also refuses
 * one-test mode and appends its limits. The two command functions put the program name in front of
 * the same words.
 */
#include "host-core/validate.h"

#include <array>
#include <charconv>

namespace vantrel::host {

std::string_view problem_text(ConfigProblem problem) {
  switch (problem) {
    case ConfigProblem::port:
      return "Choose a port between 1 and 65535.";
    case ConfigProblem::bind_address:
      return "Choose one of this computer's IPv4 addresses, or all networks.";
    case ConfigProblem::minutes:
      return "Choose a time between 1 minute and 24 hours.";
    case ConfigProblem::one_test_always_on:
      return "A server that stops after one test cannot keep running after restarts.";
  }
  return {};
}

std::string HostError::display_text() const {
  switch (kind) {
    case Kind::invalid_config:
      return std::string(problem_text(problem));
    case Kind::already_running:
      return std::string(kAlreadyRunningText);
    case Kind::unavailable:
      return text;
  }
  // Reached only if kind holds none of the listed values.
  return text;
}

namespace validate {
namespace {

constexpr std::uint32_t kMaxMinutes = 1440;

// Only the Minutes alternative can fail: 0 and 1441 are out of range, 1 and 1440 pass, and the
// other stop modes give false.
bool minutes_out_of_range(const StopAfter& stop) {
  const auto* m = std::get_if<StopAfter::Minutes>(&stop.value);
  return m && (m->minutes < 1 || m->minutes > kMaxMinutes);
}

bool is_one_test(const StopAfter& stop) {
  return std::holds_alternative<StopAfter::OneTest>(stop.value);
}

// Port, then bind address: the order both checks share.
std::optional<ConfigProblem> check_address(const HostConfig& config) {
  if (config.port == 0) return ConfigProblem::port;
  if (config.bind_address && !parse_bind_address(*config.bind_address)) {
    return ConfigProblem::bind_address;
  }
  return std::nullopt;
}

// A problem passes through unchanged; only a word list gets the program name in front.
WordsOrProblem with_program(WordsOrProblem words) {
  if (auto* w = std::get_if<Words>(&words)) w->insert(w->begin(), kPreviewProgram);
  return words;
}

void append_service_limits(Words& words, bool with_max_duration) {
  words.insert(words.end(), {"--idle-timeout", std::to_string(kServiceIdleTimeout)});
  if (with_max_duration) {
    words.insert(words.end(), {"--server-max-duration", std::to_string(kServiceMaxTestSeconds)});
  }
}

}  // namespace

std::optional<std::string> parse_bind_address(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::array<unsigned, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - at;
    if (digits == 0 || digits > 3 || (digits > 1 && text[at] == '0')) return std::nullopt;
    // The scan above leaves one to three digits, so the value is at most 999 and the conversion
    // cannot fail; the next line rejects 256 and up.
    std::from_chars(text.data() + at, text.data() + end, parts[i]);
    if (parts[i] > 255) return std::nullopt;
    at = end;
  }
  // Catches anything left after the fourth number, such as "1.2.3.4.5" or a trailing space.
  if (at != text.size()) return std::nullopt;
  if (parts[0] >= 224 && parts[0] <= 239) return std::nullopt;  // multicast
  if (parts == std::array<unsigned, 4>{255, 255, 255, 255}) return std::nullopt;
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

std::optional<ConfigProblem> check(const HostConfig& config) {
  if (auto p = check_address(config)) return p;
  if (minutes_out_of_range(config.stop_after)) return ConfigProblem::minutes;
  return std::nullopt;
}

std::optional<ConfigProblem> check_always_on(const HostConfig& config) {
  if (auto p = check_address(config)) return p;
  if (minutes_out_of_range(config.stop_after)) return ConfigProblem::minutes;
  if (is_one_test(config.stop_after)) return ConfigProblem::one_test_always_on;
  return std::nullopt;
}

// A Minutes limit is checked here but adds no word to the command.
WordsOrProblem server_args(const HostConfig& config) {
  if (auto p = check(config)) return *p;
  Words words = {"-s", "-p", std::to_string(config.port), "--json-stream"};
  if (config.bind_address) {
    // check has already parsed this address successfully, so the optional holds a value.
    std::string address = *parse_bind_address(*config.bind_address);
    // The wildcard address gives the same words as no address at all: no -B.
    if (address != "0.0.0.0") words.insert(words.end(), {"-B", std::move(address)});
  }
  if (is_one_test(config.stop_after)) words.emplace_back("-1");
  return words;
}

WordsOrProblem service_launch_args(const HostConfig& config, bool engine_limits_test_duration) {
  if (auto p = check_address(config)) return *p;
  if (is_one_test(config.stop_after)) return ConfigProblem::one_test_always_on;
  // server_args runs check again, which is where out-of-range minutes are reported on this path.
  auto words = server_args(config);
  if (auto* w = std::get_if<Words>(&words)) append_service_limits(*w, engine_limits_test_duration);
  return words;
}

WordsOrProblem service_args(const HostConfig& config) { return service_launch_args(config, true); }

WordsOrProblem app_command(const HostConfig& config) { return with_program(server_args(config)); }

WordsOrProblem service_command(const HostConfig& config) {
  return with_program(service_args(config));
}

}  // namespace validate
}  // namespace vantrel::host
