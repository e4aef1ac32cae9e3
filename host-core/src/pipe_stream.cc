/*
 * Cuts a Unix socket's byte stream into lines and writes whole messages, reporting errors as
 * numbers. read_line() and wait_readable() share one buffer, and pos_ to len_ marks the bytes
 * received but not yet handed out. Once eof_ is set, no method reads from the socket again.
 */
#include "pipe_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <cstring>

#include <fmt/format.h>

#include "process/child.h"

namespace vantrel::host {

PipeStream::PipeStream(const rt::Executor& ex, rt::UniqueFd fd) : socket_(ex) {
  // The descriptor's ownership moves from fd to the socket, which closes it from now on.
  const int raw = fd.release();
  ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
  socket_.assign(asio::local::stream_protocol(), raw);
}

// Returns at the line feed or at cap bytes, whichever comes first. With cap 4, "abcdef\n" gives
// "abcd" and the next call "ef\n".
rt::Task<LineRead> PipeStream::read_line(std::size_t cap) {
  LineRead out;
  while (true) {
    if (pos_ < len_) {
      const char* begin = buf_.data() + pos_;
      // Cannot wrap around: the loop returns as soon as cap is reached, so the text is never
      // longer than cap.
      const std::size_t room = cap - out.bytes.size();
      const std::size_t avail = std::min(len_ - pos_, room);
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', avail));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : avail;
      out.bytes.append(begin, take);
      pos_ += take;
      if (nl || out.bytes.size() >= cap) {
        out.kind = LineRead::Kind::line;
        co_return out;
      }
    }
    // Buffered bytes are used up before this point, so the read below may overwrite the buffer.
    if (eof_) break;
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
    pos_ = 0;
    len_ = n;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      eof_ = true;
    } else if (ec) {
      out.kind = LineRead::Kind::error;
      out.error = ec.value();
      co_return out;
    }
  }
  // Text left without a line feed at the end still counts as a line; the next call then reports
  // the end.
  out.kind = out.bytes.empty() ? LineRead::Kind::end : LineRead::Kind::line;
  co_return out;
}

// Takes the text by value so it stays alive in the coroutine until the write completes.
rt::Task<int> PipeStream::write_all(std::string bytes) {
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  // An error whose number is 0 becomes EIO, since 0 means success to callers.
  co_return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

rt::Task<void> PipeStream::wait_closed() {
  char scratch[512];
  while (!eof_) {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // given up on, not closed
    if (ec || n == 0) eof_ = true;
  }
}

// Bytes already in the buffer count as readable; the socket itself would not report them again.
rt::Task<void> PipeStream::wait_readable() {
  if (pos_ < len_ || eof_) co_return;
  std::error_code ec;
  co_await socket_.async_wait(asio::socket_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
}

// Shutdown ends the connection for the peer even if another copy of the descriptor is open. Errors
// are ignored, so a repeated call does no harm.
void PipeStream::close() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

std::string os_error_sentence(int err) {
  return fmt::format("{} (os error {})", process::os_error_text(err), err);
}

}  // namespace vantrel::host
