// Stand-ins for the driver's edges (the live run, the engine children and the network) and the
// candidates the driver's tests hand it.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/driver.h"
#include "leg.h"
#include "runtime/runtime.h"

namespace vantrel::engine::testing {

using namespace std::chrono_literals;

// Records every update as a short line, and keeps what the assertions read.
class RecordingLive final : public LiveRunUpdates {
 public:
  void announce_attempt(const Server& server, const TestConfig& config,
                        const std::vector<std::string>& command_line,
                        const std::vector<SkippedLeg>& skipped) override {
    // Only the counter behind has_samples() and the latency start afresh here. The samples, legs,
    // log and trace keep growing from one attempt to the next, so a test can read the whole
    // history after a retry.
    std::lock_guard lock(mu_);
    note("started " + server.host + ":" + std::to_string(server.port));
    this->config = config;
    this->command_line = command_line;
    skipped_legs = skipped;
    samples_since_announce = 0;
    latency.reset();
  }
  void push_log_line(const std::string& line) override {
    std::lock_guard lock(mu_);
    log.push_back(line);
    note("log " + line);
  }
  void leg_started(const LegProgress& leg) override {
    std::lock_guard lock(mu_);
    legs.push_back(leg);
    // Kept for push_sample(), which stamps it on each sample that follows. A new attempt does not
    // clear it, so a sample that comes before that attempt's first leg carries the previous
    // attempt's kind.
    current_kind = leg.kind;
    note("leg " + std::to_string(static_cast<int>(leg.kind)));
  }
  void push_sample(const IntervalSample& sample) override {
    std::lock_guard lock(mu_);
    IntervalSample s = sample;
    // Whatever kind the caller set is overwritten by the kind of the last leg started.
    s.leg_kind = current_kind;
    samples.push_back(s);
    ++samples_since_announce;
    note("sample");
  }
  void record_latency(double ms) override {
    // Leaves no line in the trace; a test reads the field, which holds the latest value since the
    // last announce.
    std::lock_guard lock(mu_);
    latency = ms;
  }
  void set_streams(std::uint16_t n, const std::string& line) override {
    {
      // The inner scope releases mu_ before push_log_line() takes it again; std::mutex is not
      // recursive, so holding it across that call would deadlock.
      std::lock_guard lock(mu_);
      config.streams = n;
    }
    push_log_line(line);
  }
  // Takes no lock of its own, since push_log_line() does. A value of 12.34 is logged as "Latency
  // 12.3 ms" and traced as "log Latency 12.3 ms".
  void log_latency(double ms) override { push_log_line(fmt::format("Latency {:.1f} ms", ms)); }
  void set_finalising() override {
    std::lock_guard lock(mu_);
    ++finalising;
    note("finalising");
  }
  bool has_samples() const override {
    std::lock_guard lock(mu_);
    return samples_since_announce > 0;
  }

  // Matches at the start of a trace line only: "leg" counts lines such as "leg 1" and "leg 2", and
  // "leg 1" would also count "leg 10". An empty prefix counts every line.
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        trace.begin(), trace.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
  }
  // Compares the whole line, unlike count(), and without the "log " that the trace puts in front.
  bool logged(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  // Reading these fields directly takes no lock, so a test should do it once the driver has
  // stopped sending updates; count(), logged() and has_samples() lock for themselves.
  std::vector<std::string> trace;
  std::vector<std::string> log;
  std::vector<LegProgress> legs;
  std::vector<IntervalSample> samples;
  std::optional<double> latency;
  TestConfig config{};
  std::vector<std::string> command_line;
  std::vector<SkippedLeg> skipped_legs;
  int finalising = 0;

 private:
  // The caller must already hold mu_.
  void note(std::string s) { trace.push_back(std::move(s)); }
  std::optional<LegKind> current_kind;
  std::size_t samples_since_announce = 0;
  mutable std::mutex mu_;
};

// One scripted child: events with a delay before each, then the channel closes unless it hangs.
struct ChildScript {
  struct Step {
    rt::Duration delay{};
    ProcessEvent event;
  };
  std::vector<Step> steps;
  bool hang_after = false;               // stays silent until killed
  std::vector<ProcessEvent> after_kill;  // what the child still prints once stopped
};

// The bytes follow from rate and time: 8e6 bits per second from 0 to 1 gives 1,000,000 bytes, with
// fractions cut off. Keep end at or after start, as a negative result does not fit the unsigned
// count.
inline IntervalSample sample_at(float start, float end, double bps, Leg leg = Leg::download,
                                bool omitted = false) {
  IntervalSample s{};
  s.start_seconds = start;
  s.end_seconds = end;
  s.bits_per_second = bps;
  s.bytes = static_cast<std::uint64_t>(bps / 8 * (end - start));
  s.leg = leg;
  s.omitted = omitted;
  return s;
}

inline RunMetrics end_metrics(std::optional<double> down, std::optional<double> up,
                              std::uint64_t bytes = 1000, double elapsed = 1) {
  RunMetrics m{};
  m.download_mbps = down;
  m.upload_mbps = up;
  m.bytes_transferred = bytes;
  m.elapsed_seconds = elapsed;
  return m;
}

// A child that prints a sample and its end record.
inline ChildScript good_child(Leg leg, double mbps, std::optional<double> jitter = std::nullopt,
                              std::optional<double> loss = std::nullopt) {
  // The sample and the end record agree on the rate: 100 Mbps becomes 1e8 bits per second and
  // 12,500,000 bytes. The end record's byte count stays at the 1000 that end_metrics() defaults
  // to.
  auto s = sample_at(0, 1, mbps * 1e6, leg);
  RunMetrics m =
      leg == Leg::download ? end_metrics(mbps, std::nullopt) : end_metrics(std::nullopt, mbps);
  m.jitter_ms = jitter;
  m.packet_loss_percent = loss;
  return ChildScript{{{0ms, ProcessEvent::Sample{s}}, {0ms, ProcessEvent::End{m}}}, false, {}};
}

inline ChildScript failing_child(RunFailure f) {
  return ChildScript{{{0ms, ProcessEvent::Exited{std::nullopt, std::move(f)}}}, false, {}};
}

// One port of `s` to try; `range` marks a port taken from a listed range.
inline PortCandidate candidate(const Server& s, std::uint16_t port, std::size_t location = 0,
                               std::size_t server_index = 0,
                               std::optional<std::pair<std::uint16_t, std::uint16_t>> range = {}) {
  PortCandidate c{};
  c.server = s;
  // The copied server gets the port too, so c.server.port and c.port agree whatever port `s` had.
  c.server.port = port;
  c.port = port;
  c.location = location;
  c.server_index = server_index;
  if (range) {
    c.from_range = true;
    c.range_first = range->first;
    c.range_last = range->second;
  }
  return c;
}

// The record of an engine server on this machine's loopback.
inline Server loopback() {
  Server s{};
  s.id = "loopback";
  s.host = "127.0.0.1";
  s.label = "Loopback";
  s.city = "Here";
  return s;
}

// A port of the loopback server, the only server of its location.
inline PortCandidate at(std::uint16_t port, std::size_t server_index = 0,
                        std::optional<std::pair<std::uint16_t, std::uint16_t>> range = {}) {
  return candidate(loopback(), port, 0, server_index, range);
}

// Each spawn() takes the next script and starts play() on the runtime, which feeds the script's
// events into the caller's channel. The returned Child shares only a cancel signal with that task.
// It also refers to the launcher's kill counter, so the launcher must outlive its children.
class ScriptedLauncher final : public EngineLauncher {
 public:
  explicit ScriptedLauncher(rt::Runtime& rt) : runtime_(rt) {}

  // Scripts are handed out in order; a spawn past the end gets a child that fails to start.
  std::vector<ChildScript> scripts;
  std::vector<std::vector<std::string>> launched;
  std::atomic<int> kills{0};

  std::unique_ptr<EngineChild> spawn(EngineLaunch launch,
                                     rt::Bounded<ProcessEvent> events) override {
    // Guards next_ and launched. The test fills scripts without this lock, so it should do so
    // before the first spawn.
    std::lock_guard lock(mu_);
    launched.push_back(launch.args);
    ChildScript script = next_ < scripts.size()
                             ? scripts[next_++]
                             : failing_child(RunFailure{failure::EngineUnavailable{"no script"}});
    // Shared because the child handle and the playing task end independently of each other.
    auto killed = std::make_shared<rt::CancelSignal>();
    runtime_.spawn(play(std::move(script), events, killed), "scripted child");
    return std::make_unique<Child>(killed, kills);
  }

 private:
  struct Child final : EngineChild {
    Child(std::shared_ptr<rt::CancelSignal> k, std::atomic<int>& n)
        : killed(std::move(k)), kills(n) {}
    void kill() override {
      // Counts calls, not children: killing one child twice adds two.
      ++kills;
      killed->cancel();
    }
    std::shared_ptr<rt::CancelSignal> killed;
    std::atomic<int>& kills;
  };

  // The parameters are taken by value so that they live in the coroutine's frame; references to
  // spawn()'s locals would dangle once it returned.
  static rt::Task<void> play(ChildScript script, rt::Bounded<ProcessEvent> events,
                             std::shared_ptr<rt::CancelSignal> killed) {
    bool stopped = false;
    for (auto& step : script.steps) {
      // A kill during the delay ends the wait early, and this step's event and the later ones are
      // dropped. A zero delay skips the sleep altogether.
      if (step.delay > rt::Duration::zero() && !co_await killed->guard(rt::sleep_for(step.delay))) {
        stopped = true;
        break;
      }
      // Catches a kill that came while the previous event was being sent, or before a step without
      // delay.
      if (killed->is_cancelled()) {
        stopped = true;
        break;
      }
      co_await events.send(step.event);
    }
    if (!stopped && script.hang_after) {
      co_await killed->wait();
      stopped = true;
    }
    // The second test covers a kill during the last send, when the loop has ended without setting
    // stopped. A script that runs out without a kill never sends its after_kill events.
    if (stopped || killed->is_cancelled()) {
      for (auto& e : script.after_kill) co_await events.send(e);
    }
    // Reached on the normal, killed and hanging paths alike, so the reader sees the channel end.
    events.close();
  }

  rt::Runtime& runtime_;
  std::mutex mu_;
  std::size_t next_ = 0;
};

// Per port: a connect time, a refusal or a time-out, on a clock the test moves.
class FakeNetwork final : public preflight::Network {
 public:
  struct Port {
    preflight::ConnectResult result = std::monostate{};
    rt::Duration takes = 10ms;
  };
  // A port not listed here behaves like a default Port: it connects, taking 10 ms.
  std::map<std::uint16_t, Port> ports;
  std::atomic<int> connects{0};
  std::atomic<rt::Clock::rep> clock{0};

  rt::Task<std::optional<preflight::Addresses>> resolve(std::string host, std::uint16_t port,
                                                        rt::Duration) override {
    if (host == "unknown.invalid") co_return std::nullopt;
    // Every other host gets the same address with the port asked for, which is what connect()
    // looks the outcome up by.
    co_return preflight::Addresses{{asio::ip::make_address("192.0.2.1"), port}};
  }
  // Nothing really waits: the port's time is added to the clock, so now() read before and after
  // shows it as elapsed. The time limit passed in is ignored, so a scripted time-out must name its
  // own duration. The address list must not be empty.
  rt::Task<preflight::ConnectResult> connect(preflight::Addresses a, rt::Duration) override {
    ++connects;
    const auto it = ports.find(a.front().port());
    const Port p = it == ports.end() ? Port{} : it->second;
    clock += p.takes.count();
    co_return p.result;
  }
  rt::Clock::time_point now() override { return rt::Clock::time_point(rt::Duration(clock.load())); }

  static Port refused() { return {std::make_error_code(std::errc::connection_refused), 1ms}; }
  static Port timed_out(rt::Duration after) { return {preflight::TimedOut{}, after}; }
  static Port answers(rt::Duration rtt) { return {std::monostate{}, rtt}; }
};

}  // namespace vantrel::engine::testing
