// The last server list the directory answered, with its entity tag, kept for the next start.
#include <optional>
#include <string>
#include <vector>

#include "json_rows.h"
#include "pool.h"
#include "sqlite.h"
#include "store/store.h"

namespace vantrel::store {

// One unreadable row throws, so the caller gets the whole list or none of it. A missing tag row
// leaves `etag` unset.
CachedServers Store::cached_servers() {
  CachedServers out;
  auto conn = connection();
  {
    auto s = conn->prepare("SELECT doc FROM cached_servers ORDER BY position");
    while (s.step())
      out.servers.push_back(unreadable_on_json_error([&] { return from_json<Server>(s.text(0)); }));
  }
  auto tag = conn->prepare("SELECT value FROM meta WHERE key = 'servers_etag'");
  if (tag.step()) out.etag = tag.text(0);
  return out;
}

void Store::replace_cached_servers(const std::vector<Server>& servers,
                                   const std::optional<std::string>& etag) {
  auto conn = connection();
  // The delete, the inserts and the tag change commit together; a throw before that rolls back to
  // the previous list.
  sql::Transaction tx(*conn);
  conn->exec("DELETE FROM cached_servers");
  {
    auto s = conn->prepare("INSERT INTO cached_servers (position, id, doc) VALUES (?1, ?2, ?3)");
    for (std::size_t i = 0; i < servers.size(); ++i) {
      auto doc = unreadable_on_json_error([&] { return to_json(servers[i]); });
      // SQLite refuses new bindings on a statement that was stepped and not reset.
      s.reset();
      s.bind(1, static_cast<std::int64_t>(i)).bind(2, servers[i].id).bind(3, doc).run();
    }
  }
  // Without a tag the old one goes too, or it would vouch for a list it did not come with.
  if (etag)
    conn->prepare(
            "INSERT INTO meta (key, value) VALUES ('servers_etag', ?1) ON CONFLICT (key) DO "
            "UPDATE SET value = excluded.value")
        .bind(1, *etag)
        .run();
  else
    conn->exec("DELETE FROM meta WHERE key = 'servers_etag'");
  tx.commit();
}

}  // namespace vantrel::store
