// The small enums that runs, samples, run events and run figures share.
#pragma once

#include <array>
#include <string_view>

#include "vantrel-protocol/json.h"

namespace vantrel {

// Where a run stands; the first five are in flight, the last four ended.
enum class RunState {
  queued,
  connecting,
  running,
  reversing,
  finalising,
  completed,
  failed,
  cancelled,
  interrupted,
};
bool is_ended(RunState s);
// The state column text of the history database, both ways (exact match, else JsonError).
std::string_view as_str(RunState s);
RunState run_state_from_text(std::string_view text);

// The kind of one step of a run.
enum class LegKind { latency, tcp_download, tcp_upload, udp_stability, custom };

// Direction of measured data as seen from this computer.
enum class Leg { upload, download };

enum class SkipReason { not_listed_by_server, not_chosen };

// One leg that a run leaves out.
struct SkippedLeg {
  LegKind kind = LegKind::latency;
  SkipReason reason = SkipReason::not_chosen;
  bool operator==(const SkippedLeg&) const = default;
};

// Rating of a completed run.
enum class Verdict { good, fair, needs_attention };

template <>
struct DescribeEnum<RunState> {
  static constexpr std::string_view name = "RunState";
  static constexpr std::array<std::string_view, 9> names = {
      "queued",    "connecting", "running",   "reversing",  "finalising",
      "completed", "failed",     "cancelled", "interrupted"};
};
template <>
struct DescribeEnum<LegKind> {
  static constexpr std::string_view name = "LegKind";
  static constexpr std::array<std::string_view, 5> names = {"latency", "tcpDownload", "tcpUpload",
                                                            "udpStability", "custom"};
};
template <>
struct DescribeEnum<Leg> {
  static constexpr std::string_view name = "Leg";
  static constexpr std::array<std::string_view, 2> names = {"upload", "download"};
};
template <>
struct DescribeEnum<SkipReason> {
  static constexpr std::string_view name = "SkipReason";
  static constexpr std::array<std::string_view, 2> names = {"notListedByServer", "notChosen"};
};
template <>
struct DescribeEnum<Verdict> {
  static constexpr std::string_view name = "Verdict";
  static constexpr std::array<std::string_view, 3> names = {"good", "fair", "needsAttention"};
};
template <>
struct Describe<SkippedLeg> {
  static constexpr std::string_view name = "SkippedLeg";
  static inline const auto fields = std::make_tuple(decl::req("kind", &SkippedLeg::kind),
                                                    decl::req("reason", &SkippedLeg::reason));
};

}  // namespace vantrel
