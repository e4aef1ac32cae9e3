// Writes ui/bindings/records.ts from the record declarations.
#include "vantrel-protocol/bindings.h"
#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/status.h"
#include "vantrel-protocol/test_request.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string content =
      "// Generated from the record declarations of vantrel-protocol by records_bindgen.\n"
      "// Do not edit: build the `bindings` target instead.\n\n";
  content += ts_declarations<
      // runs
      RunState, LegKind, Leg, SkipReason, SkippedLeg, Verdict, Run, RunFailure, TestMode, Protocol,
      Direction, Target, RunLimit, TestConfig, QuickProtocol, QuickSettings, TestRequest,
      StreamPoint, IntervalSample, DirectionTotals, CpuUse, UdpTotals, RttTotals, StreamTotals,
      EndSummary, RunMetrics,
      // servers and routes
      Listing, ServerProvenance, ServerListSource, ListedSupport, Server, ServerGroup, ServerList,
      ServerSnapshot, Hop, Route,
      // live view and history
      LegProgress, RunSnapshot, RunEvent, RunCursor, RunPage,
      // hosting
      StopAfter, HostConfig, HostState, HostDirection, SessionOutcome, StopReason, HostFailure,
      HostSample, ActiveTest, SessionTest, HostSnapshot, HostEventKind, HostEvent, HostAddress,
      ServiceCondition, AlwaysOnStatus,
      // status
      EngineSource, EngineStatus, AccountState, SignedOutNotice, SyncState, AccountStatus,
      Bootstrap>();
  content.pop_back();  // one line end at the end of the file
  return bindings_main(argc, argv, content);
}
