// One connection to or from the background service, as lines: a read buffer of 8,192 bytes
// whose bytes after a line feed wait for the next read, and whole-line writes. Used by both ends.
//
// Errors come back as errno values in the results; nothing is thrown but the runtime's
// cancellation.
#pragma once

#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "host-core/error.h"
#include "runtime/task.h"
#include "runtime/unix_socket.h"

namespace vantrel::host {

struct LineRead {
  enum class Kind { line, end, error };
  Kind kind = Kind::end;
  // For `line`: the bytes up to and including the line feed, or up to the end of the stream,
  // or the first `cap` bytes of a longer line.
  std::string bytes;
  int error = 0;  // for `error`
};

class PipeStream {
 public:
  PipeStream(const rt::Executor& ex, rt::UniqueFd fd);
  explicit PipeStream(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  rt::Task<LineRead> read_line(std::size_t cap);
  // The bytes as given (message_line adds the line feed); 0 or the errno of the failed write.
  rt::Task<int> write_all(std::string bytes);
  // Completes when the peer has closed its end or the connection failed; bytes it sends
  // meanwhile are dropped.
  rt::Task<void> wait_closed();
  // Completes once a byte waits to be read, the peer has closed its end or the connection
  // failed; nothing is taken from the stream.
  rt::Task<void> wait_readable();

  int native_handle() { return socket_.native_handle(); }
  void close();

 private:
  asio::local::stream_protocol::socket socket_;
  std::vector<char> buf_ = std::vector<char>(8192);
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace vantrel::host
