#pragma once
// Registers trace_route.

#include <memory>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/route.h"

namespace vantrel::app {

void add_route_commands(Dispatcher& dispatcher, std::shared_ptr<CommandContext> context);
// The same with a tracer of the caller's (tests stand in for the network here).
void add_route_commands(Dispatcher& dispatcher, std::shared_ptr<CommandContext> context,
                        std::shared_ptr<RouteTracer> tracer);

}  // namespace vantrel::app
