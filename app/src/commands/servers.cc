// The server commands: the directory grouped by location, and the round-trip probes of the
// locations' servers.
#include "app/servers/probes.h"
#include "app/servers/server_list.h"
#include "commands/area_commands.h"
#include "engine/preflight.h"
#include "vantrel-protocol/server.h"

namespace vantrel::app {
namespace {

// The snapshot is moved into server_list, which does the grouping, and only the grouped result is
// turned into JSON.
rt::Task<Answer> grouped_list(ContextPtr ctx, bool force) {
  auto snapshot = co_await ctx->shared.app->servers->load(force);
  co_return ok_json(vantrel::to_json(server_list(std::move(snapshot))));
}

rt::Task<Answer> probe_round(ContextPtr ctx) {
  // This reference leans on ctx, which the coroutine frame holds by value across both co_awaits
  // below.
  const AppState& state = *ctx->shared.app;
  auto snapshot = co_await state.servers->load(false);
  // Copied so that the callback given to the round keeps its own handle after round is moved away.
  auto runs = state.runs;
  auto network =
      state.probe_network ? state.probe_network : engine::preflight::system_network(*ctx->runtime);
  // The callback asks for the active run each time it is called, so a run started in mid-round is
  // seen too.
  ProbeRound round{*ctx->runtime, std::move(network), state.probes,
                   [runs] { return runs->active_run().has_value(); }, ProbeLimits{}};
  // Unqualified, this finds the probe_servers of vantrel::app; the command of the same name sits
  // in the nested server_commands namespace, which lookup from here does not enter.
  auto answer = co_await probe_servers(std::move(round), std::move(snapshot.servers));
  co_return ok_json(probe_answer_json(answer));
}

}  // namespace

namespace server_commands {

CommandDef list_servers(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    const bool force = a.boolean("forceRefresh");
    return [ctx, force] { return grouped_list(ctx, force); };
  });
}

CommandDef probe_servers(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return probe_round(ctx); }; });
}

}  // namespace server_commands
}  // namespace vantrel::app
