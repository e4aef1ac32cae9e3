/*
 * Gathers one status record from the auth object, the store and the optional sync part. Each field
 * comes from its own read, so a sign-in or sign-out in between can mix old and new values.
 */
#include "app/auth/account_status.h"

#include <limits>

namespace vantrel::app::auth {

std::uint32_t status_count(const StoreResult<std::int64_t>& count) {
  if (!count) return 0;  // a failed count is 0, neither logged nor reported
  auto v = *count;
  // Both directions clamp to the maximum: -1 and 5000000000 each give 4294967295.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

AccountStatus current_account_status(const AccountsView* accounts) {
  AccountStatus st;
  if (!accounts || !accounts->auth) return st;  // the defaults are the "unavailable" record
  const Auth& auth = *accounts->auth;
  st.available = true;
  auto [state, email] = auth.sign_in_state();
  st.state = state;
  st.email = std::move(email);
  if (auto id = auth.account_id())
    st.pending =
        status_count(store_call([&] { return accounts->store->pending_upload_count(*id); }));
  st.name = auth.account_name();
  st.sync_consent = auth.sync_consent();
  st.share_custom_hosts = auth.share_custom_hosts();
  st.sync = accounts->sync ? accounts->sync->state() : SyncState::off;
  st.earlier_runs = status_count(
      store_call([&] { return accounts->store->earlier_run_count(auth.account_id()); }));
  // Taking the notice clears it, so one snapshot carries it and the next does not.
  st.notice = accounts->auth->take_notice();
  st.mfa_pending = auth.mfa_pending();
  st.sign_up_pending = auth.sign_up_pending();
  return st;
}

}  // namespace vantrel::app::auth
