// Small, fully populated records for the codec tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/status.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::fixtures {

Server server();
Server typed_address();
TestConfig config();
IntervalSample sample();
RunMetrics metrics();
Route route();
Run run();          // every field set, route and failed leg included
Run run_minimal();  // the optional parts absent
std::vector<RunFailure> failures();
std::vector<RunEvent> run_events();
RunSnapshot run_snapshot();
RunPage run_page();
ServerList server_list();
ServerSnapshot server_snapshot();
HostConfig host_config();
HostSnapshot host_snapshot();
std::vector<HostEvent> host_events();
AlwaysOnStatus always_on();
EngineStatus engine_status();
AccountStatus account_status();
Bootstrap bootstrap();

// The array form of a compact object text: its top-level values in order, nested values as
// they are.
std::string array_form(std::string_view compact_object);

}  // namespace vantrel::fixtures
