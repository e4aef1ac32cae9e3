/*
 * Turns one line of a JSON event stream into a typed StreamLine: a start, an interval, an end, an
 * error or something else. parse_stream_line hands the text to read_envelope, which separates the
 * event name from its data, and read_event_data decodes that data for the events that need it.
 * Elements of "streams" stay raw JSON until interval_samples or end_stream_records reads them, so
 * one malformed element costs only itself. In the field readers null counts as absent, while a
 * value of the wrong type rejects the record around it. No state is kept from one line to the
 * next.
 */
#include "stream.h"
#include "vantrel-protocol/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace vantrel::engine {
namespace stream {
namespace {

using nlohmann::json;

// The records nest five levels at most.
constexpr int kMaxDepth = 64;

// A field reader: false when the value has the wrong type; null leaves the field empty.
template <class T>
bool read_unsigned(const json& v, std::optional<T>& out) {
  // Null succeeds without touching out, so callers cannot tell it from a missing key.
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // The range is checked before the cast, which would otherwise wrap: 70000 for a 16-bit T is
    // refused instead of becoming 4464.
    if (n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_number_integer()) {  // "-0" is the one non-negative signed integer
    if (v.get<std::int64_t>() != 0) return false;
    out = T{0};
    return true;
  }
  return false;  // fractions, exponents, texts, ...
}

// A figure beyond the type's range is not a figure: it would pass on as infinity.
bool read_f64(const json& v, std::optional<double>& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

bool read_f32(const json& v, std::optional<float>& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  // The range check comes before any narrowing, because converting a double beyond float's range
  // is undefined.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return false;
  if (v.is_number_float()) {
    // Read the number's shortest text as a float rather than narrowing the double, which
    // rounds twice and can miss the nearest 32-bit value next to a midpoint.
    auto text = v.dump();
    float f = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    // The conversion counts only when it used the whole text; otherwise the plain cast below
    // supplies the value. Numbers written as integers go straight to that cast.
    if (ec == std::errc() && p == text.data() + text.size()) {
      out = f;
      return true;
    }
  }
  out = static_cast<float>(d);
  return true;
}

bool read_bool(const json& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Lifts a whole-record reader into a field reader. Null leaves the field empty and succeeds, while
// a nested record that its reader refuses makes this fail too, so one bad inner field rejects the
// outer record as well.
template <class Rec, class F>
bool read_record(const json& v, std::optional<Rec>& out, F reader) {
  if (v.is_null()) return true;
  auto r = reader(v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

}  // namespace

// Empty when the value is not an object or a known key has a bad value. Unknown keys pass with ok
// still true, so additional fields in the input do no harm. An object with no known keys gives a
// Sum whose fields were not set here, which is why users of a Sum supply their own defaults.
std::optional<Sum> read_sum(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Sum s;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    const auto& x = it.value();
    bool ok = true;
    if (k == "socket")
      ok = read_unsigned(x, s.socket);
    else if (k == "start")
      ok = read_f32(x, s.start);
    else if (k == "end")
      ok = read_f32(x, s.end);
    else if (k == "seconds")
      ok = read_f64(x, s.seconds);
    else if (k == "bytes")
      ok = read_unsigned(x, s.bytes);
    else if (k == "bits_per_second")
      ok = read_f64(x, s.bits_per_second);
    else if (k == "retransmits")
      ok = read_unsigned(x, s.retransmits);
    else if (k == "snd_cwnd")
      ok = read_unsigned(x, s.snd_cwnd);
    else if (k == "rtt")
      ok = read_unsigned(x, s.rtt);
    else if (k == "jitter_ms")
      ok = read_f64(x, s.jitter_ms);
    else if (k == "lost_percent")
      ok = read_f64(x, s.lost_percent);
    else if (k == "lost_packets")
      ok = read_unsigned(x, s.lost_packets);
    else if (k == "packets")
      ok = read_unsigned(x, s.packets);
    else if (k == "out_of_order")
      ok = read_unsigned(x, s.out_of_order);
    else if (k == "mean_rtt")
      ok = read_unsigned(x, s.mean_rtt);
    else if (k == "min_rtt")
      ok = read_unsigned(x, s.min_rtt);
    else if (k == "max_rtt")
      ok = read_unsigned(x, s.max_rtt);
    else if (k == "omitted")
      ok = read_bool(x, s.omitted);
    else if (k == "sender")
      ok = read_bool(x, s.sender);
    if (!ok) return std::nullopt;
  }
  return s;
}

// An object with none of the three parts still reads as an empty EndStream. It therefore takes a
// position in end_stream_records, and stream_totals later gives nothing for it.
std::optional<EndStream> read_end_stream(const json& v) {
  if (!v.is_object()) return std::nullopt;
  EndStream e;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    bool ok = true;
    if (k == "sender")
      ok = read_record(it.value(), e.sender, read_sum);
    else if (k == "receiver")
      ok = read_record(it.value(), e.receiver, read_sum);
    else if (k == "udp")
      ok = read_record(it.value(), e.udp, read_sum);
    if (!ok) return std::nullopt;
  }
  return e;
}

namespace {

std::optional<ConnectingTo> read_connecting_to(const json& v) {
  if (!v.is_object()) return std::nullopt;
  ConnectingTo c;
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool ok = true;
    if (it.key() == "host")
      ok = read_text(it.value(), c.host);
    else if (it.key() == "port")
      ok = read_unsigned(it.value(), c.port);
    if (!ok) return std::nullopt;
  }
  return c;
}

std::optional<TestStart> read_test_start(const json& v) {
  if (!v.is_object()) return std::nullopt;
  TestStart t;
  // A missing key is fine; a present one that is neither null nor a fitting unsigned number
  // rejects the record.
  if (auto it = v.find("omit"); it != v.end() && !read_unsigned(*it, t.omit)) return std::nullopt;
  return t;
}

std::optional<Cpu> read_cpu(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Cpu c;
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool ok = true;
    if (it.key() == "host_total")
      ok = read_f64(it.value(), c.host_total);
    else if (it.key() == "remote_total")
      ok = read_f64(it.value(), c.remote_total);
    if (!ok) return std::nullopt;
  }
  return c;
}

}  // namespace

// One unreadable sum makes the whole result empty, and parse_stream_line then reports an interval
// or end event as Other rather than giving partial figures.
std::optional<EventData> read_event_data(const json& v) {
  if (!v.is_object()) return std::nullopt;
  EventData d;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    const auto& x = it.value();
    bool ok = true;
    if (k == "streams") {
      if (x.is_array()) {
        // The elements are copied undecoded. Interval events read them as a Sum and end events as
        // an EndStream, and the event's kind is not known here.
        d.streams.assign(x.begin(), x.end());
      } else {
        // A null "streams" is the same as none; any other type that is not an array rejects the
        // data.
        ok = x.is_null();
      }
    } else if (k == "sum")
      ok = read_record(x, d.sum, read_sum);
    else if (k == "sum_sent")
      ok = read_record(x, d.sum_sent, read_sum);
    else if (k == "sum_received")
      ok = read_record(x, d.sum_received, read_sum);
    else if (k == "sum_bidir_reverse")
      ok = read_record(x, d.sum_bidir_reverse, read_sum);
    else if (k == "sum_sent_bidir_reverse")
      ok = read_record(x, d.sum_sent_bidir_reverse, read_sum);
    else if (k == "sum_received_bidir_reverse")
      ok = read_record(x, d.sum_received_bidir_reverse, read_sum);
    else if (k == "connecting_to")
      ok = read_record(x, d.connecting_to, read_connecting_to);
    else if (k == "version")
      ok = read_text(x, d.version);
    else if (k == "test_start")
      ok = read_record(x, d.test_start, read_test_start);
    else if (k == "cpu_utilization_percent")
      ok = read_record(x, d.cpu_utilization_percent, read_cpu);
    if (!ok) return std::nullopt;
  }
  return d;
}

namespace {

// Builds the document as the library's own reader does, refusing on the way a key given twice
// in the top object (deeper objects keep the last) and a line nested deeper than any record
// (copying and reading a value recurse once per level). The library's filtering parse would do
// the same but goes over an array's elements again at each element's end: quadratic in their
// count.
class CheckedBuilder {
 public:
  // Holds on to root by reference and fills it while parsing, so root has to outlive the builder.
  // With exceptions off, malformed text shows up as a false result.
  explicit CheckedBuilder(json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& text) {
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // open() runs first, so a container that is nested too deep is refused before the document grows
  // by it.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  bool key(std::string& k) {
    // Depth 1 with a key means the top object itself, as keys inside its members arrive at depth 2
    // or more. A second "event" or "data" there stops the parse, so neither can silently replace
    // the first.
    if (depth_ == 1 && !top_keys_.insert(k).second) return false;
    return dom_.key(k);
  }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  // The old depth is compared, so containers 1 to 64 pass with old depths 0 to 63 and the 65th is
  // refused.
  bool open() { return depth_++ < kMaxDepth; }
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::set<std::string> top_keys_;
  int depth_ = 0;
};

}  // namespace

// Empty unless the text is one complete JSON object whose "event" is a string, null or missing.
// The type of "data" is not judged here, because an error event may carry a plain string where
// others carry an object.
std::optional<Envelope> read_envelope(std::string_view text) {
  json root;
  CheckedBuilder builder(root);
  // A callback that returns false ends the parse and makes this false, which is how the depth and
  // duplicate-key refusals arrive here. Strict mode also refuses anything left over after the
  // object.
  const bool whole = json::sax_parse(text.begin(), text.end(), &builder,
                                     nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!whole || root.is_discarded() || !root.is_object()) return std::nullopt;
  Envelope env;
  if (auto it = root.find("event"); it != root.end() && !read_text(*it, env.event)) {
    return std::nullopt;
  }
  // Null data stays empty like missing data. The value is moved out because root is about to go
  // away and an interval or end record can be large.
  if (auto it = root.find("data"); it != root.end() && !it->is_null()) env.data = std::move(*it);
  return env;
}

}  // namespace stream

namespace {

using stream::EndStream;
using stream::EventData;
using stream::Sum;

// A sum without a sender flag counts as an upload.
Leg leg_of(const Sum& s) { return s.sender.value_or(true) ? Leg::upload : Leg::download; }

// Converts bits per second to megabits per second, so 94,000,000 becomes 94.0. An absent sum and a
// sum without a rate both give an empty result.
std::optional<double> rate(const std::optional<Sum>& s) {
  if (!s || !s->bits_per_second) return std::nullopt;
  return *s->bits_per_second / 1'000'000.0;
}

// Times, rate and bytes fall back to zero when missing, while the remaining measurements stay
// optional so that "not reported" differs from a reported zero. The caller passes the leg because
// sum_sent and sum_received have theirs fixed by their key, not by the sender flag.
IntervalSample sample_from(const Sum& s, Leg leg) {
  IntervalSample out;
  out.start_seconds = s.start.value_or(0.0f);
  out.end_seconds = s.end.value_or(0.0f);
  out.bits_per_second = s.bits_per_second.value_or(0.0);
  out.bytes = s.bytes.value_or(0);
  out.retransmits = s.retransmits;
  out.snd_cwnd = s.snd_cwnd;
  out.rtt_us = s.rtt;
  out.jitter_ms = s.jitter_ms;
  out.lost_percent = s.lost_percent;
  out.omitted = s.omitted.value_or(false);
  out.leg = leg;
  return out;
}

struct Positioned {
  std::uint32_t position;
  Sum sum;
};

std::vector<IntervalSample> interval_samples(const EventData& d) {
  std::vector<Positioned> records;
  for (const auto& el : d.streams) {
    if (auto s = stream::read_sum(el)) {
      // The position counts the elements that could be read, not places in the array: with the
      // second of three unreadable, the others get 0 and 1.
      records.push_back({static_cast<std::uint32_t>(records.size()), std::move(*s)});
    }
  }

  std::vector<IntervalSample> samples;
  // The order of these cases decides which sums become samples. A sent or received sum wins over
  // the plain one, so the same traffic is not sampled twice, and the reverse sum is looked at only
  // beside a plain sum.
  if (d.sum_sent) {
    samples.push_back(sample_from(*d.sum_sent, Leg::upload));
    if (d.sum_received) samples.push_back(sample_from(*d.sum_received, Leg::download));
  } else if (d.sum_received) {
    samples.push_back(sample_from(*d.sum_received, Leg::download));
  } else if (d.sum) {
    samples.push_back(sample_from(*d.sum, leg_of(*d.sum)));
    if (d.sum_bidir_reverse) {
      samples.push_back(sample_from(*d.sum_bidir_reverse, leg_of(*d.sum_bidir_reverse)));
    }
  } else if (!d.streams.empty()) {
    // With no sums at all, the first stream stands in for the total. If that element cannot be
    // read, the interval has no samples.
    if (auto first = stream::read_sum(d.streams.front())) {
      samples.push_back(sample_from(*first, leg_of(*first)));
    }
  }

  for (auto& sample : samples) {
    // These pointers into records hold because records stops growing before this loop.
    std::vector<const Positioned*> matching;
    for (const auto& r : records) {
      if (leg_of(r.sum) == sample.leg) matching.push_back(&r);
    }
    if (!sample.rtt_us) {
      // The 128-bit total keeps adding many 64-bit values from overflowing. Streams without a
      // round trip are left out of both total and count, and the division drops the fraction: 100
      // and 101 give 100.
      unsigned __int128 total = 0;
      std::uint64_t count = 0;
      for (const auto* r : matching) {
        if (r->sum.rtt) {
          total += *r->sum.rtt;
          ++count;
        }
      }
      if (count > 0) sample.rtt_us = static_cast<std::uint64_t>(total / count);
    }
    if (!sample.snd_cwnd) {
      // Windows are added up, not averaged, since the sample stands for its streams together. The
      // total stays empty when no stream reports a window, so that case does not turn into zero.
      std::optional<std::uint64_t> total;
      for (const auto* r : matching) {
        if (r->sum.snd_cwnd) total = total.value_or(0) + *r->sum.snd_cwnd;
      }
      sample.snd_cwnd = total;
    }
    // A lone stream would repeat the sample's own figures, so points are listed from two matching
    // streams upwards.
    if (matching.size() > 1) {
      for (const auto* r : matching) {
        StreamPoint p;
        // The position stands in for a missing socket number, giving the point an id either way.
        p.id = r->sum.socket.value_or(r->position);
        p.bits_per_second = r->sum.bits_per_second.value_or(0.0);
        p.retransmits = r->sum.retransmits;
        p.rtt_us = r->sum.rtt;
        p.snd_cwnd = r->sum.snd_cwnd;
        sample.streams.push_back(p);
      }
    }
  }
  return samples;
}

// Pairs the two ends' rates for one direction. One known rate is enough for a result, with the
// other left empty; a pair without any rate is dropped.
std::optional<DirectionTotals> totals(const std::optional<Sum>& sender,
                                      const std::optional<Sum>& receiver) {
  DirectionTotals t{rate(sender), rate(receiver)};
  if (!t.sender_mbps && !t.receiver_mbps) return std::nullopt;
  return t;
}

// The end record's sums under their spelled-out names, and the direction as this computer saw
// it: true when it sent (an upload, or the forward half of a test both ways), false when it
// received, none when no sum says.
struct EndSums {
  // The sums are references into the EventData given to end_sums, so an EndSums must not outlive
  // it. end_metrics keeps to this by using both within one call.
  const std::optional<Sum>& sum;
  const std::optional<Sum>& sent;
  const std::optional<Sum>& received;
  const std::optional<Sum>& reverse_sent;
  const std::optional<Sum>& reverse_received;
  std::optional<bool> direction;
};

EndSums end_sums(const EventData& d) {
  EndSums sums{d.sum,
               d.sum_sent,
               d.sum_received,
               d.sum_sent_bidir_reverse,
               d.sum_received_bidir_reverse,
               std::nullopt};
  // The plain sum's flag is asked first, and sum_sent's only when that one is missing. If neither
  // has a flag, direction stays empty, which the code below treats as a third case.
  if (d.sum && d.sum->sender) {
    sums.direction = d.sum->sender;
  } else if (d.sum_sent && d.sum_sent->sender) {
    sums.direction = d.sum_sent->sender;
  }
  return sums;
}

// The receiving side's figure when it has one, else the plain sum's.
template <class T>
std::optional<T> received_or_sum(const EndSums& e, std::optional<T> Sum::*field) {
  // The fallback works field by field: a received sum that has jitter but no loss gives its own
  // jitter and the plain sum's loss.
  if (e.received && (*e.received).*field) return (*e.received).*field;
  return e.sum ? (*e.sum).*field : std::nullopt;
}

void headline_figures(const EndSums& e, RunMetrics& m) {
  // A reverse sum is by itself the download half of a test both ways, so it takes precedence over
  // the forward figures.
  if (e.reverse_received) {
    m.download_mbps = rate(e.reverse_received);
  } else if (e.direction != true) {
    m.download_mbps = rate(e.received) ? rate(e.received) : rate(e.sum);
  }
  if (e.direction != false) m.upload_mbps = rate(e.sent);
  m.jitter_ms = received_or_sum(e, &Sum::jitter_ms);
  m.packet_loss_percent = received_or_sum(e, &Sum::lost_percent);
  if (e.sent) m.retransmits = e.sent->retransmits;
  const std::uint64_t sent_bytes = e.sent ? e.sent->bytes.value_or(0) : 0;
  const std::uint64_t received_bytes = e.received ? e.received->bytes.value_or(0) : 0;
  // Both ends count the same forward traffic, so the larger count is taken instead of their sum.
  // The reverse half is separate traffic and is added: 1000 sent, 980 received and 500 in reverse
  // make 1500.
  m.bytes_transferred = std::max(sent_bytes, received_bytes);
  if (e.reverse_received && e.reverse_received->bytes) {
    m.bytes_transferred += *e.reverse_received->bytes;
  }
  // The first sum with a duration wins, the receiving side before the sending side and the plain
  // sum last. With no duration anywhere, the field is left as it was.
  for (const auto* s : {&e.received, &e.sent, &e.sum}) {
    if (*s && (*s)->seconds) {
      m.elapsed_seconds = *(*s)->seconds;
      break;
    }
  }
}

// Forward and reverse are relative to this computer. When it sent, forward is the upload and
// reverse the download; when it received, forward is the download.
void direction_totals(const EndSums& e, EndSummary& summary) {
  auto forward = totals(e.sent, e.received);
  auto reverse = totals(e.reverse_sent, e.reverse_received);
  if (e.direction == true) {
    summary.upload = forward;
    summary.download = reverse;
  } else if (e.direction == false) {
    summary.download = forward;
  } else {
    // With no known direction the forward pair cannot be given a side and is left out, while the
    // reverse pair still counts as the download.
    summary.download = reverse;
  }
}

std::optional<CpuUse> cpu_use(const EventData& d) {
  const auto& cpu = d.cpu_utilization_percent;
  // Both computers' loads are needed; one alone gives no result.
  if (!cpu || !cpu->host_total || !cpu->remote_total) return std::nullopt;
  return CpuUse{*cpu->host_total, *cpu->remote_total};
}

struct PositionedEnd {
  std::uint32_t position;
  EndStream record;
};

std::vector<PositionedEnd> end_stream_records(const EventData& d) {
  std::vector<PositionedEnd> records;
  for (const auto& element : d.streams) {
    if (auto e = stream::read_end_stream(element)) {
      // Positions number the readable records, as in interval_samples, and later serve as ids for
      // streams without a socket number.
      records.push_back({static_cast<std::uint32_t>(records.size()), std::move(*e)});
    }
  }
  return records;
}

// One UDP entry for a sum that counted packets; out-of-order packets come from the streams.
std::optional<UdpTotals> udp_entry(const Sum& s, std::optional<Leg> leg,
                                   const std::vector<PositionedEnd>& records) {
  // The packet count marks a sum as UDP. A count of zero is still a count and produces an entry.
  if (!s.packets) return std::nullopt;
  UdpTotals u;
  u.leg = leg;
  u.jitter_ms = s.jitter_ms;
  u.lost_percent = s.lost_percent;
  u.lost_packets = s.lost_packets.value_or(0);
  u.packets = *s.packets;
  for (const auto& r : records) {
    const auto& udp = r.record.udp;
    if (!udp || !udp->out_of_order) continue;
    // With a known leg, streams of the other one are skipped, so the two halves of a test both
    // ways do not mix their out-of-order counts. Without a leg, streams of either kind are added.
    if (leg && leg_of(*udp) != *leg) continue;
    // Starts from zero at the first stream that reports a count, so the field stays empty if none
    // does.
    u.out_of_order = u.out_of_order.value_or(0) + *udp->out_of_order;
  }
  return u;
}

std::vector<UdpTotals> udp_totals(const EndSums& e, const std::vector<PositionedEnd>& records) {
  std::optional<Leg> leg;
  if (e.direction) leg = *e.direction ? Leg::upload : Leg::download;
  std::vector<UdpTotals> out;
  // The plain sum is used only when there is no received sum at all. Unlike in received_or_sum, a
  // received sum without a packet count does not fall back to it, and the forward entry is then
  // missing.
  const std::optional<Sum>& forward = e.received ? e.received : e.sum;
  if (forward) {
    if (auto u = udp_entry(*forward, leg, records)) out.push_back(*u);
  }
  if (e.reverse_received) {
    if (auto u = udp_entry(*e.reverse_received, Leg::download, records)) out.push_back(*u);
  }
  return out;
}

// Over the sending parts of the streams: the mean of their mean round trips, the least and the
// most, in milliseconds.
std::optional<RttTotals> round_trips(const std::vector<PositionedEnd>& records) {
  std::uint64_t count = 0;
  unsigned __int128 total_us = 0;
  std::optional<std::uint64_t> min_us, max_us;
  for (const auto& r : records) {
    // The flag has to be present and true. A missing one is skipped here, although leg_of would
    // take it for an upload.
    if (!r.record.sender || r.record.sender->sender != true) continue;
    const Sum& s = *r.record.sender;
    if (s.mean_rtt) {
      total_us += *s.mean_rtt;
      ++count;
    }
    if (s.min_rtt) min_us = min_us ? std::min(*min_us, *s.min_rtt) : *s.min_rtt;
    if (s.max_rtt) max_us = max_us ? std::max(*max_us, *s.max_rtt) : *s.max_rtt;
  }
  // The mean decides whether there is a result: a least or greatest round trip alone is not
  // reported.
  if (count == 0) return std::nullopt;
  RttTotals rtt;
  // Each stream weighs the same however much it sent. Means of 20000 and 30000 microseconds add up
  // to 50000, which is 50 milliseconds over two streams, so 25.0.
  rtt.mean_ms = static_cast<double>(total_us) / 1000.0 / static_cast<double>(count);
  if (min_us) rtt.min_ms = static_cast<double>(*min_us) / 1000.0;
  if (max_us) rtt.max_ms = static_cast<double>(*max_us) / 1000.0;
  return rtt;
}

std::optional<StreamTotals> stream_totals(const PositionedEnd& r) {
  StreamTotals t;
  // A UDP part describes the stream by itself, so its one rate goes to the sent or the received
  // side by its sender flag, and any sender or receiver parts are ignored.
  if (r.record.udp) {
    const Sum& u = *r.record.udp;
    t.id = u.socket.value_or(r.position);
    t.leg = leg_of(u);
    if (u.sender.value_or(true)) {
      t.sent_mbps = rate(u);
    } else {
      t.received_mbps = rate(u);
    }
    t.jitter_ms = u.jitter_ms;
    t.lost_percent = u.lost_percent;
    return t;
  }
  if (!r.record.sender && !r.record.receiver) return std::nullopt;
  // The sending part leads when there is one and decides id and leg; the receiving part does so
  // only when alone. The rates still come from both parts.
  const Sum& lead = r.record.sender ? *r.record.sender : *r.record.receiver;
  t.id = lead.socket.value_or(r.position);
  t.leg = leg_of(lead);
  t.sent_mbps = rate(r.record.sender);
  t.received_mbps = rate(r.record.receiver);
  if (r.record.sender) t.retransmits = r.record.sender->retransmits;
  return t;
}

// Per-stream figures only say something beside the totals when there are several streams.
std::vector<StreamTotals> per_stream(const std::vector<PositionedEnd>& records) {
  std::vector<StreamTotals> out;
  // This counts readable records, including those that stream_totals then drops, so the list can
  // end up with fewer than two entries.
  if (records.size() < 2) return out;
  for (const auto& r : records) {
    if (auto t = stream_totals(r)) out.push_back(*t);
  }
  return out;
}

RunMetrics end_metrics(const EventData& d) {
  // The sums and the records are worked out once and shared by the steps below, so the headline
  // figures and the summary rest on the same direction.
  const EndSums sums = end_sums(d);
  const std::vector<PositionedEnd> records = end_stream_records(d);
  RunMetrics m;
  headline_figures(sums, m);
  EndSummary summary;
  direction_totals(sums, summary);
  summary.cpu = cpu_use(d);
  summary.udp = udp_totals(sums, records);
  summary.rtt = round_trips(records);
  summary.streams = per_stream(records);
  m.summary = std::move(summary);
  return m;
}

// Accepts the message either as the data itself or as a string under "error". Other shapes, and
// missing data, give the fixed text, so an error event is reported even when its message cannot be
// read.
std::string error_text(const std::optional<nlohmann::json>& data) {
  if (data) {
    if (data->is_string()) return data->get<std::string>();
    if (data->is_object()) {
      if (auto it = data->find("error"); it != data->end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
  }
  return kErrorWithoutText;
}

}  // namespace

// An empty result means the line is not a readable record at all, whereas Other means it is one
// but brings nothing used here. Callers can thus tell foreign text from events that may be
// skipped.
std::optional<StreamLine> parse_stream_line(std::string_view line) {
  auto text = trim_white_space(line);
  // Lines that do not begin an object are turned away before any parsing.
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto env = stream::read_envelope(text);
  if (!env) return std::nullopt;
  if (!env->event) return StreamLine(StreamLine::Other{});
  const std::string& ev = *env->event;
  // Decoding waits until an event asks for it, so error and unknown events are not rejected over
  // the shape of their data.
  auto data = [&]() -> std::optional<EventData> {
    if (!env->data) return std::nullopt;
    return stream::read_event_data(*env->data);
  };
  if (ev == "start") {
    StreamLine::Start s;
    // A start event is still reported when its data is missing or unreadable, just without
    // details; interval and end events become Other in that case.
    if (auto d = data()) {
      if (d->connecting_to) {
        s.connecting_to = fmt::format("{}:{}", d->connecting_to->host.value_or("?"),
                                      d->connecting_to->port.value_or(0));
      }
      s.version = d->version;
      s.omit = d->test_start ? d->test_start->omit.value_or(0) : 0;
    }
    return StreamLine(std::move(s));
  }
  if (ev == "interval") {
    auto d = data();
    if (!d) return StreamLine(StreamLine::Other{});
    return StreamLine(StreamLine::Interval{interval_samples(*d)});
  }
  if (ev == "end") {
    auto d = data();
    if (!d) return StreamLine(StreamLine::Other{});
    return StreamLine(StreamLine::End{end_metrics(*d)});
  }
  if (ev == "error") return StreamLine(StreamLine::Error{error_text(env->data)});
  return StreamLine(StreamLine::Other{});
}

}  // namespace vantrel::engine
