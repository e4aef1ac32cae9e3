/*
 * Feeds a Bridge the JSON envelopes a page would send and checks what reaches a fake window.
 * Commands answer at once or from worker threads, and the results wait in the fake UI queue until
 * the test drains it. So a test makes its calls, settles on the number of messages it expects,
 * then asserts; that number is cumulative until the test clears the delivered list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "shell/bridge.h"
#include "support/fakes.h"

namespace vantrel::shell {
namespace {

using testing::FakeUi;
using testing::FakeWindow;
using Kind = PageMessage::Kind;

// A few commands of a program's own, answered as a dispatcher would: some at once, some later
// from another thread.
class FakeCommands : public CommandHost {
 public:
  // Destroying a std::thread that is still joinable terminates the program, so each worker is
  // joined first.
  ~FakeCommands() override {
    for (auto& t : threads_) t.join();
  }

  // True means the name was known, even if the command rejects or never answers. False is left for
  // unknown names, which the bridge turns into its "not found" rejection.
  bool dispatch(std::string_view name, const Json& args, Reply reply,
                ChannelOpener opener) const override {
    if (name == "platform") {
      reply.resolve("\"linux\"");
    } else if (name == "echo") {
      auto word = args.find("word");
      if (word == args.end() || !word->is_string())
        reply.reject_text("invalid args `word` for command `echo`");
      else
        reply.resolve(word->dump());
    } else if (name == "fail") {
      reply.reject(R"({"kind":"storeUnavailable","message":"engine is gone"})");
    } else if (name == "stream") {
      auto marker = args.find("channel");
      // A missing argument, an empty opener and a marker the opener refuses all end as a null
      // channel, so one check covers the three.
      ChannelPtr ch = marker == args.end() || !opener ? nullptr : opener(*marker);
      if (!ch) {
        reply.reject_text("invalid args `channel` for command `stream`: expected a channel");
        return true;
      }
      auto n = args.value("count", 0);
      // The worker can outlive this call, so it captures copies. It resolves after its last send:
      // a count of 5 gives the items 1 to 5, then null.
      threads_.emplace_back([ch, n, reply] {
        for (int i = 1; i <= n; ++i) ch->send(std::to_string(i));
        reply.resolve("null");
      });
    } else if (name == "dropped") {
      // Never answered: the reply goes away unanswered.
    } else {
      return false;
    }
    return true;
  }

 private:
  // Mutable because dispatch is const yet has to keep its workers for the destructor to join.
  mutable std::vector<std::thread> threads_;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // The one fake window is attached twice, as the window to control and as the sink for page
    // messages.
    bridge_ = std::make_shared<Bridge>(permissions_, commands_, ui_, "secret");
    bridge_->attach(&window_, &window_);
  }

  void call(std::uint64_t id, std::string_view cmd, const Json& args, bool own = true,
            std::string token = "secret") {
    // The arguments travel as JSON text in a string, not as a nested object, so they can be
    // malformed while the envelope still parses.
    Json env{{"token", token}, {"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args.dump()}};
    bridge_->on_message(env.dump(), MessageOrigin{"main", own});
  }

  // Drains until `count` messages arrived or a few seconds passed.
  void settle(std::size_t count) {
    // At most 500 rounds of 10 ms, about five seconds. Running out is not reported here; the
    // assertions after the call have to notice it.
    for (int i = 0; i < 500 && window_.delivered.size() < count; ++i) {
      ui_.drain();
      if (window_.delivered.size() < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Runs what is still queued once the count is reached, so surplus messages show up as well.
    ui_.drain();
  }

  // For checks that nothing arrives: let the workers run briefly, then drain.
  void settle_quiet() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ui_.drain();
  }

  const PageMessage* answer(std::uint64_t id) const {
    // Channel messages are passed over because their id names a channel and could equal a call's
    // id. The pointer refers into the vector, so a later delivery or a clear can invalidate it.
    for (const auto& m : window_.delivered)
      if (m.kind != Kind::channel && m.id == id) return &m;
    return nullptr;
  }

  FakeCommands commands_;
  config::PermissionTable permissions_ = config::build_permission_table();
  FakeUi ui_;
  FakeWindow window_;
  // Declared last and so released first, before the window, queue and commands the bridge was
  // given.
  std::shared_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, AnswersResolveAndRejectShapes) {
  call(1, "platform", Json::object());
  call(2, "echo", {{"word", "hi"}});
  call(3, "fail", Json::object());
  call(4, "start_runx", Json::object());
  call(5, "echo", {{"word", 7}});
  call(6, "echo", {{"word", "x"}}, true, "secret");
  call(7, "plugin:window|close", Json::object());
  call(8, "dropped", Json::object());
  // Eight calls, eight answers: the dropped command counts too, as its abandoned reply is expected
  // to come back as a rejection.
  settle(8);
  struct Case {
    std::uint64_t id;
    Kind kind;
    std::string json;
  } cases[] = {
      {1, Kind::resolve, "\"linux\""},
      {2, Kind::resolve, "\"hi\""},
      {3, Kind::reject, R"({"kind":"storeUnavailable","message":"engine is gone"})"},
      {4, Kind::reject, "\"command start_runx not found\""},
      {5, Kind::reject, "\"invalid args `word` for command `echo`\""},
      {6, Kind::resolve, "\"x\""},
      {7, Kind::reject, "\"plugin:window|close not allowed\""},
      {8, Kind::reject, "\"the command ended without an answer\""},
  };
  for (const auto& c : cases) {
    const PageMessage* m = answer(c.id);
    // Has to be an ASSERT, since the lines below dereference the pointer; the id in the message
    // tells which case failed.
    ASSERT_NE(m, nullptr) << c.id;
    EXPECT_EQ(m->kind, c.kind) << c.id;
    EXPECT_EQ(m->json, c.json) << c.id;
  }
  EXPECT_EQ(window_.delivered.size(), 8u);  // each call answered once
}

TEST_F(BridgeTest, RefusesWhatIsNotTheAppsOwnCall) {
  call(1, "platform", Json::object(), /*own=*/false);
  call(2, "platform", Json::object(), true, "guess");
  bridge_->on_message("not json", MessageOrigin{"main", true});
  bridge_->on_message(R"({"token":"secret","kind":"invoke","id":-4,"cmd":"platform"})",
                      {"main", true});
  // The envelope is sound but the array inside args is never closed. Its id is readable, so the
  // call is rejected rather than dropped.
  bridge_->on_message(R"({"token":"secret","kind":"invoke","id":9,"cmd":"echo","args":"[1,2"})",
                      {"main", true});
  // Balanced brackets make this well-formed JSON, so it is the depth of 5000 that gets it refused,
  // not its syntax.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Json env{{"token", "secret"}, {"kind", "invoke"}, {"id", 10}, {"cmd", "echo"}, {"args", deep}};
  bridge_->on_message(env.dump(), {"main", true});
  // Waits for the three rejections checked below: ids 1, 9 and 10.
  settle(3);
  ASSERT_NE(answer(1), nullptr);
  EXPECT_EQ(answer(1)->json, "\"platform not allowed\"");
  EXPECT_EQ(answer(2), nullptr);  // a message without the page's token is dropped
  ASSERT_NE(answer(9), nullptr);
  EXPECT_EQ(answer(9)->kind, Kind::reject);
  ASSERT_NE(answer(10), nullptr);
  EXPECT_EQ(answer(10)->json, "\"invalid args for command `echo`: nested too deeply\"");
}

TEST_F(BridgeTest, ChannelStreamsInOrderAndAReloadDropsIt) {
  call(1, "stream", {{"channel", {{"__channel", 77}}}, {"count", 5}});
  // Five channel items and the final resolve.
  settle(6);
  std::vector<std::string> got;
  for (const auto& m : window_.delivered)
    if (m.kind == Kind::channel && m.id == 77) got.push_back(m.json);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  ASSERT_NE(answer(1), nullptr);
  EXPECT_EQ(answer(1)->json, "null");

  call(2, "stream", {{"channel", "not a channel"}, {"count", 1}});
  settle(7);
  EXPECT_EQ(answer(2)->json, "\"invalid args `channel` for command `stream`: expected a channel\"");

  // Messages queued for the old page are dropped after a reload.
  window_.delivered.clear();
  call(3, "stream", {{"channel", {{"__channel", 78}}}, {"count", 3}});
  // Gives the worker time to queue its messages without draining them; a drain before page_loaded
  // would deliver them and defeat the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bridge_->page_loaded();
  settle_quiet();
  EXPECT_TRUE(window_.delivered.empty());
}

TEST_F(BridgeTest, EventsReachListenersUntilUnlistenOrReload) {
  call(1, "plugin:event|listen",
       {{"event", "lifecycle:quit-requested"}, {"handler", {{"__channel", 5}}}});
  call(2, "plugin:event|listen", {{"event", "other"}, {"handler", {{"__channel", 6}}}});
  settle(2);
  ASSERT_NE(answer(1), nullptr);
  // The answer to listen is the bare event id, which the delivered event repeats and unlisten
  // takes back.
  std::uint64_t event_id = std::stoull(answer(1)->json);
  bridge_->emit("lifecycle:quit-requested", "null");
  settle(3);
  // The event comes under the handler's channel id, 5, not under the id of the listen call.
  ASSERT_EQ(window_.delivered.back().kind, Kind::channel);
  EXPECT_EQ(window_.delivered.back().id, 5u);
  EXPECT_EQ(window_.delivered.back().json, R"({"event":"lifecycle:quit-requested","id":)" +
                                               std::to_string(event_id) + R"(,"payload":null})");
  call(3, "plugin:event|unlisten", {{"event", "lifecycle:quit-requested"}, {"eventId", event_id}});
  settle(4);
  // Cleared so that what follows stands alone: the first emit tests the unlisten, the second
  // whether the reload dropped the listener for "other", which was never removed.
  window_.delivered.clear();
  bridge_->emit("lifecycle:quit-requested", "null");
  bridge_->page_loaded();
  bridge_->emit("other", "1");
  settle_quiet();
  EXPECT_TRUE(window_.delivered.empty());
}

TEST_F(BridgeTest, WindowControls) {
  call(1, "plugin:window|is_maximized", Json::object());
  call(2, "plugin:window|toggle_maximize", Json::object());
  call(3, "plugin:window|is_maximized", Json::object());
  call(4, "plugin:window|minimize", Json::object());
  call(5, "plugin:window|start_dragging", Json::object());
  call(6, "plugin:window|internal_toggle_maximize", Json::object());
  settle(6);
  EXPECT_EQ(answer(1)->json, "false");
  EXPECT_EQ(answer(3)->json, "true");
  // The last entry comes from internal_toggle_maximize, which ends in the same window call as the
  // plain toggle. The is_maximized queries leave no entry.
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"toggle_maximize", "minimize",
                                                     "start_dragging", "toggle_maximize"}));
  call(7, "plugin:window|minimize", Json::object(), /*own=*/false);
  settle(7);
  EXPECT_EQ(answer(7)->kind, Kind::reject);
}

TEST(PageScript, FormsTheDeliveryCalls) {
  // The payload is already JSON and goes into the script as it stands, so the quotes around x
  // below are its own.
  EXPECT_EQ(page_script({Kind::resolve, 3, "null"}),
            "window.__VANTREL_INTERNAL__.settle(3,true,null);");
  EXPECT_EQ(page_script({Kind::reject, 4, "\"x\""}),
            "window.__VANTREL_INTERNAL__.settle(4,false,\"x\");");
  EXPECT_EQ(page_script({Kind::channel, 5, "{}"}), "window.__VANTREL_INTERNAL__.deliver(5,{});");
}

}  // namespace
}  // namespace vantrel::shell
