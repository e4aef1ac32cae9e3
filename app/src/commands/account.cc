// The account commands. Accounts off answers the fixed "unavailable" status, never an error.
#include "api-client/account_status.h"
#include "commands/area_commands.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app {
namespace {

rt::Task<Answer> status(ContextPtr ctx) {
  auto accounts = ctx->shared.app->accounts();
  if (std::holds_alternative<CommandError>(accounts))
    co_return ok_json(vantrel::to_json(api::current_account_status(nullptr)));
  auto handle = std::get<std::shared_ptr<Accounts>>(accounts);
  // Two counts over the history database: off the worker threads.
  auto read = [handle] { return handle->status(); };
  AccountStatus answer = co_await ctx->runtime->run_blocking(std::move(read));
  co_return ok_json(vantrel::to_json(answer));
}

}  // namespace

namespace account_commands {

CommandDef account_status(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return status(ctx); }; });
}

}  // namespace account_commands
}  // namespace vantrel::app
