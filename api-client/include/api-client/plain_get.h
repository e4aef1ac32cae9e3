#pragma once
// A plain GET of a public document (a directory list), apart from the service client: redirects
// are followed (HTTP and HTTPS only), certificates are checked against the system's trust store,
// and the body is read whole up to a cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api-client/result.h"

namespace vantrel::api {

struct PlainReply {
  std::uint16_t status = 0;
  std::string body;
};

// TooLarge: the body, decoded, grew past the cap; reading stopped there.
enum class PlainGetError { Client, Url, Send, TooLarge };

// Any content encoding the HTTP library knows is accepted, so `body_cap` bounds the decoded
// body: a small compressed body may stand for a very large one.
Result<PlainReply, PlainGetError> plain_get(std::string_view url, std::string_view user_agent,
                                            std::chrono::milliseconds total_timeout,
                                            std::size_t body_cap);

// "404 Not Found": the code with its standard reason phrase (the code alone when it has none).
std::string status_text(std::uint16_t status);

}  // namespace vantrel::api
