#include "api-client/servers.h"

#include <algorithm>

#include "vantrel-protocol/scrub.h"

namespace vantrel::api {

namespace {
std::size_t char_count(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}
}  // namespace

void retain_valid_servers(std::vector<Server>& servers) {
  std::erase_if(servers, [](const Server& s) {
    return !is_safe_argument(s.host) || char_count(s.host) > kMaxHostChars || s.port == 0 ||
           s.id.empty() || s.provenance == ServerProvenance::user_supplied;
  });
}

}  // namespace vantrel::api
