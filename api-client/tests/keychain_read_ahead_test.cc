/*
 * Checks that read_ahead begins one read when it wraps a keychain, gives that result to the first
 * load and reads afresh for later ones. A keychain in memory stands behind it and counts the loads
 * that reach it. A save or remove before the first load must win over the early read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "api-client/keychain.h"

namespace vantrel::api {
namespace {

// The saved item in memory, counting the reads that reach it.
class CountingKeychain : public Keychain {
 public:
  Result<std::optional<StoredAccount>, KeychainError> load() override {
    ++loads;
    std::lock_guard l(mu);
    if (!secret) return std::optional<StoredAccount>{};
    return read_stored_account(*secret);
  }
  Result<Done, KeychainError> save(const StoredAccount& a) override {
    std::lock_guard l(mu);
    secret = stored_account_json(a);
    return Done{};
  }
  Result<Done, KeychainError> remove() override {
    std::lock_guard l(mu);
    secret.reset();
    return Done{};
  }

  // Guards secret, because the early read may run on another thread while a test saves or removes.
  std::mutex mu;
  std::optional<std::string> secret;
  std::atomic<int> loads = 0;
};

const StoredAccount kAda{
    .user_id = "u-1", .email = "ada@example.com", .name = {}, .refresh_token = "r"};
const StoredAccount kBob{
    .user_id = "u-2", .email = "bob@example.com", .name = {}, .refresh_token = "s"};

TEST(ReadAhead, TheFirstLoadIsTheReadBegunAtCreationAndLaterOnesReadAgain) {
  auto counting = std::make_shared<CountingKeychain>();
  // Set without the lock, so it has to come before read_ahead, which may start reading at once.
  counting->secret = stored_account_json(kAda);
  auto keychain = read_ahead(counting);
  auto first = keychain->load();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, std::optional(kAda));
  // Still 1: the load took the early read and did not add its own.
  EXPECT_EQ(counting->loads, 1);
  ASSERT_TRUE(keychain->load().ok());
  EXPECT_EQ(counting->loads, 2);
}

// A write before the first load may have landed after the early read: that read is not used.
TEST(ReadAhead, AWriteBeforeTheFirstLoadIsSeenByIt) {
  auto counting = std::make_shared<CountingKeychain>();
  counting->secret = stored_account_json(kAda);
  auto saved = read_ahead(counting);
  ASSERT_TRUE(saved->save(kBob).ok());
  EXPECT_EQ(*saved->load(), std::optional(kBob));

  // A new wrapper, since the first has already used up its first load.
  auto removed = read_ahead(counting);
  ASSERT_TRUE(removed->remove().ok());
  EXPECT_EQ(*removed->load(), std::nullopt);
}

}  // namespace
}  // namespace vantrel::api
