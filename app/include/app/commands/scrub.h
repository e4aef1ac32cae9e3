#pragma once
#include <string>
#include <string_view>

namespace vantrel::app {
// Every text that leaves the core through a command passes this: the engine's name reads "engine".
std::string scrub(std::string_view text);
}  // namespace vantrel::app
