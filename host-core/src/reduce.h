// The hosted server's JSON-stream output turned into events, and the one rule by which an event
// changes a snapshot. Plain computation: nothing here waits; events leave through `Emit`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vantrel-protocol/hosting.h"

namespace vantrel::host {

struct StreamSum {
  double bits_per_second = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  bool operator==(const StreamSum&) const = default;
};

namespace server_line {
struct Start {  // a client connected and its test begins
  std::string client;
  std::string protocol;
  HostDirection direction = HostDirection::receiving;
  bool operator==(const Start&) const = default;
};
struct Interval {
  double start = 0;
  double end = 0;
  double bits_per_second = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Interval&) const = default;
};
struct End {
  std::optional<std::pair<StreamSum, StreamSum>> sums;  // (sent, received)
  bool operator==(const End&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
}  // namespace server_line

using ServerLine = std::variant<server_line::Start, server_line::Interval, server_line::End,
                                server_line::Error, server_line::Ignored>;

// The test in progress on one engine child.
struct ActiveSession {
  std::string client;
  std::string protocol;
  HostDirection direction = HostDirection::receiving;
  std::uint64_t bytes = 0;
  double latest_end = 0;  // seconds
};

// What the supervisor knows of one engine child; a fresh one for every child.
struct SessionTracker {
  std::optional<ActiveSession> active;
  std::uint32_t finished = 0;  // sessions closed, completed or interrupted
  bool listening_announced = false;
  std::optional<HostFailure> pending_failure;  // a listening error seen with no test running
  std::optional<std::string> last_error;
};

// How the reduction sends an event (the supervisor numbers and folds it).
using Emit = std::function<void(HostEventKind)>;

ServerLine parse_server_line(std::string_view line);

// Reads one output line and updates the tracker, sending Listening, ClientConnected, Interval
// and TestFinished as they arise.
void handle_server_line(const Emit& emit, const HostConfig& config, SessionTracker& tracker,
                        std::string_view line);

// Marks the child as listening and sends Listening; callers check it was not announced yet.
void announce_listening(const Emit& emit, const HostConfig& config, SessionTracker& tracker);

// Closes the active session, if any, and sends TestFinished.
void finish_session(const Emit& emit, SessionTracker& tracker,
                    const std::optional<std::pair<StreamSum, StreamSum>>& sums,
                    SessionOutcome outcome);

// The listening failure an engine error names, if it is one.
std::optional<HostFailure> bind_failure(std::string_view text, const HostConfig& config);

namespace reduce {
// Folds one event into the snapshot; an event at or below its last_seq changes nothing.
void apply(HostSnapshot& snapshot, const HostEvent& event);
}  // namespace reduce

}  // namespace vantrel::host
