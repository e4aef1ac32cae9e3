#include "engine/stream.h"
#include "vantrel-protocol/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace vantrel::engine {
namespace stream {
namespace {

using nlohmann::json;

// A field reader: false when the value has the wrong type; null leaves the field empty.
template <class T>
bool read_unsigned(const json& v, std::optional<T>& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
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

bool read_f64(const json& v, std::optional<double>& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read_f32(const json& v, std::optional<float>& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  if (v.is_number_float()) {
    // Read the number's shortest text as a float rather than narrowing the double, which
    // rounds twice and can miss the nearest 32-bit value next to a midpoint.
    auto text = v.dump();
    float f = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (ec == std::errc() && p == text.data() + text.size()) {
      out = f;
      return true;
    }
  }
  out = static_cast<float>(v.get<double>());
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

template <class Rec, class F>
bool read_record(const json& v, std::optional<Rec>& out, F reader) {
  if (v.is_null()) return true;
  auto r = reader(v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

}  // namespace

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

std::optional<EventData> read_event_data(const json& v) {
  if (!v.is_object()) return std::nullopt;
  EventData d;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    const auto& x = it.value();
    bool ok = true;
    if (k == "streams") {
      if (x.is_array()) {
        d.streams.assign(x.begin(), x.end());
      } else {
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

std::optional<Envelope> read_envelope(std::string_view text) {
  // Keys of the top object, to refuse one given twice there (deeper objects keep the last).
  std::set<std::string> top_keys;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1) {
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json root = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (root.is_discarded() || duplicate || !root.is_object()) return std::nullopt;
  Envelope env;
  if (auto it = root.find("event"); it != root.end() && !read_text(*it, env.event)) {
    return std::nullopt;
  }
  if (auto it = root.find("data"); it != root.end() && !it->is_null()) env.data = std::move(*it);
  return env;
}

}  // namespace stream

namespace {

using stream::EndStream;
using stream::EventData;
using stream::Sum;

Leg leg_of(const Sum& s) { return s.sender.value_or(true) ? Leg::upload : Leg::download; }

std::optional<double> rate(const std::optional<Sum>& s) {
  if (!s || !s->bits_per_second) return std::nullopt;
  return *s->bits_per_second / 1'000'000.0;
}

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
      records.push_back({static_cast<std::uint32_t>(records.size()), std::move(*s)});
    }
  }

  std::vector<IntervalSample> samples;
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
    if (auto first = stream::read_sum(d.streams.front())) {
      samples.push_back(sample_from(*first, leg_of(*first)));
    }
  }

  for (auto& sample : samples) {
    std::vector<const Positioned*> matching;
    for (const auto& r : records) {
      if (leg_of(r.sum) == sample.leg) matching.push_back(&r);
    }
    if (!sample.rtt_us) {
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
      std::optional<std::uint64_t> total;
      for (const auto* r : matching) {
        if (r->sum.snd_cwnd) total = total.value_or(0) + *r->sum.snd_cwnd;
      }
      sample.snd_cwnd = total;
    }
    if (matching.size() > 1) {
      for (const auto* r : matching) {
        StreamPoint p;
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

std::optional<DirectionTotals> totals(const std::optional<Sum>& sender,
                                      const std::optional<Sum>& receiver) {
  DirectionTotals t{rate(sender), rate(receiver)};
  if (!t.sender_mbps && !t.receiver_mbps) return std::nullopt;
  return t;
}

RunMetrics end_metrics(const EventData& d) {
  const auto& S = d.sum;
  const auto& SS = d.sum_sent;
  const auto& SR = d.sum_received;
  const auto& BS = d.sum_sent_bidir_reverse;
  const auto& BR = d.sum_received_bidir_reverse;

  std::optional<bool> direction;
  if (S && S->sender) {
    direction = S->sender;
  } else if (SS && SS->sender) {
    direction = SS->sender;
  }

  RunMetrics m;
  if (BR) {
    m.download_mbps = rate(BR);
  } else if (direction != true) {
    m.download_mbps = rate(SR) ? rate(SR) : rate(S);
  }
  if (direction != false) m.upload_mbps = rate(SS);
  m.jitter_ms = (SR && SR->jitter_ms) ? SR->jitter_ms : (S ? S->jitter_ms : std::nullopt);
  m.packet_loss_percent =
      (SR && SR->lost_percent) ? SR->lost_percent : (S ? S->lost_percent : std::nullopt);
  if (SS) m.retransmits = SS->retransmits;
  std::uint64_t ss_bytes = SS ? SS->bytes.value_or(0) : 0;
  std::uint64_t sr_bytes = SR ? SR->bytes.value_or(0) : 0;
  m.bytes_transferred = std::max(ss_bytes, sr_bytes);
  if (BR && BR->bytes) m.bytes_transferred += *BR->bytes;
  if (SR && SR->seconds) {
    m.elapsed_seconds = *SR->seconds;
  } else if (SS && SS->seconds) {
    m.elapsed_seconds = *SS->seconds;
  } else if (S && S->seconds) {
    m.elapsed_seconds = *S->seconds;
  }

  EndSummary sum;
  auto forward = totals(SS, SR);
  auto reverse = totals(BS, BR);
  if (direction == true) {
    sum.upload = forward;
    sum.download = reverse;
  } else if (direction == false) {
    sum.download = forward;
  } else {
    sum.download = reverse;
  }
  if (d.cpu_utilization_percent && d.cpu_utilization_percent->host_total &&
      d.cpu_utilization_percent->remote_total) {
    sum.cpu =
        CpuUse{*d.cpu_utilization_percent->host_total, *d.cpu_utilization_percent->remote_total};
  }

  struct PositionedEnd {
    std::uint32_t position;
    EndStream rec;
  };
  std::vector<PositionedEnd> records;
  for (const auto& el : d.streams) {
    if (auto e = stream::read_end_stream(el)) {
      records.push_back({static_cast<std::uint32_t>(records.size()), std::move(*e)});
    }
  }

  auto udp_entry = [&](const Sum& s, std::optional<Leg> leg) {
    if (!s.packets) return;
    UdpTotals u;
    u.leg = leg;
    u.jitter_ms = s.jitter_ms;
    u.lost_percent = s.lost_percent;
    u.lost_packets = s.lost_packets.value_or(0);
    u.packets = *s.packets;
    for (const auto& r : records) {
      if (!r.rec.udp || !r.rec.udp->out_of_order) continue;
      if (leg && leg_of(*r.rec.udp) != *leg) continue;
      u.out_of_order = u.out_of_order.value_or(0) + *r.rec.udp->out_of_order;
    }
    sum.udp.push_back(u);
  };
  std::optional<Leg> dir_leg;
  if (direction) dir_leg = *direction ? Leg::upload : Leg::download;
  if (SR) {
    udp_entry(*SR, dir_leg);
  } else if (S) {
    udp_entry(*S, dir_leg);
  }
  if (BR) udp_entry(*BR, Leg::download);

  {
    std::uint64_t count = 0;
    unsigned __int128 total = 0;
    std::optional<std::uint64_t> min_rtt, max_rtt;
    for (const auto& r : records) {
      if (!r.rec.sender || r.rec.sender->sender != true) continue;
      const auto& s = *r.rec.sender;
      if (s.mean_rtt) {
        total += *s.mean_rtt;
        ++count;
      }
      if (s.min_rtt) min_rtt = min_rtt ? std::min(*min_rtt, *s.min_rtt) : *s.min_rtt;
      if (s.max_rtt) max_rtt = max_rtt ? std::max(*max_rtt, *s.max_rtt) : *s.max_rtt;
    }
    if (count > 0) {
      RttTotals rt;
      rt.mean_ms = static_cast<double>(total) / 1000.0 / static_cast<double>(count);
      if (min_rtt) rt.min_ms = static_cast<double>(*min_rtt) / 1000.0;
      if (max_rtt) rt.max_ms = static_cast<double>(*max_rtt) / 1000.0;
      sum.rtt = rt;
    }
  }

  if (records.size() >= 2) {
    for (const auto& r : records) {
      StreamTotals t;
      if (r.rec.udp) {
        const auto& u = *r.rec.udp;
        t.id = u.socket.value_or(r.position);
        t.leg = leg_of(u);
        if (u.sender.value_or(true)) {
          t.sent_mbps = rate(u);
        } else {
          t.received_mbps = rate(u);
        }
        t.jitter_ms = u.jitter_ms;
        t.lost_percent = u.lost_percent;
      } else if (r.rec.sender || r.rec.receiver) {
        const Sum& lead = r.rec.sender ? *r.rec.sender : *r.rec.receiver;
        t.id = lead.socket.value_or(r.position);
        t.leg = leg_of(lead);
        t.sent_mbps = rate(r.rec.sender);
        t.received_mbps = rate(r.rec.receiver);
        if (r.rec.sender) t.retransmits = r.rec.sender->retransmits;
      } else {
        continue;
      }
      sum.streams.push_back(t);
    }
  }

  m.summary = std::move(sum);
  return m;
}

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

std::optional<StreamLine> parse_stream_line(std::string_view line) {
  auto text = trim_white_space(line);
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto env = stream::read_envelope(text);
  if (!env) return std::nullopt;
  if (!env->event) return StreamLine(StreamLine::Other{});
  const std::string& ev = *env->event;
  auto data = [&]() -> std::optional<EventData> {
    if (!env->data) return std::nullopt;
    return stream::read_event_data(*env->data);
  };
  if (ev == "start") {
    StreamLine::Start s;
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

std::string decode_utf8_lossy(std::string_view in) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the maximal valid prefix of a broken sequence by one U+FFFD.
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

}  // namespace vantrel::engine
