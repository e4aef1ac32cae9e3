#pragma once
// The accounts state as the commands see it: the run start's view of the sign-in and the
// account status the account commands answer.

#include <memory>

#include "app/auth/account_status.h"
#include "app/state.h"

namespace vantrel::app {

// The sign-in, the sync worker's state and the history the status reads.
std::shared_ptr<Accounts> accounts_over(auth::AccountsView view);

}  // namespace vantrel::app
