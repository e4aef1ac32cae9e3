/*
 * Turns a byte source into lines or a size-limited capture. LineReader keeps unread bytes in its
 * buffer between next() calls, and drain_capped feeds a CappedText until read_some returns 0, the
 * mark for end of stream.
 */
#include "process/lines.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <system_error>

namespace vantrel::process {

rt::Task<std::size_t> PipeSource::read_some(std::span<char> buf) {
  auto [ec, n] = co_await d_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  // Cancellation must not pass for end of stream; other errors, end of file included, become 0.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  co_return ec ? 0 : n;
}

rt::Task<std::optional<std::string>> LineReader::next() {
  std::string line;
  bool skipping = false;  // inside an overlong line
  for (;;) {
    if (pos_ == len_) {
      if (eof_) break;
      pos_ = 0;
      len_ = co_await src_.read_some(std::span<char>(buf_));
      if (len_ == 0) {
        eof_ = true;
        break;
      }
    }
    const char* begin = buf_.data() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
    std::size_t take = nl ? static_cast<std::size_t>(nl - begin) : len_ - pos_;
    if (!skipping) {
      // Checked before appending, so line never exceeds max_line_; the newline is not counted.
      // With a limit of 64, 50 bytes plus 50 more drop the line.
      if (line.size() + take > max_line_) {
        skipping = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(begin, take);
      }
    }
    pos_ += take;
    if (nl) {
      ++pos_;
      if (!skipping) co_return line;
      skipping = false;  // the overlong line is over; go on with the next one
    }
  }
  // End of the stream: a last line without "\n" still counts.
  if (!skipping && !line.empty()) co_return line;
  co_return std::nullopt;
}

std::string CappedText::bytes() {
  std::lock_guard lock(mu_);
  return kept_;
}

void CappedText::keep(std::span<const char> bytes) {
  std::lock_guard lock(mu_);
  // The inner min keeps the unsigned subtraction from wrapping.
  const auto room = cap_ - std::min(cap_, kept_.size());
  kept_.append(bytes.data(), std::min(room, bytes.size()));
}

rt::Task<void> drain_capped(std::unique_ptr<ByteSource> src, std::shared_ptr<CappedText> out) {
  std::vector<char> buf(8192);
  for (;;) {
    auto n = co_await src->read_some(std::span<char>(buf));
    // Reading goes on after the cap is reached, so a pipe's writer is not blocked.
    if (n == 0) break;
    out->keep(std::span<const char>(buf.data(), n));
  }
  out->done_.send(true);
}

}  // namespace vantrel::process
