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

#include "engine/process.h"
#include "engine/stream.h"
#include "runtime/channel.h"
#include "runtime/task.h"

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

// Byte stream of the child's stdout; an OS edge, faked in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most buf.size() bytes; 0 at the end. A read error counts as the end.
  virtual rt::Task<std::size_t> read_some(std::span<char> buf) = 0;
};

// Where raw stdout lines go; false from write_line closes it for the rest of the child.
class RawLog {
 public:
  virtual ~RawLog() = default;
  virtual bool write_line(std::string_view line) = 0;
};

// Opens `path` for appending (created when missing); nullptr when it cannot be opened.
std::unique_ptr<RawLog> open_raw_log(const std::string& path);

// Splits a byte stream into lines up to each "\n"; a line longer than `max_line` bytes is
// skipped whole, so a runaway writer cannot grow the buffer without end.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 4 * 1024 * 1024;
  explicit LineReader(ByteSource& src, std::size_t max_line = kDefaultMaxLine)
      : src_(src), max_line_(max_line) {}
  // The next line's bytes without its "\n"; nullopt at the end of the stream.
  rt::Task<std::optional<std::string>> next();

 private:
  ByteSource& src_;
  std::size_t max_line_;
  std::vector<char> buf_ = std::vector<char>(8192);
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

struct ReceiverGone {};
using ReadResult = std::variant<OutputTally, ReceiverGone>;

// Reads stdout to its end. `raw_log` may be null; it is reset after a failed write.
rt::Task<ReadResult> read_stdout(ByteSource& stdout_src, std::unique_ptr<RawLog>& raw_log,
                                 rt::Bounded<ProcessEvent> events,
                                 std::size_t max_line = LineReader::kDefaultMaxLine);

}  // namespace vantrel::engine
