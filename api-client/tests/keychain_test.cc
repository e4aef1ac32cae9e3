/*
 * Tests the saved sign-in at three levels: the JSON text of a StoredAccount, the entry name made
 * from the service address, and the real Secret Service reached through libsecret. The first two
 * need no session bus. The fixture tests write to a live keyring under a random host and remove
 * the item afterwards. The last test starts this same program again as a child with no bus to
 * reach, and checks that every operation fails and leaves no file behind.
 */
#include "api-client/keychain.h"
#include "test-support/temp_dir.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::api {
namespace {

// The text is compared exactly, so key order is fixed. An empty email or refresh_token is written
// as null, while an empty name is left out. Each row is also read back, which shows that nothing
// is lost either way.
TEST(StoredAccount, WritesTheFixedForm) {
  struct Case {
    StoredAccount account;
    const char* json;
  };
  const Case cases[] = {
      {{"u1", "a@example.com", "Ada", "rt-1"},
       R"({"user_id":"u1","email":"a@example.com","name":"Ada","refresh_token":"rt-1"})"},
      {{"u1", "a@example.com", std::nullopt, std::nullopt},
       R"({"user_id":"u1","email":"a@example.com","refresh_token":null})"},
      {{"u1", std::nullopt, std::nullopt, "rt"},
       R"({"user_id":"u1","email":null,"refresh_token":"rt"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_account_json(c.account), c.json);
    EXPECT_EQ(read_stored_account(c.json), c.account);
  }
}

// Only user_id is required, and unknown keys are ignored. A null user_id, a repeated key, a name
// that is not text, or anything after the object makes the whole item unreadable instead of partly
// read.
TEST(StoredAccount, ReadsLeniently_RefusesMalformed) {
  auto only_id = read_stored_account(R"({"user_id":"u"})");
  ASSERT_TRUE(only_id);
  EXPECT_EQ(*only_id, (StoredAccount{"u", std::nullopt, std::nullopt, std::nullopt}));
  auto extra = read_stored_account(R"({"user_id":"u","email":null,"colour":"blue"})");
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->email);
  for (const char* bad : {"not json", "", "[]", R"({"email":"a"})", R"({"user_id":null})",
                          R"({"user_id":"u","user_id":"v"})", R"({"user_id":"u","name":3})",
                          R"({"user_id":"u"} trailing)"}) {
    EXPECT_FALSE(read_stored_account(bad)) << bad;
  }
}

TEST(KeychainEntryTest, NamesServiceAndHost) {
  // The host is lowered and the final slash dropped, but port 8443 stays, so two services on one
  // host keep separate items.
  auto e = keychain_entry("https://API.Example.com:8443/");
  EXPECT_EQ(e.service, "Orbelen Traffic Generator");
  EXPECT_EQ(e.user, "cloud-sign-in:api.example.com:8443");
  EXPECT_EQ(keychain_entry("https://api.example.com").user, "cloud-sign-in:api.example.com");
}

// A host of its own for each test program, so parallel tests never share an item.
std::string unique_base() {
  // The process id separates programs running now; the random number also keeps clear of items
  // left by an earlier run that had the same id.
  std::random_device rd;
  return "https://kc-" + std::to_string(getpid()) + "-" + std::to_string(rd()) + ".test";
}

// Writes a raw secret under the entry, as another program might have left it.
void store_raw(const KeychainEntry& e, const char* secret) {
  // Zero-initialised, so the attribute after user has a null name, which ends the list for
  // libsecret.
  SecretSchema schema{};
  schema.name = "com.orbelen.trafficgenerator.Credential";
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // The schema name and both attributes have to match what the keychain looks up, or load would
  // find nothing instead of an unreadable item. The closing nullptr ends the variable arguments. A
  // failing ASSERT leaves only this helper, not the calling test.
  ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "test", secret,
                                         nullptr, &error, "service", e.service.c_str(), "user",
                                         e.user.c_str(), nullptr));
  ASSERT_EQ(error, nullptr);
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/test.sh runs the tests on a private session bus with an unlocked gnome-keyring.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "needs a session bus with a Secret Service (run through scripts/test.sh)";
    entry_ = keychain_entry(unique_base());
    keychain_ = make_secret_service_keychain(entry_);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped at its first assertion, and then keychain_ is
    // still null.
    if (keychain_) keychain_->remove();
  }
  KeychainEntry entry_;
  std::shared_ptr<Keychain> keychain_;
};

TEST_F(SecretServiceTest, SavesLoadsReplacesAndRemoves) {
  auto nothing = keychain_->load();
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  StoredAccount first{"u1", "a@example.com", "Ada", "rt-1"};
  ASSERT_TRUE(keychain_->save(first).ok());
  auto loaded = keychain_->load();
  ASSERT_TRUE(loaded.ok());
  // The first star opens the result and the second the optional account inside it.
  EXPECT_EQ(**loaded, first);

  StoredAccount expired{"u1", "a@example.com", std::nullopt, std::nullopt};
  // A save replaces the whole item: the name and token of the first account must be gone, not
  // merged in.
  ASSERT_TRUE(keychain_->save(expired).ok());
  loaded = keychain_->load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(**loaded, expired);

  // Another address has its own item.
  auto other = make_secret_service_keychain(keychain_entry(unique_base()));
  auto other_loaded = other->load();
  ASSERT_TRUE(other_loaded.ok());
  EXPECT_FALSE(other_loaded->has_value());

  ASSERT_TRUE(keychain_->remove().ok());
  ASSERT_TRUE(keychain_->remove().ok());  // nothing saved is no error
  loaded = keychain_->load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SecretServiceTest, UnreadableItemIsReportedAndLeftAlone) {
  store_raw(entry_, "not json at all");
  auto loaded = keychain_->load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), KeychainError::unreadable);
  EXPECT_EQ(to_text(loaded.error()), "the saved sign-in could not be read");
  // Still there, untouched: a second load sees the same text.
  auto again = keychain_->load();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), KeychainError::unreadable);
}

// Without a session bus there is no Secret Service: every operation is Unavailable, and nothing
// is written anywhere else. Runs in a child process so that no bus connection is cached.
TEST(SecretServiceMissing, EveryOperationIsUnavailable) {
  // True only in the child, which the parent below starts with this variable set. The early return
  // keeps the child from starting another.
  if (std::getenv("VANTREL_KEYCHAIN_CHILD")) {
    auto kc = make_secret_service_keychain(keychain_entry("https://nobus.test"));
    auto loaded = kc->load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), KeychainError::unavailable);
    auto saved = kc->save({"u", "e", std::nullopt, "rt"});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), KeychainError::unavailable);
    auto removed = kc->remove();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), KeychainError::unavailable);
    return;
  }
  test_support::TempDir folder("vantrel-nobus");
  std::string home = folder.str();
  // This list replaces the whole environment, so the real bus address does not reach the child.
  // XDG_RUNTIME_DIR is moved as well, because a bus socket can be found there without the address
  // variable.
  std::vector<std::string> env = {"VANTREL_KEYCHAIN_CHILD=1",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
                                  "HOME=" + home, "XDG_RUNTIME_DIR=" + home, "PATH=/usr/bin:/bin"};
  // Holds pointers into the strings of env, so env must not change or go away before the spawn.
  // The closing null marks the end of the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SecretServiceMissing.EveryOperationIsUnavailable";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // gtest exits with 0 only when its tests passed, so a failed check in the child shows up here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // No plain-file fallback: the child's home holds nothing.
  std::error_code ec;
  // With an error code given, is_empty returns false on failure, so a folder that cannot be read
  // fails the test too.
  EXPECT_TRUE(std::filesystem::is_empty(home, ec));
}

}  // namespace
}  // namespace vantrel::api
