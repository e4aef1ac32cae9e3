/*
 * Builds the description of a run's settings that is stored with the run. A quick test is
 * described from its settings, with its length taken from the same plan that will be run; other
 * modes are read from the option values. Options that are missing, blank or unreadable become
 * defaults or empty fields here, not errors, because refusing bad options is left to the building
 * of the arguments.
 */
#include "engine/run_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/plans.h"

namespace vantrel::engine {
namespace {

// A missing option and a blank one both give an empty view. The view points into the map's own
// string, so the map must outlive it.
std::string_view value_of(const OptionValueMap& values, std::string_view id) {
  const auto it = values.find(std::string(id));
  return it == values.end() ? std::string_view{} : trim_white_space(it->second);
}

// The number before a unit letter (either case), such as 256 of "256K".
std::optional<std::uint32_t> with_unit(std::string_view v, char lower) {
  if (v.empty()) return std::nullopt;
  const char last = v.back();
  if (last != lower && last != static_cast<char>(lower - 'a' + 'A')) return std::nullopt;
  return read_unsigned<std::uint32_t>(v.substr(0, v.size() - 1));
}

std::optional<std::string> text_of(const OptionValueMap& values, std::string_view id) {
  const std::string_view v = value_of(values, id);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

TestConfig run_config(const TestRequest& request, const OptionValueMap& values,
                      const Server& server) {
  TestConfig config;
  if (server.provenance == ServerProvenance::user_supplied) {
    config.target = vantrel::Target::Address{server.host, server.port};
  } else {
    config.target = vantrel::Target::Known{server.id};
  }
  config.mode = request.mode;

  if (request.mode == TestMode::simple) {
    const QuickSettings quick = request.quick.value_or(default_quick_settings());
    const bool udp = quick.protocol == QuickProtocol::udp;
    config.protocol = udp ? Protocol::udp : Protocol::tcp;
    config.direction = udp ? Direction::download : Direction::bidirectional;
    // Adds up the legs that have a length: with the default settings 30 down, 30 up and 5 of UDP
    // make 65, and the latency leg counts as 0. The sum is 64 bits wide and clamped before it is
    // narrowed.
    std::uint64_t seconds = 0;
    for (const PlannedLeg& leg : plan_quick_test(quick).legs)
      seconds += leg_seconds(leg).value_or(0);
    config.limit = RunLimit::Seconds{static_cast<std::uint32_t>(
        std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()))};
    config.streams = 1;
    config.omit_seconds = 0;
    config.interval_seconds = 1.0f;
    if (!udp) {
      config.bitrate_mbps = quick.speed_limit_mbps;
      config.data_limit_mb = quick.data_limit_mb;
    }
    return config;
  }

  // The first readable limit wins, in the order bytes, blocks, time. One that cannot be read falls
  // through to the next, and 10 seconds stands when none is left.
  if (auto bytes = read_unsigned<std::uint64_t>(value_of(values, "bytes"))) {
    config.limit = RunLimit::Bytes{*bytes};
  } else if (auto blocks = read_unsigned<std::uint64_t>(value_of(values, "blocks"))) {
    config.limit = RunLimit::Blocks{*blocks};
  } else if (auto time = read_unsigned<std::uint32_t>(value_of(values, "time"))) {
    config.limit = RunLimit::Seconds{*time};
  } else {
    config.limit = RunLimit::Seconds{10};
  }
  // bidir is tested first, so it wins when reverse is set as well.
  if (value_of(values, "bidir") == "true") {
    config.direction = Direction::bidirectional;
  } else if (value_of(values, "reverse") == "true") {
    config.direction = Direction::download;
  } else {
    config.direction = Direction::upload;
  }
  config.protocol = value_of(values, "udp") == "true" ? Protocol::udp : Protocol::tcp;
  config.streams = read_unsigned<std::uint16_t>(value_of(values, "parallel")).value_or(1);
  config.omit_seconds = read_unsigned<std::uint32_t>(value_of(values, "omit")).value_or(0);
  config.interval_seconds = 1.0f;
  if (const std::string_view v = value_of(values, "interval"); !v.empty()) {
    float f = 0.0f;
    std::string_view t = v;
    // std::from_chars takes no leading plus, so "+0.5" has to lose it first. It does accept "inf"
    // and "nan", hence the finite check, and the end check turns away trailing text such as "1s".
    // A refused value leaves the interval at 1.
    if (t.front() == '+') t.remove_prefix(1);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
    if (ec == std::errc{} && end == t.data() + t.size() && std::isfinite(f)) {
      config.interval_seconds = f;
    }
  }
  config.window_kb = with_unit(value_of(values, "window"), 'k');
  config.mss_bytes = read_unsigned<std::uint32_t>(value_of(values, "mss"));
  // Only a whole number of M is shown: "25M" gives 25, while "6250K" leaves the field empty.
  config.bitrate_mbps = with_unit(value_of(values, "bitrate"), 'm');
  config.congestion = text_of(values, "congestion");
  config.bind_address = text_of(values, "bind");
  config.data_limit_mb = std::nullopt;
  return config;
}

}  // namespace vantrel::engine
