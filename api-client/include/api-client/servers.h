// The filter of server entries taken from the service or a cache.
#pragma once

#include <vector>

#include "vantrel-protocol/server.h"

namespace vantrel::api {

inline constexpr std::size_t kMaxHostChars = 253;

// Drops, in place and keeping the order, every server that cannot be used: an unsafe host, a host
// over 253 characters, port 0, an empty id, or one the person supplied.
void retain_valid_servers(std::vector<Server>& servers);

}  // namespace vantrel::api
