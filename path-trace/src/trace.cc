/*
 * Turns a target address into a list of hops in three stages: probe, fold, name. Each distance is
 * probed by its own thread into its own slot, and all threads are joined before anything is read.
 * The outcomes are then folded in distance order, cut at the target or after the last answer, and
 * the remaining addresses are looked up by position. An error at any stage replaces the whole
 * trace; a missing name does not.
 */
#include "path-trace/trace.h"

#include <algorithm>
#include <thread>

namespace vantrel::path_trace {
namespace {

using PerTtl = std::variant<std::vector<ProbeOutcome>, TraceError>;

// Saturates instead of wrapping: 300 becomes 255, where a bare cast would give 44.
std::uint8_t capped(std::size_t n) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255));
}

// A distance without answers returns early with its ttl and sent count set, and no address or
// times.
Hop fold_one(std::size_t position, const std::vector<ProbeOutcome>& outcomes) {
  Hop hop;
  hop.ttl = capped(position);
  hop.sent = capped(outcomes.size());
  std::vector<const ProbeOutcome*> answers;
  for (const auto& o : outcomes)
    if (o.kind != ProbeOutcome::Kind::no_reply) answers.push_back(&o);
  hop.received = capped(answers.size());
  if (answers.empty()) return hop;
  // The responder with most answers; on a tie the one that answered first.
  const ProbeOutcome* best = nullptr;
  std::size_t best_count = 0;
  for (const auto* a : answers) {
    auto count = static_cast<std::size_t>(std::count_if(
        answers.begin(), answers.end(), [&](const ProbeOutcome* b) { return b->from == a->from; }));
    // The strict comparison keeps the earlier responder on a tie: for answers A, B, B, A both
    // count 2, and A stays. The first pass always sets best, since an answer at least matches
    // itself.
    if (count > best_count) best = a, best_count = count;
  }
  hop.address = best->from.to_string();
  // The times cover every answer at this distance, not just those of the chosen responder: 10, 12
  // and 20 ms give 10, 14 and 20.
  double sum = 0, lo = answers[0]->rtt_ms, hi = answers[0]->rtt_ms;
  for (const auto* a : answers) {
    sum += a->rtt_ms;
    lo = std::min(lo, a->rtt_ms);
    hi = std::max(hi, a->rtt_ms);
  }
  hop.min_ms = lo;
  hop.avg_ms = sum / static_cast<double>(answers.size());
  hop.max_ms = hi;
  return hop;
}

// Every distance on its own thread, all joined before this returns.
std::variant<std::vector<std::vector<ProbeOutcome>>, TraceError> probe_all(
    Prober& prober, const asio::ip::address_v4& target, const TraceOptions& options) {
  // Sized before any thread starts and never resized, so each worker can write its own slot
  // without a lock. A slot still empty after the join means that its probe threw.
  std::vector<std::optional<PerTtl>> results(options.max_ttl);
  std::vector<std::thread> workers;
  bool started_all = true;
  for (std::size_t i = 0; i < results.size(); ++i) {
    try {
      workers.emplace_back([&, i] {
        // An exception leaving a thread's function would end the program, so it is swallowed here
        // and shows up as an empty slot.
        try {
          results[i] = probe_ttl(prober, target, static_cast<std::uint8_t>(i + 1), options);
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
      // The threads already running must still be joined: they refer to locals of this function,
      // and destroying a joinable thread ends the program.
      started_all = false;
      break;
    }
  }
  for (auto& w : workers) w.join();
  if (!started_all)
    return TraceError{"The route could not be traced: a probe could not be started."};
  std::vector<std::vector<ProbeOutcome>> outcomes;
  // Read in distance order, so the failure nearest to the start is the one reported, whichever
  // thread finished first.
  for (auto& r : results) {
    if (!r) return TraceError{"a probe failed"};
    if (auto* e = std::get_if<TraceError>(&*r)) return *e;
    outcomes.push_back(std::move(std::get<std::vector<ProbeOutcome>>(*r)));
  }
  return outcomes;
}

}  // namespace

// Fractions are cut, so 1.9 ms becomes 1 ms and 0.5 ms becomes 0; negative times also become 0.
std::chrono::milliseconds probe_timeout_ms(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (ms.count() < 0) return std::chrono::milliseconds(0);
  return std::min(ms, std::chrono::milliseconds(4294967295LL));
}

PerTtl probe_ttl(Prober& prober, const asio::ip::address_v4& target, std::uint8_t ttl,
                 const TraceOptions& options) {
  std::vector<ProbeOutcome> outcomes;
  auto timeout = probe_timeout_ms(options.probe_timeout);
  for (unsigned n = 0; n < options.probes_per_hop; ++n) {
    auto one = prober.echo(target, ttl, timeout);
    // An error drops the outcomes gathered so far at this distance; a probe without a reply is an
    // ordinary outcome and the loop goes on.
    if (auto* e = std::get_if<TraceError>(&one)) return *e;
    outcomes.push_back(std::get<ProbeOutcome>(one));
  }
  return outcomes;
}

Trace aggregate_hops(const std::vector<std::vector<ProbeOutcome>>& per_ttl) {
  Trace out;
  for (std::size_t i = 0; i < per_ttl.size(); ++i) {
    out.hops.push_back(fold_one(i + 1, per_ttl[i]));
    bool reached = std::any_of(per_ttl[i].begin(), per_ttl[i].end(), [](const ProbeOutcome& o) {
      return o.kind == ProbeOutcome::Kind::destination;
    });
    if (reached) {
      // Farther distances are left out, as their larger TTLs may just reach the same target again.
      out.reached = true;
      return out;
    }
  }
  // One silent hop stays after the last that answered (the first, when none did).
  auto last_answer =
      std::find_if(out.hops.rbegin(), out.hops.rend(), [](const Hop& h) { return h.received > 0; });
  // If distance 3 was the last to answer, the reverse iterator lies 3 before rend(), so 4 hops are
  // kept.
  std::size_t keep = last_answer == out.hops.rend()
                         ? 1
                         : static_cast<std::size_t>(out.hops.rend() - last_answer) + 1;
  // Only ever shortens: when the last hop answered, keep is one more than the size, and resizing
  // would invent a hop.
  if (out.hops.size() > keep) out.hops.resize(keep);
  return out;
}

std::variant<Trace, TraceError> trace(const asio::ip::address& target, const TraceOptions& options,
                                      Prober& prober, NameLookups& names) {
  if (!target.is_v4()) return TraceError{std::string(kIpv6Refused)};
  // Asked once up front, so a system that refuses ICMP is reported before any thread starts.
  if (auto refused = prober.check()) return *refused;
  auto probed = probe_all(prober, target.to_v4(), options);
  if (auto* e = std::get_if<TraceError>(&probed)) return *e;
  Trace result = aggregate_hops(std::get<0>(probed));

  std::vector<std::optional<asio::ip::address>> addresses;
  bool any = false;
  for (const auto& h : result.hops) {
    if (h.address) {
      addresses.emplace_back(asio::ip::make_address(*h.address));
      any = true;
    } else {
      // The empty entry keeps both lists the same length, so that found[i] below belongs to
      // hops[i].
      addresses.emplace_back();
    }
  }
  if (!any) return result;
  try {
    auto found = names.lookup(addresses, options.name_deadline);
    for (std::size_t i = 0; i < found.size(); ++i) result.hops[i].name = std::move(found[i]);
  } catch (const std::system_error&) {
    return TraceError{"The route could not be traced: a name lookup could not be started."};
  }
  return result;
}

}  // namespace vantrel::path_trace
