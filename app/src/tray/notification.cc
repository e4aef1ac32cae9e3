/*
 * Decides whether a run earns a notification and words its title and body. Nothing is returned
 * while the app is on screen, or for a state other than failed or completed. Missing speeds are
 * left out of the text, and a place that cannot be shown is replaced by a neutral phrase.
 */
#include "app/tray/notification.h"

#include <fmt/format.h>

#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"

namespace vantrel::app {
namespace {

// The city, else the label; one that is missing or names the engine is never shown.
std::string place_of(const Server& server) {
  for (const std::optional<std::string>& name : {server.city, std::optional(server.label)}) {
    if (!name) continue;
    std::string_view text = trim_white_space(*name);
    if (text.empty() || scrub_engine_name(text) != text) continue;
    return std::string(text);
  }
  return "the test server";
}

}  // namespace

std::optional<std::pair<std::string, std::string>> completion_notification(const Run& run,
                                                                           bool on_screen) {
  if (on_screen) return std::nullopt;
  const std::string place = place_of(run.server);
  if (run.state == RunState::failed)
    return std::pair{
        std::string("Test failed"),
        fmt::format("The test to {} could not finish. Open the app for details.", place)};
  if (run.state != RunState::completed) return std::nullopt;
  std::string speeds;
  if (run.metrics && run.metrics->download_mbps)
    speeds = fmt::format("download {:.0f} Mbps", *run.metrics->download_mbps);
  if (run.metrics && run.metrics->upload_mbps) {
    if (!speeds.empty()) speeds += ", ";
    speeds += fmt::format("upload {:.0f} Mbps", *run.metrics->upload_mbps);
  }
  if (speeds.empty())
    return std::pair{std::string("Test finished"), fmt::format("Test to {} is done.", place)};
  // speeds starts with "download" or "upload" here, so the shift turns a small letter into its
  // capital. Metrics of 93.6 and 12.2 give "Download 94 Mbps, upload 12 Mbps".
  speeds[0] = static_cast<char>(speeds[0] - 'a' + 'A');
  return std::pair{std::string("Test finished"), fmt::format("{} to {}.", speeds, place)};
}

}  // namespace vantrel::app
