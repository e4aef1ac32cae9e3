// The live view of a run in flight and the paged history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/run.h"

namespace vantrel {

// A leg of a run.
struct LegProgress {
  // Counts from zero while total is a plain count, so with a total of 3 the last leg has index 2.
  std::uint32_t index = 0;  // from 0
  std::uint32_t total = 0;
  LegKind kind = LegKind::latency;
  std::vector<std::string> command_line;  // empty for the latency leg
  // An empty value says there is no time limit to show, which is not the same as a limit of 0.
  std::optional<std::uint32_t> seconds;   // for a time-limited leg
  bool operator==(const LegProgress&) const = default;
};

// Reply of subscribe_run.
struct RunSnapshot {
  Run run;  // with an empty samples list
  // The samples travel here and not inside run, so a reader that looks at run.samples finds an
  // empty list.
  std::vector<IntervalSample> samples;
  // Uses the numbering of Interval::seq, which starts at 1, so 0 means no sample yet. With a
  // last_seq of 12, the interval event numbered 13 is the first that the snapshot does not cover.
  std::uint64_t last_seq = 0;
  std::optional<LegProgress> leg;
  bool operator==(const RunSnapshot&) const = default;
};

namespace run_event {
// Repeats only part of a Run: the config and the start time are not included, so a receiver that
// needs them must get them another way, such as from a RunSnapshot.
struct Started {
  std::string run_id;
  Server server;
  std::vector<std::string> command_line;
  std::vector<SkippedLeg> skipped_legs;
  bool operator==(const Started&) const = default;
};
// The one event that carries a RunState. Cancelled and interrupted runs have no event type of
// their own, so only this one can name those two states.
struct StateChanged {
  std::string run_id;
  RunState state = RunState::connecting;
  bool operator==(const StateChanged&) const = default;
};
struct LegStarted {
  std::string run_id;
  LegProgress leg;
  bool operator==(const LegStarted&) const = default;
};
struct Interval {
  std::string run_id;
  std::uint64_t seq = 0;  // 1 for the run's first sample
  IntervalSample sample;
  bool operator==(const Interval&) const = default;
};
struct Log {
  std::string run_id;
  std::string line;
  bool operator==(const Log&) const = default;
};
// Run keeps metrics and verdict as optionals, but here both are plain values, so the code that
// builds this event must have both at hand.
struct Completed {
  std::string run_id;
  RunMetrics metrics;
  Verdict verdict = Verdict::good;
  bool operator==(const Completed&) const = default;
};
struct Failed {
  std::string run_id;
  RunFailure failure;
  bool operator==(const Failed&) const = default;
};
}  // namespace run_event

// One change to a run in flight, one per channel message.
struct RunEvent {
  using Started = run_event::Started;
  using StateChanged = run_event::StateChanged;
  using LegStarted = run_event::LegStarted;
  using Interval = run_event::Interval;
  using Log = run_event::Log;
  using Completed = run_event::Completed;
  using Failed = run_event::Failed;
  using Value = std::variant<Started, StateChanged, LegStarted, Interval, Log, Completed, Failed>;
  // The alternative held is what tells the kind of event, so no separate tag has to be kept in
  // step with the contents.
  Value value;

  // Gives a Started event with an empty run_id, because a variant default-constructs its first
  // alternative. There is no "no event" state to test for.
  RunEvent() = default;
  // Not explicit, so a run_event::Log can be returned or passed where a RunEvent is expected. The
  // second condition shuts out RunEvent itself; without it this template would compete with the
  // copy constructor and be the closer match for a non-const RunEvent.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, RunEvent>)RunEvent(A&& a)
      : value(std::forward<A>(a)) {}
  // Two events are equal only if they hold the same alternative and its members are equal.
  bool operator==(const RunEvent&) const = default;
};

// A position in the newest-first history.
struct RunCursor {
  std::string started_at;
  // Two runs can share a started_at, so the id is needed to make the position unique.
  std::string id;
  bool operator==(const RunCursor&) const = default;
};

// Reply of list_runs.
struct RunPage {
  std::vector<Run> runs;  // newest first, empty samples
  // Optional because a page need not have a position to continue from.
  std::optional<RunCursor> next_cursor;
  bool operator==(const RunPage&) const = default;
};

template <>
struct Describe<LegProgress> {
  using T = LegProgress;
  static constexpr std::string_view name = "LegProgress";
  // The JSON keys are spelled out apart from the member names, so renaming a member leaves the
  // JSON unchanged, while editing a string here changes what readers must look for.
  static inline const auto fields = std::make_tuple(
      decl::req("index", &T::index), decl::req("total", &T::total), decl::req("kind", &T::kind),
      decl::req("commandLine", &T::command_line), decl::omit_absent("seconds", &T::seconds));
};
template <>
struct Describe<RunSnapshot> {
  using T = RunSnapshot;
  static constexpr std::string_view name = "RunSnapshot";
  static inline const auto fields =
      std::make_tuple(decl::req("run", &T::run), decl::req("samples", &T::samples),
                      decl::req("lastSeq", &T::last_seq), decl::nullable("leg", &T::leg));
};
template <>
struct DescribeVariant<RunEvent> {
  static constexpr std::string_view name = "RunEvent";
  // Kept in the order of the alternatives in RunEvent::Value: index 3 is Interval there and
  // "interval" here. Add, remove or move an entry in both places together, and adjust the array
  // size of 7.
  static constexpr std::array<std::string_view, 7> names = {
      "started", "stateChanged", "legStarted", "interval", "log", "completed", "failed"};
};
template <>
struct Describe<run_event::Started> {
  using T = run_event::Started;
  static constexpr std::string_view name = "RunEvent::Started";
  static constexpr Shape shape = Shape::struct_variant;
  // The keys of the event structs are in snake_case, unlike the camelCase keys of the types nested
  // in them. The same list is "command_line" here and "commandLine" in LegProgress.
  static inline const auto fields = std::make_tuple(
      decl::req("run_id", &T::run_id), decl::req("server", &T::server),
      decl::req("command_line", &T::command_line), decl::req("skipped_legs", &T::skipped_legs));
};
template <>
struct Describe<run_event::StateChanged> {
  using T = run_event::StateChanged;
  static constexpr std::string_view name = "RunEvent::StateChanged";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("run_id", &T::run_id), decl::req("state", &T::state));
};
template <>
struct Describe<run_event::LegStarted> {
  using T = run_event::LegStarted;
  static constexpr std::string_view name = "RunEvent::LegStarted";
  static constexpr Shape shape = Shape::struct_variant;
  // The nested leg is described by Describe<LegProgress>, so one message mixes "run_id" outside
  // with "commandLine" inside.
  static inline const auto fields =
      std::make_tuple(decl::req("run_id", &T::run_id), decl::req("leg", &T::leg));
};
template <>
struct Describe<run_event::Interval> {
  using T = run_event::Interval;
  static constexpr std::string_view name = "RunEvent::Interval";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields = std::make_tuple(
      decl::req("run_id", &T::run_id), decl::req("seq", &T::seq), decl::req("sample", &T::sample));
};
template <>
struct Describe<run_event::Log> {
  using T = run_event::Log;
  static constexpr std::string_view name = "RunEvent::Log";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("run_id", &T::run_id), decl::req("line", &T::line));
};
template <>
struct Describe<run_event::Completed> {
  using T = run_event::Completed;
  static constexpr std::string_view name = "RunEvent::Completed";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("run_id", &T::run_id), decl::req("metrics", &T::metrics),
                      decl::req("verdict", &T::verdict));
};
template <>
struct Describe<run_event::Failed> {
  using T = run_event::Failed;
  static constexpr std::string_view name = "RunEvent::Failed";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("run_id", &T::run_id), decl::req("failure", &T::failure));
};
template <>
struct Describe<RunCursor> {
  static constexpr std::string_view name = "RunCursor";
  static inline const auto fields = std::make_tuple(decl::req("startedAt", &RunCursor::started_at),
                                                    decl::req("id", &RunCursor::id));
};
template <>
struct Describe<RunPage> {
  static constexpr std::string_view name = "RunPage";
  // The cursor is declared nullable, not omit_absent as the seconds of LegProgress are, so the two
  // kinds of empty optional are not interchangeable for readers.
  static inline const auto fields = std::make_tuple(
      decl::req("runs", &RunPage::runs), decl::nullable("nextCursor", &RunPage::next_cursor));
};

}  // namespace vantrel
