// The engine output reader: stdout lines -> raw log copy -> parsed records -> the per-child
// fold -> ProcessEvent values on the child's bounded channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "process.h"
#include "process/lines.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "stream.h"

namespace vantrel::engine {

// What the reader has seen of one child; input of the exit classification.
struct OutputTally {
  std::optional<std::string> error_text;  // the first one only
  std::optional<std::string> version;     // from the last start, until an end takes it
  std::uint32_t omit = 0;
  std::uint64_t samples = 0;  // samples passed on
  bool started = false;
  bool end_seen = false;
  bool operator==(const OutputTally&) const = default;
};

// Folds one parsed line into the tally; answers the events to pass on, in order. Intervals
// and ends after an error or after the end are dropped.
std::vector<ProcessEvent> stream_fold(OutputTally& tally, StreamLine line);

// The child's stdout as the reader sees it; faked in tests.
using ByteSource = vantrel::process::ByteSource;

// Where raw stdout lines go; false from write_line closes it for the rest of the child.
class RawLog {
 public:
  virtual ~RawLog() = default;
  virtual bool write_line(std::string_view line) = 0;
};

// Opens `path` for appending (created when missing); nullptr when it cannot be opened.
std::unique_ptr<RawLog> open_raw_log(const std::string& path);

struct ReceiverGone {};
using ReadResult = std::variant<OutputTally, ReceiverGone>;

// Reads stdout to its end. `raw_log` may be null; it is reset after a failed write.
rt::Task<ReadResult> read_stdout(
    ByteSource& stdout_src, std::unique_ptr<RawLog>& raw_log, rt::Bounded<ProcessEvent> events,
    std::size_t max_line = vantrel::process::LineReader::kDefaultMaxLine);

}  // namespace vantrel::engine
