// The conversation with the background service: the hello every connection starts with, the four
// requests and the eight replies, each with its one JSON form (the records' codec), one compact
// value per line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/json.h"

namespace vantrel::host {

// Gives each message a plain struct, gathers the structs into two variant wrappers, PipeRequest
// and PipeResponse, and describes them to the JSON codec. To send, a caller wraps one struct and
// passes it to message_line; a received line goes through parse_message_line, and the alternative
// held in value tells which message came. The Describe specialisations at the end hold the names
// used in the JSON, so a change to a struct or to a variant's order has to be matched there.
// Nothing here keeps state or limits how much is read.
inline constexpr std::uint32_t kPipeProtocolVersion = 1;
// A reply line is read to at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxReplyLine = 33554432;
// The service reads a hello or a request to at most this many bytes: none is near it.
inline constexpr std::size_t kMaxRequestLine = 64 * 1024;

// Not an alternative of PipeRequest, so it is written and parsed as its own type, before either
// variant comes into play.
struct PipeHello {
  std::uint32_t version = kPipeProtocolVersion;
  bool operator==(const PipeHello&) const = default;
};

namespace pipe_request {
struct Subscribe {
  bool operator==(const Subscribe&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Start {
  HostConfig config;
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
}  // namespace pipe_request

// A struct around the variant rather than a bare alias, so that the codec's description has a
// distinct type to attach to and callers can write PipeRequest::Start.
struct PipeRequest {
  using Subscribe = pipe_request::Subscribe;
  using Status = pipe_request::Status;
  using Start = pipe_request::Start;
  using Stop = pipe_request::Stop;
  using Value = std::variant<Subscribe, Status, Start, Stop>;
  // Default construction picks the first alternative, so an unset PipeRequest is a Subscribe, not
  // an empty request.
  Value value;

  PipeRequest() = default;
  // Lets any one alternative be passed where a PipeRequest is expected. The second condition
  // leaves copying and moving a PipeRequest to its own constructors.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, PipeRequest>)PipeRequest(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const PipeRequest&) const = default;
};

namespace pipe_response {
struct Welcome {
  bool operator==(const Welcome&) const = default;
};
struct VersionMismatch {
  std::uint32_t agent = 0;
  bool operator==(const VersionMismatch&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Rejected {
  std::string message;
  bool operator==(const Rejected&) const = default;
};
struct Error {
  std::string kind;  // "alreadyRunning" is the one the application tells apart
  std::string message;
  bool operator==(const Error&) const = default;
};
// Shares its name with the request of that name; the two namespaces keep them apart. Its three
// values are the same as those of ServiceStatus.
struct Status {
  HostSnapshot snapshot;
  bool desired_running = false;
  std::optional<std::uint16_t> firewall_port;  // absent or null: none
  bool operator==(const Status&) const = default;
};
struct Snapshot {
  HostSnapshot snapshot;
  bool operator==(const Snapshot&) const = default;
};
// Carries one change of a subscription, so many of these can follow a single Subscribe, while the
// other requests are answered by one reply.
struct Event {
  HostEvent event;
  bool operator==(const Event&) const = default;
};
}  // namespace pipe_response

struct PipeResponse {
  using Welcome = pipe_response::Welcome;
  using VersionMismatch = pipe_response::VersionMismatch;
  using Ok = pipe_response::Ok;
  using Rejected = pipe_response::Rejected;
  using Error = pipe_response::Error;
  using Status = pipe_response::Status;
  using Snapshot = pipe_response::Snapshot;
  using Event = pipe_response::Event;
  using Value =
      std::variant<Welcome, VersionMismatch, Ok, Rejected, Error, Status, Snapshot, Event>;
  // The first alternative is Welcome, so a default-constructed PipeResponse looks like an accepted
  // hello. It must not be used to mean that no reply came.
  Value value;

  PipeResponse() = default;
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, PipeResponse>)PipeResponse(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const PipeResponse&) const = default;
};

// One message as a line: its compact JSON and "\n".
template <class T>
std::string message_line(const T& message) {
  std::string out;
  // A starting capacity, not a limit: a longer message makes the string grow.
  out.reserve(128);
  serialize(message, out);
  // JSON escapes a line feed inside a string, so this raw one can only mark the end of the
  // message. It counts towards the line limits above.
  out += '\n';
  return out;
}

// Exactly one JSON value, white space around it allowed; throws JsonError naming the fault and
// its position.
template <class T>
T parse_message_line(std::string_view line) {
  // The length is not checked here: whoever reads the line has to apply kMaxReplyLine first, and
  // has to be ready for the exception.
  return from_json<T>(line);
}

}  // namespace vantrel::host

namespace vantrel {

// A default hello becomes {"version":1} and a line feed.
template <>
struct Describe<host::PipeHello> {
  static constexpr std::string_view name = "PipeHello";
  static constexpr bool object_only = true;
  static inline const auto fields =
      std::make_tuple(decl::req("version", &host::PipeHello::version));
};

template <>
struct DescribeVariant<host::PipeRequest> {
  static constexpr std::string_view name = "PipeRequest";
  // In the order of PipeRequest::Value: index 0 is Subscribe and "subscribe", index 2 is Start and
  // "start". A new alternative needs its name at the same position.
  static constexpr std::array<std::string_view, 4> names = {"subscribe", "status", "start", "stop"};
};
template <>
struct Describe<host::pipe_request::Subscribe> {
  static constexpr std::string_view name = "PipeRequest::Subscribe";
  // Goes with the empty field tuple: the message is told by its name alone. Messages that carry
  // fields use struct_variant instead.
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
template <>
struct Describe<host::pipe_request::Status> {
  static constexpr std::string_view name = "PipeRequest::Status";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
template <>
struct Describe<host::pipe_request::Start> {
  static constexpr std::string_view name = "PipeRequest::Start";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("config", &host::pipe_request::Start::config));
};
template <>
struct Describe<host::pipe_request::Stop> {
  static constexpr std::string_view name = "PipeRequest::Stop";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};

template <>
struct DescribeVariant<host::PipeResponse> {
  static constexpr std::string_view name = "PipeResponse";
  // A reference to the protocol's own table, so there is no second list to maintain, but the
  // alternatives of PipeResponse::Value have to stay in that table's order.
  static constexpr const auto& names = DescribeEnum<PipeResponseName>::names;
};
template <>
struct Describe<host::pipe_response::Welcome> {
  static constexpr std::string_view name = "PipeResponse::Welcome";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
template <>
struct Describe<host::pipe_response::VersionMismatch> {
  static constexpr std::string_view name = "PipeResponse::VersionMismatch";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("agent", &host::pipe_response::VersionMismatch::agent));
};
template <>
struct Describe<host::pipe_response::Ok> {
  static constexpr std::string_view name = "PipeResponse::Ok";
  static constexpr Shape shape = Shape::unit_variant;
  static inline const auto fields = std::tuple<>();
};
template <>
struct Describe<host::pipe_response::Rejected> {
  static constexpr std::string_view name = "PipeResponse::Rejected";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("message", &host::pipe_response::Rejected::message));
};
template <>
struct Describe<host::pipe_response::Error> {
  using T = host::pipe_response::Error;
  static constexpr std::string_view name = "PipeResponse::Error";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("kind", &T::kind), decl::req("message", &T::message));
};
template <>
struct Describe<host::pipe_response::Status> {
  using T = host::pipe_response::Status;
  static constexpr std::string_view name = "PipeResponse::Status";
  static constexpr Shape shape = Shape::struct_variant;
  // Only the port may be left out. The other two are required, so a reply lacking desired_running
  // is an error and is not read as the member's default of false.
  static inline const auto fields = std::make_tuple(
      decl::req("snapshot", &T::snapshot), decl::req("desired_running", &T::desired_running),
      decl::nullable("firewall_port", &T::firewall_port));
};
template <>
struct Describe<host::pipe_response::Snapshot> {
  static constexpr std::string_view name = "PipeResponse::Snapshot";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("snapshot", &host::pipe_response::Snapshot::snapshot));
};
template <>
struct Describe<host::pipe_response::Event> {
  static constexpr std::string_view name = "PipeResponse::Event";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("event", &host::pipe_response::Event::event));
};

}  // namespace vantrel
