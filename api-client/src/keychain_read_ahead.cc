/*
 * Starts reading the saved sign-in on another thread at construction, so that the first load only
 * waits for what is left of that read. The result is used at most once; later loads, and a first
 * load after save or remove, ask the inner keychain again.
 */
#include <future>
#include <mutex>
#include <utility>

#include "api-client/keychain.h"

namespace vantrel::api {
namespace {

using Loaded = Result<std::optional<StoredAccount>, KeychainError>;

class ReadAhead final : public Keychain {
 public:
  // inner_ is declared before first_, so it is already set when the task copies it.
  explicit ReadAhead(std::shared_ptr<Keychain> inner)
      : inner_(std::move(inner)),
        first_(std::async(std::launch::async, [inner = inner_] { return inner->load(); })) {}

  Loaded load() override {
    std::future<Loaded> first;
    bool stale = false;
    {
      std::lock_guard lock(mu_);
      first = std::move(first_);
      stale = stale_;
    }
    if (first.valid()) {
      // Waits outside the lock, so mark_stale is not held up by a slow read.
      Loaded read = first.get();
      if (!stale) return read;
    }
    return inner_->load();
  }

  Result<Done, KeychainError> save(const StoredAccount& account) override {
    mark_stale();
    return inner_->save(account);
  }

  Result<Done, KeychainError> remove() override {
    mark_stale();
    return inner_->remove();
  }

 private:
  void mark_stale() {
    std::lock_guard lock(mu_);
    stale_ = true;
  }

  std::shared_ptr<Keychain> inner_;
  std::mutex mu_;  // guards first_ and stale_
  std::future<Loaded> first_;
  bool stale_ = false;
};

}  // namespace

std::shared_ptr<Keychain> read_ahead(std::shared_ptr<Keychain> inner) {
  return std::make_shared<ReadAhead>(std::move(inner));
}

}  // namespace vantrel::api
