// The settings of one test as the engine runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vantrel-protocol/json.h"

namespace vantrel {

// The kind of test, by the screen it comes from.
enum class TestMode { simple, advanced, custom };
// One config runs one protocol. QuickProtocol's "both" has no counterpart here.
enum class Protocol { tcp, udp };
// Which way the data flows; download is the engine's reverse mode.
enum class Direction { download, upload, bidirectional };

namespace target {
// A server of the server list, by its id.
struct Known {
  // Its JSON key is "server_id" in snake case, unlike the camel-case keys of TestConfig.
  std::string server_id;
  bool operator==(const Known&) const = default;
};
// A server given by host and port.
struct Address {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Address&) const = default;
};
}  // namespace target

// Holds exactly one of the two ways to name a server. The variant's order, Known then Address,
// matches the names in DescribeVariant<Target>, so reorder both or neither.
struct Target {
  using Known = target::Known;
  using Address = target::Address;
  using Value = std::variant<Known, Address>;
  Value value;

  // A std::variant starts with its first alternative, so a default Target is a Known with an empty
  // server_id, not an unset state.
  Target() = default;
  // Not explicit, so a plain assignment such as config.target = target::Address{"host", 80} works.
  // The first condition rejects types the variant cannot hold; the second keeps copies and moves
  // of a Target itself on the implicit constructors.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, Target>)Target(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const Target&) const = default;
};

namespace run_limit {
// Each limit has its own struct, so the variant and its visitors tell them apart by type. Bytes
// and Blocks would otherwise both be a bare std::uint64_t.
struct Seconds {
  std::uint32_t value = 0;
  bool operator==(const Seconds&) const = default;
};
struct Bytes {
  std::uint64_t value = 0;
  bool operator==(const Bytes&) const = default;
};
// Blocks are the engine's send buffers.
struct Blocks {
  std::uint64_t value = 0;
  bool operator==(const Blocks&) const = default;
};
}  // namespace run_limit

// When the engine stops.
struct RunLimit {
  using Seconds = run_limit::Seconds;
  using Bytes = run_limit::Bytes;
  using Blocks = run_limit::Blocks;
  using Value = std::variant<Seconds, Bytes, Blocks>;
  // By default this is Seconds with value 0, because Seconds is the first alternative.
  Value value;

  RunLimit() = default;
  // The same pattern as in Target: RunLimit limit = run_limit::Bytes{1000} picks the Bytes
  // alternative. A bare number is no alternative, so the unit has to be named.
  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, RunLimit>)RunLimit(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const RunLimit&) const = default;
};

// The defaults give a simple TCP download over one stream, but target is a Known with an empty id
// and limit is zero seconds, so both need a real value from the caller.
struct TestConfig {
  TestMode mode = TestMode::simple;
  Target target;
  Protocol protocol = Protocol::tcp;
  Direction direction = Direction::download;
  RunLimit limit;
  std::uint16_t streams = 1;               // parallel connections
  std::uint32_t omit_seconds = 0;          // warm-up left out of the results
  float interval_seconds = 1.0f;           // between two interval reports
  std::optional<std::uint32_t> window_kb;  // KB of 1024 bytes
  std::optional<std::uint32_t> mss_bytes;
  std::optional<std::uint32_t> bitrate_mbps;  // a Quick Test's speed limit
  std::optional<std::string> congestion;
  std::optional<std::string> bind_address;
  // The unit differs from window_kb: 5 here means 5,000,000 bytes, while a window_kb of 5 means
  // 5120 bytes.
  std::optional<std::uint32_t> data_limit_mb;  // a Quick Test's data limit, MB of 10^6 bytes
  bool operator==(const TestConfig&) const = default;
};

template <>
struct DescribeEnum<TestMode> {
  static constexpr std::string_view name = "TestMode";
  static constexpr std::array<std::string_view, 3> names = {"simple", "advanced", "custom"};
};
template <>
struct DescribeEnum<Protocol> {
  static constexpr std::string_view name = "Protocol";
  static constexpr std::array<std::string_view, 2> names = {"tcp", "udp"};
};
template <>
struct DescribeEnum<Direction> {
  static constexpr std::string_view name = "Direction";
  static constexpr std::array<std::string_view, 3> names = {"download", "upload", "bidirectional"};
};

template <>
struct DescribeVariant<Target> {
  static constexpr std::string_view name = "Target";
  // In the order of the alternatives of Target::Value: index 0 is known, index 1 is address.
  static constexpr std::array<std::string_view, 2> names = {"known", "address"};
};
template <>
struct Describe<target::Known> {
  static constexpr std::string_view name = "Target::Known";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields =
      std::make_tuple(decl::req("server_id", &target::Known::server_id));
};
template <>
struct Describe<target::Address> {
  static constexpr std::string_view name = "Target::Address";
  static constexpr Shape shape = Shape::struct_variant;
  static inline const auto fields = std::make_tuple(decl::req("host", &target::Address::host),
                                                    decl::req("port", &target::Address::port));
};

template <>
struct DescribeVariant<RunLimit> {
  static constexpr std::string_view name = "RunLimit";
  // In the order of the alternatives of RunLimit::Value. Swapping two names compiles just as well,
  // so check the order by eye.
  static constexpr std::array<std::string_view, 3> names = {"seconds", "bytes", "blocks"};
};
template <>
struct Describe<run_limit::Seconds> {
  static constexpr std::string_view name = "RunLimit::Seconds";
  // Marks an alternative that wraps a single unnamed value, in contrast to the struct_variant
  // shape of the targets. Its one field therefore has the positional key "0" instead of a name.
  static constexpr Shape shape = Shape::newtype_variant;
  static inline const auto fields = std::make_tuple(decl::req("0", &run_limit::Seconds::value));
};
template <>
struct Describe<run_limit::Bytes> {
  static constexpr std::string_view name = "RunLimit::Bytes";
  static constexpr Shape shape = Shape::newtype_variant;
  static inline const auto fields = std::make_tuple(decl::req("0", &run_limit::Bytes::value));
};
template <>
struct Describe<run_limit::Blocks> {
  static constexpr std::string_view name = "RunLimit::Blocks";
  static constexpr Shape shape = Shape::newtype_variant;
  static inline const auto fields = std::make_tuple(decl::req("0", &run_limit::Blocks::value));
};

template <>
struct Describe<TestConfig> {
  using T = TestConfig;
  static constexpr std::string_view name = "TestConfig";
  // dataLimitMb is the one optional declared with omit_absent; the other optional members use
  // nullable. Switching between the two changes the JSON form that readers see.
  static inline const auto fields = std::make_tuple(
      decl::req("mode", &T::mode), decl::req("target", &T::target),
      decl::req("protocol", &T::protocol), decl::req("direction", &T::direction),
      decl::req("limit", &T::limit), decl::req("streams", &T::streams),
      decl::req("omitSeconds", &T::omit_seconds),
      decl::req("intervalSeconds", &T::interval_seconds), decl::nullable("windowKb", &T::window_kb),
      decl::nullable("mssBytes", &T::mss_bytes), decl::nullable("bitrateMbps", &T::bitrate_mbps),
      decl::nullable("congestion", &T::congestion), decl::nullable("bindAddress", &T::bind_address),
      decl::omit_absent("dataLimitMb", &T::data_limit_mb));
};

}  // namespace vantrel
