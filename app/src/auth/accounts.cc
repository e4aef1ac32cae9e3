/*
 * Connects the concrete store and the auth object to the interfaces the app calls. StoreAdapter
 * forwards to the store and turns its exceptions into failure values, while AuthAccounts answers
 * from the view it holds. Both classes are local to this namespace, so callers get them through
 * the two factory functions at the end.
 */
#include "app/auth/accounts.h"

namespace vantrel::app {
namespace {

// Exceptions derived from std::exception become a StoreFailure carrying their text; anything else
// thrown still passes through. The value type is deduced from what f returns.
template <class F>
auto guarded(F f) -> api::StoreResult<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return api::fail(api::StoreFailure{e.what()});
  }
}

class StoreAdapter : public api::AccountStore {
 public:
  explicit StoreAdapter(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  api::StoreResult<std::optional<std::string>> meta_get(std::string_view key) override {
    return guarded([&] { return s_->meta_get(key); });
  }
  api::StoreResult<api::Done> meta_put(std::string_view key, std::string_view value) override {
    // The comma drops whatever the store call yields and returns Done; a throw skips Done and
    // becomes the failure.
    return guarded([&] { return s_->meta_put(key, value), api::Done{}; });
  }
  api::StoreResult<api::Done> meta_delete(std::string_view key) override {
    return guarded([&] { return s_->meta_delete(key), api::Done{}; });
  }
  api::StoreResult<api::Done> forget_account_queue(std::string_view user) override {
    return guarded([&] { return s_->forget_account_queue(user), api::Done{}; });
  }
  api::StoreResult<api::Done> park_queue_for(std::string_view user) override {
    return guarded([&] { return s_->park_queue_for(user), api::Done{}; });
  }
  api::StoreResult<api::Done> delete_unsent_uploads(std::string_view user) override {
    return guarded([&] { return s_->drop_pending_uploads(user), api::Done{}; });
  }
  api::StoreResult<std::int64_t> pending_upload_count(std::string_view user) override {
    return guarded([&] { return s_->pending_upload_count(user); });
  }
  api::StoreResult<std::int64_t> earlier_run_count(
      const std::optional<std::string>& user) override {
    return guarded([&] { return s_->earlier_run_count(user); });
  }
  api::StoreResult<api::Done> queue_earlier_runs(std::string_view user) override {
    // The time is read at the moment of the call, since the interface takes none from its caller.
    return guarded([&] { return s_->queue_earlier_runs(user, store::now_rfc3339()), api::Done{}; });
  }

 private:
  std::shared_ptr<store::Store> s_;
};

class AuthAccounts : public Accounts {
 public:
  explicit AuthAccounts(api::AccountsView view) : view_(std::move(view)) {}
  AccountState sign_in_state() override { return view_.auth->sign_in_state().first; }
  std::optional<bool> sync_consent() override { return view_.auth->sync_consent(); }
  AccountStatus status() override { return api::current_account_status(&view_); }
  // Points into this object, so it must not be used after the last owner lets go.
  const api::AccountsView* view() const override { return &view_; }
  rt::Task<std::optional<std::string>> set_sync_consent(bool on) override {
    auto r = co_await view_.auth->set_sync_consent(on);
    // An empty result means success; on failure the message is returned and the error's kind is
    // dropped.
    if (r) co_return std::nullopt;
    co_return auth_command_error(r.error()).message;
  }

 private:
  api::AccountsView view_;
};

}  // namespace

std::shared_ptr<api::AccountStore> account_store(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreAdapter>(std::move(store));
}

std::shared_ptr<Accounts> accounts_over(api::AccountsView view) {
  return std::make_shared<AuthAccounts>(std::move(view));
}

}  // namespace vantrel::app
