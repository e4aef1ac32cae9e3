// The account operations the page's account commands run, each to its end: the service call,
// the change of the sign-in state and the per-account settings, and the command error its
// failure becomes. A caller builds the account status itself once one of them succeeded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api-client/records.h"
#include "app/auth/auth.h"
#include "app/auth/command_errors.h"
#include "app/sync/sync_handle.h"
#include "runtime/task.h"

namespace vantrel::app::auth {

using api::MfaEnrollment;

template <class T>
using FlowResult = Result<T, ErrorText>;

// Signing in. Every sign-in that completes switches the account's sync consent on.
rt::Task<FlowResult<Done>> sign_in(std::shared_ptr<Auth> auth, std::string email,
                                   std::string password);
// Drops only the challenge it answered: one a newer sign-in stored meanwhile stays.
rt::Task<FlowResult<Done>> verify_sign_in_code(std::shared_ptr<Auth> auth, std::string code);

// Creating an account.
rt::Task<FlowResult<Done>> sign_up(std::shared_ptr<Auth> auth, std::string email,
                                   std::string password, std::optional<std::string> name);
rt::Task<FlowResult<Done>> confirm_sign_up(std::shared_ptr<Auth> auth, std::string code);
rt::Task<FlowResult<Done>> resend_sign_up_code(std::shared_ptr<Auth> auth);

// A forgotten password; neither touches the sign-in state.
rt::Task<FlowResult<Done>> forgot_password(std::shared_ptr<Auth> auth, std::string email);
rt::Task<FlowResult<Done>> reset_password(std::shared_ptr<Auth> auth, std::string email,
                                          std::string code, std::string password);

// The signed-in account's name at the service, then here and in the saved sign-in.
rt::Task<FlowResult<Done>> set_account_name(std::shared_ptr<Auth> auth, std::string name);

// Two-step verification with an authenticator app. The enrolment's secret passes through once.
rt::Task<FlowResult<bool>> mfa_status(std::shared_ptr<Auth> auth);
rt::Task<FlowResult<MfaEnrollment>> start_mfa_setup(std::shared_ptr<Auth> auth);
rt::Task<FlowResult<bool>> confirm_mfa_setup(std::shared_ptr<Auth> auth, std::string factor_id,
                                             std::string code);
rt::Task<FlowResult<bool>> disable_mfa(std::shared_ptr<Auth> auth);

// Forgets the sign-in here; the service is told afterwards and its answer ignored. Never fails.
rt::Task<void> sign_out(std::shared_ptr<Auth> auth);
// Deletes the account's results at the service, empties its queue here, then forgets the
// sign-in.
rt::Task<FlowResult<Done>> delete_cloud_data(std::shared_ptr<Auth> auth,
                                             std::shared_ptr<sync::SyncHandle> sync);

// Sync settings.
rt::Task<FlowResult<Done>> set_sync_consent(std::shared_ptr<Auth> auth, bool on);
rt::Task<FlowResult<Done>> set_share_custom_hosts(std::shared_ptr<Auth> auth, bool on);
// Queues the account's earlier results and wakes the upload worker.
rt::Task<FlowResult<Done>> upload_earlier_runs(std::shared_ptr<Auth> auth);

}  // namespace vantrel::app::auth
