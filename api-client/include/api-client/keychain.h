// The saved sign-in in the desktop's credential store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/result.h"
#include "vantrel-protocol/json.h"

namespace vantrel::api {

// The identity of the saved sign-in in the desktop's credential store (a Secret Service item
// with the attributes service and user).
struct KeychainEntry {
  std::string service;
  std::string user;
};

inline constexpr std::string_view kKeychainService = "Orbelen Traffic Generator";

// service "Orbelen Traffic Generator", user "cloud-sign-in:" + api_host_key(base).
KeychainEntry keychain_entry(std::string_view base);

// The account as the sign-in state and the credential store hold it.
struct StoredAccount {
  std::string user_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> refresh_token;
  bool operator==(const StoredAccount&) const = default;
};

// Compact JSON: user_id, email (null when absent), name (left out when absent), refresh_token
// (null when absent), in that order.
std::string stored_account_json(const StoredAccount& account);
// None when the text is not such an object (a repeated key included).
std::optional<StoredAccount> read_stored_account(std::string_view text);

}  // namespace vantrel::api

namespace vantrel {
// Objects only: the saved item's form has no array form.
template <>
struct Describe<api::StoredAccount> {
  static constexpr std::string_view name = "StoredAccount";
  static constexpr bool object_only = true;
  using T = api::StoredAccount;
  static inline const auto fields = std::make_tuple(
      decl::req("user_id", &T::user_id), decl::nullable("email", &T::email),
      decl::omit_absent("name", &T::name), decl::nullable("refresh_token", &T::refresh_token));
};
}  // namespace vantrel

namespace vantrel::api {

enum class KeychainError { unavailable, unreadable };
std::string_view to_text(KeychainError e);

// The saved sign-in. The one real implementation is the Secret Service; tests use a fake.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // None when nothing is saved.
  virtual Result<std::optional<StoredAccount>, KeychainError> load() = 0;
  virtual Result<Done, KeychainError> save(const StoredAccount& account) = 0;
  // Keychain::delete; a missing item counts as removed.
  virtual Result<Done, KeychainError> remove() = 0;
};

// The saved sign-in through libsecret. Every call is bounded: a store that does not answer in a
// few seconds counts as unavailable. There is no fallback to a file.
std::shared_ptr<Keychain> make_secret_service_keychain(KeychainEntry entry);

// `inner` with its first read started at once, on a thread of its own, so that the store's bus
// round trip overlaps the caller's other work (setup builds the rest of the application state
// meanwhile, holding the window's thread). Make one only where that read is used. The first
// load() answers with that read unless a save or a remove came before it; every other call goes
// to `inner`. Dropping it waits for that read to end.
std::shared_ptr<Keychain> read_ahead(std::shared_ptr<Keychain> inner);

}  // namespace vantrel::api
