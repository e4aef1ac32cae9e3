#include "app/commands/route.h"

namespace vantrel::app {

void add_route_commands(Dispatcher& d, std::shared_ptr<CommandContext> ctx) {
  add_route_commands(d, std::move(ctx), system_route_tracer());
}

void add_route_commands(Dispatcher& d, std::shared_ptr<CommandContext> ctx,
                        std::shared_ptr<RouteTracer> tracer) {
  d.add("trace_route", task_command([ctx, tracer](const Args& a) {
          std::string id = a.text("id");
          return [ctx, tracer, id]() -> rt::Task<Answer> { return trace_route(ctx, tracer, id); };
        }));
}

}  // namespace vantrel::app
