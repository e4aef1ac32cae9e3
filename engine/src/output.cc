/*
 * Turns a child's stdout into process events and a tally of what was seen. read_stdout trims the
 * line ending, copies the line to the raw log if one is open, parses it and hands the record to
 * stream_fold, which updates the tally and returns the events to send. One tally lives through the
 * whole read and becomes its result, so the caller can judge the exit from it.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vantrel-protocol/text.h"

namespace vantrel::engine {

std::vector<ProcessEvent> stream_fold(OutputTally& tally, StreamLine line) {
  std::vector<ProcessEvent> out;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, StreamLine::Start>) {
          tally.started = true;
          tally.version = std::move(v.version);
          tally.omit = v.omit;
        } else if constexpr (std::is_same_v<V, StreamLine::Interval>) {
          if (tally.error_text || tally.end_seen) return;
          tally.samples += v.samples.size();
          for (auto& s : v.samples) out.emplace_back(ProcessEvent::Sample{std::move(s)});
        } else if constexpr (std::is_same_v<V, StreamLine::End>) {
          if (tally.error_text || tally.end_seen) return;
          tally.end_seen = true;
          // An end without a summary leaves the version in the tally. One with a summary takes it,
          // along with the omit value of the last start.
          if (v.metrics.summary) {
            v.metrics.summary->iperf_version = std::exchange(tally.version, std::nullopt);
            v.metrics.summary->omitted_seconds = tally.omit;
          }
          out.emplace_back(ProcessEvent::End{std::move(v.metrics)});
        } else if constexpr (std::is_same_v<V, StreamLine::Error>) {
          if (!tally.error_text) tally.error_text = std::move(v.text);
        }
      },
      line.value);
  return out;
}

namespace {

class FileRawLog final : public RawLog {
 public:
  explicit FileRawLog(int fd) : fd_(fd) {}
  ~FileRawLog() override { ::close(fd_); }
  bool write_line(std::string_view line) override {
    // Joined with its newline first, so that the usual case is a single write. The loop goes on
    // after a short write, retries on EINTR and counts a zero return as failure, since it could
    // otherwise spin for ever.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<RawLog> open_raw_log(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return std::make_unique<FileRawLog>(fd);
}

rt::Task<ReadResult> read_stdout(ByteSource& stdout_src, std::unique_ptr<RawLog>& raw_log,
                                 rt::Bounded<ProcessEvent> events, std::size_t max_line) {
  OutputTally tally;
  vantrel::process::LineReader reader(stdout_src, max_line);
  for (;;) {
    auto bytes = co_await reader.next();
    if (!bytes) break;
    std::string text = decode_utf8_lossy(*bytes);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // Logged before parsing, so that lines which do not parse are kept too. The reset clears the
    // caller's pointer and closes the descriptor; reading goes on without a log.
    if (raw_log && !raw_log->write_line(text)) raw_log.reset();
    auto parsed = parse_stream_line(text);
    if (!parsed) continue;
    for (auto& ev : stream_fold(tally, std::move(*parsed))) {
      // A refused send gives up the rest of the output, and the tally with it.
      bool sent = co_await events.send(std::move(ev));
      if (!sent) co_return ReceiverGone{};
    }
  }
  co_return tally;
}

}  // namespace vantrel::engine
