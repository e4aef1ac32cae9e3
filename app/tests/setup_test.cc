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

// Each test describes a computer through `SetupInputs`, then looks at the result from two sides:
// the handles in the app state, and the answers that commands give through the dispatcher. Members
// are destroyed in reverse order, so the temporary folder goes last, after the dispatcher and the
// runtime.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    folder_ = tmp_.path();
  }
  ~SetupTest() override { runtime_.shutdown(); }

  // The `.invalid` ending is reserved and never resolves, so the client can be made but its
  // requests reach no service.
  std::optional<api::ApiClient> client() {
    auto made = api::ApiClient::create("https://service.invalid", "VantrelTest/1");
    if (!made) return std::nullopt;
    return std::move(made).value();
  }

  // Runs the real setup and registers the commands on its result. The caller keeps the returned
  // context, since `quit_parts` needs it, and runs the quit sequence before the fixture shuts the
  // runtime down.
  ContextPtr start(SetupInputs inputs) {
    auto ctx = std::make_shared<CommandContext>();
    ctx->runtime = &runtime_;
    ctx->shared = setup_from(runtime_, std::move(inputs), nullptr);
    register_commands(d_, ctx);
    return ctx;
  }

  // Drops the success flag and returns the parsed answer either way, so a refusal is recognised by
  // its `kind`. An answer that is not JSON becomes a discarded value instead of an exception.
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
  auto ctx = start(SetupInputs{.folder = std::nullopt,
                               .client = std::move(c),
                               .version = "1.0.0",
                               .open_keychain = {},
                               .service_control = host::unavailable_service_control()});
  const AppState& app = *ctx->shared.app;
  EXPECT_FALSE(app.store_handle);
  EXPECT_FALSE(app.history);
  EXPECT_FALSE(app.accounts_handle);
  EXPECT_FALSE(app.servers_cache);
  // Commands stay registered without their parts: history answers with an error kind, accounts
  // report themselves as unavailable, and bootstrap still delivers the bundled servers.
  EXPECT_EQ(call("list_runs")["kind"], "storeUnavailable");
  EXPECT_EQ(call("account_status")["available"], false);
  EXPECT_EQ(call("bootstrap")["servers"]["source"], "bundled");
  quit_sequence(quit_parts(*ctx), runtime_);
}

TEST_F(SetupTest, AFolderWhereNoHistoryOpensKeepsTheServerListInAFile) {
  // A plain file where the folder should be, so no database can be created below it.
  std::ofstream(folder_ / "data") << "not a folder";
  auto ctx = start(SetupInputs{.folder = folder_ / "data",
                               .client = client(),
                               .version = "1.0.0",
                               .open_keychain = {},
                               .service_control = host::unavailable_service_control()});
  const AppState& app = *ctx->shared.app;
  EXPECT_FALSE(app.store_handle);
  EXPECT_FALSE(app.accounts_handle);
  ASSERT_TRUE(app.servers_cache);
  // Only the choice of path is checked. The file takes over the server list because there is no
  // store to keep it.
  EXPECT_EQ(*app.servers_cache, folder_ / "data" / "servers.json");
  EXPECT_EQ(call("get_run", {{"id", "x"}})["kind"], "storeUnavailable");
  EXPECT_EQ(call("account_status")["available"], false);
  quit_sequence(quit_parts(*ctx), runtime_);
}

TEST_F(SetupTest, WithoutAServiceClientHistoryWorksAndAccountsAreOff) {
  auto ctx = start(SetupInputs{.folder = folder_,
                               .client = std::nullopt,
                               .version = "1.0.0",
                               .open_keychain = {},
                               .service_control = host::unavailable_service_control()});
  const AppState& app = *ctx->shared.app;
  EXPECT_TRUE(app.store_handle);
  EXPECT_TRUE(app.history);
  EXPECT_FALSE(app.accounts_handle);
  EXPECT_FALSE(app.sync_handle);
  // An empty list rather than `storeUnavailable`, which shows the history is really open.
  EXPECT_EQ(call("list_runs")["runs"], Json::array());
  EXPECT_EQ(call("account_status")["available"], false);
  // An automatic run depends on a sign-in, so with accounts off it is refused for that reason and
  // not for its empty target list.
  EXPECT_EQ(call("start_run", {{"request",
                                {{"mode", "simple"},
                                 {"automatic", true},
                                 {"targets", Json::array()},
                                 {"options", Json::object()}}}})["kind"],
            "signInUnavailable");
  quit_sequence(quit_parts(*ctx), runtime_);
  EXPECT_TRUE(ctx->shared.quit_guard->load());
}

// A saved sign-in that notes whether anyone opened it.
class SavedSignIn : public api::Keychain {
 public:
  api::Result<std::optional<api::StoredAccount>, api::KeychainError> load() override {
    return std::optional(api::StoredAccount{
        .user_id = "u-1", .email = "ada@example.com", .name = {}, .refresh_token = "r"});
  }
  api::Result<api::Done, api::KeychainError> save(const api::StoredAccount&) override {
    return api::Done{};
  }
  api::Result<api::Done, api::KeychainError> remove() override { return api::Done{}; }
};

// Without the history or the client nobody uses the saved sign-in, so it is not even opened: a
// read there would only bring a keyring prompt and hold the start.
TEST_F(SetupTest, TheSavedSignInIsReadOnlyWhereAccountsAreMade) {
  std::ofstream(folder_ / "data") << "not a folder";
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> folder;
    bool with_client;
    // Expected both for the call to `open_keychain` and for the accounts handle: the two go
    // together in every case.
    bool read;
  };
  // `data` is the plain file made above, so that case has a folder path but no history. `a` and
  // `b` are separate and not yet there, so no case finds files left by another.
  const Case cases[] = {
      {"no folder", std::nullopt, true, false},
      {"no history", folder_ / "data", true, false},
      {"no client", folder_ / "a", false, false},
      {"history and client", folder_ / "b", true, true},
  };
  for (const auto& c : cases) {
    // The lambda holds a reference to this flag, so it has to be declared inside the loop yet
    // outlive the setup made from `inputs`.
    bool opened = false;
    SetupInputs inputs{.folder = c.folder,
                       .client = c.with_client ? client() : std::nullopt,
                       .version = "1.0.0",
                       .open_keychain =
                           [&opened](const api::ApiClient&) {
                             opened = true;
                             return std::make_shared<SavedSignIn>();
                           },
                       .service_control = host::unavailable_service_control()};
    auto shared = setup_from(runtime_, std::move(inputs), nullptr);
    EXPECT_EQ(opened, c.read) << c.name;
    // ASSERT rather than EXPECT, as the handle is dereferenced next.
    ASSERT_EQ(bool(shared.app->accounts_handle), c.read) << c.name;
    if (c.read) {
      // Asked on a blocking thread of the runtime while the test waits. The address can come only
      // from `SavedSignIn`, so this shows the saved account was taken over and not merely opened.
      auto status = runtime_.block_on(
          runtime_.run_blocking([&shared] { return shared.app->accounts_handle->status(); }));
      EXPECT_EQ(status.email, "ada@example.com") << c.name;
    }
    // Setup was called directly, without `start()`, so a context is put together here just to
    // quit. Each case quits before the next one sets up.
    CommandContext ctx{.shared = shared, .runtime = &runtime_, .shell = {}};
    quit_sequence(quit_parts(ctx), runtime_);
  }
}

}  // namespace
}  // namespace vantrel::app
