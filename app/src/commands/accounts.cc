/*
 * Adapts an AccountsView to the Accounts interface that the commands use, forwarding calls to its
 * auth object and owning the view for as long as the adapter lives.
 */
#include "app/commands/accounts.h"

#include "app/commands/command_error.h"

namespace vantrel::app {
namespace {

class AuthAccounts : public Accounts {
 public:
  explicit AuthAccounts(auth::AccountsView view) : view_(std::move(view)) {}
  AccountState sign_in_state() override { return view_.auth->sign_in_state().first; }
  std::optional<bool> sync_consent() override { return view_.auth->sync_consent(); }
  AccountStatus status() override { return auth::current_account_status(&view_); }
  const auth::AccountsView* view() const override { return &view_; }
  rt::Task<std::optional<std::string>> set_sync_consent(bool on) override {
    auto r = co_await view_.auth->set_sync_consent(on);
    if (r) co_return std::nullopt;
    // Empty means success; a failure yields only the display message, which start_run writes to
    // its log.
    co_return auth_command_error(r.error()).message;
  }

 private:
  auth::AccountsView view_;
};

}  // namespace

std::shared_ptr<Accounts> accounts_over(auth::AccountsView view) {
  return std::make_shared<AuthAccounts>(std::move(view));
}

}  // namespace vantrel::app
