// The account commands. Each runs one account operation (app/auth/account_flows.h) and
// answers the account status, a yes or no, the enrolment, or null. Accounts off answers the
// fixed "unavailable" status from account_status and "accountsUnavailable" from every other.
#include "app/auth/account_flows.h"
#include "app/auth/account_status.h"
#include "commands/area_commands.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app {
namespace {

using Auth = std::shared_ptr<auth::Auth>;
using Sync = std::shared_ptr<sync::SyncHandle>;
// An account operation with its arguments already bound. It receives the Auth and Sync handles
// only when run_flow calls it, after the accounts are known to be present.
template <class T>
using Flow = std::function<rt::Task<auth::FlowResult<T>>(Auth, Sync)>;

CommandError from_text(auth::ErrorText e) {
  return CommandError{std::move(e.kind), std::move(e.message)};
}

// The accounts state, or the command error of its absence.
Expected<std::shared_ptr<Accounts>> accounts_of(const ContextPtr& ctx) {
  // Absence has two forms: accounts() gives a CommandError, passed on as it is, or an Accounts
  // object without a view, turned into accountsUnavailable. run_flow dereferences view() without a
  // check of its own and relies on this.
  auto accounts = ctx->shared.app->accounts();
  if (std::holds_alternative<CommandError>(accounts)) return accounts;
  auto handle = std::get<std::shared_ptr<Accounts>>(accounts);
  if (!handle->view()) return accounts_unavailable();
  return handle;
}

// The handle is taken by value and copied into the blocking closure, so the accounts object stays
// alive until the counts are read.
rt::Task<Answer> status_answer(ContextPtr ctx, std::shared_ptr<Accounts> handle) {
  // Two counts over the history database: off the worker threads.
  auto read = [handle] { return handle->status(); };
  auto reading = ctx->runtime->run_blocking(std::move(read));
  AccountStatus answer = co_await std::move(reading);
  co_return ok_json(vantrel::to_json(answer));
}

// Skips accounts_of on purpose of the answer's shape: a missing accounts state becomes a status
// built from a null view, so this command does not fail for that reason.
rt::Task<Answer> status(ContextPtr ctx) {
  auto accounts = ctx->shared.app->accounts();
  if (std::holds_alternative<CommandError>(accounts))
    co_return ok_json(vantrel::to_json(auth::current_account_status(nullptr)));
  auto answering = status_answer(ctx, std::get<std::shared_ptr<Accounts>>(accounts));
  co_return co_await std::move(answering);
}

// Runs the operation, then answers what `write` makes of its value; the account status is
// built only after the operation let go of every lock.
template <class T, class Write>
rt::Task<Answer> run_flow(ContextPtr ctx, Flow<T> flow, Write write) {
  auto accounts = accounts_of(ctx);
  if (auto* e = std::get_if<CommandError>(&accounts)) co_return *e;
  auto handle = std::get<std::shared_ptr<Accounts>>(accounts);
  // The view belongs to the handle, which stays in this coroutine's frame and so keeps the pointer
  // valid across the await.
  const auth::AccountsView* view = handle->view();
  // flow is a by-value parameter and lives in this frame until the operation is done, so the texts
  // it captured stay valid while the operation runs.
  auto running = flow(view->auth, view->sync);
  auto result = co_await std::move(running);
  if (!result) co_return from_text(std::move(result).error());
  // The return type of write picks the answer at compile time: bool is only a marker for the
  // account status, and its value is ignored. A write that returns Answer supplies the answer
  // itself, which is why the lambdas of the other helpers spell out that return type.
  if constexpr (std::is_same_v<std::invoke_result_t<Write, T&>, bool>) {
    // The account status.
    (void)write(*result);
    auto answering = status_answer(ctx, handle);
    co_return co_await std::move(answering);
  } else {
    co_return write(*result);
  }
}

// A command answering the account status.
CommandDef status_command(std::function<Flow<api::Done>(const Args&)> prepare, ContextPtr ctx) {
  // prepare reads the arguments at once and returns a flow that owns copies, so nothing refers to
  // the Args when the task runs later. The inner lambda is no coroutine: it passes ctx and flow by
  // value to run_flow, whose frame then holds them.
  return task_command([ctx, prepare](const Args& a) {
    Flow<api::Done> flow = prepare(a);
    return [ctx, flow] { return run_flow<api::Done>(ctx, flow, [](api::Done&) { return true; }); };
  });
}

// A command answering null.
CommandDef null_command(std::function<Flow<api::Done>(const Args&)> prepare, ContextPtr ctx) {
  // Differs from status_command only in its write function, which returns an Answer and so keeps
  // run_flow from building the account status.
  return task_command([ctx, prepare](const Args& a) {
    Flow<api::Done> flow = prepare(a);
    return [ctx, flow] {
      return run_flow<api::Done>(ctx, flow, [](api::Done&) -> Answer { return ok_null(); });
    };
  });
}

// A command answering whether two-step verification is on.
CommandDef yes_no_command(std::function<Flow<bool>(const Args&)> prepare, ContextPtr ctx) {
  return task_command([ctx, prepare](const Args& a) {
    Flow<bool> flow = prepare(a);
    return [ctx, flow] {
      // The flow's value is a bool, but write returns an Answer, so run_flow takes the direct
      // branch and answers the JSON literal true or false.
      return run_flow<bool>(ctx, flow,
                            [](bool& on) -> Answer { return ok_json(on ? "true" : "false"); });
    };
  });
}

// Gives sign_out the result type run_flow expects. Nothing the sign-out yields is examined, so the
// flow ends in Done and the command goes on to answer the account status.
rt::Task<auth::FlowResult<api::Done>> signed_out(Auth auth) {
  auto leaving = auth::sign_out(std::move(auth));
  co_await std::move(leaving);
  co_return api::Done{};
}

// mfa selects what is given up: true drops a sign-in waiting for its code, false a pending
// sign-up.
rt::Task<auth::FlowResult<api::Done>> dropped(Auth auth, bool mfa) {
  // Only the in-memory state changes; nothing is sent.
  if (mfa) {
    auth->cancel_mfa();
  } else {
    auth->cancel_sign_up();
  }
  co_return api::Done{};
}

}  // namespace

namespace account_commands {

// Calls status directly and not through run_flow, whose accounts check would turn absent accounts
// into an error.
CommandDef account_status(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return status(ctx); }; });
}

CommandDef sign_in(ContextPtr ctx) {
  return status_command(
      [](const Args& a) -> Flow<api::Done> {
        // The captures are initialised when prepare runs, so a missing email or password fails as
        // an argument error before the sign-in begins.
        return [email = a.text("email"), password = a.text("password")](Auth auth, Sync) {
          return auth::sign_in(std::move(auth), email, password);
        };
      },
      ctx);
}

CommandDef verify_sign_in_code(ContextPtr ctx) {
  return status_command(
      [](const Args& a) -> Flow<api::Done> {
        return [code = a.text("code")](Auth auth, Sync) {
          return auth::verify_sign_in_code(std::move(auth), code);
        };
      },
      ctx);
}

CommandDef cancel_sign_in_code(ContextPtr ctx) {
  return status_command(
      [](const Args&) -> Flow<api::Done> {
        // Goes through status_command so that the caller gets the account status as it is after
        // the pending code step was dropped.
        return [](Auth auth, Sync) { return dropped(std::move(auth), true); };
      },
      ctx);
}

CommandDef sign_up(ContextPtr ctx) {
  return status_command(
      [](const Args& a) -> Flow<api::Done> {
        // Only the name is optional; it is handed on as read, so sign_up itself deals with a
        // missing one.
        return [email = a.text("email"), password = a.text("password"),
                name = a.optional_text("name")](Auth auth, Sync) {
          return auth::sign_up(std::move(auth), email, password, name);
        };
      },
      ctx);
}

CommandDef confirm_sign_up(ContextPtr ctx) {
  return status_command(
      [](const Args& a) -> Flow<api::Done> {
        return [code = a.text("code")](Auth auth, Sync) {
          return auth::confirm_sign_up(std::move(auth), code);
        };
      },
      ctx);
}

CommandDef resend_sign_up_code(ContextPtr ctx) {
  // Answers null, so a successful resend does not cost the database counts that an account status
  // needs.
  return null_command(
      [](const Args&) -> Flow<api::Done> {
        return [](Auth auth, Sync) { return auth::resend_sign_up_code(std::move(auth)); };
      },
      ctx);
}

CommandDef cancel_sign_up(ContextPtr ctx) {
  return status_command(
      [](const Args&) -> Flow<api::Done> {
        return [](Auth auth, Sync) { return dropped(std::move(auth), false); };
      },
      ctx);
}

CommandDef forgot_password(ContextPtr ctx) {
  return null_command(
      [](const Args& a) -> Flow<api::Done> {
        return [email = a.text("email")](Auth auth, Sync) {
          return auth::forgot_password(std::move(auth), email);
        };
      },
      ctx);
}

CommandDef reset_password(ContextPtr ctx) {
  return null_command(
      [](const Args& a) -> Flow<api::Done> {
        // All three texts are read before the operation starts, so one missing argument stops the
        // reset before anything is attempted.
        return [email = a.text("email"), code = a.text("code"), password = a.text("password")](
                   Auth auth, Sync) {
          return auth::reset_password(std::move(auth), email, code, password);
        };
      },
      ctx);
}

CommandDef set_account_name(ContextPtr ctx) {
  return status_command(
      [](const Args& a) -> Flow<api::Done> {
        return [name = a.text("name")](Auth auth, Sync) {
          return auth::set_account_name(std::move(auth), name);
        };
      },
      ctx);
}

CommandDef mfa_status(ContextPtr ctx) {
  return yes_no_command(
      [](const Args&) -> Flow<bool> {
        return [](Auth auth, Sync) { return auth::mfa_status(std::move(auth)); };
      },
      ctx);
}

CommandDef start_mfa_setup(ContextPtr ctx) {
  return task_command([ctx](const Args&) {
    return [ctx] {
      // Typed as a Flow because run_flow takes a std::function and its template argument is given
      // explicitly. There is no shared helper for this answer, since no other command returns an
      // enrolment.
      Flow<auth::MfaEnrollment> flow = [](Auth auth, Sync) {
        return auth::start_mfa_setup(std::move(auth));
      };
      // Passed through once: the enrolment is not kept after this answer.
      return run_flow<auth::MfaEnrollment>(ctx, flow, [](auth::MfaEnrollment& e) -> Answer {
        return ok_value(
            Json{{"factorId", e.factor_id}, {"qrCode", e.qr_code}, {"secret", e.secret}});
      });
    };
  });
}

CommandDef confirm_mfa_setup(ContextPtr ctx) {
  return yes_no_command(
      [](const Args& a) -> Flow<bool> {
        // factorId is the value start_mfa_setup answered with; the caller has to send it back, as
        // the enrolment is not kept on this side.
        return [factor = a.text("factorId"), code = a.text("code")](Auth auth, Sync) {
          return auth::confirm_mfa_setup(std::move(auth), factor, code);
        };
      },
      ctx);
}

CommandDef disable_mfa(ContextPtr ctx) {
  return yes_no_command(
      [](const Args&) -> Flow<bool> {
        return [](Auth auth, Sync) { return auth::disable_mfa(std::move(auth)); };
      },
      ctx);
}

CommandDef sign_out(ContextPtr ctx) {
  return status_command(
      [](const Args&) -> Flow<api::Done> {
        // The flow takes only Auth, and the status is read after the sign-out has completed, so
        // the answer shows the state that follows it.
        return [](Auth auth, Sync) { return signed_out(std::move(auth)); };
      },
      ctx);
}

CommandDef delete_cloud_data(ContextPtr ctx) {
  return status_command(
      [](const Args&) -> Flow<api::Done> {
        // The one account flow that uses the Sync handle; the others leave that parameter unnamed.
        return [](Auth auth, Sync sync) {
          return auth::delete_cloud_data(std::move(auth), std::move(sync));
        };
      },
      ctx);
}

CommandDef set_sync_consent(ContextPtr ctx) {
  return status_command(
      [](const Args& a) -> Flow<api::Done> {
        // Read as a boolean before the flow is built, so the same command serves for turning the
        // setting on and off.
        return [on = a.boolean("enabled")](Auth auth, Sync) {
          return auth::set_sync_consent(std::move(auth), on);
        };
      },
      ctx);
}

CommandDef set_share_custom_hosts(ContextPtr ctx) {
  return status_command(
      [](const Args& a) -> Flow<api::Done> {
        return [on = a.boolean("enabled")](Auth auth, Sync) {
          return auth::set_share_custom_hosts(std::move(auth), on);
        };
      },
      ctx);
}

CommandDef upload_earlier_runs(ContextPtr ctx) {
  return status_command(
      [](const Args&) -> Flow<api::Done> {
        // The status answered afterwards is read only once this operation has returned, and an
        // error from it is answered in place of the status.
        return [](Auth auth, Sync) { return auth::upload_earlier_runs(std::move(auth)); };
      },
      ctx);
}

}  // namespace account_commands
}  // namespace vantrel::app
