// A byte source that hands out given chunks, the fake beside PipeSource for tests of readers.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "process/lines.h"

namespace vantrel::process {

class ChunkSource final : public ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  rt::Task<std::size_t> read_some(std::span<char> buf) override {
    if (next_ == chunks_.size()) co_return 0;
    auto& c = chunks_[next_];
    std::size_t n = std::min(buf.size(), c.size() - off_);
    std::copy_n(c.data() + off_, n, buf.data());
    off_ += n;
    if (off_ == c.size()) {
      ++next_;
      off_ = 0;
    }
    co_return n;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0, off_ = 0;
};

}  // namespace vantrel::process
