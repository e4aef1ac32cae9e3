// The start-up snapshot and the preview of a listed server, through the dispatcher.
#include <gtest/gtest.h>

#include "app/commands/surface.h"
#include "config/built_config.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "vantrel-protocol/test_config.h"

namespace vantrel::app {
namespace {

// Each test gets a fresh application state behind a dispatcher, so commands are called by name
// with JSON arguments and their answers are read back as JSON.
class BootstrapTest : public ::testing::Test {
 protected:
  // The engine lookup captures this and reads engine_ when it runs, not here, so a test can still
  // change engine_ after construction and before its first call.
  BootstrapTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
    AppStateParts parts;
    parts.driver = &testing::held_run;
    parts.version = std::string(config::kVersion);
    parts.locate_engine = [this]() -> rt::Task<EngineStatus> { co_return engine_; };
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    register_commands(d_, ctx_);
  }
  // The release flag is global and outlives the fixture. Setting it here covers a test that
  // stopped at a failed ASSERT while the flag was still false, and it comes before shutdown.
  ~BootstrapTest() override {
    testing::g_release_run = true;
    runtime_.shutdown();
  }

  // Blocks until the reply arrives. Parsing runs with exceptions off, so malformed text gives a
  // discarded value instead of a throw, and the raw text stays in last_text_.
  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    testing::Answered a;
    d_.dispatch(name, args, a.reply(), nullptr);
    auto [ok, text] = a.wait();
    last_text_ = text;
    return {ok, Json::parse(text, nullptr, false)};
  }

  // Declared before d_, which is constructed from it; members are destroyed in reverse order, so
  // the runtime outlives the dispatcher.
  rt::Runtime runtime_;
  Dispatcher d_;
  std::shared_ptr<CommandContext> ctx_;
  EngineStatus engine_;
  std::string last_text_;
};

TEST_F(BootstrapTest, AnswersEverythingAFirstPaintNeedsEvenWithoutAnEngine) {
  engine_.available = false;
  engine_.guidance = "missing";
  auto [ok, answer] = call("bootstrap");
  ASSERT_TRUE(ok) << answer;
  std::vector<std::string> keys;
  // Parsed again from the raw text because ordered_json keeps keys in the order written, which the
  // comparison below depends on.
  const auto ordered = nlohmann::ordered_json::parse(last_text_);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"engine", "servers", "activeRun", "recentRuns",
                                            "appVersion"}));
  EXPECT_EQ(answer["engine"]["available"], false);
  EXPECT_EQ(answer["servers"]["source"], "bundled");
  EXPECT_EQ(answer["servers"]["servers"].size(), 3u);
  EXPECT_TRUE(answer["activeRun"].is_null());
  EXPECT_EQ(answer["recentRuns"], Json::array());
  EXPECT_EQ(answer["appVersion"], "0.1.23");
}

TEST_F(BootstrapTest, CarriesTheRunInFlight) {
  // Must be cleared before the start, so that the run is still active when bootstrap is called.
  testing::g_release_run = false;
  TestRequest request;
  request.automatic = true;
  request.targets = builtin_servers().servers;
  // Gives either the new run's id as a string or a StartError; the id is compared with activeRun
  // below.
  auto started = ctx_->shared.app->runs->start(request);
  ASSERT_TRUE(std::holds_alternative<std::string>(started))
      << std::get<engine::StartError>(started).text();
  auto [ok, answer] = call("bootstrap");
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer["activeRun"]["id"], std::get<std::string>(started));
  testing::g_release_run = true;
}

TEST_F(BootstrapTest, PreviewFindsAListedServerByItsId) {
  TestConfig config;
  // The id joins host and port, but the command line is expected to carry the bare host after -c:
  // "ping.online.net:5201" gives "ping.online.net".
  config.target.value = target::Known{"ping.online.net:5201"};
  config.limit = run_limit::Seconds{10};
  auto [ok, line] = call("preview_command", {{"config", Json::parse(to_json(config))}});
  ASSERT_TRUE(ok) << line.dump();
  EXPECT_EQ(line[0], "traffic-engine");
  auto words = line.get<std::vector<std::string>>();
  auto c = std::find(words.begin(), words.end(), "-c");
  ASSERT_NE(c, words.end());
  EXPECT_EQ(*(c + 1), "ping.online.net");

  // Same config with an id that is not in the list: the command must refuse it with a kind and a
  // message, not build a command line.
  config.target.value = target::Known{"gone.example:5201"};
  auto [found, error] = call("preview_command", {{"config", Json::parse(to_json(config))}});
  EXPECT_FALSE(found);
  EXPECT_EQ(error, Json({{"kind", "unknownServer"},
                         {"message",
                          "That server is no longer in the list. Refresh, or enter "
                          "its address directly."}}));
}

}  // namespace
}  // namespace vantrel::app
