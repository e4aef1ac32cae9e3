// The account and sync state that every account command answers, built from the accounts state.
#pragma once

#include <memory>

#include "api-client/account_store.h"
#include "api-client/auth.h"
#include "api-client/sync_handle.h"
#include "vantrel-protocol/status.h"

namespace vantrel::api {

// The parts of the accounts state the status reads.
struct AccountsView {
  std::shared_ptr<Auth> auth;
  std::shared_ptr<SyncHandle> sync;
  std::shared_ptr<AccountStore> store;
};

// current_account_status: built fresh, never fails, never calls the service; it takes the pending
// sign-out notice. Without an accounts state (nullptr) it is the fixed "unavailable" record.
// It reads the database: call it on the blocking pool.
AccountStatus current_account_status(const AccountsView* accounts);

}  // namespace vantrel::api
