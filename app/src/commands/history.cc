// The history commands: a page of stored runs and one run. The store's errors become command
// errors here.
#include "commands/area_commands.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/run.h"

namespace vantrel::app {
namespace {

// Passes on the exception's own text; from_message scrubs it.
CommandError history_error(const std::exception& e) {
  return CommandError::from_message("storeError", e.what());
}

// The arguments are taken by value because the coroutine outlives the call that made it.
rt::Task<Answer> list_page(ContextPtr ctx, std::optional<RunCursor> cursor,
                           std::optional<std::uint32_t> limit) {
  auto store = ctx->shared.app->store();
  // The store is either open or an error ready to be answered, so a missing history ends here
  // without a blocking read.
  if (auto* e = std::get_if<CommandError>(&store)) co_return *e;
  auto s = std::get<std::shared_ptr<store::Store>>(store);
  try {
    // The copied shared pointer keeps the store alive while the read runs on the blocking pool.
    auto read = [s, cursor, limit] { return s->list_runs(cursor, limit); };
    RunPage page = co_await ctx->runtime->run_blocking(std::move(read));
    co_return ok_json(vantrel::to_json(page));
  } catch (const std::exception& e) {
    co_return history_error(e);
  }
}

rt::Task<Answer> one_run(ContextPtr ctx, std::string id) {
  auto store = ctx->shared.app->store();
  if (auto* e = std::get_if<CommandError>(&store)) co_return *e;
  auto s = std::get<std::shared_ptr<store::Store>>(store);
  try {
    auto read = [s, id] { return s->get_run(id); };
    auto run = co_await ctx->runtime->run_blocking(std::move(read));
    // A run that is not in the store is answered with null, not with an error.
    co_return run ? ok_json(vantrel::to_json(*run)) : ok_null();
  } catch (const std::exception& e) {
    co_return history_error(e);
  }
}

}  // namespace

namespace history_commands {

CommandDef list_runs(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    auto cursor = read_record<std::optional<RunCursor>>(a, "cursor", true);
    std::optional<std::uint32_t> limit;
    // unsigned_number rejects an absent or null key, so both are sorted out first and leave the
    // limit empty. Its maximum makes the narrowing cast lossless.
    if (const Json* l = a.find("limit"); l && !l->is_null())
      limit = static_cast<std::uint32_t>(a.unsigned_number("limit", 0xffffffffu));
    return [ctx, cursor, limit] { return list_page(ctx, cursor, limit); };
  });
}

CommandDef get_run(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    std::string id = a.text("id");
    // The id is captured by value, as the Args object is gone when the task starts.
    return [ctx, id] { return one_run(ctx, id); };
  });
}

}  // namespace history_commands
}  // namespace vantrel::app
