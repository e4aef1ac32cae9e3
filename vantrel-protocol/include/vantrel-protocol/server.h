// Test servers, the server directory and its cached form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel-protocol/json.h"

namespace vantrel {

// One answer of a listing about one engine option.
enum class Listing { listed, not_listed, unknown };
// Where a Server record came from.
enum class ServerProvenance { fleet, public_directory, user_supplied };
// Where a server list came from.
enum class ServerListSource { network, cache, bundled };

// What a server's listing tells about reverse mode ("-R") and UDP ("-u").
struct ListedSupport {
  Listing reverse = Listing::unknown;
  Listing udp = Listing::unknown;
  bool operator==(const ListedSupport&) const = default;
};

struct Server {
  std::string id;  // a typed address gets "host:port"
  std::string host;
  std::uint16_t port = 0;                 // first port of a listed range
  std::optional<std::uint16_t> port_max;  // last port of a listed range
  std::string label;
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> sponsor;
  std::optional<std::uint32_t> line_rate_mbps;
  std::optional<std::string> listed_options;  // as the listing writes them ("-R -u")
  std::optional<ListedSupport> listed_support;
  ServerProvenance provenance = ServerProvenance::fleet;
  bool operator==(const Server&) const = default;
};

// One location group over a server list.
struct ServerGroup {
  std::string id;  // "loc:" followed by the group's key
  std::string label;
  std::vector<std::string> server_ids;
  bool operator==(const ServerGroup&) const = default;
};

// Reply of list_servers.
struct ServerList {
  std::vector<Server> servers;
  std::vector<ServerGroup> groups;
  std::optional<std::string> last_updated_at;
  ServerListSource source = ServerListSource::bundled;
  bool operator==(const ServerList&) const = default;
};

// The directory as cached (servers.json, pretty) and handed to the first paint.
struct ServerSnapshot {
  std::vector<Server> servers;
  std::optional<std::string> last_updated_at;
  ServerListSource source = ServerListSource::bundled;
  bool operator==(const ServerSnapshot&) const = default;
};

// servers.json: the pretty form of a snapshot.
std::string to_json_pretty(const ServerSnapshot& s);

template <>
struct DescribeEnum<Listing> {
  static constexpr std::string_view name = "Listing";
  static constexpr std::array<std::string_view, 3> names = {"listed", "notListed", "unknown"};
};
template <>
struct DescribeEnum<ServerProvenance> {
  static constexpr std::string_view name = "ServerProvenance";
  static constexpr std::array<std::string_view, 3> names = {"fleet", "publicDirectory",
                                                            "userSupplied"};
};
template <>
struct DescribeEnum<ServerListSource> {
  static constexpr std::string_view name = "ServerListSource";
  static constexpr std::array<std::string_view, 3> names = {"network", "cache", "bundled"};
};
template <>
struct Describe<ListedSupport> {
  static constexpr std::string_view name = "ListedSupport";
  static inline const auto fields = std::make_tuple(decl::req("reverse", &ListedSupport::reverse),
                                                    decl::req("udp", &ListedSupport::udp));
};
template <>
struct Describe<Server> {
  using T = Server;
  static constexpr std::string_view name = "Server";
  static inline const auto fields = std::make_tuple(
      decl::req("id", &T::id), decl::req("host", &T::host), decl::req("port", &T::port),
      decl::nullable("portMax", &T::port_max), decl::req("label", &T::label),
      decl::nullable("country", &T::country), decl::nullable("city", &T::city),
      decl::nullable("sponsor", &T::sponsor), decl::nullable("lineRateMbps", &T::line_rate_mbps),
      decl::nullable("listedOptions", &T::listed_options),
      decl::nullable("listedSupport", &T::listed_support), decl::req("provenance", &T::provenance));
};
template <>
struct Describe<ServerGroup> {
  static constexpr std::string_view name = "ServerGroup";
  static inline const auto fields =
      std::make_tuple(decl::req("id", &ServerGroup::id), decl::req("label", &ServerGroup::label),
                      decl::req("serverIds", &ServerGroup::server_ids));
};
template <>
struct Describe<ServerList> {
  using T = ServerList;
  static constexpr std::string_view name = "ServerList";
  static inline const auto fields = std::make_tuple(
      decl::req("servers", &T::servers), decl::req("groups", &T::groups),
      decl::nullable("lastUpdatedAt", &T::last_updated_at), decl::req("source", &T::source));
};
template <>
struct Describe<ServerSnapshot> {
  using T = ServerSnapshot;
  static constexpr std::string_view name = "ServerSnapshot";
  static inline const auto fields = std::make_tuple(
      decl::req("servers", &T::servers), decl::nullable("lastUpdatedAt", &T::last_updated_at),
      decl::req("source", &T::source));
};

}  // namespace vantrel
