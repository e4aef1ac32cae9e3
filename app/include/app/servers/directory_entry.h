#pragma once
// Entries of a plain directory list: a JSON array of loosely written server entries, each read
// into a DirectoryEntry and turned into a Server (or left out).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/server.h"

namespace vantrel::app {

struct DirectoryEntry {
  std::optional<std::string> host;
  std::optional<JsonValue> port;  // any JSON value; numbers and texts are used
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> sponsor;
  std::optional<JsonValue> gbps;  // any JSON value; numbers and texts are used
  std::optional<std::string> options;

  // The whole fetched body as entries, or nothing when the document is malformed as a whole.
  static std::optional<std::vector<DirectoryEntry>> deserialize_list(std::string_view body);
};

// A number from a port or gbps value: a JSON number, or the leading digits-and-dots run of a
// trimmed text.
std::optional<double> entry_number(const JsonValue& value);

std::optional<Server> directory_entry_to_server(const DirectoryEntry& entry,
                                                ServerProvenance provenance);

// Every entry that gives a server, in entry order, with the source's provenance.
std::vector<Server> directory_servers(const std::vector<DirectoryEntry>& entries,
                                      ServerProvenance provenance);

}  // namespace vantrel::app
