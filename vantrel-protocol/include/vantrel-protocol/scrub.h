// Text helpers the whole core shares.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// A copy in which every "iperf" (ASCII letters in any case, a following "3" included) reads
// "engine". Every text meant for a person passes it before it leaves the core.
std::string scrub_engine_name(std::string_view text);

// True when the text may stand as one command-line value or host name: not empty, not starting
// with "-", no white space and no control character.
bool is_safe_argument(std::string_view text);

}  // namespace vantrel
