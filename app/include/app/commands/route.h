#pragma once
// The route command, built with the system's tracer or with one of the caller's (tests stand in
// for the network there).

#include <memory>

#include "app/commands/dispatcher.h"
#include "app/commands/surface.h"
#include "app/route/route_trace.h"

namespace vantrel::app::route_commands {

CommandDef trace_route(ContextPtr ctx);
CommandDef trace_route_with(ContextPtr ctx, std::shared_ptr<RouteTracer> tracer);

}  // namespace vantrel::app::route_commands
