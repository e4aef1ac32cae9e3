#include "app/servers/server_directory.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "api-client/plain_get.h"
#include "api-client/servers.h"
#include "app/servers/directory_entry.h"
#include "runtime/files.h"
#include "runtime/log_line.h"
#include "vantrel-protocol/time.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::servers";
constexpr std::string_view kEtagKey = "servers_etag";
constexpr std::string_view kFetchedAtKey = "servers_fetched_at";

Server builtin(std::string host, std::string city, std::string country) {
  Server s;
  s.id = host + ":5201";
  s.host = std::move(host);
  s.port = 5201;
  s.label = city;
  s.city = std::move(city);
  s.country = std::move(country);
  s.provenance = ServerProvenance::public_directory;
  return s;
}

// Only visible ASCII and tabs pass into a stored tag (it goes back out as a header).
bool usable_etag(std::string_view tag) {
  for (unsigned char c : tag)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::vector<Server> valid(std::vector<Server> servers) {
  api::retain_valid_servers(servers);
  return servers;
}

// A failed meta write is of no consequence: the time is informative only.
void put_fetched_at(store::Store& store, const std::string& now) {
  try {
    store.meta_put(kFetchedAtKey, now);
  } catch (const std::exception&) {
  }
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

ServerSnapshot builtin_servers() {
  ServerSnapshot s;
  s.servers = {builtin("speedtest.serverius.net", "Dronten", "NL"),
               builtin("ping.online.net", "Paris", "FR"),
               builtin("lon.speedtest.clouvider.net", "London", "GB")};
  s.source = ServerListSource::bundled;
  return s;
}

std::optional<ServerSnapshot> read_server_snapshot(std::string_view text) {
  try {
    return from_json<ServerSnapshot>(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

ServerDirectory::ServerDirectory(rt::Runtime& runtime,
                                 std::optional<std::filesystem::path> cache_file,
                                 DirectorySource source, std::shared_ptr<store::Store> store,
                                 std::string app_version)
    : runtime_(&runtime),
      cache_file_(std::move(cache_file)),
      source_(std::move(source)),
      store_(std::move(store)),
      app_version_(std::move(app_version)) {}

rt::Task<ServerSnapshot> ServerDirectory::load(bool force) {
  if (!force) {
    std::shared_lock lock(mu_);
    if (current_) co_return *current_;
  }
  auto work = [this] { return refresh(); };
  ServerSnapshot result = co_await runtime_->run_blocking(std::move(work));
  {
    std::unique_lock lock(mu_);
    current_ = result;
  }
  co_return result;
}

ServerSnapshot ServerDirectory::refresh() {
  std::optional<ServerSnapshot> fresh;
  if (auto* service = std::get_if<directory_source::Service>(&source_)) {
    fresh = refresh_from_service(service->client);
  } else if (auto* fleet = std::get_if<directory_source::FleetList>(&source_)) {
    fresh = refresh_from_list(fleet->url, ServerProvenance::fleet);
  } else if (auto* list = std::get_if<directory_source::PublicList>(&source_)) {
    fresh = refresh_from_list(list->url, ServerProvenance::public_directory);
  }
  if (!fresh) return fallback();
  persist(*fresh);
  return std::move(*fresh);
}

std::optional<ServerSnapshot> ServerDirectory::refresh_from_service(const api::ApiClient& client) {
  std::vector<Server> held;
  std::optional<std::string> stored_tag;
  if (store_) {
    try {
      auto cached = store_->cached_servers();
      held = valid(std::move(cached.servers));
      stored_tag = std::move(cached.etag);
    } catch (const std::exception&) {
      // Counts as nothing stored.
    }
  }
  auto unavailable = [](const api::ApiError& e) -> std::optional<ServerSnapshot> {
    rt::log_event(spdlog::level::info, kTarget, "server list unavailable; using the last good copy",
                  {{"error", e.text()}});
    return std::nullopt;
  };
  auto empty = []() -> std::optional<ServerSnapshot> {
    rt::log_event(spdlog::level::warn, kTarget,
                  "the server list came back empty; keeping the last good copy", {});
    return std::nullopt;
  };

  api::Request request = client.request("GET", "/v1/servers");
  request.read_limit = kServerListCap;
  if (stored_tag && !held.empty()) request.headers.emplace_back("If-None-Match", *stored_tag);
  auto sent = client.send(std::move(request));
  if (!sent) return unavailable(sent.error());

  if (sent->status() == 304) {
    if (held.empty()) return empty();
    if (store_) put_fetched_at(*store_, now_rfc3339());
    ServerSnapshot snapshot;
    snapshot.servers = std::move(held);
    snapshot.last_updated_at = now_rfc3339();
    snapshot.source = ServerListSource::network;
    return snapshot;
  }
  auto checked = client.check_status(std::move(*sent));
  if (!checked) return unavailable(checked.error());
  const api::Reply& reply = *checked;

  std::optional<std::string> tag = reply.header("ETag");
  if (tag && !usable_etag(*tag)) tag.reset();

  auto body = api::read_body_limited(reply, kServerListCap);
  if (!body) return unavailable(body.error());
  const auto unexpected = api::ApiError::of(api::ApiError::Kind::unexpected);
  const auto* text = std::get_if<std::string>(&*body);
  if (!text) return unavailable(unexpected);
  auto document = read_server_snapshot(*text);
  if (!document) return unavailable(unexpected);
  auto servers = valid(std::move(document->servers));
  if (servers.empty()) return empty();

  const std::string now = now_rfc3339();
  if (store_) {
    try {
      store_->replace_cached_servers(servers, tag);
    } catch (const std::exception& e) {
      rt::log_event(spdlog::level::warn, kTarget, "could not cache the server list",
                    {{"error", e.what()}});
    }
    put_fetched_at(*store_, now);
  }
  ServerSnapshot snapshot;
  snapshot.servers = std::move(servers);
  snapshot.last_updated_at = now;
  snapshot.source = ServerListSource::network;
  return snapshot;
}

std::optional<ServerSnapshot> ServerDirectory::refresh_from_list(const std::string& url,
                                                                 ServerProvenance provenance) {
  auto got = api::plain_get(
      url, "OrbelenTrafficGenerator/" + app_version_,
      std::chrono::duration_cast<std::chrono::milliseconds>(kDirectoryListTimeout), kServerListCap);
  if (!got) return std::nullopt;
  if (got->status < 200 || got->status > 299) {
    rt::log_event(spdlog::level::warn, kTarget, "server directory returned an error",
                  {{"status", api::status_text(got->status)}});
    return std::nullopt;
  }
  auto entries = DirectoryEntry::deserialize_list(got->body);
  if (!entries) return std::nullopt;
  auto servers = directory_servers(*entries, provenance);
  if (servers.empty()) return std::nullopt;
  ServerSnapshot snapshot;
  snapshot.servers = std::move(servers);
  snapshot.last_updated_at = now_rfc3339();
  snapshot.source = ServerListSource::network;
  return snapshot;
}

void ServerDirectory::persist(const ServerSnapshot& fresh) {
  if (store_) {
    // A service list was stored with its tag when it arrived.
    if (std::holds_alternative<directory_source::Service>(source_)) return;
    try {
      store_->replace_cached_servers(fresh.servers, std::nullopt);
    } catch (const std::exception&) {
    }
    return;
  }
  if (!cache_file_) return;
  std::error_code ec;
  std::filesystem::create_directories(cache_file_->parent_path(), ec);
  if (const int error = rt::replace_file(*cache_file_, to_json_pretty(fresh), 0600))
    rt::log_event(spdlog::level::warn, kTarget, "could not keep the server list",
                  {{"error", std::strerror(error)}});
}

ServerSnapshot ServerDirectory::fallback() {
  if (store_) {
    std::vector<Server> servers;
    try {
      servers = valid(store_->cached_servers().servers);
    } catch (const std::exception&) {
      return builtin_servers();
    }
    if (servers.empty()) return builtin_servers();
    ServerSnapshot snapshot;
    snapshot.servers = std::move(servers);
    try {
      snapshot.last_updated_at = store_->meta_get(kFetchedAtKey);
    } catch (const std::exception&) {
    }
    snapshot.source = ServerListSource::cache;
    return snapshot;
  }
  if (!cache_file_) return builtin_servers();
  auto text = read_whole(*cache_file_);
  if (!text) return builtin_servers();
  auto document = read_server_snapshot(*text);
  if (!document) return builtin_servers();
  auto servers = valid(std::move(document->servers));
  if (servers.empty()) return builtin_servers();
  document->servers = std::move(servers);
  document->source = ServerListSource::cache;
  return std::move(*document);
}

}  // namespace vantrel::app
