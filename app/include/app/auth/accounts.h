#pragma once
// The account side wired into the application: the store adapter it reads and writes through
// and the accounts state as the run start sees it.

#include <memory>

#include "api-client/account_status.h"
#include "api-client/account_store.h"
#include "api-client/auth.h"
#include "app/commands/command_error.h"
#include "app/state.h"
#include "store/store.h"

namespace vantrel::app {

std::shared_ptr<api::AccountStore> account_store(std::shared_ptr<store::Store> store);
// The sign-in, the sync worker's state and the account rows the status reads.
std::shared_ptr<Accounts> accounts_over(api::AccountsView view);

}  // namespace vantrel::app
