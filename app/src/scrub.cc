/*
 * Forwards text to the protocol library's scrub_engine_name and returns its result.
 */
#include "app/scrub.h"

#include "vantrel-protocol/scrub.h"

namespace vantrel::app {

std::string scrub(std::string_view text) { return vantrel::scrub_engine_name(text); }

}  // namespace vantrel::app
