/*
 * Turns the engine's JSON lines into host events and folds events into a snapshot.
 * parse_server_line() reduces a line to a small variant, and handle_server_line() applies it to
 * the tracker of the current child and emits what follows from it. The emitter numbers each event,
 * and reduce::apply() changes the snapshot by it. Malformed or unknown lines become Ignored, and
 * missing fields get defaults, so odd output does not stop the reduction.
 */
#include "reduce.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/text.h"
#include "vantrel-protocol/time.h"

namespace vantrel::host {
namespace {

using Number = JsonValue::Number;

constexpr double kShortestSentInterval = 0.25;  // seconds; the engine's last partial one is shorter

// Accepts null and returns null for anything but an object, so lookups can be chained through
// levels that may be absent.
const JsonValue* member(const JsonValue* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->find(key);
}

// The first element, or null when the value is absent, not an array or empty.
const JsonValue* first_of(const JsonValue* array) {
  if (!array || !array->is_array() || array->as_array().empty()) return nullptr;
  return &array->as_array().front();
}

// Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> number_of(const JsonValue* v) {
  if (!v || v->kind() != JsonValue::Kind::number) return std::nullopt;
  const Number& n = v->as_number();
  switch (n.type) {
    case Number::Type::u64:
      return static_cast<double>(n.u);
    case Number::Type::i64:
      return static_cast<double>(n.i);
    case Number::Type::f64:
      return n.f;
  }
  return std::nullopt;
}

// An integer other than 0 that fits a signed 64-bit value; fractions and the rest count as 0.
bool flag_set(const JsonValue* v) {
  if (!v || v->kind() != JsonValue::Kind::number) return false;
  const Number& n = v->as_number();
  if (n.type == Number::Type::u64) {
    return n.u != 0 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return n.type == Number::Type::i64 && n.i != 0;
}

// Values that make no sense as a count become 0 and oversized ones the largest count. The fraction
// is cut off, so 1500.9 gives 1500.
std::uint64_t byte_count(const JsonValue* v) {
  if (!v || v->kind() != JsonValue::Kind::number) return 0;
  const Number& n = v->as_number();
  if (n.type == Number::Type::u64) return n.u;
  if (n.type == Number::Type::i64) return 0;
  if (!(n.f > 0)) return 0;  // negatives and NaN
  // As a double this constant is 2^64, so whatever passes the test fits the cast below, which
  // would be undefined for larger values.
  if (n.f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n.f);
}

// The rate decides whether there is a sum at all; absent bytes or seconds read as 0.
std::optional<StreamSum> read_sum(const JsonValue* t) {
  auto bps = number_of(member(t, "bits_per_second"));
  if (!bps) return std::nullopt;
  return StreamSum{*bps, byte_count(member(t, "bytes")),
                   number_of(member(t, "seconds")).value_or(0)};
}

std::optional<StreamSum> read_sum_at(const JsonValue* data, std::string_view key) {
  return read_sum(member(data, key));
}

// Missing fields still give a usable Start: client "unknown", protocol "TCP", direction receiving.
// The second place for the host is tried only if the first is absent, not if it holds something
// other than text.
ServerLine parse_start(const JsonValue* data) {
  const JsonValue* host = member(first_of(member(data, "connected")), "remote_host");
  if (!host) host = member(member(data, "accepted_connection"), "host");
  server_line::Start start;
  start.client = host && host->is_string() ? host->as_string() : "unknown";
  const JsonValue* ts = member(data, "test_start");
  // Tested before "reverse", so a test with both flags set counts as both directions.
  if (flag_set(member(ts, "bidir"))) {
    start.direction = HostDirection::both;
  } else if (flag_set(member(ts, "reverse"))) {
    start.direction = HostDirection::sending;
  }
  const JsonValue* protocol = member(ts, "protocol");
  start.protocol = protocol && protocol->is_string() ? protocol->as_string() : "TCP";
  return start;
}

// Prefers the sum over all streams and uses the first stream only when there is no sum. Without an
// "end" the length serves instead: a sum with only a rate and "seconds" 1 runs from 0 to 1.
ServerLine parse_interval(const JsonValue* data) {
  const JsonValue* t = member(data, "sum");
  if (!t) t = first_of(member(data, "streams"));
  if (!t) return server_line::Ignored{};
  auto sum = read_sum(t);
  if (!sum) return server_line::Ignored{};
  return server_line::Interval{number_of(member(t, "start")).value_or(0),
                               number_of(member(t, "end")).value_or(sum->seconds),
                               sum->bits_per_second, sum->bytes};
}

// If only one side is present, the other is filled with zeros. If both are missing the result has
// no sums, which handle_server_line() treats as an interrupted test.
ServerLine parse_end(const JsonValue* data) {
  auto sent = read_sum_at(data, "sum_sent");
  auto received = read_sum_at(data, "sum_received");
  if (!sent && !received) return server_line::End{};
  return server_line::End{std::pair{sent.value_or(StreamSum{}), received.value_or(StreamSum{})}};
}

// The text may be the data itself or its "error" member.
ServerLine parse_error(const JsonValue* data) {
  if (data && data->is_string()) return server_line::Error{data->as_string()};
  const JsonValue* text = member(data, "error");
  if (text && text->is_string()) return server_line::Error{text->as_string()};
  return server_line::Error{"unknown error"};
}

// Uses the engine's own sums when there are any, else what the intervals added up to. The caller
// fills in the finishing time and the real outcome.
SessionTest totals(const ActiveSession& s,
                   const std::optional<std::pair<StreamSum, StreamSum>>& sums) {
  SessionTest t{s.client, s.protocol, s.direction, {}, 0, 0, 0, SessionOutcome::completed};
  if (sums) {
    const auto& [sent, received] = *sums;
    StreamSum total = s.direction == HostDirection::sending ? sent : received;
    if (s.direction == HostDirection::both) {
      // Both directions run at the same time, so rates and bytes add up but time does not: 8 and 4
      // Mbit/s over 1.0 and 1.1 s give 12 Mbit/s over 1.1 s.
      total = {sent.bits_per_second + received.bits_per_second, sent.bytes + received.bytes,
               std::max(sent.seconds, received.seconds)};
    }
    t.average_bits_per_second = total.bits_per_second;
    t.bytes = total.bytes;
    t.duration_seconds = total.seconds;
  } else {
    t.bytes = s.bytes;
    t.duration_seconds = s.latest_end;
    // Bytes to bits over the time seen: 2,500,000 bytes by second 2 give 10,000,000 bit/s. With no
    // interval seen the time is 0 and the division is avoided.
    t.average_bits_per_second =
        s.latest_end > 0 ? static_cast<double>(s.bytes) * 8 / s.latest_end : 0;
  }
  return t;
}

template <class T>
void push_bounded(std::vector<T>& list, T value, std::size_t cap) {
  // Drops the oldest entries so that the new one fits: at cap 3, a list of 3 loses 1 and a list of
  // 5 loses 3. The cap must be at least 1, or the erase would run past the end.
  if (list.size() >= cap) list.erase(list.begin(), list.begin() + (list.size() - cap + 1));
  list.push_back(std::move(value));
}

void clear_test(HostSnapshot& s) {
  s.active.reset();
  s.samples.clear();
}

}  // namespace

// Text that does not begin as a JSON object is skipped without parsing, and a parse error is
// treated the same way, so plain messages among the output do no harm.
ServerLine parse_server_line(std::string_view line) {
  line = trim_white_space(line);
  if (line.empty() || line.front() != '{') return server_line::Ignored{};
  JsonValue root;
  try {
    root = parse_json(line);
  } catch (const JsonError&) {
    return server_line::Ignored{};
  }
  const JsonValue* event = member(&root, "event");
  if (!event || !event->is_string()) return server_line::Ignored{};
  const JsonValue* data = member(&root, "data");
  // A JSON null is handled like a missing "data", so the parsers below have one case to deal with.
  if (data && data->is_null()) data = nullptr;
  const std::string& name = event->as_string();
  if (name == "start") return parse_start(data);
  if (name == "interval") return parse_interval(data);
  if (name == "end") return parse_end(data);
  if (name == "error") return parse_error(data);
  return server_line::Ignored{};
}

void announce_listening(const Emit& emit, const HostConfig& config, SessionTracker& tracker) {
  tracker.listening_announced = true;
  emit(HostEventKind::Listening{config.port});
}

// Does nothing without an active test, so callers may call it on each way out and a test is
// reported once. The tracker is cleared before the event goes out.
void finish_session(const Emit& emit, SessionTracker& tracker,
                    const std::optional<std::pair<StreamSum, StreamSum>>& sums,
                    SessionOutcome outcome) {
  if (!tracker.active) return;
  ActiveSession session = std::move(*tracker.active);
  tracker.active.reset();
  ++tracker.finished;
  SessionTest test = totals(session, sums);
  test.finished_at = now_rfc3339();
  test.outcome = outcome;
  emit(HostEventKind::TestFinished{std::move(test)});
}

// Matches known phrases in the text, ignoring ASCII case only, so the locale has no influence. The
// failure carries the port or address from the config, not one read from the message.
std::optional<HostFailure> bind_failure(std::string_view text, const HostConfig& config) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("address already in use")) return HostFailure::PortInUse{config.port};
  if (has("cannot assign requested address") || has("can't assign requested address")) {
    return HostFailure::AddressUnavailable{config.bind_address.value_or("")};
  }
  if (has("permission denied") || has("access is denied")) {
    return HostFailure::PermissionDenied{config.port};
  }
  return std::nullopt;
}

void handle_server_line(const Emit& emit, const HostConfig& config, SessionTracker& tracker,
                        std::string_view line) {
  ServerLine parsed = parse_server_line(line);
  if (auto* start = std::get_if<server_line::Start>(&parsed)) {
    // A client connecting proves the server listens.
    if (!tracker.listening_announced) announce_listening(emit, config, tracker);
    // A new start while a test is open means its end was never seen. Closing it first puts its
    // TestFinished before the new ClientConnected.
    finish_session(emit, tracker, std::nullopt, SessionOutcome::interrupted);
    emit(HostEventKind::ClientConnected{
        ActiveTest{start->client, start->protocol, start->direction}});
    tracker.active = ActiveSession{start->client, start->protocol, start->direction, 0, 0};
  } else if (auto* iv = std::get_if<server_line::Interval>(&parsed)) {
    // An interval without an open test has nothing to be added to.
    if (!tracker.active) return;
    tracker.active->bytes += iv->bytes;
    tracker.active->latest_end = std::max(tracker.active->latest_end, iv->end);
    // A shorter interval still adds its bytes and end time above; it is only not sent as a sample.
    // A last piece from 10.0 to 10.1 s therefore counts in the fallback totals but not in the
    // chart data.
    if (iv->end - iv->start >= kShortestSentInterval) {
      emit(HostEventKind::Interval{HostSample{iv->start, iv->end, iv->bits_per_second}});
    }
  } else if (auto* end = std::get_if<server_line::End>(&parsed)) {
    finish_session(emit, tracker, end->sums,
                   end->sums ? SessionOutcome::completed : SessionOutcome::interrupted);
  } else if (auto* error = std::get_if<server_line::Error>(&parsed)) {
    // Only an error outside a test can mean that the server failed to listen; during a test the
    // same words may concern the connection. The text is kept in both cases, as a possible reason
    // for the child's end.
    if (!tracker.active) {
      if (auto failure = bind_failure(error->text, config)) tracker.pending_failure = failure;
    }
    tracker.last_error = error->text;
  }
}

namespace reduce {

// With last_seq at 7, events 6 and 7 change nothing and 8 is applied, so replayed events are
// harmless. The epoch is not compared here; callers must pass events of the snapshot's own epoch.
void apply(HostSnapshot& s, const HostEvent& event) {
  if (event.seq <= s.last_seq) return;
  s.last_seq = event.seq;
  std::visit(
      [&](const auto& k) {
        using K = std::remove_cvref_t<decltype(k)>;
        // A new server clears what the previous one left behind, except the finished sessions,
        // which stay in the list.
        if constexpr (std::is_same_v<K, host_event::Starting>) {
          s.state = HostState::starting;
          s.config = k.config;
          clear_test(s);
          s.restarts = 0;
          s.failure.reset();
          s.stop_reason.reset();
          s.warning.reset();
        } else if constexpr (std::is_same_v<K, host_event::Listening>) {
          s.state = HostState::listening;
        } else if constexpr (std::is_same_v<K, host_event::ClientConnected>) {
          s.active = k.test;
          s.samples.clear();
        } else if constexpr (std::is_same_v<K, host_event::Interval>) {
          push_bounded(s.samples, k.sample, kMaxHostSamples);
        } else if constexpr (std::is_same_v<K, host_event::TestFinished>) {
          // The finished test enters the history before the live test and its samples are cleared.
          push_bounded(s.sessions, k.test, kMaxHostSessions);
          clear_test(s);
        } else if constexpr (std::is_same_v<K, host_event::Restarting>) {
          s.state = HostState::restarting;
          ++s.restarts;
          clear_test(s);
        } else if constexpr (std::is_same_v<K, host_event::Warning>) {
          s.warning = k.message;
        } else if constexpr (std::is_same_v<K, host_event::Stopped>) {
          s.state = HostState::stopped;
          s.stop_reason = k.reason;
          clear_test(s);
        } else if constexpr (std::is_same_v<K, host_event::Failed>) {
          s.state = HostState::failed;
          s.failure = k.failure;
          clear_test(s);
        }
      },
      event.kind.value);
}

}  // namespace reduce
}  // namespace vantrel::host
