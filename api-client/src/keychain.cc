/*
 * Keeps one sign-in as JSON text in the desktop's Secret Service through libsecret. load, save and
 * remove pass the same schema and the same service and user attributes, so what one writes the
 * others find. Each libsecret call blocks and goes through bounded, whose helper thread cancels it
 * after kStoreBound. A failed or cancelled call comes back as Unavailable, while text that was
 * fetched but does not parse is Unreadable.
 */
#include "api-client/keychain.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api-client/client.h"

namespace vantrel::api {

KeychainEntry keychain_entry(std::string_view base) {
  // The user attribute carries the host key of the base, so bases with different keys get separate
  // entries.
  return KeychainEntry{std::string(kKeychainService), "cloud-sign-in:" + api_host_key(base)};
}

std::string stored_account_json(const StoredAccount& a) { return to_json(a); }

std::optional<StoredAccount> read_stored_account(std::string_view text) {
  try {
    return from_json<StoredAccount>(text);
  } catch (const JsonError&) {
    return std::nullopt;  // never quoted: the text holds the refresh token
  }
}

std::string_view to_text(KeychainError e) {
  return e == KeychainError::Unreadable ? "the saved sign-in could not be read"
                                        : "the system keychain is not available";
}

namespace {

constexpr auto kStoreBound = std::chrono::seconds(10);

const SecretSchema* schema() {
  // Built once, on first use, and kept for the life of the process. With these flags libsecret
  // also matches on the schema name, so changing it or an attribute name would leave entries
  // already saved unfound.
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.orbelen.trafficgenerator.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Runs one credential-store call with a cancellable that fires after the bound, so that a store
// that never answers (a prompt nobody sees, a hung daemon) cannot hold the caller.
template <class F>
auto bounded(F call) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread guard([&] {
    std::unique_lock lock(m);
    // The predicate covers a call that finishes before this thread starts waiting: the wait then
    // returns at once and nothing is cancelled.
    if (!cv.wait_for(lock, kStoreBound, [&] { return finished; })) g_cancellable_cancel(cancel);
  });
  auto result = call(cancel);
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_one();
  // The thread holds references to the locals above, so it must end before they go and before
  // cancel is released.
  guard.join();
  g_object_unref(cancel);
  return result;
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(KeychainEntry entry) : entry_(std::move(entry)) {}

  Result<std::optional<StoredAccount>, KeychainError> load() override {
    GError* error = nullptr;
    gchar* secret = bounded([&](GCancellable* c) {
      return secret_password_lookup_sync(schema(), c, &error, "service", entry_.service.c_str(),
                                         "user", entry_.user.c_str(), nullptr);
    });
    if (error) {
      g_error_free(error);
      if (secret) secret_password_free(secret);
      return fail(KeychainError::Unavailable);
    }
    // No secret and no error means nothing is saved, which is a success with an empty optional.
    if (!secret) return std::optional<StoredAccount>{};
    auto account = read_stored_account(secret);
    secret_password_free(secret);
    if (!account) return fail(KeychainError::Unreadable);
    return std::optional<StoredAccount>(std::move(*account));
  }

  Result<Done, KeychainError> save(const StoredAccount& account) override {
    std::string secret = stored_account_json(account);
    std::string label = entry_.service + " (" + entry_.user + ")";
    GError* error = nullptr;
    gboolean ok = bounded([&](GCancellable* c) {
      return secret_password_store_sync(
          schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c, &error, "service",
          entry_.service.c_str(), "user", entry_.user.c_str(), nullptr);
    });
    // Cleared before the outcome is looked at, so the success and failure paths both pass here.
    wipe(secret);
    if (error) g_error_free(error);
    if (!ok || error) return fail(KeychainError::Unavailable);
    return Done{};
  }

  Result<Done, KeychainError> remove() override {
    GError* error = nullptr;
    bounded([&](GCancellable* c) {
      return secret_password_clear_sync(schema(), c, &error, "service", entry_.service.c_str(),
                                        "user", entry_.user.c_str(), nullptr);
    });
    // FALSE without an error means there was nothing to remove.
    if (error) {
      g_error_free(error);
      return fail(KeychainError::Unavailable);
    }
    return Done{};
  }

 private:
  static void wipe(std::string& s) {
    // Writes through a volatile pointer may not be dropped by the compiler, though the string is
    // not read again.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
  KeychainEntry entry_;
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service_keychain(KeychainEntry entry) {
  return std::make_shared<SecretServiceKeychain>(std::move(entry));
}

}  // namespace vantrel::api
