// One measurement run, from the moment the coordinator makes it for as long as history keeps it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantrel-protocol/failure.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/route.h"
#include "vantrel-protocol/run_state.h"
#include "vantrel-protocol/sample.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"

namespace vantrel {

struct Run {
  std::string id;          // UUID v4, lower-case hyphenated
  std::string started_at;  // RFC 3339, never parsed here
  std::optional<std::string> finished_at;
  RunState state = RunState::connecting;
  TestConfig config;
  Server server;
  std::vector<std::string> command_line;  // "traffic-engine" first; never the password
  std::vector<IntervalSample> samples;    // empty in stored documents and pages
  std::optional<RunMetrics> metrics;
  std::optional<Verdict> verdict;
  std::optional<RunFailure> failure;
  std::vector<std::string> log;  // at most kMaxLogLines, each scrubbed
  std::vector<SkippedLeg> skipped_legs;
  std::optional<Route> route;
  std::optional<LegKind> failed_leg;
  bool operator==(const Run&) const = default;
};

inline constexpr std::size_t kMaxLogLines = 500;
// Adds one line to a run's log, dropping the oldest beyond kMaxLogLines. The caller scrubs it.
void push_log_line(Run& run, std::string line);

// The history document: a run read from one JSON text (Run::from_doc).
Run run_from_doc(std::string_view doc);

template <>
struct Describe<Run> {
  using T = Run;
  static constexpr std::string_view name = "Run";
  static inline const auto fields = std::make_tuple(
      decl::req("id", &T::id), decl::req("startedAt", &T::started_at),
      decl::nullable("finishedAt", &T::finished_at), decl::req("state", &T::state),
      decl::req("config", &T::config), decl::req("server", &T::server),
      decl::req("commandLine", &T::command_line), decl::req("samples", &T::samples),
      decl::nullable("metrics", &T::metrics), decl::nullable("verdict", &T::verdict),
      decl::nullable("failure", &T::failure), decl::req("log", &T::log),
      decl::with_default("skippedLegs", &T::skipped_legs), decl::omit_absent("route", &T::route),
      decl::omit_absent("failedLeg", &T::failed_leg));
};

}  // namespace vantrel
