// The hosted test server: settings, state, numbered events, addresses and the background service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel-protocol/json.h"

namespace vantrel {

namespace stop_after {
// Carries no data, so two Manual values are equal; which alternative is held says everything.
struct Manual {
  bool operator==(const Manual&) const = default;
};
struct OneTest {
  bool operator==(const OneTest&) const = default;
};
// Default-made, it holds 0 minutes, so whoever builds one has to set the number.
struct Minutes {
  std::uint32_t minutes = 0;
  bool operator==(const Minutes&) const = default;
};
}  // namespace stop_after

// When the hosted server stops by itself.
struct StopAfter {
  using Manual = stop_after::Manual;
  using OneTest = stop_after::OneTest;
  using Minutes = stop_after::Minutes;
  using Value = std::variant<Manual, OneTest, Minutes>;
  // A default-made StopAfter holds Manual, the first alternative, which means no limit by count or
  // time. Putting another type first would silently change that default.
  Value value;

  StopAfter() = default;
  // Allows StopAfter s = stop_after::Minutes{30}, which then holds index 2. The exclusion of
  // StopAfter itself keeps copies and moves with the ordinary constructors.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, StopAfter>)StopAfter(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const StopAfter&) const = default;
};

// What the person asked for; refuses undeclared keys on every channel.
struct HostConfig {
  // A default-made HostConfig is complete: port 5201, no bind address, and a StopAfter that holds
  // Manual.
  std::uint16_t port = 5201;
  std::optional<std::string> bind_address;  // none: all networks
  StopAfter stop_after;
  bool operator==(const HostConfig&) const = default;
};

// The order is tied to the name list in DescribeEnum<HostState> below, so a state added here needs
// its name at the same position there.
enum class HostState { stopped, starting, listening, restarting, failed };
// Seen from this computer.
enum class HostDirection { receiving, sending, both };
// Says how a client's test ended, not how the server did; StopReason covers the latter.
enum class SessionOutcome { completed, interrupted };
// one_test_done and time_up match the OneTest and Minutes choices of StopAfter, and user_requested
// is a stop from outside those two.
enum class StopReason { user_requested, one_test_done, time_up };

namespace host_failure {
// The port is kept as a number, not inside a finished sentence, so that the reader of the failure
// can word the message.
struct PortInUse {
  std::uint16_t port = 0;
  bool operator==(const PortInUse&) const = default;
};
struct AddressUnavailable {
  std::string address;  // may be empty
  bool operator==(const AddressUnavailable&) const = default;
};
// Has the same single field as PortInUse, yet a distinct type, so the cause is known without
// reading any text.
struct PermissionDenied {
  std::uint16_t port = 0;
  bool operator==(const PermissionDenied&) const = default;
};
// Separate from failure::EngineUnavailable in failure.h although the field is the same; the
// namespaces keep the two apart, and neither converts to the other.
struct EngineUnavailable {
  std::string guidance;
  bool operator==(const EngineUnavailable&) const = default;
};
// Takes causes that fit none of the other alternatives, with free text as the sole detail.
struct Other {
  std::string message;
  bool operator==(const Other&) const = default;
};
}  // namespace host_failure

// Built like StopAfter: a variant in a named type, with aliases for its alternatives, so that it
// can have its own description and comparison.
struct HostFailure {
  using PortInUse = host_failure::PortInUse;
  using AddressUnavailable = host_failure::AddressUnavailable;
  using PermissionDenied = host_failure::PermissionDenied;
  using EngineUnavailable = host_failure::EngineUnavailable;
  using Other = host_failure::Other;
  using Value =
      std::variant<PortInUse, AddressUnavailable, PermissionDenied, EngineUnavailable, Other>;
  // The default is a PortInUse with port 0, not an empty state. Where there may be no failure, the
  // header uses std::optional<HostFailure>, as HostSnapshot does.
  Value value;

  HostFailure() = default;
  // Lets a single cause be passed where a HostFailure is expected, for example when filling
  // host_event::Failed.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, HostFailure>)HostFailure(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const HostFailure&) const = default;
};

// One throughput point of the test in progress, seconds since the test began.
struct HostSample {
  double start_seconds = 0;
  // The length of the interval is end minus start: a sample from 2.0 to 3.0 covers one second. The
  // defaulted == compares doubles exactly, without a tolerance.
  double end_seconds = 0;
  double bits_per_second = 0;
  bool operator==(const HostSample&) const = default;
};

// The client test running now.
struct ActiveTest {
  std::string client;    // as the engine names it; "unknown" when it names none
  std::string protocol;  // the engine's own spelling, such as "TCP"
  // Counted from this computer, so a client that uploads to us is receiving here.
  HostDirection direction = HostDirection::receiving;
  bool operator==(const ActiveTest&) const = default;
};

// A client test that has ended.
struct SessionTest {
  std::string client;
  std::string protocol;
  HostDirection direction = HostDirection::receiving;
  std::string finished_at;  // RFC 3339, carried as text
  double average_bits_per_second = 0;
  // 64 bits are needed: at 1 Gbit/s, or 125 million bytes a second, a 32-bit count would wrap
  // after about 34 seconds.
  std::uint64_t bytes = 0;
  double duration_seconds = 0;
  SessionOutcome outcome = SessionOutcome::completed;
  bool operator==(const SessionTest&) const = default;
};

// These are bare numbers; samples and sessions in HostSnapshot are plain vectors and do not
// enforce them, so the limit rests with the code that appends. At one sample a second, 3600 would
// span an hour.
inline constexpr std::size_t kMaxHostSamples = 3600;
inline constexpr std::size_t kMaxHostSessions = 100;

// The whole state of the hosted server at one event number.
struct HostSnapshot {
  // The fields are independent as far as the type goes: nothing here ties failure to the state
  // failed, or stop_reason to stopped.
  HostState state = HostState::stopped;
  std::optional<HostConfig> config;  // of the last start
  // Events of the same epoch numbered up to this are already part of the snapshot. With last_seq
  // 41, event 41 brings nothing new, while 42 still has to be applied.
  std::uint64_t last_seq = 0;
  // Empty when no test is running; an ActiveTest with blank fields would not say that.
  std::optional<ActiveTest> active;
  std::vector<HostSample> samples;    // oldest first
  std::vector<SessionTest> sessions;  // oldest first
  std::uint32_t restarts = 0;
  std::optional<HostFailure> failure;
  std::optional<StopReason> stop_reason;
  // Sequence numbers can be compared only when the epochs are equal; under another epoch the same
  // number belongs to another count.
  std::string epoch;  // identity of the event numbering
  std::optional<std::string> warning;
  bool operator==(const HostSnapshot&) const = default;
};

namespace host_event {
// Carries the full configuration, so a listener can fill HostSnapshot::config without asking for
// it.
struct Starting {
  HostConfig config;
  bool operator==(const Starting&) const = default;
};
struct Listening {
  std::uint16_t port = 0;
  bool operator==(const Listening&) const = default;
};
// Holds the same type as HostSnapshot::active, just as Interval holds an entry of samples and
// TestFinished one of sessions. An event can thus be carried over into a snapshot without
// conversion.
struct ClientConnected {
  ActiveTest test;
  bool operator==(const ClientConnected&) const = default;
};
struct Interval {
  HostSample sample;
  bool operator==(const Interval&) const = default;
};
struct TestFinished {
  SessionTest test;
  bool operator==(const TestFinished&) const = default;
};
// The attempt counts in the same width as HostSnapshot::restarts. The wait is in milliseconds,
// unlike the seconds used for samples and tests, so 1500 is a second and a half.
struct Restarting {
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::string reason;
  bool operator==(const Restarting&) const = default;
};
// Text alone; HostSnapshot::warning keeps such a text as an optional string.
struct Warning {
  std::string message;
  bool operator==(const Warning&) const = default;
};
// Made only by relays that can no longer pass events on without a gap.
struct Resync {
  bool operator==(const Resync&) const = default;
};
// Ends with a StopReason, whereas Failed below ends with a HostFailure, so a wanted stop and a
// breakdown are told apart by type.
struct Stopped {
  StopReason reason = StopReason::user_requested;
  bool operator==(const Stopped&) const = default;
};
struct Failed {
  HostFailure failure;
  bool operator==(const Failed&) const = default;
};
}  // namespace host_event

// What happened; the keys inside these variants are camelCase ("delayMs").
struct HostEventKind {
  using Starting = host_event::Starting;
  using Listening = host_event::Listening;
  using ClientConnected = host_event::ClientConnected;
  using Interval = host_event::Interval;
  using TestFinished = host_event::TestFinished;
  using Restarting = host_event::Restarting;
  using Warning = host_event::Warning;
  using Resync = host_event::Resync;
  using Stopped = host_event::Stopped;
  using Failed = host_event::Failed;
  using Value = std::variant<Starting, Listening, ClientConnected, Interval, TestFinished,
                             Restarting, Warning, Resync, Stopped, Failed>;
  // The order matches the names in DescribeVariant<HostEventKind>. A default-made kind is Starting
  // with a default HostConfig, so an unset kind looks like a real event.
  Value value;

  HostEventKind() = default;
  // Makes HostEvent{"a", 7, host_event::Listening{5201}} work: the Listening turns into a
  // HostEventKind on the way in.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, HostEventKind>)HostEventKind(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const HostEventKind&) const = default;
};

// One numbered change, the message of the subscribe_server channel.
struct HostEvent {
  // Belongs with seq: the pair names one event, and seq alone does not once the numbering has
  // begun anew.
  std::string epoch;
  std::uint64_t seq = 0;
  HostEventKind kind;
  bool operator==(const HostEvent&) const = default;
};

// One IPv4 address of this computer offered to the other device.
struct HostAddress {
  std::string name;  // the adapter's name
  std::string address;
  bool operator==(const HostAddress&) const = default;
};

// Its stopped is about the background service, not about the hosted server, whose own stopped is
// in HostState. As both are enum classes, they cannot be mixed up by accident.
enum class ServiceCondition { not_installed, stopped, ready, unverified };

// Whether the background service can hold the hosted server.
struct AlwaysOnStatus {
  ServiceCondition condition = ServiceCondition::not_installed;
  // The type does not tie this to unavailable_reason, so code that sets it to false has to supply
  // the reason itself. Default-made, the status is unavailable with no reason given.
  bool available = false;
  std::optional<std::string> unavailable_reason;
  bool installed = false;
  bool service_active = false;
  // An optional, so that no port at all differs from port 0.
  std::optional<std::uint16_t> firewall_port;
  bool operator==(const AlwaysOnStatus&) const = default;
};

// The reply names of the background-service pipe, for its matcher (visit_variant).
enum class PipeResponseName {
  // The members pair by position with the eight names in the last description of this header, so
  // insert or reorder in both places.
  welcome,
  version_mismatch,
  ok,
  rejected,
  error,
  status,
  snapshot,
  event
};

// One-line descriptions for diagnostics are debug_description (json.h):
// HostConfig { port: 5201, bind_address: None, stop_after: Manual }.

template <>
struct DescribeVariant<StopAfter> {
  static constexpr std::string_view name = "StopAfter";
  // Position decides: index 1 is OneTest and its name is "oneTest".
  static constexpr std::array<std::string_view, 3> names = {"manual", "oneTest", "minutes"};
};
template <>
struct Describe<stop_after::Manual> {
  static constexpr std::string_view name = "StopAfter::Manual";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
// Like Manual, a unit_variant with an empty tuple, whereas Minutes is a struct_variant because it
// has a field to carry.
template <>
struct Describe<stop_after::OneTest> {
  static constexpr std::string_view name = "StopAfter::OneTest";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
template <>
struct Describe<stop_after::Minutes> {
  static constexpr std::string_view name = "StopAfter::Minutes";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("minutes", &stop_after::Minutes::minutes));
};
template <>
struct Describe<HostConfig> {
  using T = HostConfig;
  static constexpr std::string_view name = "HostConfig";
  // This is the one description in the header that sets deny_unknown. A new setting therefore has
  // to be listed in fields too, or input that names it would be refused as undeclared.
  static constexpr bool deny_unknown = true;
  // The keys are camelCase and the members snake_case: "bindAddress" leads to bind_address. The
  // optional member is declared with nullable, the other two with req.
  static inline const auto fields =
      std::make_tuple(decl::req("port", &T::port), decl::nullable("bindAddress", &T::bind_address),
                      decl::req("stopAfter", &T::stop_after));
};
// The names follow the enumerators by position, so listening, the third, is "listening". The array
// size is written out by hand and has to grow with the enum.
template <>
struct DescribeEnum<HostState> {
  static constexpr std::string_view name = "HostState";
  static constexpr std::array<std::string_view, 5> names = {"stopped", "starting", "listening",
                                                            "restarting", "failed"};
};
template <>
struct DescribeEnum<HostDirection> {
  static constexpr std::string_view name = "HostDirection";
  static constexpr std::array<std::string_view, 3> names = {"receiving", "sending", "both"};
};
template <>
struct DescribeEnum<SessionOutcome> {
  static constexpr std::string_view name = "SessionOutcome";
  static constexpr std::array<std::string_view, 2> names = {"completed", "interrupted"};
};
// The enumerators are snake_case and their names camelCase, so the list is not a plain copy:
// time_up, at position 2, is "timeUp".
template <>
struct DescribeEnum<StopReason> {
  static constexpr std::string_view name = "StopReason";
  static constexpr std::array<std::string_view, 3> names = {"userRequested", "oneTestDone",
                                                            "timeUp"};
};
// The five names run in the order of HostFailure::Value, from PortInUse at 0 to Other at 4.
template <>
struct DescribeVariant<HostFailure> {
  static constexpr std::string_view name = "HostFailure";
  static constexpr std::array<std::string_view, 5> names = {
      "portInUse", "addressUnavailable", "permissionDenied", "engineUnavailable", "other"};
};
template <>
struct Describe<host_failure::PortInUse> {
  static constexpr std::string_view name = "HostFailure::PortInUse";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("port", &host_failure::PortInUse::port));
};
// The address is declared with req although it may be empty: an empty string is still a value, not
// a missing one.
template <>
struct Describe<host_failure::AddressUnavailable> {
  static constexpr std::string_view name = "HostFailure::AddressUnavailable";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("address", &host_failure::AddressUnavailable::address));
};
template <>
struct Describe<host_failure::PermissionDenied> {
  static constexpr std::string_view name = "HostFailure::PermissionDenied";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("port", &host_failure::PermissionDenied::port));
};
template <>
struct Describe<host_failure::EngineUnavailable> {
  static constexpr std::string_view name = "HostFailure::EngineUnavailable";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("guidance", &host_failure::EngineUnavailable::guidance));
};
template <>
struct Describe<host_failure::Other> {
  static constexpr std::string_view name = "HostFailure::Other";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("message", &host_failure::Other::message));
};
// Sets no shape, unlike the alternatives of a variant above, because a sample stands as an object
// by itself. The same goes for the other plain structs here.
template <>
struct Describe<HostSample> {
  using T = HostSample;
  static constexpr std::string_view name = "HostSample";
  static inline const auto fields = std::make_tuple(
      decl::req("startSeconds", &T::start_seconds), decl::req("endSeconds", &T::end_seconds),
      decl::req("bitsPerSecond", &T::bits_per_second));
};
template <>
struct Describe<ActiveTest> {
  using T = ActiveTest;
  static constexpr std::string_view name = "ActiveTest";
  static inline const auto fields =
      std::make_tuple(decl::req("client", &T::client), decl::req("protocol", &T::protocol),
                      decl::req("direction", &T::direction));
};
template <>
struct Describe<SessionTest> {
  using T = SessionTest;
  static constexpr std::string_view name = "SessionTest";
  // finishedAt goes through as the text held in the member, with no parsing or time zone change
  // here.
  static inline const auto fields = std::make_tuple(
      decl::req("client", &T::client), decl::req("protocol", &T::protocol),
      decl::req("direction", &T::direction), decl::req("finishedAt", &T::finished_at),
      decl::req("averageBitsPerSecond", &T::average_bits_per_second), decl::req("bytes", &T::bytes),
      decl::req("durationSeconds", &T::duration_seconds), decl::req("outcome", &T::outcome));
};
template <>
struct Describe<HostSnapshot> {
  using T = HostSnapshot;
  static constexpr std::string_view name = "HostSnapshot";
  // The five optional members are declared with nullable and the rest with req. A member added to
  // HostSnapshot without an entry here would take part in == but be absent from the described
  // form.
  static inline const auto fields =
      std::make_tuple(decl::req("state", &T::state), decl::nullable("config", &T::config),
                      decl::req("lastSeq", &T::last_seq), decl::nullable("active", &T::active),
                      decl::req("samples", &T::samples), decl::req("sessions", &T::sessions),
                      decl::req("restarts", &T::restarts), decl::nullable("failure", &T::failure),
                      decl::nullable("stopReason", &T::stop_reason), decl::req("epoch", &T::epoch),
                      decl::nullable("warning", &T::warning));
};
template <>
struct DescribeVariant<HostEventKind> {
  static constexpr std::string_view name = "HostEventKind";
  // Ten names in the order of HostEventKind::Value: index 3 is Interval and its name "interval".
  // Adding an event means a struct, an alias, a place in Value, a name here and a Describe of its
  // own.
  static constexpr std::array<std::string_view, 10> names = {
      "starting",   "listening", "clientConnected", "interval", "testFinished",
      "restarting", "warning",   "resync",          "stopped",  "failed"};
};
template <>
struct Describe<host_event::Starting> {
  static constexpr std::string_view name = "HostEventKind::Starting";
  static constexpr Shape shape = Shape::struct_variant;
  // The nested HostConfig is described by its own specialization, so its rules hold inside this
  // event too.
  static inline const auto fields =
      std::make_tuple(decl::req("config", &host_event::Starting::config));
};
template <>
struct Describe<host_event::Listening> {
  static constexpr std::string_view name = "HostEventKind::Listening";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("port", &host_event::Listening::port));
};
template <>
struct Describe<host_event::ClientConnected> {
  static constexpr std::string_view name = "HostEventKind::ClientConnected";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("test", &host_event::ClientConnected::test));
};
template <>
struct Describe<host_event::Interval> {
  static constexpr std::string_view name = "HostEventKind::Interval";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("sample", &host_event::Interval::sample));
};
template <>
struct Describe<host_event::TestFinished> {
  static constexpr std::string_view name = "HostEventKind::TestFinished";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("test", &host_event::TestFinished::test));
};
template <>
struct Describe<host_event::Restarting> {
  using T = host_event::Restarting;
  static constexpr std::string_view name = "HostEventKind::Restarting";
  static constexpr Shape shape = Shape::struct_variant;
  // The unit is part of the key as well, "delayMs", so a change of unit needs a new key and not
  // just a new value.
  static inline const auto fields =
      std::make_tuple(decl::req("attempt", &T::attempt), decl::req("delayMs", &T::delay_ms),
                      decl::req("reason", &T::reason));
};
template <>
struct Describe<host_event::Warning> {
  static constexpr std::string_view name = "HostEventKind::Warning";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("message", &host_event::Warning::message));
};
// The sole event described as a unit_variant; the other nine carry at least one field.
template <>
struct Describe<host_event::Resync> {
  static constexpr std::string_view name = "HostEventKind::Resync";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
template <>
struct Describe<host_event::Stopped> {
  static constexpr std::string_view name = "HostEventKind::Stopped";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("reason", &host_event::Stopped::reason));
};
template <>
struct Describe<host_event::Failed> {
  static constexpr std::string_view name = "HostEventKind::Failed";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("failure", &host_event::Failed::failure));
};
template <>
struct Describe<HostEvent> {
  static constexpr std::string_view name = "HostEvent";
  // The kind sits under a key of its own beside epoch and seq, so names inside an event cannot
  // clash with those two.
  static inline const auto fields =
      std::make_tuple(decl::req("epoch", &HostEvent::epoch), decl::req("seq", &HostEvent::seq),
                      decl::req("kind", &HostEvent::kind));
};
template <>
struct Describe<HostAddress> {
  static constexpr std::string_view name = "HostAddress";
  static inline const auto fields = std::make_tuple(decl::req("name", &HostAddress::name),
                                                    decl::req("address", &HostAddress::address));
};
template <>
struct DescribeEnum<ServiceCondition> {
  // The name "stopped" also occurs for HostState, so the text alone does not tell which enum it
  // came from.
  static constexpr std::string_view name = "ServiceCondition";
  static constexpr std::array<std::string_view, 4> names = {"notInstalled", "stopped", "ready",
                                                            "unverified"};
};
template <>
struct Describe<AlwaysOnStatus> {
  using T = AlwaysOnStatus;
  static constexpr std::string_view name = "AlwaysOnStatus";
  // Both optional members, the reason and the firewall port, use nullable; the four others use
  // req.
  static inline const auto fields = std::make_tuple(
      decl::req("condition", &T::condition), decl::req("available", &T::available),
      decl::nullable("unavailableReason", &T::unavailable_reason),
      decl::req("installed", &T::installed), decl::req("serviceActive", &T::service_active),
      decl::nullable("firewallPort", &T::firewall_port));
};
template <>
struct DescribeEnum<PipeResponseName> {
  static constexpr std::string_view name = "PipeResponseName";
  // version_mismatch, at position 1, is spelled "versionMismatch"; the other seven names equal
  // their enumerators.
  static constexpr std::array<std::string_view, 8> names = {
      "welcome", "versionMismatch", "ok", "rejected", "error", "status", "snapshot", "event"};
};

}  // namespace vantrel
