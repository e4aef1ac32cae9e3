// The setup step without parts of the computer: no data folder, a folder where no history can
// open, no service client. The program still starts, and the commands say what is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/surface.h"
#include "app/lifecycle/quit.h"
#include "app/setup.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "test-support/temp_dir.h"

namespace vantrel::app {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    folder_ = tmp_.path();
  }
  ~SetupTest() override { runtime_.shutdown(); }

  std::optional<api::ApiClient> client() {
    auto made = api::ApiClient::create("https://service.invalid", "VantrelTest/1");
    if (!made) return std::nullopt;
    return std::move(made).value();
  }

  ContextPtr start(SetupInputs inputs) {
    auto ctx = std::make_shared<CommandContext>();
    ctx->runtime = &runtime_;
    ctx->shared = setup_from(runtime_, std::move(inputs), nullptr);
    register_commands(d_, ctx);
    return ctx;
  }

  Json call(const std::string& name, const Json& args = Json::object()) {
    testing::Answered a;
    d_.dispatch(name, args, a.reply(), nullptr);
    return Json::parse(a.wait().second, nullptr, false);
  }

  test_support::TempDir tmp_{"vantrel-setup"};
  std::filesystem::path folder_;
  rt::Runtime runtime_;
  Dispatcher d_;
};

TEST_F(SetupTest, WithoutADataFolderThereIsNoHistoryNoAccountsAndNoCacheFile) {
  auto c = client();
  ASSERT_TRUE(c);
  auto ctx = start(SetupInputs{
      .folder = std::nullopt, .client = std::move(c), .version = "1.0.0", .keychain = {}});
  const AppState& app = *ctx->shared.app;
  EXPECT_FALSE(app.store_handle);
  EXPECT_FALSE(app.history);
  EXPECT_FALSE(app.accounts_handle);
  EXPECT_FALSE(app.servers_cache);
  EXPECT_EQ(call("list_runs")["kind"], "storeUnavailable");
  EXPECT_EQ(call("account_status")["available"], false);
  EXPECT_EQ(call("bootstrap")["servers"]["source"], "bundled");
  quit_sequence(quit_parts(*ctx), runtime_);
}

TEST_F(SetupTest, AFolderWhereNoHistoryOpensKeepsTheServerListInAFile) {
  std::ofstream(folder_ / "data") << "not a folder";
  auto ctx = start(SetupInputs{
      .folder = folder_ / "data", .client = client(), .version = "1.0.0", .keychain = {}});
  const AppState& app = *ctx->shared.app;
  EXPECT_FALSE(app.store_handle);
  EXPECT_FALSE(app.accounts_handle);
  ASSERT_TRUE(app.servers_cache);
  EXPECT_EQ(*app.servers_cache, folder_ / "data" / "servers.json");
  EXPECT_EQ(call("get_run", {{"id", "x"}})["kind"], "storeUnavailable");
  EXPECT_EQ(call("account_status")["available"], false);
  quit_sequence(quit_parts(*ctx), runtime_);
}

TEST_F(SetupTest, WithoutAServiceClientHistoryWorksAndAccountsAreOff) {
  auto ctx = start(
      SetupInputs{.folder = folder_, .client = std::nullopt, .version = "1.0.0", .keychain = {}});
  const AppState& app = *ctx->shared.app;
  EXPECT_TRUE(app.store_handle);
  EXPECT_TRUE(app.history);
  EXPECT_FALSE(app.accounts_handle);
  EXPECT_FALSE(app.sync_handle);
  EXPECT_EQ(call("list_runs")["runs"], Json::array());
  EXPECT_EQ(call("account_status")["available"], false);
  EXPECT_EQ(call("start_run", {{"request",
                                {{"mode", "simple"},
                                 {"automatic", true},
                                 {"targets", Json::array()},
                                 {"options", Json::object()}}}})["kind"],
            "signInUnavailable");
  quit_sequence(quit_parts(*ctx), runtime_);
  EXPECT_TRUE(ctx->shared.quit_guard->load());
}

}  // namespace
}  // namespace vantrel::app
