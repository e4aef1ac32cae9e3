/*
 * Checks how probe outcomes are folded into hops, how a trace probes, fails and gathers names, and
 * how a probe timeout is converted, all without a network. The fold tests hand aggregate_hops a
 * list of outcomes per distance, where index 0 is distance 1. The trace tests call trace() with a
 * FakeProber that is set up before the call and whose counters are read after it. Names come from
 * a function given to NameLookups: one that finds nothing, or a HeldResolver that blocks one
 * lookup until the test releases it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "path-trace/trace.h"

namespace vantrel::path_trace {
namespace {

using Kind = ProbeOutcome::Kind;
using asio::ip::make_address_v4;

ProbeOutcome hop(const char* a, double ms) { return {Kind::hop, make_address_v4(a), ms}; }
ProbeOutcome dest(const char* a, double ms) { return {Kind::destination, make_address_v4(a), ms}; }
// A default-constructed outcome counts as a probe that was sent and got no answer.
ProbeOutcome none() { return {}; }

// Answers per TTL from a script; a TTL missing from it stays silent.
class FakeProber : public Prober {
 public:
  // The key is the TTL, and the list holds the answers to its first, second and later probes;
  // probes beyond the list's end stay silent.
  std::map<int, std::vector<ProbeOutcome>> script;
  std::optional<TraceError> refuse;
  // Wins over the script: each probe at such a TTL returns the error.
  std::map<int, TraceError> fail_at;
  std::atomic<int> echoes{0};
  // Guards the maps and last_timeout inside echo(), which may be called from several threads at
  // once.
  std::mutex mu;
  std::map<int, int> next;
  std::chrono::milliseconds last_timeout{0};

  std::optional<TraceError> check() override { return refuse; }
  std::variant<ProbeOutcome, TraceError> echo(const asio::ip::address_v4&, std::uint8_t ttl,
                                              std::chrono::milliseconds timeout) override {
    ++echoes;
    std::lock_guard lock(mu);
    last_timeout = timeout;
    if (auto f = fail_at.find(ttl); f != fail_at.end()) return f->second;
    // Indexing adds an empty list for a TTL the script lacks, which then reads as silence. It
    // changes the map, so it must happen under the lock.
    auto& list = script[ttl];
    int n = next[ttl]++;
    // With one scripted answer, the first probe has n = 0 and gets list[0]; the second has n = 1
    // and gets silence.
    return n < static_cast<int>(list.size()) ? list[n] : none();
  }
};

// The 1500 ms is the timeout handed to each echo(). The fake answers at once, so no test waits
// that long.
TraceOptions fast(std::uint8_t ttl = 30, std::uint8_t probes = 3) {
  return {std::chrono::milliseconds(1500), std::chrono::seconds(2), ttl, probes};
}

NameLookups no_names([](const asio::ip::address&) { return std::optional<std::string>(); });

// The destination answers at distances 3 and 4, as it does when probes go on past it; the list
// must end at the first of them.
TEST(Fold, StopsAtTheDestinationAndKeepsItsDistance) {
  auto t = aggregate_hops(
      {{hop("10.0.0.1", 1)}, {hop("10.0.1.1", 2)}, {dest("10.0.2.2", 3)}, {dest("10.0.2.2", 3)}});
  ASSERT_EQ(t.hops.size(), 3u);
  EXPECT_TRUE(t.reached);
  EXPECT_EQ(t.hops[2].ttl, 3);
  EXPECT_EQ(t.hops[2].address, "10.0.2.2");
}

TEST(Fold, MostAnswersWinsTheAddressFirstOnATieAndTimesCoverAll) {
  auto t = aggregate_hops({{hop("10.0.0.2", 4), hop("10.0.0.1", 10), hop("10.0.0.2", 1)},
                           {hop("10.0.0.5", 2), hop("10.0.0.6", 4), none()}});
  EXPECT_EQ(t.hops[0].address, "10.0.0.2");
  EXPECT_EQ(t.hops[0].min_ms, 1);
  EXPECT_EQ(t.hops[0].avg_ms, 5);
  EXPECT_EQ(t.hops[0].max_ms, 10);
  EXPECT_EQ(t.hops[1].address, "10.0.0.5");
  EXPECT_EQ(t.hops[1].sent, 3);
  EXPECT_EQ(t.hops[1].received, 2);
}

// One destination answer is enough to set reached, while the address still goes by count: the
// router has two answers against one.
TEST(Fold, DestinationAmongExpiriesEndsTheListWithTheRoutersAddress) {
  auto t = aggregate_hops({{hop("10.0.0.1", 1), dest("10.0.9.9", 2), hop("10.0.0.1", 1)}});
  EXPECT_TRUE(t.reached);
  ASSERT_EQ(t.hops.size(), 1u);
  EXPECT_EQ(t.hops[0].address, "10.0.0.1");
  EXPECT_EQ(t.hops[0].received, 3);
}

// The expected count is the last answering distance plus one silent hop: 8 + 1 = 9, 0 + 1 = 1, and
// 3 + 1 = 4 with the gap at distance 2 kept. Without any distances there is no hop at all.
TEST(Fold, TrailingSilenceKeepsOneSilentHop) {
  struct Case {
    const char* name;
    std::vector<std::vector<ProbeOutcome>> per_ttl;
    std::size_t hops;
  };
  std::vector<ProbeOutcome> silent{none(), none(), none()};
  std::vector<std::vector<ProbeOutcome>> eight_then_silence(30, silent);
  for (int i = 0; i < 8; ++i) eight_then_silence[i] = {hop("10.0.0.1", 1)};
  std::vector<Case> cases{
      {"answers to 8, silence to 30", eight_then_silence, 9},
      {"nothing answered", std::vector<std::vector<ProbeOutcome>>(30, silent), 1},
      {"a gap inside stays",
       {{hop("10.0.0.1", 1)}, silent, {hop("10.0.0.3", 1)}, silent, silent},
       4},
      {"nothing probed", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = aggregate_hops(c.per_ttl);
    EXPECT_FALSE(t.reached);
    ASSERT_EQ(t.hops.size(), c.hops);
    // back() on an empty list is undefined, so the case without hops stops here.
    if (c.hops == 0) continue;
    const Hop& last = t.hops.back();
    EXPECT_EQ(last.received, 0);
    EXPECT_EQ(last.address, std::nullopt);
    EXPECT_EQ(last.avg_ms, std::nullopt);
  }
}

TEST(Trace, ProbesEveryDistanceAndFoldsThem) {
  FakeProber p;
  // Three answers for each distance match the three probes fast() asks for; a shorter list would
  // leave the rest silent.
  p.script[1] = {hop("10.0.0.1", 1), hop("10.0.0.1", 2), hop("10.0.0.1", 3)};
  p.script[2] = {dest("10.0.1.2", 4), dest("10.0.1.2", 4), dest("10.0.1.2", 4)};
  auto r = trace(asio::ip::make_address("10.0.1.2"), fast(), p, no_names);
  auto& t = std::get<Trace>(r);
  EXPECT_TRUE(t.reached);
  EXPECT_EQ(t.hops.size(), 2u);
  EXPECT_EQ(p.echoes.load(), 90);  // every distance is probed, whatever answered
  EXPECT_EQ(p.last_timeout, std::chrono::milliseconds(1500));
}

// With zero probes, 30 distances hold no outcomes, and they fold like silent ones into a single
// hop.
TEST(Trace, NoProbesPerHopLeavesOneSilentHop) {
  FakeProber p;
  auto t = std::get<Trace>(trace(asio::ip::make_address("10.0.1.2"), fast(30, 0), p, no_names));
  ASSERT_EQ(t.hops.size(), 1u);
  EXPECT_EQ(t.hops[0].sent, 0);
  EXPECT_EQ(p.echoes.load(), 0);
}

// Each block has its own prober, so an echo count of 0 proves that the refusal came before any
// probe was sent.
TEST(Trace, RefusalsAndFailures) {
  {
    FakeProber p;
    auto r = trace(asio::ip::make_address("2001:db8::1"), fast(), p, no_names);
    EXPECT_EQ(std::get<TraceError>(r).message, "Tracing an IPv6 path is not available yet.");
    EXPECT_EQ(p.echoes.load(), 0);
  }
  {
    FakeProber p;
    p.refuse = TraceError{"could not open ICMP (error 1)"};
    auto r = trace(asio::ip::make_address("10.0.0.1"), fast(), p, no_names);
    EXPECT_EQ(std::get<TraceError>(r).message, "could not open ICMP (error 1)");
    EXPECT_EQ(p.echoes.load(), 0);
  }
  {
    FakeProber p;  // the lowest failing distance speaks
    p.fail_at[7] = TraceError{"seven"};
    p.fail_at[3] = TraceError{"three"};
    auto r = trace(asio::ip::make_address("10.0.0.1"), fast(), p, no_names);
    EXPECT_EQ(std::get<TraceError>(r).message, "three");
  }
}

TEST(ProbeTimeout, WholeMillisecondsCapped) {
  using namespace std::chrono;
  // 1,500,900,000 ns is 1500.9 ms, and the fraction is cut off, not rounded up.
  EXPECT_EQ(probe_timeout_ms(nanoseconds(1'500'900'000)), milliseconds(1500));
  // 200 years is about 6.3e12 ms, far above the cap of 2^32 - 1, yet at about 6.3e18 ns it still
  // fits a signed 64-bit count.
  EXPECT_EQ(probe_timeout_ms(hours(24 * 365 * 200)), milliseconds(4294967295LL));
}

// A resolver the test releases by hand, to hold a lookup past its deadline.
struct HeldResolver {
  // Guards release and finished, which share one condition variable; both sides wait with a
  // predicate, so a wakeup meant for the other does no harm.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool finished = false;  // the held lookup has answered
  std::atomic<int> calls{0};
  std::optional<std::string> operator()(const asio::ip::address& a) {
    ++calls;
    if (a.to_string() == "10.0.0.2") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      finished = true;
      cv.notify_all();
      return "late.example";
    }
    if (a.to_string() == "10.0.0.3") return a.to_string();  // only repeats the address
    return "r" + a.to_string().substr(a.to_string().rfind('.') + 1) + ".example";
  }
};

// A name server that never answers holds neither the trace past its deadline nor the owner's
// end: the owner goes while the late lookup still runs, which then ends on its own.
TEST(Names, ArriveByTheDeadlineLateOnesAreDroppedAndNeverWaitedFor) {
  // Shared with the resolver lambda below, so the held lookup still has its mutex and flags after
  // NameLookups is gone.
  auto held = std::make_shared<HeldResolver>();
  FakeProber p;
  p.script[1] = {hop("10.0.0.1", 1)};
  p.script[2] = {hop("10.0.0.2", 1)};
  // The same address as at distance 1, which is looked up again: four hops with an address make
  // four calls.
  p.script[4] = {hop("10.0.0.1", 1)};
  p.script[5] = {dest("10.0.0.3", 1)};
  auto opts = fast(30, 1);
  opts.name_deadline = std::chrono::milliseconds(200);
  std::optional<Trace> t;
  {
    auto names = std::make_unique<NameLookups>(
        [held](const asio::ip::address& a) -> std::optional<std::string> {
          auto name = (*held)(a);
          // A name that merely repeats the address is no name, so the last hop stays unnamed.
          if (name == a.to_string()) return std::nullopt;
          return name;
        });
    t = std::get<Trace>(trace(asio::ip::make_address("10.0.0.3"), opts, p, *names));
    EXPECT_EQ(names->running(), 1u);  // the held lookup
    // Ending the owner must not wait for it: done on a thread of its own, bounded, so that a
    // wait shows as a failure instead of a hang.
    auto ended = std::async(std::launch::async, [&] { names.reset(); });
    const bool in_time = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the owner waited for a dropped lookup";
    {
      std::lock_guard lock(held->mu);
      // Released only after the bounded wait was judged. If the owner did wait for the lookup,
      // this lets it finish, so that ended.wait() returns and the test reports the failure.
      held->release = true;
    }
    held->cv.notify_all();
    ended.wait();
  }
  // The dropped lookup ends on its own once its server answers, after its owner is gone.
  {
    std::unique_lock lock(held->mu);
    // The predicate is checked first, so a lookup that finished before this point is not missed.
    held->cv.wait(lock, [&] { return held->finished; });
  }
  ASSERT_EQ(t->hops.size(), 5u);
  EXPECT_EQ(held->calls.load(), 4);  // one per hop with an address, none for the silent one
  EXPECT_EQ(t->hops[0].name, "r1.example");
  EXPECT_EQ(t->hops[1].name, std::nullopt);  // late
  EXPECT_EQ(t->hops[2].name, std::nullopt);  // silent
  EXPECT_EQ(t->hops[3].name, "r1.example");
  EXPECT_EQ(t->hops[4].name, std::nullopt);  // the bare address
}

// The script is empty, so all four distances are silent and fold into one hop without an address.
TEST(Names, NoAddressNoLookup) {
  FakeProber p;
  std::atomic<int> calls{0};
  NameLookups names([&](const asio::ip::address&) {
    ++calls;
    return std::optional<std::string>();
  });
  auto opts = fast(4, 1);
  opts.name_deadline = std::chrono::hours(1);  // would hang the test if awaited
  auto t = std::get<Trace>(trace(asio::ip::make_address("10.0.0.3"), opts, p, names));
  EXPECT_EQ(t.hops.size(), 1u);
  EXPECT_EQ(calls.load(), 0);
}

// The loopback address often has a name in a machine's hosts file, yet none may be returned for
// IPv6.
TEST(Names, ReverseNameOfIpv6IsNone) {
  EXPECT_EQ(reverse_name(asio::ip::make_address("::1")), std::nullopt);
}

}  // namespace
}  // namespace vantrel::path_trace
