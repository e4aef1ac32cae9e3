// The route command: traces a finished run's path and keeps it with the run.
#include "app/commands/route.h"

#include "commands/area_commands.h"

namespace vantrel::app {
namespace route_commands {
namespace {

rt::Task<Answer> answer_route(ContextPtr ctx, std::shared_ptr<RouteTracer> tracer, std::string id) {
  const AppState& state = *ctx->shared.app;
  // The gate passed here is the one a run start waits for, which keeps a trace and a new test
  // apart. The store handle is passed on as it is.
  RouteParts parts{.runtime = ctx->runtime,
                   .gate = ctx->shared.route_gate,
                   .runs = state.runs,
                   .store = state.store_handle,
                   .tracer = std::move(tracer)};
  auto traced = co_await trace_run_route(std::move(parts), std::move(id));
  if (auto* failure = std::get_if<RouteFailure>(&traced)) co_return route_command_error(*failure);
  co_return ok_json(vantrel::to_json(std::get<Route>(traced)));
}

}  // namespace

CommandDef trace_route(ContextPtr ctx) {
  // The tracer is made once, when the command is built, and shared by its later calls.
  return trace_route_with(std::move(ctx), system_route_tracer());
}

CommandDef trace_route_with(ContextPtr ctx, std::shared_ptr<RouteTracer> tracer) {
  return task_command([ctx, tracer](const Args& a) {
    std::string id = a.text("id");
    // A plain function that returns the coroutine's task; the captures are copied into its
    // parameters.
    return [ctx, tracer, id]() -> rt::Task<Answer> { return answer_route(ctx, tracer, id); };
  });
}

}  // namespace route_commands
}  // namespace vantrel::app
