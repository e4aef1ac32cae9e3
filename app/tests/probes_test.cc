// Probing against real loopback sockets: a listening port, a closed port and a listener whose
// queue is full, and the round's interplay with a run start.
#include "app/servers/probes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/servers/server_directory.h"
#include "app/servers/server_list.h"
#include "engine/preflight.h"
#include "runtime/channel.h"
#include "support/loopback.h"
#include "support/scripted_network.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::Listener;
using testing::loopback_server;

// Counts what the round asks of the network, answering through the real one.
class CountingNetwork : public engine::preflight::Network {
 public:
  explicit CountingNetwork(rt::Runtime& runtime)
      : real_(engine::preflight::system_network(runtime)) {}
  std::atomic<int> resolves{0};
  rt::Task<std::optional<engine::preflight::Addresses>> resolve(std::string host,
                                                                std::uint16_t port,
                                                                rt::Duration limit) override {
    // Only lookups are counted, before the real network is asked, so a lookup that fails counts
    // too.
    ++resolves;
    co_return co_await real_->resolve(std::move(host), port, limit);
  }
  rt::Task<engine::preflight::ConnectResult> connect(engine::preflight::Addresses a,
                                                     rt::Duration limit) override {
    co_return co_await real_->connect(std::move(a), limit);
  }

 private:
  std::shared_ptr<Network> real_;
};

// Never answers a lookup until cancelled.
class StuckNetwork : public engine::preflight::Network {
 public:
  rt::Task<std::optional<engine::preflight::Addresses>> resolve(std::string, std::uint16_t,
                                                                rt::Duration) override {
    // The hour is far longer than the test should run, so in practice the task ends only when it
    // is cancelled at this suspension point.
    co_await rt::sleep_for(1h);
    co_return std::nullopt;
  }
  rt::Task<engine::preflight::ConnectResult> connect(engine::preflight::Addresses,
                                                     rt::Duration) override {
    co_return engine::preflight::TimedOut{};
  }
};

using testing::ScriptedNetwork;
using Kind = ScriptedNetwork::Kind;

// The round's cut-off, ended by the test.
struct CutOff {
  rt::Watch<bool> fired{false};
  std::function<rt::Task<void>(rt::Duration)> timer() {
    // The subscription is taken when timer() is called, before the round starts, and the duration
    // passed in is ignored. The coroutine reaches rx through the closure and not through a copy in
    // its own frame, so the function object must outlive the task it returned.
    return [rx = fired.subscribe()](rt::Duration) mutable -> rt::Task<void> {
      co_await rx.wait_for([](bool f) { return f; });
    };
  }
};

struct ProbeRoundTest : ::testing::Test {
  rt::Runtime runtime;
  // A new cache for each test keeps readings from one test out of the next, while the rounds
  // inside a test share it.
  std::shared_ptr<ProbeCache> cache = std::make_shared<ProbeCache>();
  // Built from runtime, so it has to be declared after it.
  std::shared_ptr<CountingNetwork> net = std::make_shared<CountingNetwork>(runtime);

  ProbeRound round(std::function<bool()> running = [] { return false; }) {
    ProbeLimits limits;
    // The silent listener neither accepts nor refuses, so this limit decides how long its probe
    // can take.
    limits.connect = 500ms;
    return ProbeRound{runtime, net, cache, std::move(running), limits};
  }
  // Blocks the calling thread until the round has answered. Tests that must act during a round
  // therefore call it from a second thread.
  ProbeAnswer probe(std::vector<Server> servers, ProbeRound r) {
    return runtime.block_on(probe_servers(std::move(r), std::move(servers)));
  }
};

std::vector<std::string> ids(const ProbeAnswer& a) {
  std::vector<std::string> out;
  for (const auto& [id, ms] : a) out.push_back(id);
  return out;
}

TEST_F(ProbeRoundTest, ReadsListeningServersAndLeavesOthersOutInCandidateOrder) {
  Listener open_a, open_b, closed(false), silent;
  silent.go_silent();
  auto answer = probe(
      {loopback_server("a", open_a.port(), "A"), loopback_server("closed", closed.port(), "B"),
       loopback_server("b", open_b.port(), "C"), loopback_server("silent", silent.port(), "D")},
      round());
  // The candidates were a, closed, b, silent. Dropping the two that gave no reading leaves a
  // before b, the order they were passed in and not the order they answered.
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"a", "b"}));
  for (const auto& [id, ms] : answer) EXPECT_TRUE(ms >= 0 && std::isfinite(ms)) << id;
  // A timed-out connect must not leave a reading behind, or a later round would reuse it.
  EXPECT_FALSE(cache->rtt("silent"));
}

TEST_F(ProbeRoundTest, FreshReadingsAreReusedWithoutTouchingTheNetwork) {
  Listener open;
  std::vector<Server> list{loopback_server("a", open.port(), "A")};
  probe(list, round());
  // The count after the first round is the baseline, so the test does not depend on how many
  // lookups one server needs. The second round shares the cache and must add none.
  const int after_first = net->resolves;
  EXPECT_EQ(ids(probe(list, round())), std::vector<std::string>{"a"});
  EXPECT_EQ(net->resolves, after_first);
}

TEST_F(ProbeRoundTest, NothingIsMeasuredWhileARunIsInFlightOrStartsDuringRegistration) {
  Listener open;
  std::vector<Server> list{loopback_server("a", open.port(), "A")};
  EXPECT_TRUE(probe(list, round([] { return true; })).empty());
  // Not running at the first look, running once the round has registered itself.
  auto looks = std::make_shared<int>(0);
  // The first look makes the counter 1, and 1 > 1 is false, so the round goes ahead. The second
  // makes it 2 and reports a run. The counter sits behind a shared_ptr so that copies of the
  // callable advance the same count.
  EXPECT_TRUE(probe(list, round([looks] { return ++*looks > 1; })).empty());
  // Covers both rounds above: neither may get as far as a lookup.
  EXPECT_EQ(net->resolves, 0);
}

TEST_F(ProbeRoundTest, CancelProbesEndsTheWaitingRoundAtOnce) {
  ProbeLimits limits;
  limits.round = 1h;  // only the cancel can end this round
  ProbeRound r{runtime, std::make_shared<StuckNetwork>(), cache, [] { return false; }, limits};
  std::atomic<bool> answered{false};
  std::thread waiter([&] {
    auto answer = runtime.block_on(probe_servers(r, {loopback_server("a", 1, "A")}));
    EXPECT_TRUE(answer.empty());
    answered = true;
  });
  // The waiter thread may not have begun its round when the first cancel is sent, so the cancel is
  // repeated until the answer arrives. A single call could come too early and leave the round
  // waiting.
  while (!answered) {
    cache->cancel_probes();
    std::this_thread::sleep_for(10ms);
  }
  // The thread uses r, runtime and answered by reference, so it must be joined before they go out
  // of scope. Destroying a joinable std::thread would also end the process.
  waiter.join();
}

ProbeRound scripted(rt::Runtime& runtime, std::shared_ptr<ProbeCache> cache,
                    std::shared_ptr<ScriptedNetwork> net) {
  ProbeLimits limits;
  limits.round = 1h;  // only the script or the test ends a round
  return ProbeRound{runtime, std::move(net), std::move(cache), [] { return false; }, limits};
}

// The script refuses after 40 ms and then connects in 12500 us. The reading must be 12.5 ms, the
// successful attempt alone, and not the 52.5 ms that both took together.
TEST_F(ProbeRoundTest, AFailedFirstConnectLeavesTheSecondOnesTime) {
  auto scripted_net = std::make_shared<ScriptedNetwork>(
      ScriptedNetwork::Scripts{{1, {{Kind::refuses, 40ms}, {Kind::connects, 12500us}}}});
  auto answer = probe({loopback_server("a", 1, "A")}, scripted(runtime, cache, scripted_net));
  ASSERT_EQ(ids(answer), std::vector<std::string>{"a"});
  EXPECT_EQ(answer[0].second, 12.5f);
}

// The first round is held in its connect when the second starts: the second's start stops the
// first, which answers at once; the second measures and answers too.
TEST_F(ProbeRoundTest, TwoRoundsInQuickSuccessionBothAnswer) {
  auto scripted_net = std::make_shared<ScriptedNetwork>(
      ScriptedNetwork::Scripts{{1, {{Kind::holds}, {Kind::connects, 3ms}}}});
  const std::vector<Server> list{loopback_server("a", 1, "A")};
  // std::launch::async forces a separate thread. A deferred task would not start before get(), and
  // the wait for the held connect below could not succeed.
  auto first = std::async(std::launch::async,
                          [&] { return probe(list, scripted(runtime, cache, scripted_net)); });
  // Makes the overlap certain: the second round starts only after the first is stuck in its
  // connect.
  ASSERT_TRUE(scripted_net->wait_held(1));
  auto second = probe(list, scripted(runtime, cache, scripted_net));
  // A bounded wait turns a round that never answers into a failure with a message, where get()
  // alone would block.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the first round never answered";
  EXPECT_LE(first.get().size(), 1u);  // what was fresh when it was stopped
  ASSERT_EQ(ids(second), std::vector<std::string>{"a"});
  // The 3 ms belongs to the second script entry, since the first round used up the held one.
  EXPECT_EQ(second[0].second, 3.0f);
}

// At the cut-off a probe still held is stopped; the reading that arrived before it stays and is
// answered, the held server is left out and is probed again by the next round.
TEST_F(ProbeRoundTest, TheCutOffKeepsTheReadingsThatArrived) {
  // Port 1 has a single scripted connect, so the later round's "fast" has to come from the cache.
  // Port 2 is held once and then connects in 9 ms.
  auto scripted_net = std::make_shared<ScriptedNetwork>(ScriptedNetwork::Scripts{
      {1, {{Kind::connects, 7ms}}}, {2, {{Kind::holds}, {Kind::connects, 9ms}}}});
  const std::vector<Server> list{loopback_server("fast", 1, "A"), loopback_server("held", 2, "B")};
  CutOff cut;
  auto round = scripted(runtime, cache, scripted_net);
  round.cut_off = cut.timer();
  auto first = std::async(std::launch::async, [&] { return probe(list, round); });
  ASSERT_TRUE(scripted_net->wait_held(1));
  // The fast probe stores its reading on its own; the cut-off comes after it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cache->rtt("fast") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Sent only after the cache shows the fast reading or the 10 s wait runs out. Firing earlier
  // could stop both probes and leave nothing to keep.
  cut.fired.send(true);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto answer = first.get();
  ASSERT_EQ(ids(answer), std::vector<std::string>{"fast"});
  EXPECT_EQ(answer[0].second, 7.0f);
  EXPECT_FALSE(cache->rtt("held"));
  // This round is built afresh without cut.timer(), so the flag already fired does not end it.
  EXPECT_EQ(ids(probe(list, scripted(runtime, cache, scripted_net))),
            (std::vector<std::string>{"fast", "held"}));
}

// A value that is not finite is never readable, even in a cache whose age limit is an hour. The
// limit itself counts as stale: with 0 s a reading expires as it is recorded.
TEST(ProbeCache, KeepsFiniteReadingsUntilTheyReachTheirAge) {
  ProbeCache fresh(1h);
  fresh.record("a", 12.5f);
  fresh.record("nan", std::nanf(""));
  EXPECT_EQ(fresh.rtt("a"), 12.5f);
  EXPECT_FALSE(fresh.rtt("nan"));
  ProbeCache aged(0s);  // every reading has reached its age at once: stale
  aged.record("a", 12.5f);
  EXPECT_FALSE(aged.rtt("a"));
}

// Widened to double, 23.4f would print as 23.399999618530273, so the writer has to work from the
// float. A whole number keeps its ".0", and a quote in an id is escaped.
TEST(ProbeAnswer, WritesPairsWithTheShortestFloatForm) {
  EXPECT_EQ(probe_answer_json({}), "[]");
  EXPECT_EQ(probe_answer_json({{"a", 23.4f}, {"b\"", 1.0f}}), R"([["a",23.4],["b\"",1.0]])");
}

TEST(ServerList, GroupsTheBuiltInServersByPlace) {
  auto list = server_list(builtin_servers());
  ASSERT_EQ(list.groups.size(), 3u);
  // The group id uses the lowercased city and country, while the label keeps their display form.
  EXPECT_EQ(list.groups[0].id, "loc:place:dronten|nl");
  EXPECT_EQ(list.groups[0].label, "Dronten, NL");
  EXPECT_EQ(list.groups[2].label, "London, GB");
  for (const auto& s : list.servers)
    EXPECT_EQ(s.listed_support, (ListedSupport{Listing::unknown, Listing::unknown}));
}

TEST(ServerList, RecomputesListedSupportFromTheListing) {
  ServerSnapshot snap;
  auto with = [](std::optional<std::string> opts) {
    Server s = loopback_server("x", 5201, "X");
    s.listed_options = std::move(opts);
    // Starts from the opposite of most expected results, so a list that merely passed the stored
    // support through would fail.
    s.listed_support = ListedSupport{Listing::listed, Listing::listed};
    return s;
  };
  snap.servers = {with("-R -u"), with("--udp"), with("-P 4,-w 256K"), with("  "), with({})};
  auto list = server_list(snap);
  using L = Listing;
  // The first field follows -R and the second follows -u or --udp. Options that name neither give
  // not_listed, while blank or absent options say nothing about support and give unknown.
  const std::vector<ListedSupport> want{{L::listed, L::listed},
                                        {L::not_listed, L::listed},
                                        {L::not_listed, L::not_listed},
                                        {L::unknown, L::unknown},
                                        {L::unknown, L::unknown}};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(list.servers[i].listed_support, want[i]);
}

}  // namespace
}  // namespace vantrel::app
