/*
 * Tests the UTF-8 helpers with raw bytes, from reading one character up to decoding, trimming and
 * counting whole texts. Broken input is expected to give U+FFFD rather than an error.
 */
#include "vantrel-protocol/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Text, InvalidSequencesReadAsOneReplacementCharacter) {
  // For a broken sequence len is 1 whatever its lead byte promised, so a caller stepping by len
  // always moves on and looks at the next byte afresh.
  struct Case {
    const char* name;
    std::string_view bytes;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"stray continuation", "\x85", 0xFFFD, 1},
      {"overlong", "\xC0\xAF", 0xFFFD, 1},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"cut short", "\xE2\x82", 0xFFFD, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char ch = utf8_at(c.bytes, 0);
    EXPECT_EQ(ch.cp, c.cp);
    EXPECT_EQ(ch.len, c.len);
    // Only a text that reads without a replacement throughout counts as UTF-8.
    EXPECT_EQ(is_utf8(std::string(c.bytes) + "x"), c.cp != 0xFFFD);
  }
  EXPECT_TRUE(is_utf8("ï¿½"));  // the replacement character itself
}

// A cut sequence counts as one broken part, so E2 82 gives one replacement. In ED A0 80, A0 cannot
// follow ED, so each byte stands alone and gives three.
TEST(Text, LossyDecodeReplacesEachBrokenPartOnce) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // cut sequence
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"
                              "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(decode_utf8_lossy("\xC3\xA9\xEF\xBF\xBD"), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(Text, TrimsWhiteSpaceButNotOtherCharacters) {
  EXPECT_EQ(trim_white_space("\xC2\xA0 x y\r\n\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x");                                // zero-width space is not
  EXPECT_EQ(trim_white_space(" \x85"), "\x85");  // a stray byte is not NEL
  // Counts characters, not bytes: 1 + 2 + 4 bytes make 3.
  EXPECT_EQ(char_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  // 0x9F is the last control character of its block, and 0xA0, though trimmed as white space, is
  // not one.
  EXPECT_TRUE(is_control(0x9F));
  EXPECT_FALSE(is_control(0xA0));
}

}  // namespace
}  // namespace vantrel
