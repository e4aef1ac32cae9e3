// Reading a child's output pipes without trusting the child: lines of bounded length from
// standard output, and at most a fixed number of bytes kept of standard error while the rest
// is drained. Errors as in process/child.h: a read error counts as the end of the output.
#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/task.h"

namespace vantrel::process {

// A byte stream such as a child's output pipe; an OS edge, faked in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most buf.size() bytes; 0 at the end. A read error counts as the end.
  virtual rt::Task<std::size_t> read_some(std::span<char> buf) = 0;
};

// The read end of a pipe on the runtime's executor.
class PipeSource final : public ByteSource {
 public:
  PipeSource(const rt::Executor& ex, int fd) : d_(ex, fd) {}
  explicit PipeSource(asio::posix::stream_descriptor d) : d_(std::move(d)) {}
  rt::Task<std::size_t> read_some(std::span<char> buf) override;

 private:
  asio::posix::stream_descriptor d_;
};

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

// The first bytes of a stream, shared between the task that drains it and the one that reads
// the result when the stream ends or when it stops waiting.
class CappedText {
 public:
  explicit CappedText(std::size_t cap) : cap_(cap) {}
  std::string bytes();
  rt::Watch<bool>::Receiver ended() { return done_.subscribe(); }

 private:
  friend rt::Task<void> drain_capped(std::unique_ptr<ByteSource> src,
                                     std::shared_ptr<CappedText> out);
  void keep(std::span<const char> bytes);
  std::size_t cap_;
  std::mutex mu_;
  std::string kept_;
  rt::Watch<bool> done_{false};
};

// Reads `src` to its end, keeping what fits in `out`; drains beyond it, so a talkative child
// never blocks on a full pipe.
rt::Task<void> drain_capped(std::unique_ptr<ByteSource> src, std::shared_ptr<CappedText> out);

}  // namespace vantrel::process
