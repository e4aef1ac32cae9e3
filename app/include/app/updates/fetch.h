#pragma once
// One HTTPS GET of the update feed: a manifest or a package. Certificates are always checked,
// redirects stay on HTTPS, every request has a connect and an overall time-out, and the body is
// read only up to a cap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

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

// Called for every piece received: its length and the announced total (none when the server
// announced no size).
using OnPiece = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// The reply, or a description of the failure for the person. `ca_file` empty: the system's
// trust store.
std::variant<FetchReply, std::string> fetch(const std::string& url, const std::string& ca_file,
                                            const FetchLimits& limits,
                                            const OnPiece& on_piece = {});

}  // namespace vantrel::app::updates
