// Why a run ended in the state failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vantrel-protocol/json.h"

namespace vantrel {

namespace failure {
// The server's host name did not resolve.
struct DnsFailed {
  std::string host;
  // RunFailure's own comparison goes through std::variant, which needs == on the alternatives, so
  // a new failure type needs one as well.
  bool operator==(const DnsFailed&) const = default;
};
// The host refused a connection on the port.
struct ConnectionRefused {
  std::string host;
  // 0 until filled in; the type holds the whole port range up to 65535.
  std::uint16_t port = 0;
  bool operator==(const ConnectionRefused&) const = default;
};
// No answer within `waited_seconds` whole seconds.
struct Timeout {
  std::string host;
  std::uint32_t waited_seconds = 0;
  bool operator==(const Timeout&) const = default;
};
// Host and port could not be reached; `reason` is the connection error's text.
struct Unreachable {
  std::string host;
  std::uint16_t port = 0;
  std::string reason;
  bool operator==(const Unreachable&) const = default;
};
// The server turned the test away.
struct ServerBusy {
  bool operator==(const ServerBusy&) const = default;
};
// Every server of the search was busy; `location` is the label, `locations` how many.
struct AllServersBusy {
  std::string location;
  // Starts at 1, the same number that the description below passes to with_default. Change both
  // together, or a value made in code and one filled from the description would differ.
  std::uint32_t locations = 1;
  bool operator==(const AllServersBusy&) const = default;
};
// Holds the same two fields as AllServersBusy. Being a type of its own is what lets the variant,
// and so the written name, tell the two outcomes apart.
struct NoServerAnswered {
  std::string location;
  std::uint32_t locations = 1;
  bool operator==(const NoServerAnswered&) const = default;
};
// The server allows only shorter tests.
struct DurationTooLong {
  bool operator==(const DurationTooLong&) const = default;
};
// The counterpart of DurationTooLong for a search: it adds the label and the count, where the
// single-server case carries no data.
struct NoServerAllowsDuration {
  std::string location;
  std::uint32_t locations = 1;
  bool operator==(const NoServerAllowsDuration&) const = default;
};
// The engine exited with a failure code and this error output.
struct EngineExit {
  // Signed, so a negative code survives unchanged.
  std::int32_t code = 0;
  // stderr is a macro in the C standard library, so the member has a longer name than its key,
  // which is plain "stderr".
  std::string stderr_text;
  bool operator==(const EngineExit&) const = default;
};
// The engine ended without an exit code; `signal` is never set by this system.
struct EngineKilled {
  // An empty optional differs from an empty string: two values are equal when both are empty or
  // both hold the same text.
  std::optional<std::string> signal;
  bool operator==(const EngineKilled&) const = default;
};
// The engine could not be started; `guidance` tells the person what to do.
struct EngineUnavailable {
  std::string guidance;
  bool operator==(const EngineUnavailable&) const = default;
};
// The engine ended normally without anything usable.
struct NoUsableOutput {
  bool operator==(const NoUsableOutput&) const = default;
};
}  // namespace failure

// Wraps the variant in a named type, so that descriptions and comparison attach to RunFailure and
// not to a bare std::variant. The aliases let callers write RunFailure::Timeout for
// failure::Timeout; both are the same type.
struct RunFailure {
  using DnsFailed = failure::DnsFailed;
  using ConnectionRefused = failure::ConnectionRefused;
  using Timeout = failure::Timeout;
  using Unreachable = failure::Unreachable;
  using ServerBusy = failure::ServerBusy;
  using AllServersBusy = failure::AllServersBusy;
  using NoServerAnswered = failure::NoServerAnswered;
  using DurationTooLong = failure::DurationTooLong;
  using NoServerAllowsDuration = failure::NoServerAllowsDuration;
  using EngineExit = failure::EngineExit;
  using EngineKilled = failure::EngineKilled;
  using EngineUnavailable = failure::EngineUnavailable;
  using NoUsableOutput = failure::NoUsableOutput;
  // Declaration order matters to the run driver's retry set.
  using Value =
      std::variant<DnsFailed, ConnectionRefused, Timeout, Unreachable, ServerBusy, AllServersBusy,
                   NoServerAnswered, DurationTooLong, NoServerAllowsDuration, EngineExit,
                   EngineKilled, EngineUnavailable, NoUsableOutput>;
  // Holds exactly one reason. A default-made RunFailure is not empty: it holds the first
  // alternative, a DnsFailed with an empty host.
  Value value;

  RunFailure() = default;
  // Lets an alternative turn into a RunFailure without a cast, as in RunFailure f =
  // failure::Timeout{"h", 10}. The second condition leaves RunFailure arguments to the ordinary
  // copy and move constructors, which this template could otherwise outbid for a non-const object.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, RunFailure>)RunFailure(A&& a)
      : value(std::forward<A>(a)) {}
  // The position in Value, counted from 0: Timeout gives 2 and EngineExit gives 9. Inserting or
  // moving an alternative shifts the numbers after it.
  std::size_t index() const { return value.index(); }
  bool operator==(const RunFailure&) const = default;
};

// The names stand in the same order as the alternatives of Value, so entry 2, "timeout", belongs
// to index 2. A new alternative needs its name at the same place. Too many names fail to compile,
// but too few would leave empty ones at the end without an error.
template <>
struct DescribeVariant<RunFailure> {
  static constexpr std::string_view name = "RunFailure";
  static constexpr std::array<std::string_view, 13> names = {
      "dnsFailed",        "connectionRefused", "timeout",
      "unreachable",      "serverBusy",        "allServersBusy",
      "noServerAnswered", "durationTooLong",   "noServerAllowsDuration",
      "engineExit",       "engineKilled",      "engineUnavailable",
      "noUsableOutput"};
};

// Ties the key to the member through a member pointer, so renaming the C++ member leaves the key
// as it is. The type name carries the wrapper as a prefix, RunFailure::DnsFailed, not the
// namespace failure.
template <>
struct Describe<failure::DnsFailed> {
  static constexpr std::string_view name = "RunFailure::DnsFailed";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields = std::make_tuple(decl::req("host", &failure::DnsFailed::host));
};
template <>
struct Describe<failure::ConnectionRefused> {
  static constexpr std::string_view name = "RunFailure::ConnectionRefused";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("host", &failure::ConnectionRefused::host),
                      decl::req("port", &failure::ConnectionRefused::port));
};
template <>
struct Describe<failure::Timeout> {
  static constexpr std::string_view name = "RunFailure::Timeout";
  static constexpr Shape shape = Shape::struct_variant;
  // The key here is in snake case, waited_seconds, unlike the camelCase keys in hosting.h.
  static inline const auto fields =
      std::make_tuple(decl::req("host", &failure::Timeout::host),
                      decl::req("waited_seconds", &failure::Timeout::waited_seconds));
};
template <>
struct Describe<failure::Unreachable> {
  static constexpr std::string_view name = "RunFailure::Unreachable";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("host", &failure::Unreachable::host),
                      decl::req("port", &failure::Unreachable::port),
                      decl::req("reason", &failure::Unreachable::reason));
};
// An alternative without data is marked unit_variant and has an empty tuple. If it gains a field,
// shape and tuple have to change together.
template <>
struct Describe<failure::ServerBusy> {
  static constexpr std::string_view name = "RunFailure::ServerBusy";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
template <>
struct Describe<failure::AllServersBusy> {
  static constexpr std::string_view name = "RunFailure::AllServersBusy";
  static constexpr Shape shape = Shape::struct_variant;
  // location is declared with req, while locations comes with a default of 1. The explicit
  // std::uint32_t matches the member's type; a bare 1 would be an int.
  static inline const auto fields = std::make_tuple(
      decl::req("location", &failure::AllServersBusy::location),
      decl::with_default("locations", &failure::AllServersBusy::locations, std::uint32_t{1}));
};
template <>
struct Describe<failure::NoServerAnswered> {
  static constexpr std::string_view name = "RunFailure::NoServerAnswered";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields = std::make_tuple(
      decl::req("location", &failure::NoServerAnswered::location),
      decl::with_default("locations", &failure::NoServerAnswered::locations, std::uint32_t{1}));
};
template <>
struct Describe<failure::DurationTooLong> {
  static constexpr std::string_view name = "RunFailure::DurationTooLong";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
// Same field pattern as AllServersBusy and NoServerAnswered; the three differ in the type name
// alone.
template <>
struct Describe<failure::NoServerAllowsDuration> {
  static constexpr std::string_view name = "RunFailure::NoServerAllowsDuration";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("location", &failure::NoServerAllowsDuration::location),
                      decl::with_default("locations", &failure::NoServerAllowsDuration::locations,
                                         std::uint32_t{1}));
};
template <>
struct Describe<failure::EngineExit> {
  static constexpr std::string_view name = "RunFailure::EngineExit";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("code", &failure::EngineExit::code),
                      decl::req("stderr", &failure::EngineExit::stderr_text));
};
// signal is an optional member and so is declared with nullable, not req.
template <>
struct Describe<failure::EngineKilled> {
  static constexpr std::string_view name = "RunFailure::EngineKilled";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::nullable("signal", &failure::EngineKilled::signal));
};
template <>
struct Describe<failure::EngineUnavailable> {
  static constexpr std::string_view name = "RunFailure::EngineUnavailable";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("guidance", &failure::EngineUnavailable::guidance));
};
// The last alternative of Value, at index 12, and the last of the 13 names.
template <>
struct Describe<failure::NoUsableOutput> {
  static constexpr std::string_view name = "RunFailure::NoUsableOutput";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};

}  // namespace vantrel
