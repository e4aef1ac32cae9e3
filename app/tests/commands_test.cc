// The command table through the dispatcher: every command registered, history paging with a
// real database, the account status, argument refusals and the preview's targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "app/commands/surface.h"
#include "engine/metrics.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/test_config.h"

namespace vantrel::app {
namespace {

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    folder_ = tmp_.path();
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
  }
  ~CommandsTest() override { runtime_.shutdown(); }

  // The application state, with a history database in the test's folder when asked.
  void build(bool with_store) {
    AppStateParts parts;
    parts.driver = &testing::held_run;
    if (with_store) {
      parts.folder = folder_;
      parts.store = store::open_history(folder_.string(), [](const std::vector<IntervalSample>& s) {
        return engine::metrics_from_samples(s, std::nullopt);
      });
    }
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    register_commands(d_, ctx_);
  }

  std::pair<bool, std::string> call(const std::string& name, const Json& args = Json::object()) {
    testing::Answered a;
    EXPECT_TRUE(d_.dispatch(name, args, a.reply(), nullptr)) << name;
    return a.wait();
  }

  void store_finished_runs(int count) {
    for (int i = 0; i < count; ++i) {
      vantrel::Run run;
      run.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
      run.started_at = "2026-01-0" + std::to_string(i + 1) + "T10:00:00Z";
      run.finished_at = "2026-01-0" + std::to_string(i + 1) + "T10:01:00Z";
      run.state = RunState::completed;
      run.command_line = {"traffic-engine"};
      ctx_->shared.app->history->run_started(run);
      ctx_->shared.app->history->run_finished(run);
    }
    ASSERT_TRUE(ctx_->shared.app->history->flush(std::chrono::seconds(5)));
  }

  test_support::TempDir tmp_{"vantrel-commands"};
  std::filesystem::path folder_;
  rt::Runtime runtime_;
  Dispatcher d_;
  ContextPtr ctx_;
};

TEST_F(CommandsTest, EveryCommandOfTheTableIsRegisteredOnce) {
  build(false);
  std::set<std::string> names;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " is listed twice";
    EXPECT_TRUE(d_.has(spec.name)) << spec.name;
  }
  EXPECT_TRUE(names.count("account_status"));
  EXPECT_EQ(d_.mode("platform"), Mode::sync);
  EXPECT_EQ(d_.mode("check_options"), Mode::sync);
  EXPECT_EQ(d_.mode("quit_prompt_shown"), Mode::sync);
  EXPECT_EQ(d_.mode("tray_ready"), Mode::sync);
}

// The page words its promises by the tray: the answer follows the flag both ways.
TEST_F(CommandsTest, TrayReadyAnswersWhetherATrayShowsTheIconNow) {
  build(false);
  EXPECT_EQ(call("tray_ready"), std::make_pair(true, std::string("false")));
  ctx_->shared.tray_ready->store(true);
  EXPECT_EQ(call("tray_ready"), std::make_pair(true, std::string("true")));
  ctx_->shared.tray_ready->store(false);
  EXPECT_EQ(call("tray_ready"), std::make_pair(true, std::string("false")));
}

// At start the commands are in the table before the states exist: a call made then waits and
// runs at the release, in the order made, while an unknown name is refused at once.
TEST_F(CommandsTest, CallsMadeWhileHeldRunAtTheReleaseInTheirOrder) {
  d_.hold();
  register_commands(d_, ctx_);
  std::vector<std::string> answered;
  auto record = [&answered](std::string label) {
    return Reply([&answered, label](bool, std::string json) { answered.push_back(label + json); });
  };
  EXPECT_TRUE(d_.dispatch("tray_ready", Json::object(), record("first "), nullptr));
  Reply unknown = record("unknown ");  // the caller answers a refused name itself
  EXPECT_FALSE(d_.dispatch("no_such_command", Json::object(), unknown, nullptr));
  ctx_->shared.tray_ready->store(true);
  EXPECT_TRUE(d_.dispatch("tray_ready", Json::object(), record("second "), nullptr));
  EXPECT_TRUE(answered.empty());
  d_.release();
  EXPECT_EQ(answered, (std::vector<std::string>{"first true", "second true"}));
  EXPECT_EQ(call("tray_ready"), std::make_pair(true, std::string("true")));
}

// The History screen's later pages: the same command called again and again with the cursor
// it answered, every run once, newest first.
TEST_F(CommandsTest, ListRunsPagesThroughTheHistoryWithItsCursor) {
  build(true);
  store_finished_runs(7);
  std::vector<std::string> seen;
  Json cursor = nullptr;
  for (int page = 0; page < 10; ++page) {
    auto [ok, text] = call("list_runs", {{"cursor", cursor}, {"limit", 2}});
    ASSERT_TRUE(ok) << text;
    Json answer = Json::parse(text);
    for (const auto& run : answer["runs"]) seen.push_back(run["id"]);
    cursor = answer["nextCursor"];
    if (cursor.is_null()) break;
  }
  std::vector<std::string> expected;
  for (int i = 6; i >= 0; --i)
    expected.push_back("00000000-0000-4000-8000-00000000000" + std::to_string(i));
  EXPECT_EQ(seen, expected);
  // Again without a limit and without the key at all: one page of everything.
  auto [ok, text] = call("list_runs");
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(Json::parse(text)["runs"].size(), 7u);
}

TEST_F(CommandsTest, ListRunsRefusesAnUnreadableLimitOrCursorBeforeTheStore) {
  build(false);  // no store: a call that got through would answer storeUnavailable
  struct Case {
    Json args;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{{{{"limit", -1}}, "limit"},
                                         {{{"limit", "50"}}, "limit"},
                                         {{{"limit", 4294967296ull}}, "limit"},
                                         {{{"limit", 2.5}}, "limit"},
                                         {{{"cursor", "r1"}}, "cursor"},
                                         {{{"cursor", {{"startedAt", "x"}}}}, "cursor"}}) {
    auto [ok, text] = call("list_runs", c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Json::parse(text).get<std::string>().rfind(
                  "invalid args `" + c.key + "` for command `list_runs`", 0),
              0u)
        << c.args.dump() << " -> " << text;
  }
  auto [ok, text] = call("list_runs", {{"cursor", nullptr}, {"limit", nullptr}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(Json::parse(text)["kind"], "storeUnavailable");
}

// Each way of reading an argument names the command and the key it did not get.
TEST_F(CommandsTest, AMissingArgumentNamesTheCommandAndTheKeyBeforeTheBodyRuns) {
  build(false);  // no store, no accounts: a call that got through would answer a command error
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  for (const Case& c :
       std::vector<Case>{{"get_run", Json::object(), "id"},
                         {"subscribe_run", {{"runId", "r1"}}, "channel"},
                         {"start_run", Json::object(), "request"},
                         {"check_options", {{"host", "example.org"}, {"port", ""}}, "options"},
                         {"save_report", {{"id", "r1"}}, "pdf"},
                         {"email_report", {{"id", "r1"}, {"pdf", Json::array()}}, "to"},
                         {"set_sync_consent", Json::object(), "enabled"}}) {
    auto [ok, text] = call(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    EXPECT_EQ(Json::parse(text), "invalid args `" + c.key + "` for command `" + c.command +
                                     "`: command " + c.command + " missing required key " + c.key)
        << c.command;
  }
}

TEST_F(CommandsTest, AccountStatusAnswersTheFixedRecordWithoutAccountsAndTheStateWithThem) {
  build(false);
  auto [ok, text] = call("account_status");
  ASSERT_TRUE(ok) << text;
  Json off = Json::parse(text);
  EXPECT_EQ(off["available"], false);
  EXPECT_EQ(off["state"], "signedOut");
  EXPECT_EQ(off["sync"], "off");
  EXPECT_EQ(off.size(), 12u);

  ctx_->shared.app->accounts_handle = std::make_shared<testing::SignedOut>();
  auto [on_ok, on_text] = call("account_status");
  ASSERT_TRUE(on_ok) << on_text;
  EXPECT_EQ(Json::parse(on_text)["available"], true);
}

// Text the answer could echo back but not write is refused in the command error form.
TEST_F(CommandsTest, TextThatIsNotUtf8IsRefusedAsACommandError) {
  build(false);
  const std::string bad = "host\xff\xfe";
  struct Case {
    std::string command;
    Json args;
  };
  for (const Case& c : std::vector<Case>{
           {"check_options",
            {{"host", bad}, {"port", "5201"}, {"options", {{"values", Json::object()}}}}},
           {"check_options",
            {{"host", "h"}, {"port", "5201"}, {"options", {{"values", {{"time", bad}}}}}}},
           {"get_run", {{"id", bad}}},
           {"preview_command",
            {{"config", {{"target", {{"address", {{"host", bad}, {"port", 5201}}}}}}}}}}) {
    auto [ok, text] = call(c.command, c.args);
    EXPECT_FALSE(ok);
    Json error = Json::parse(text, nullptr, false);
    ASSERT_TRUE(error.is_object()) << c.command << ": " << text;
    EXPECT_EQ(error["kind"], "invalidArgs") << c.command;
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
  }
}

class PreviewTest : public CommandsTest {
 protected:
  PreviewTest() { build(false); }
  std::pair<bool, Json> preview(const TestConfig& config) {
    auto [ok, text] = call("preview_command", {{"config", Json::parse(to_json(config))}});
    return {ok, Json::parse(text)};
  }
};

TEST_F(PreviewTest, AnAddressOfOnlySpacesIsNoAddress) {
  TestConfig config;
  config.target.value = target::Address{std::string(" \t") + "\xc2\xa0" + " ", 5201};
  auto [ok, error] = preview(config);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error["kind"], "invalidAddress");
  EXPECT_EQ(error["message"], "Enter an address to test against.");
}

TEST_F(PreviewTest, OptionsTheEngineCannotTakeAreInvalidOptions) {
  TestConfig config;
  config.target.value = target::Address{"example.test", 5201};
  config.streams = 60000;
  auto [ok, error] = preview(config);
  EXPECT_FALSE(ok) << error;
  EXPECT_EQ(error["kind"], "invalidOptions") << error;
  EXPECT_FALSE(error["message"].get<std::string>().empty());
}

}  // namespace
}  // namespace vantrel::app
