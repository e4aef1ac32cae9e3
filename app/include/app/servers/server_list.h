#pragma once
// The reply of list_servers: the directory's servers with what their listing says they support,
// grouped by location.

#include "vantrel-protocol/server.h"

namespace vantrel::app {

ServerList server_list(ServerSnapshot snapshot);

}  // namespace vantrel::app
