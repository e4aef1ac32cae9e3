// The TestConfig recorded with a run: what was tested, in the person's terms.
#pragma once

#include "engine/command_line.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::engine {

// The request, its option values (without password and logfile) and the server being used.
TestConfig run_config(const TestRequest& request, const OptionValueMap& values,
                      const Server& server);

}  // namespace vantrel::engine
