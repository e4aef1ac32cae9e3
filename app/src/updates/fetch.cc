/*
 * Downloads one address over HTTPS within the given time and size limits and reduces the client's
 * error kinds to a FetchFailure. The HTTP status is handed on unjudged, so a FetchReply alone does
 * not mean success and the caller must look at its status.
 */
#include "app/updates/fetch.h"

#include "api-client/plain_get.h"

namespace vantrel::app::updates {

std::variant<FetchReply, FetchFailure> fetch(const std::string& url, const std::string& ca_file,
                                             const FetchLimits& limits, const OnPiece& on_piece) {
  const api::PlainGetOptions options{.connect_timeout = limits.connect_timeout,
                                     .https_only = true,
                                     .ca_file = ca_file,
                                     .on_piece = on_piece};
  auto got = api::plain_get(url, {}, limits.total_timeout, limits.body_cap, options);
  if (got) return FetchReply{got->status, std::move(got->body)};
  const auto& failure = got.error();
  // Only a url failure sets the first field to true; client leaves the switch for the general text
  // below.
  switch (failure.kind) {
    case api::PlainGetError::url:
      return FetchFailure{true, failure.detail};
    case api::PlainGetError::too_large:
      return FetchFailure{false, "the download is too large"};
    case api::PlainGetError::send:
      return FetchFailure{false, failure.detail};
    case api::PlainGetError::client:
      break;
  }
  return FetchFailure{false, "the download could not be prepared"};
}

}  // namespace vantrel::app::updates
