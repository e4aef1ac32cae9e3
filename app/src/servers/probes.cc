#include "app/servers/probes.h"

#include <cmath>
#include <exception>

#include "api-client/servers.h"
#include "runtime/channel.h"
#include "vantrel-protocol/json.h"

namespace vantrel::app {
namespace {

using Remaining = rt::Watch<std::size_t>;

// Counts a probe as answered however it ends, so the round's waiter never waits for a lost one.
struct Answered {
  Remaining remaining;
  ~Answered() {
    remaining.modify([](std::size_t& n) {
      if (n > 0) --n;
    });
  }
};

float to_ms(rt::Duration elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
}

rt::Task<void> probe_one(std::shared_ptr<engine::preflight::Network> net,
                         std::shared_ptr<ProbeCache> cache, rt::CancelSignal abort,
                         Remaining remaining, Server server, ProbeLimits limits) {
  Answered answered{remaining};
  if (abort.is_cancelled()) co_return;
  std::optional<std::optional<float>> measured;
  try {
    measured = co_await abort.guard(probe_server(*net, server.host, server.port, limits));
  } catch (const std::system_error& e) {
    if (rt::is_cancellation(e)) throw;
  } catch (const std::exception&) {
    // A fault in one probe leaves that server without a reading.
  }
  if (measured && *measured) cache->record(server.id, **measured);
}

rt::Task<void> all_answered(Remaining::Receiver rx) {
  co_await rx.wait_for([](std::size_t n) { return n == 0; });
}

rt::Task<void> run_round(const ProbeRound& round, std::vector<Server> servers) {
  rt::CancelSignal abort;
  round.cache->replace_in_flight(abort);
  // A run may have started between the first look and the registration above.
  if (round.run_in_flight()) {
    abort.cancel();
    co_return;
  }
  Remaining remaining(servers.size());
  auto rx = remaining.subscribe();
  for (auto& server : servers) {
    round.runtime.spawn(
        probe_one(round.network, round.cache, abort, remaining, std::move(server), round.limits),
        "probe_server");
  }
  auto ended = co_await abort.guard(
      rt::race(all_answered(std::move(rx)), round.cut_off(round.limits.round)));
  // Past the bound (or replaced meanwhile): every probe still open stops.
  if (!ended || ended->index() != 0) abort.cancel();
}

}  // namespace

std::optional<float> ProbeCache::rtt(std::string_view server_id) const {
  std::lock_guard lock(readings_mu_);
  auto it = readings_.find(std::string(server_id));
  if (it == readings_.end()) return std::nullopt;
  if (rt::Clock::now() - it->second.measured_at >= max_age_) return std::nullopt;
  return it->second.rtt_ms;
}

void ProbeCache::record(std::string server_id, float rtt_ms) {
  if (!std::isfinite(rtt_ms)) return;
  std::lock_guard lock(readings_mu_);
  readings_[std::move(server_id)] = Reading{rtt_ms, rt::Clock::now()};
}

void ProbeCache::replace_in_flight(rt::CancelSignal round) {
  std::optional<rt::CancelSignal> previous;
  {
    std::lock_guard lock(in_flight_mu_);
    previous = std::exchange(in_flight_, std::move(round));
  }
  if (previous) previous->cancel();
}

void ProbeCache::cancel_probes() {
  std::optional<rt::CancelSignal> previous;
  {
    std::lock_guard lock(in_flight_mu_);
    previous = std::exchange(in_flight_, std::nullopt);
  }
  if (previous) previous->cancel();
}

std::vector<Server> servers_needing_probe(const std::vector<Server>& candidates,
                                          const ProbeCache& cache) {
  std::vector<Server> out;
  for (const auto& s : candidates)
    if (!cache.rtt(s.id)) out.push_back(s);
  return out;
}

ProbeAnswer fresh_readings(const std::vector<Server>& candidates, const ProbeCache& cache) {
  ProbeAnswer out;
  for (const auto& s : candidates)
    if (auto ms = cache.rtt(s.id)) out.emplace_back(s.id, *ms);
  return out;
}

rt::Task<std::optional<float>> probe_server(engine::preflight::Network& net, std::string host,
                                            std::uint16_t port, ProbeLimits limits) {
  auto addresses = co_await net.resolve(std::move(host), port, limits.resolve);
  if (!addresses || addresses->empty()) co_return std::nullopt;
  std::optional<float> best;
  for (int i = 0; i < limits.attempts; ++i) {
    const auto started = net.now();
    auto result = co_await net.connect(*addresses, limits.connect);
    if (!std::holds_alternative<std::monostate>(result)) continue;
    const float ms = to_ms(net.now() - started);
    if (std::isfinite(ms) && (!best || ms < *best)) best = ms;
  }
  co_return best;
}

rt::Task<ProbeAnswer> probe_servers(ProbeRound round, std::vector<Server> servers) {
  const bool running = round.run_in_flight();
  api::retain_valid_servers(servers);
  std::vector<Server> candidates;
  for (std::size_t i : engine::probe_candidates(servers, round.limits.max_locations))
    candidates.push_back(servers[i]);
  if (!running) {
    auto needed = servers_needing_probe(candidates, *round.cache);
    if (!needed.empty()) co_await run_round(round, std::move(needed));
  }
  co_return fresh_readings(candidates, *round.cache);
}

std::string probe_answer_json(const ProbeAnswer& answer) {
  std::string out = "[";
  for (const auto& [id, ms] : answer) {
    if (out.size() > 1) out += ',';
    out += '[';
    detail::write_string(out, id);
    out += ',';
    detail::write_f32(out, ms);
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace vantrel::app
