// ASCII and white-space helpers of the service client.
#pragma once

#include <string>
#include <string_view>

#include "vantrel-protocol/text.h"

namespace vantrel::api::detail {

using ::vantrel::trim_white_space;

std::string ascii_lower(std::string_view text);

}  // namespace vantrel::api::detail
