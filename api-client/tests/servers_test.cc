/*
 * Runs one mixed server list through retain_valid_servers, which edits it in place, and compares
 * the remaining ids in order.
 */
#include "api-client/servers.h"

#include <gtest/gtest.h>

namespace vantrel::api {
namespace {

Server server(std::string id, std::string host, std::uint16_t port,
              ServerProvenance p = ServerProvenance::fleet) {
  Server s;
  s.id = std::move(id);
  s.host = std::move(host);
  s.port = port;
  s.provenance = p;
  return s;
}

TEST(RetainValidServers, DropsUnusableEntriesKeepingOrder) {
  // Each dropped entry has a single flaw; f, for one, is well formed but user_supplied. The host
  // limit of 253 counts characters, not bytes: h stays with 251 + 2 characters in 255 bytes, while
  // b goes with 254.
  std::vector<Server> list = {
      server("a", std::string(253, 'h'), 5201),
      server("b", std::string(254, 'h'), 5201),
      server("c", "-oProxyCommand", 5201),
      server("d", "host with space", 5201),
      server("e", "ok.example", 0),
      server("", "ok.example", 5201),
      server("f", "ok.example", 5201, ServerProvenance::user_supplied),
      server("g", "pub.example", 5201, ServerProvenance::public_directory),
      server("h", std::string(251, 'x') + "\xc3\xa9\xc3\xa9", 5201),  // 253 characters, 255 bytes
      server("i", "", 5201),
      server("j", "fleet.example", 5202),
  };
  retain_valid_servers(list);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "g", "h", "j"}));
}

}  // namespace
}  // namespace vantrel::api
