#pragma once
// Fixed texts that speak of the platform, reworded once for Linux with the same sense and shape.

#include <string_view>

namespace vantrel::app::linux_texts {

inline constexpr std::string_view kElevationDeclined =
    "The system did not get administrator permission, so nothing was changed. To host without it, "
    "turn off Keep running after restarts: the server then runs only while the app is open.";

}  // namespace vantrel::app::linux_texts
