// A run started through start_run against a loopback engine server, followed through
// subscribe_run, ends completed and is readable through get_run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands/surface.h"
#include "engine/driver.h"
#include "engine/executable.h"
#include "engine/metrics.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/loopback_engine.h"
#include "test-support/temp_dir.h"

namespace vantrel::app {
namespace {

using testing::SignedOut;

// Collects what a call answers and what its channel carries.
struct Collector : Channel {
  // Guards messages and answer, which arrive on the runtime's threads while the test waits on its
  // own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> messages;
  // Empty until the call is answered; the flag tells success from refusal and the string is the
  // JSON sent with it.
  std::optional<std::pair<bool, std::string>> answer;
  bool send(std::string json) override {
    std::lock_guard lock(mu);
    messages.push_back(Json::parse(json));
    cv.notify_all();
    return true;
  }
  // The reply holds a plain pointer to this collector, which must therefore outlive the call.
  Reply reply() {
    return Reply([this](bool ok, std::string json) {
      std::lock_guard lock(mu);
      answer = {ok, json};
      cv.notify_all();
    });
  }
  template <class P>
  bool wait(P pred, std::chrono::seconds bound) {
    // The predicate runs with mu held, so it may read the fields directly but must not call send()
    // or wait(), which would lock mu again. The result is false if the time runs out first.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return pred(*this); });
  }
};

TEST(LoopbackRun, StartRunEndsCompletedAndIsStored) {
  testing::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  int port = server.port();
  std::string engine = VANTREL_TEST_ENGINE;

  // The folder and the runtime are declared outside the inner block, so the store, the context and
  // the dispatcher are gone before either of them is destroyed.
  test_support::TempDir folder("vantrel-run");
  const std::string dir = folder.str();
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  {
    AppStateParts parts;
    parts.folder = std::filesystem::path(dir);
    // The store is given a function that works out figures from samples.
    parts.store = store::open_history(dir, [](const std::vector<IntervalSample>& s) {
      return engine::metrics_from_samples(s, std::nullopt);
    });
    ASSERT_TRUE(parts.store);
    parts.driver = engine::make_run_driver(runtime);
    // runtime is captured by reference and outlives the app state, while the engine path is copied
    // into the closure.
    parts.locate_engine = [&runtime, engine]() -> rt::Task<EngineStatus> {
      co_return co_await engine::locate_engine_async(runtime, engine);
    };
    parts.accounts = std::make_shared<SignedOut>();
    auto ctx = std::make_shared<CommandContext>();
    ctx->runtime = &runtime;
    ctx->shared.app = make_app_state(runtime, std::move(parts));
    Dispatcher d(runtime);
    register_commands(d, ctx);

    Json request = testing::loopback_request_json(port, "2");
    Collector start;
    ASSERT_TRUE(d.dispatch("start_run", {{"request", request}}, start.reply(), nullptr));
    ASSERT_TRUE(
        start.wait([](Collector& c) { return c.answer.has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(start.answer->first) << start.answer->second;
    // The answer is a JSON string holding the run's id, so it is parsed rather than used with its
    // quotes.
    std::string id = Json::parse(start.answer->second).get<std::string>();

    // One collector serves as both the reply and the channel, so a single wait can watch the
    // snapshot and the events together. The opener shares ownership of it.
    auto events = std::make_shared<Collector>();
    ChannelOpener opener = [events](const Json&) -> ChannelPtr { return events; };
    ASSERT_TRUE(d.dispatch("subscribe_run", {{"runId", id}, {"channel", {{"__channel", 1}}}},
                           events->reply(), opener));
    // A short run may be over before the subscription starts. Its final state is then in the
    // snapshot, so both the snapshot and the later events are searched.
    auto ended = [](Collector& c) {
      if (c.answer && c.answer->first) {
        auto snap = Json::parse(c.answer->second);
        std::string state = snap["run"]["state"];
        if (state == "completed" || state == "failed" || state == "cancelled") return true;
      }
      for (const auto& m : c.messages)
        if (m.contains("completed") || m.contains("failed")) return true;
      return false;
    };
    ASSERT_TRUE(events->wait(ended, std::chrono::seconds(90)));

    // The finished run reaches the store just after the last event; read until it is there.
    Json run;
    // Up to 100 tries with a pause of 0.1 seconds, so about ten seconds plus the calls themselves.
    for (int i = 0; i < 100; ++i) {
      ctx->shared.app->history->flush(std::chrono::seconds(5));
      // A fresh collector for each try; a reused one would still hold the previous answer and end
      // the wait at once.
      Collector get;
      ASSERT_TRUE(d.dispatch("get_run", {{"id", id}}, get.reply(), nullptr));
      ASSERT_TRUE(
          get.wait([](Collector& c) { return c.answer.has_value(); }, std::chrono::seconds(10)));
      ASSERT_TRUE(get.answer->first) << get.answer->second;
      run = Json::parse(get.answer->second);
      // A run that is missing or still in progress means another try. Any other state ends the
      // loop, and the check below decides whether it is the right one.
      if (run.is_object() && run["state"] != "connecting" && run["state"] != "running" &&
          run["state"] != "finalising")
        break;
      usleep(100'000);
    }
    EXPECT_EQ(run["state"], "completed") << run["log"].dump() << run["failure"].dump();
    EXPECT_FALSE(run["samples"].empty());
    // The stored command line begins with this neutral name and not with the path of the engine
    // that was run.
    EXPECT_EQ(run["commandLine"][0], "traffic-engine");
    // Stops the runtime while the context and the dispatcher still exist, before the block
    // destroys them.
    runtime.shutdown();
  }
}

}  // namespace
}  // namespace vantrel::app
