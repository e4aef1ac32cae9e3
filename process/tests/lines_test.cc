/*
 * Runs LineReader and drain_capped over chunked input, checking chunk borders, size limits and end
 * of stream.
 */
#include "process/lines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "process/chunk_source.h"
#include "runtime/runtime.h"

namespace vantrel::process {
namespace {

TEST(LineReader, SplitsAcrossChunksAndDropsOverlongLines) {
  rt::Runtime rt;
  ChunkSource src({"ab", "c\r\nd", "\n", std::string(50, 'x'), std::string(50, 'x') + "\nlast"});
  LineReader reader(src, 64);
  auto lines = rt.block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto l = co_await reader.next()) out.push_back(*l);
    co_return out;
  }());
  // The carriage return stays because only '\n' is cut; the 100 x's exceed 64 and vanish, and
  // "last" counts without a newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"abc\r", "d", "last"}));
}

TEST(CappedText, KeepsTheFirstBytesAndDrainsTheRest) {
  rt::Runtime rt;
  auto text = std::make_shared<CappedText>(5);
  auto ended = text->ended();
  auto src = std::make_unique<ChunkSource>(std::vector<std::string>{"abc", "defgh", "ij"});
  rt.block_on(drain_capped(std::move(src), text));
  // "abc" leaves room for 2 of 5 bytes, so "de" is kept and "ij" discarded.
  EXPECT_EQ(text->bytes(), "abcde");
  EXPECT_TRUE(ended.peek());
}

}  // namespace
}  // namespace vantrel::process
