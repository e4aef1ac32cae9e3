#pragma once
// A plain GET of a public document (a directory list), apart from the service client: redirects
// are followed (HTTP and HTTPS only), certificates are checked against the system's trust store,
// and the body is read whole up to a cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/result.h"

namespace vantrel::api {

struct PlainReply {
  std::uint16_t status = 0;
  std::string body;
};

// TooLarge: the body, decoded, grew past the cap (or was announced past it); reading stopped
// there.
enum class PlainGetError { client, url, send, too_large };

struct PlainGetFailure {
  PlainGetError kind = PlainGetError::client;
  std::string detail;  // the HTTP library's own words, for a bad address or a failed transfer
};

// Called for every piece of a 200 reply's body: its length and the announced total (none when
// the server announced no size).
using OnPiece = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// What a caller with stricter needs adds (the update feed); the defaults are a directory list's.
struct PlainGetOptions {
  std::chrono::milliseconds connect_timeout{0};  // zero: the HTTP library's own
  bool https_only = false;                       // the address and every redirect
  std::string ca_file;                           // empty: the system's trust store
  // With progress, no content encoding is asked for, so the pieces add up to the announced size.
  OnPiece on_piece;
};

// Without progress, any content encoding the HTTP library knows is accepted, so `body_cap`
// bounds the decoded body: a small compressed body may stand for a very large one. An empty
// `user_agent` sends none.
Result<PlainReply, PlainGetFailure> plain_get(std::string_view url, std::string_view user_agent,
                                              std::chrono::milliseconds total_timeout,
                                              std::size_t body_cap,
                                              const PlainGetOptions& options = {});

// "404 Not Found": the code with its standard reason phrase (the code alone when it has none).
std::string status_text(std::uint16_t status);

}  // namespace vantrel::api
