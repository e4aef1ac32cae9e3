// Headline figures of a finished run and the engine's end-of-test report.
// Throughput in Mbps (10^6 bit/s), times in milliseconds, loss in percent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/run_state.h"

namespace vantrel {

// Each end's figure is optional by itself, so one can be present without the other. An empty value
// means not known, and must not be read as 0 Mbps.
struct DirectionTotals {
  std::optional<double> sender_mbps;
  std::optional<double> receiver_mbps;
  bool operator==(const DirectionTotals&) const = default;
};

// Both figures are plain numbers, so they come as a pair; EndSummary leaves out the whole struct
// when there is no reading.
struct CpuUse {
  double host_percent = 0;
  double remote_percent = 0;
  bool operator==(const CpuUse&) const = default;
};

// UDP totals of one receiving side.
struct UdpTotals {
  // Optional here but required in StreamTotals, so code that sorts totals by direction must handle
  // a UDP entry without one.
  std::optional<Leg> leg;
  std::optional<double> jitter_ms;
  // Stored as its own value, not worked out here from lost_packets and packets, so it can be empty
  // although both counts are set.
  std::optional<double> lost_percent;
  std::uint64_t lost_packets = 0;
  std::uint64_t packets = 0;
  std::optional<std::uint64_t> out_of_order;
  bool operator==(const UdpTotals&) const = default;
};

struct RttTotals {
  // The mean is required once this struct exists, while the two extremes may be missing.
  double mean_ms = 0;
  std::optional<double> min_ms;
  std::optional<double> max_ms;
  bool operator==(const RttTotals&) const = default;
};

struct StreamTotals {
  std::uint32_t id = 0;
  Leg leg = Leg::download;
  std::optional<double> sent_mbps;
  std::optional<double> received_mbps;
  std::optional<std::uint64_t> retransmits;
  std::optional<double> jitter_ms;
  std::optional<double> lost_percent;
  bool operator==(const StreamTotals&) const = default;
};

// Absence is shown in two ways: single figures are empty optionals, while udp and streams are
// simply empty lists and omitted_seconds is 0.
struct EndSummary {
  std::optional<DirectionTotals> upload;
  std::optional<DirectionTotals> download;
  std::optional<CpuUse> cpu;
  std::vector<UdpTotals> udp;
  std::optional<RttTotals> rtt;
  std::vector<StreamTotals> streams;
  std::optional<std::string> iperf_version;
  std::uint32_t omitted_seconds = 0;
  bool operator==(const EndSummary&) const = default;
};

struct RunMetrics {
  // Decimal megabits: 125,000,000 bytes received in 10 seconds are 1,000,000,000 bits, so 100
  // Mbps.
  std::optional<double> download_mbps;
  std::optional<double> upload_mbps;
  std::optional<double> rtt_ms;
  std::optional<double> jitter_ms;
  std::optional<double> packet_loss_percent;
  // An empty value is distinct from 0, which says that retransmits were counted and there were
  // none.
  std::optional<std::uint64_t> retransmits;
  // Since this is one sum for upload and download, it cannot be split again or used alone to check
  // either rate above.
  std::uint64_t bytes_transferred = 0;  // both directions
  double elapsed_seconds = 0;           // without the warm-up
  std::optional<EndSummary> summary;
  // Doubles are compared exactly, without tolerance, so figures that differ only by rounding make
  // two results unequal.
  bool operator==(const RunMetrics&) const = default;
};

template <>
struct Describe<DirectionTotals> {
  using T = DirectionTotals;
  static constexpr std::string_view name = "DirectionTotals";
  static inline const auto fields =
      std::make_tuple(decl::nullable("senderMbps", &T::sender_mbps),
                      decl::nullable("receiverMbps", &T::receiver_mbps));
};
template <>
struct Describe<CpuUse> {
  static constexpr std::string_view name = "CpuUse";
  static inline const auto fields =
      std::make_tuple(decl::req("hostPercent", &CpuUse::host_percent),
                      decl::req("remotePercent", &CpuUse::remote_percent));
};
template <>
struct Describe<UdpTotals> {
  using T = UdpTotals;
  static constexpr std::string_view name = "UdpTotals";
  // The two packet counts are declared req while the figures around them are nullable, matching
  // which members are optionals in the struct.
  static inline const auto fields = std::make_tuple(
      decl::nullable("leg", &T::leg), decl::nullable("jitterMs", &T::jitter_ms),
      decl::nullable("lostPercent", &T::lost_percent), decl::req("lostPackets", &T::lost_packets),
      decl::req("packets", &T::packets), decl::nullable("outOfOrder", &T::out_of_order));
};
template <>
struct Describe<RttTotals> {
  using T = RttTotals;
  static constexpr std::string_view name = "RttTotals";
  static inline const auto fields =
      std::make_tuple(decl::req("meanMs", &T::mean_ms), decl::nullable("minMs", &T::min_ms),
                      decl::nullable("maxMs", &T::max_ms));
};
template <>
struct Describe<StreamTotals> {
  using T = StreamTotals;
  static constexpr std::string_view name = "StreamTotals";
  static inline const auto fields = std::make_tuple(
      decl::req("id", &T::id), decl::req("leg", &T::leg), decl::nullable("sentMbps", &T::sent_mbps),
      decl::nullable("receivedMbps", &T::received_mbps),
      decl::nullable("retransmits", &T::retransmits), decl::nullable("jitterMs", &T::jitter_ms),
      decl::nullable("lostPercent", &T::lost_percent));
};
template <>
struct Describe<EndSummary> {
  using T = EndSummary;
  static constexpr std::string_view name = "EndSummary";
  // The two lists and omittedSeconds use with_default, the members that have a natural empty value
  // to fall back on; the optionals are nullable.
  static inline const auto fields = std::make_tuple(
      decl::nullable("upload", &T::upload), decl::nullable("download", &T::download),
      decl::nullable("cpu", &T::cpu), decl::with_default("udp", &T::udp),
      decl::nullable("rtt", &T::rtt), decl::with_default("streams", &T::streams),
      decl::nullable("iperfVersion", &T::iperf_version),
      decl::with_default("omittedSeconds", &T::omitted_seconds));
};
template <>
struct Describe<RunMetrics> {
  using T = RunMetrics;
  static constexpr std::string_view name = "RunMetrics";
  // These keys appear in the completed event and also in the history document through
  // Run::metrics, so changing a string here affects runs already stored as well as live messages.
  // The summary alone is declared omit_absent; the other optionals are nullable.
  static inline const auto fields = std::make_tuple(
      decl::nullable("downloadMbps", &T::download_mbps),
      decl::nullable("uploadMbps", &T::upload_mbps), decl::nullable("rttMs", &T::rtt_ms),
      decl::nullable("jitterMs", &T::jitter_ms),
      decl::nullable("packetLossPercent", &T::packet_loss_percent),
      decl::nullable("retransmits", &T::retransmits),
      decl::req("bytesTransferred", &T::bytes_transferred),
      decl::req("elapsedSeconds", &T::elapsed_seconds), decl::omit_absent("summary", &T::summary));
};

}  // namespace vantrel
