// The cached server list and its entity tag.
#include <gtest/gtest.h>

#include "store/store.h"
#include "support/fixtures.h"
#include "test-support/temp_dir.h"

namespace vantrel::store {
namespace {

using test_support::TempDir;
using testing::exec;

TEST(StoreCachedServers, ReplaceKeepsOrderAndTag) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  std::vector<Server> servers(3);
  for (int i = 0; i < 3; ++i) {
    // The ids run s2, s1, s0, against the order of the list, so a read sorted by id would fail the
    // comparison.
    servers[i].id = "s" + std::to_string(2 - i);
    servers[i].host = "10.0.0." + std::to_string(i + 1);
    servers[i].port = 5201;
    servers[i].label = "Server " + std::to_string(i);
  }
  store.replace_cached_servers(servers, "etag-1");
  auto got = store.cached_servers();
  EXPECT_EQ(got.servers, servers);
  EXPECT_EQ(got.etag, "etag-1");

  store.replace_cached_servers({}, std::nullopt);
  got = store.cached_servers();
  EXPECT_TRUE(got.servers.empty());
  EXPECT_EQ(got.etag, std::nullopt);
  // The tag lives in meta under this key. Storing a list without a tag must remove it, or "etag-1"
  // would go on describing a list that is gone.
  EXPECT_EQ(store.meta_get("servers_etag"), std::nullopt);
}

TEST(StoreCachedServers, OneUnreadableDocFailsTheRead) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  std::vector<Server> servers(2);
  servers[0].id = "a";
  servers[1].id = "b";
  store.replace_cached_servers(servers, std::nullopt);
  // Only b is damaged, but the whole read throws instead of passing off a alone as the full list.
  exec(store, "UPDATE cached_servers SET doc = 'nope' WHERE id = ?1", "b");
  EXPECT_THROW(store.cached_servers(), StoreError);
}

}  // namespace
}  // namespace vantrel::store
