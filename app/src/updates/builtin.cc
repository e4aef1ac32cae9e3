// The feed's address and CA of this build, set when it is configured; a test build compiles
// this file again with its own values.
#include "app/updates/settings.h"

#ifndef VANTREL_UPDATE_BASE
#error "VANTREL_UPDATE_BASE must name the update feed's built-in address"
#endif
#ifndef VANTREL_UPDATE_CA_FILE
#define VANTREL_UPDATE_CA_FILE ""
#endif

namespace vantrel::app::updates {

std::string_view builtin_feed_base() { return VANTREL_UPDATE_BASE; }
std::string_view builtin_feed_ca_file() { return VANTREL_UPDATE_CA_FILE; }

}  // namespace vantrel::app::updates
