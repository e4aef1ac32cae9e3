#include "app/servers/server_list.h"

#include "engine/command_line.h"
#include "engine/groups.h"

namespace vantrel::app {

ServerList server_list(ServerSnapshot snapshot) {
  ServerList out;
  out.servers = std::move(snapshot.servers);
  for (auto& server : out.servers)
    server.listed_support = engine::listed_support(server.listed_options);
  out.groups = engine::location_groups(out.servers);
  out.last_updated_at = std::move(snapshot.last_updated_at);
  out.source = snapshot.source;
  return out;
}

}  // namespace vantrel::app
