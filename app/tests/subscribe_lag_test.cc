// A follower of a run that falls further behind than the event channel holds still gets every
// interval once, then the run's state, and later its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/commands/surface.h"
#include "engine/driver.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"

namespace vantrel::app {
namespace {

constexpr int kSamples = 12;
constexpr std::size_t kCapacity = 3;

// Steps the scripted run and the page's channel wait on.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  bool push = false, page_entered = false, rest = false, pushed = false, finish = false,
       page_free = false;
  std::vector<Json> messages;

  void set(bool Script::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
  bool is(bool Script::*flag) {
    std::lock_guard lock(mu);
    return this->*flag;
  }
  // Waits for a flag, or for what the page has received to pass a test; the bound is generous
  // because the sanitizer build runs this beside every other suite.
  template <class P>
  bool wait_for(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
  bool wait(bool Script::*flag) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return this->*flag; });
  }
};

// The page: its first message blocks until the test frees it, so the follower falls behind.
struct SlowPage : Channel {
  std::shared_ptr<Script> script;
  bool send(std::string json) override {
    script->set(&Script::page_entered);
    script->wait(&Script::page_free);
    std::lock_guard lock(script->mu);
    script->messages.push_back(Json::parse(json));
    script->cv.notify_all();
    return true;
  }
};

rt::Task<engine::RunOutcome> scripted(std::shared_ptr<Script> script,
                                      std::shared_ptr<engine::RunManager> manager) {
  // The first sample (and the state it brings) holds the follower in the page's first send; the
  // rest come only then, so the follower meets the lag after the last of them is stored.
  auto live = engine::live_run_updates(manager);
  for (int i = 0; i < kSamples; ++i) {
    auto step = i == 0 ? &Script::push : &Script::rest;
    while (!script->is(step)) co_await rt::sleep_for(std::chrono::milliseconds(5));
    IntervalSample s;
    s.bits_per_second = 1000.0 * (i + 1);
    live->push_sample(s);
  }
  script->set(&Script::pushed);
  while (!script->is(&Script::finish)) co_await rt::sleep_for(std::chrono::milliseconds(5));
  co_return engine::RunOutcome{engine::RunCancelled{}};
}

TEST(SubscribeRunLag, AFollowerTooFarBehindGetsEachMissingIntervalOnceThenTheState) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 3});
  auto script = std::make_shared<Script>();
  auto ctx = std::make_shared<CommandContext>();
  ctx->runtime = &runtime;
  ctx->shared.app = make_app_state(runtime, AppStateParts{});
  ctx->shared.app->runs = engine::RunManager::create(
      runtime, "traffic-engine",
      [script](const engine::RunJob&, std::shared_ptr<engine::RunManager> m) {
        return scripted(script, std::move(m));
      },
      engine::RunManagerSettings{.event_capacity = kCapacity});
  Dispatcher d(runtime);
  register_commands(d, ctx);

  TestRequest request;
  request.mode = TestMode::custom;
  Server server;
  server.id = "s";
  server.host = "127.0.0.1";
  server.port = 5201;
  request.targets = {server};
  auto started = ctx->shared.app->runs->start(request);
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  const std::string id = std::get<std::string>(started);

  auto page = std::make_shared<SlowPage>();
  page->script = script;
  testing::Answered answered;
  ChannelOpener opener = [page](const Json&) -> ChannelPtr { return page; };
  ASSERT_TRUE(d.dispatch("subscribe_run", {{"runId", id}, {"channel", {{"__channel", 1}}}},
                         answered.reply(), opener));
  auto [ok, snapshot] = answered.wait();
  ASSERT_TRUE(ok) << snapshot;
  ASSERT_EQ(Json::parse(snapshot)["lastSeq"], 0);

  script->set(&Script::push);
  ASSERT_TRUE(script->wait(&Script::page_entered));
  script->set(&Script::rest);
  ASSERT_TRUE(script->wait(&Script::pushed));
  script->set(&Script::page_free);
  // The repair is complete once the state follows the last interval; only then does the run end.
  ASSERT_TRUE(script->wait_for([&] {
    auto& m = script->messages;
    return m.size() >= 2 && m[m.size() - 2].contains("interval") &&
           m[m.size() - 2]["interval"]["seq"] == kSamples && m.back().contains("stateChanged");
  })) << Json(script->messages).dump();
  script->set(&Script::finish);
  ASSERT_TRUE(script->wait_for([&] {
    return script->messages.back().contains("stateChanged") &&
           script->messages.back()["stateChanged"]["state"] == "cancelled";
  }));
  std::lock_guard lock(script->mu);
  std::vector<std::uint64_t> seqs;
  std::size_t after_last_interval = 0;
  for (const auto& m : script->messages) {
    if (m.contains("interval")) {
      seqs.push_back(m["interval"]["seq"]);
      after_last_interval = 0;
    } else {
      ++after_last_interval;
    }
  }
  std::vector<std::uint64_t> expected;
  for (int i = 1; i <= kSamples; ++i) expected.push_back(i);
  EXPECT_EQ(seqs, expected) << Json(script->messages).dump();
  // After the repair: the run's state once ("running"), then its end ("cancelled").
  std::vector<Json> tail(script->messages.end() - after_last_interval, script->messages.end());
  ASSERT_GE(tail.size(), 2u) << Json(tail).dump();
  EXPECT_EQ(tail.front()["stateChanged"]["state"], "running") << Json(tail).dump();
  EXPECT_EQ(std::count_if(tail.begin(), tail.end(),
                          [](const Json& m) {
                            return m.contains("stateChanged") &&
                                   m["stateChanged"]["state"] == "running";
                          }),
            1)
      << Json(tail).dump();
  runtime.shutdown();
}

}  // namespace
}  // namespace vantrel::app
