/*
 * Table tests for two text helpers. One replaces the engine's name inside any text, and the other
 * decides whether a text may be used as a single argument. Each table row pairs an input with its
 * expected result, and a loop checks the rows independently, printing the input when one fails.
 */
#include "vantrel-protocol/scrub.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The match ignores ASCII case, needs no word boundary and takes at most one following 3: iperf33
// gives engine3, while iperf2 keeps its 2.
TEST(RecordsScrubEngineName, Table) {
  // Some literals are split because a hex escape takes in every hex digit that follows, so the c
  // of "chec" would join \x89.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Start iperf3 first", "Start engine first"},
      {"IPERF3", "engine"},
      {"iPerf3", "engine"},
      {"Iperf", "engine"},
      {"iperf2", "engine2"},
      {"iperf33", "engine3"},
      {"iperfiperf", "engineengine"},
      {"libiperf.dll", "libengine.dll"},
      {"iper f3", "iper f3"},
      {"ipe-rf", "ipe-rf"},
      {"\xC3\x89"
       "chec iperf3",
       "\xC3\x89"
       "chec engine"},
      {"", ""},
      {"ipERF", "engine"},
      {"iperf", "engine"},
      {"ipe", "ipe"},
      {"\xC4\xB0perf", "\xC4\xB0perf"},  // a capital I outside ASCII never matches
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_engine_name(c.in), c.out) << c.in;
}

// Empty text, a leading hyphen, and white space or control characters at any position are refused.
// A hyphen further in is fine, as in node-1.
TEST(RecordsIsSafeArgument, Table) {
  struct Case {
    const char* text;
    bool safe;
  } cases[] = {
      {"", false},
      {"-R", false},
      {"node-1", true},
      {"\xC3\xBCn\xC3\xAF"
       "code",
       true},
      {"a;b", true},
      {"\"quoted\"", true},
      {"speed.example.net", true},
      {"a b", false},
      {"a\tb", false},
      {"a\xC2\xA0"
       "b",
       false},  // U+00A0
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {"a\xE3\x80\x80"
       "b",
       false},  // U+3000
      {"a\xE1\x9A\x80"
       "b",
       false},  // U+1680
      {"a\xE2\x80\x80"
       "b",
       false},  // U+2000
      {"a\xE2\x80\x8A"
       "b",
       false},  // U+200A
      {"a\xE2\x80\x8B"
       "b",
       true},  // U+200B is not white space
      {"a\xE2\x80\xA8"
       "b",
       false},  // U+2028
      {"a\xE2\x80\xAF"
       "b",
       false},  // U+202F
      {"a\xE2\x81\x9F"
       "b",
       false},  // U+205F
      {"a\nb", false},
      {"a\rb", false},
      {"a\x0b"
       "b",
       false},
      {"a\x7f"
       "b",
       false},
      {"a\xC2\x9F"
       "b",
       false},  // U+009F
      {"a\xC2\xA1"
       "b",
       true},                                      // U+00A1
      {std::string_view("a\0b", 3).data(), true},  // (the literal stops at the NUL)
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_argument(c.text), c.safe) << c.text;
  // The explicit length keeps the NUL inside the view, so it is seen and refused as a control
  // character.
  EXPECT_FALSE(is_safe_argument(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace vantrel
