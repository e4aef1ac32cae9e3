#pragma once

#include <string>
#include <string_view>

namespace vantrel::api::detail {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace vantrel::api::detail
