// The engine's JSON-stream records (one JSON object per stdout line) and what one line means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/sample.h"

namespace vantrel::engine {

// Readers of the engine's records. Every field is optional: an absent key and null read as
// none; a value of the wrong type makes the whole record unreadable (nullopt).
namespace stream {

struct Sum {
  std::optional<std::uint32_t> socket;
  std::optional<float> start;
  std::optional<float> end;
  std::optional<double> seconds;
  std::optional<std::uint64_t> bytes;
  std::optional<double> bits_per_second;
  std::optional<std::uint64_t> retransmits;
  std::optional<std::uint64_t> snd_cwnd;
  std::optional<std::uint64_t> rtt;
  std::optional<double> jitter_ms;
  std::optional<double> lost_percent;
  std::optional<std::uint64_t> lost_packets;
  std::optional<std::uint64_t> packets;
  std::optional<std::uint64_t> out_of_order;
  std::optional<std::uint64_t> mean_rtt;
  std::optional<std::uint64_t> min_rtt;
  std::optional<std::uint64_t> max_rtt;
  std::optional<bool> omitted;
  std::optional<bool> sender;
  bool operator==(const Sum&) const = default;
};

struct EndStream {
  std::optional<Sum> sender;
  std::optional<Sum> receiver;
  std::optional<Sum> udp;
  bool operator==(const EndStream&) const = default;
};

struct ConnectingTo {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

struct TestStart {
  std::optional<std::uint32_t> omit;
};

struct Cpu {
  std::optional<double> host_total;
  std::optional<double> remote_total;
};

struct EventData {
  std::vector<nlohmann::json> streams;  // each element is read on its own
  std::optional<Sum> sum;
  std::optional<Sum> sum_sent;
  std::optional<Sum> sum_received;
  std::optional<Sum> sum_bidir_reverse;
  std::optional<Sum> sum_sent_bidir_reverse;
  std::optional<Sum> sum_received_bidir_reverse;
  std::optional<ConnectingTo> connecting_to;
  std::optional<std::string> version;
  std::optional<TestStart> test_start;
  std::optional<Cpu> cpu_utilization_percent;
};

struct Envelope {
  std::optional<std::string> event;
  std::optional<nlohmann::json> data;
};

// Exactly one JSON object with an optional text "event" and any "data"; a key given twice in
// the top object makes it unreadable.
std::optional<Envelope> read_envelope(std::string_view text);
std::optional<EventData> read_event_data(const nlohmann::json& data);
std::optional<Sum> read_sum(const nlohmann::json& value);
std::optional<EndStream> read_end_stream(const nlohmann::json& value);

}  // namespace stream

// The meaning of one stdout line of the engine.
struct StreamLine {
  struct Start {
    std::optional<std::string> connecting_to;  // "host:port"
    std::optional<std::string> version;
    std::uint32_t omit = 0;
    bool operator==(const Start&) const = default;
  };
  struct Interval {
    std::vector<IntervalSample> samples;  // none, one or two
    bool operator==(const Interval&) const = default;
  };
  struct End {
    RunMetrics metrics;  // with its summary
    bool operator==(const End&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };

  using Value = std::variant<Start, Interval, End, Error, Other>;
  Value value;

  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, StreamLine>)StreamLine(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const StreamLine&) const = default;
};

inline constexpr const char* kErrorWithoutText =
    "The engine reported an error without describing it";

// Nothing for a line that is not a JSON record (blank, plain text, broken JSON). Pure.
std::optional<StreamLine> parse_stream_line(std::string_view line);

}  // namespace vantrel::engine
