// What the test build of the client adds: shorter time-outs.
#pragma once

#include <chrono>

#include "api-client/client.h"

namespace vantrel::api::detail {

// ApiClient::create with other time-outs, so that tests of a silent service end in seconds. Only
// in the test build; the shipped client always has the fixed ones.
Result<ApiClient, ClientBuildError> create_with_timeouts(std::string_view base,
                                                         std::string_view user_agent,
                                                         std::chrono::milliseconds connect,
                                                         std::chrono::milliseconds total);

}  // namespace vantrel::api::detail
