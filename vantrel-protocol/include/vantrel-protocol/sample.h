// One reporting interval of one leg of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/run_state.h"

namespace vantrel {

// One stream of an interval with several streams.
struct StreamPoint {
  std::uint32_t id = 0;  // socket number, or position in the engine's list
  double bits_per_second = 0;
  std::optional<std::uint64_t> retransmits;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::uint64_t> snd_cwnd;
  bool operator==(const StreamPoint&) const = default;
};

// Throughput in bits per second, rtt in microseconds, times in seconds on the leg's clock.
struct IntervalSample {
  float start_seconds = 0;
  float end_seconds = 0;
  double bits_per_second = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> retransmits;
  std::optional<std::uint64_t> snd_cwnd;
  std::optional<std::uint64_t> rtt_us;
  std::optional<double> jitter_ms;
  std::optional<double> lost_percent;
  Leg leg = Leg::download;
  std::optional<LegKind> leg_kind;   // the plan step, stamped by the coordinator
  bool omitted = false;              // inside the warm-up period
  std::vector<StreamPoint> streams;  // only for intervals with more than one stream
  bool operator==(const IntervalSample&) const = default;
};

template <>
struct Describe<StreamPoint> {
  using T = StreamPoint;
  static constexpr std::string_view name = "StreamPoint";
  static inline const auto fields =
      std::make_tuple(decl::req("id", &T::id), decl::req("bitsPerSecond", &T::bits_per_second),
                      decl::nullable("retransmits", &T::retransmits),
                      decl::nullable("rttUs", &T::rtt_us), decl::nullable("sndCwnd", &T::snd_cwnd));
};
template <>
struct Describe<IntervalSample> {
  using T = IntervalSample;
  static constexpr std::string_view name = "IntervalSample";
  static inline const auto fields = std::make_tuple(
      decl::req("startSeconds", &T::start_seconds), decl::req("endSeconds", &T::end_seconds),
      decl::req("bitsPerSecond", &T::bits_per_second), decl::req("bytes", &T::bytes),
      decl::nullable("retransmits", &T::retransmits), decl::nullable("sndCwnd", &T::snd_cwnd),
      decl::nullable("rttUs", &T::rtt_us), decl::nullable("jitterMs", &T::jitter_ms),
      decl::nullable("lostPercent", &T::lost_percent), decl::req("leg", &T::leg),
      decl::nullable("legKind", &T::leg_kind), decl::req("omitted", &T::omitted),
      decl::omit_empty("streams", &T::streams));
};

}  // namespace vantrel
