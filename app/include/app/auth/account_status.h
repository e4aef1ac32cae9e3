// The account and sync state that every account command answers, built from the accounts state.
#pragma once

#include <memory>

#include "app/auth/auth.h"
#include "app/sync/sync_handle.h"
#include "store/store.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app::auth {

// The parts of the accounts state the status reads.
struct AccountsView {
  std::shared_ptr<Auth> auth;
  std::shared_ptr<sync::SyncHandle> sync;
  std::shared_ptr<store::Store> store;
};

// current_account_status: built fresh, never fails, never calls the service; it takes the pending
// sign-out notice. Without an accounts state (nullptr) it is the fixed "unavailable" record.
// It reads the database: call it on the blocking pool.
AccountStatus current_account_status(const AccountsView* accounts);

// A count of the status: a failed count is 0 (neither logged nor reported), one beyond 32 bits
// the largest.
std::uint32_t status_count(const StoreResult<std::int64_t>& count);

}  // namespace vantrel::app::auth
