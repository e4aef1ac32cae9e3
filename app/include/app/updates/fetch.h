#pragma once
// One HTTPS GET of the update feed: a manifest or a package. Certificates are always checked,
// redirects stay on HTTPS, every request has a connect and an overall time-out, and the body is
// read only up to a cap.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "api-client/plain_get.h"

namespace vantrel::app::updates {

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds total_timeout{std::chrono::minutes(1)};
  std::uint64_t body_cap = 1 << 20;
};

struct FetchReply {
  long status = 0;
  std::string body;
};

// Why a fetch failed, in words for the person; `bad_address` when the address does not parse.
struct FetchFailure {
  bool bad_address = false;
  std::string why;
};

using api::OnPiece;

// The reply, or why there is none. `ca_file` empty: the system's trust store.
std::variant<FetchReply, FetchFailure> fetch(const std::string& url, const std::string& ca_file,
                                             const FetchLimits& limits,
                                             const OnPiece& on_piece = {});

}  // namespace vantrel::app::updates
