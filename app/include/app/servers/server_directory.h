#pragma once
// The one supplier of the list of test servers: fetched from the service with an entity tag,
// kept as the last good copy (history database, or servers.json without one), replaced by the
// built-in public servers when nothing else is there, and held in memory after the first load.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "api-client/client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store/store.h"
#include "vantrel-protocol/server.h"

namespace vantrel::app {

inline constexpr std::size_t kServerListCap = 4'194'304;
inline constexpr std::chrono::seconds kDirectoryListTimeout{6};

namespace directory_source {
struct Service {
  api::ApiClient client;
};
struct NoService {};
// A directory list at a URL; its entries become servers with provenance "fleet".
struct FleetList {
  std::string url;
};
// The same, with provenance "publicDirectory".
struct PublicList {
  std::string url;
};
}  // namespace directory_source

using DirectorySource = std::variant<directory_source::Service, directory_source::NoService,
                                     directory_source::FleetList, directory_source::PublicList>;

// The three built-in public servers, source "bundled", made anew on each call.
ServerSnapshot builtin_servers();

// A ServerSnapshot document (the service's answer, servers.json); none when unreadable.
std::optional<ServerSnapshot> read_server_snapshot(std::string_view text);

class ServerDirectory {
 public:
  ServerDirectory(rt::Runtime& runtime, std::optional<std::filesystem::path> cache_file,
                  DirectorySource source, std::shared_ptr<store::Store> store,
                  std::string app_version);

  // The held snapshot, or a refresh first when forced or when none is held. Never fails.
  rt::Task<ServerSnapshot> load(bool force);

 private:
  // The whole refresh, fallbacks included; blocks on network, database and file work.
  ServerSnapshot refresh();
  std::optional<ServerSnapshot> refresh_from_service(const api::ApiClient& client);
  std::optional<ServerSnapshot> refresh_from_list(const std::string& url,
                                                  ServerProvenance provenance);
  void persist(const ServerSnapshot& fresh);
  ServerSnapshot fallback();

  rt::Runtime* runtime_;
  std::optional<std::filesystem::path> cache_file_;
  DirectorySource source_;
  std::shared_ptr<store::Store> store_;
  std::string app_version_;
  // Held only to copy or replace the snapshot, never across a refresh.
  mutable std::shared_mutex mu_;
  std::optional<ServerSnapshot> current_;
};

}  // namespace vantrel::app
