// The route command: traces a finished run's path and keeps it with the run.
#include "app/commands/route.h"

#include "commands/area_commands.h"

namespace vantrel::app {
namespace route_commands {

CommandDef trace_route(ContextPtr ctx) {
  return trace_route_with(std::move(ctx), system_route_tracer());
}

CommandDef trace_route_with(ContextPtr ctx, std::shared_ptr<RouteTracer> tracer) {
  return task_command([ctx, tracer](const Args& a) {
    std::string id = a.text("id");
    return [ctx, tracer, id]() -> rt::Task<Answer> { return app::trace_route(ctx, tracer, id); };
  });
}

}  // namespace route_commands
}  // namespace vantrel::app
