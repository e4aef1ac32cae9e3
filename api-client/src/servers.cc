/*
 * Removes from a list, in place, servers with an unusable host, port or id and those marked as
 * user-supplied.
 */
#include "api-client/servers.h"

#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"

namespace vantrel::api {

void retain_valid_servers(std::vector<Server>& servers) {
  std::erase_if(servers, [](const Server& s) {
    return !is_safe_argument(s.host) || char_count(s.host) > kMaxHostChars || s.port == 0 ||
           s.id.empty() || s.provenance == ServerProvenance::user_supplied;
  });
}

}  // namespace vantrel::api
