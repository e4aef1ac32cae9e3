/*
 * Table-driven checks of the title and body that completion_notification gives for a run. run_at
 * builds each run, and the tests compare the optional pair that comes back, where an empty
 * optional means no notification. The cases vary the run's state, the figures measured, the
 * server's names and whether the app is on screen.
 */
#include <gtest/gtest.h>

#include "app/tray/notification.h"

namespace vantrel::app {
namespace {

// With metrics false, r.metrics stays unset, which differs from metrics present with both figures
// empty. The label is fixed at "Fleet 7", so a text naming it shows that the city was missing or
// passed over, as for "iperf3 lab".
vantrel::Run run_at(RunState state, std::optional<std::string> city, std::optional<double> down,
                    std::optional<double> up, bool metrics = true) {
  vantrel::Run r;
  r.state = state;
  r.server.city = std::move(city);
  r.server.label = "Fleet 7";
  if (metrics) {
    r.metrics.emplace();
    r.metrics->download_mbps = down;
    r.metrics->upload_mbps = up;
  }
  return r;
}

TEST(CompletionNotification, TextsByStateAndFigures) {
  using P = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    vantrel::Run run;
    bool on_screen;
    P want;
  } cases[] = {
      {run_at(RunState::completed, "Amsterdam", 512.4, 38.2), false,
       P{{"Test finished", "Download 512 Mbps, upload 38 Mbps to Amsterdam."}}},
      {run_at(RunState::completed, "Amsterdam", std::nullopt, 38.2), false,
       P{{"Test finished", "Upload 38 Mbps to Amsterdam."}}},
      {run_at(RunState::completed, "Amsterdam", {}, {}, false), false,
       P{{"Test finished", "Test to Amsterdam is done."}}},
      {run_at(RunState::failed, std::nullopt, {}, {}), false,
       P{{"Test failed", "The test to Fleet 7 could not finish. Open the app for details."}}},
      {run_at(RunState::failed, "iperf3 lab", {}, {}), false,
       P{{"Test failed", "The test to Fleet 7 could not finish. Open the app for details."}}},
      {run_at(RunState::cancelled, "Amsterdam", 1, 1), false, std::nullopt},
      {run_at(RunState::interrupted, "Amsterdam", 1, 1), false, std::nullopt},
      {run_at(RunState::completed, "Amsterdam", 512.4, 38.2), true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(completion_notification(c.run, c.on_screen), c.want);
}

TEST(CompletionNotification, AServerWithoutAShowableNameIsTheTestServer) {
  // Each pair leaves nothing to show: missing or empty names, a blank label, or names containing
  // "iperf" in either case.
  for (auto [city, label] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, ""},
                             {"", "IPERF public"},
                             {"Ping.iperf.fr", " "}}) {
    auto run = run_at(RunState::completed, city, {}, {}, false);
    run.server.label = label;
    EXPECT_EQ(completion_notification(run, false)->second, "Test to the test server is done.");
  }
}

}  // namespace
}  // namespace vantrel::app
