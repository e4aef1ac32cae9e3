// The dialect itself: numbers, text, the value form, and the reader's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/route.h"
#include "vantrel-protocol/run_state.h"
#include "vantrel-protocol/sample.h"
#include "vantrel-protocol/test_config.h"

namespace vantrel {
namespace {

// Returns the JsonError text, or a fixed marker if nothing was thrown, so one string comparison
// covers both outcomes. An exception of another type passes through and fails the test.
std::string read_error(auto read) {
  try {
    read();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(read succeeded)";
}

// The expected texts are the shortest digits that read back to the same value. Doubles stay in
// plain decimal at 0.00001 and 1e15 and take an exponent at 0.000001 and 1e16. Whole numbers keep
// ".0", so they remain floats when read again, and negative zero keeps its sign. NaN and infinity
// have no JSON form and become null.
TEST(RecordsFloats, ShortestFormsWithTheirExponentRanges) {
  struct Case {
    double value;
    const char* f64;
  } cases[] = {
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {3, "3.0"},
      {12, "12.0"},
      {0.00042, "0.00042"},
      {1.5e20, "1.5e+20"},
      {1e-7, "1e-7"},
      {2.5e-6, "2.5e-6"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-1234.5, "-1234.5"},
      {123456789012345.6, "123456789012345.6"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.f64) << c.f64;

  // Floats change to an exponent at other points than doubles: 1e13 already takes one, while
  // 0.000001 does not. The digits are the shortest for 32 bits, so 0.1f is "0.1" although its
  // exact value differs from the double 0.1.
  struct Case32 {
    float value;
    const char* f32;
  } cases32[] = {
      {0.1f, "0.1"},    {1.1f, "1.1"},           {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"}, {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
      {3.0f, "3.0"},    {-0.0f, "-0.0"},         {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases32) EXPECT_EQ(format_f32(c.value), c.f32) << c.f32;
}

TEST(RecordsFloats, ValueFormWidensThirtyTwoBitFloats) {
  IntervalSample s;
  s.start_seconds = 0.1f;
  s.end_seconds = 1.1f;
  EXPECT_NE(to_json(s).find("\"startSeconds\":0.1,\"endSeconds\":1.1,"), std::string::npos);
  std::string v = to_json(to_value(s));
  EXPECT_NE(v.find("\"startSeconds\":0.10000000149011612"), std::string::npos) << v;
  EXPECT_NE(v.find("\"endSeconds\":1.100000023841858"), std::string::npos) << v;
}

TEST(RecordsFloats, NonFiniteOptionalIsNullAndReadsBackAsNone) {
  IntervalSample s;
  s.jitter_ms = std::nan("");
  s.lost_percent = std::numeric_limits<double>::infinity();
  std::string text = to_json(s);
  // Both fields were set, yet they are written as null and so come back empty. The value form must
  // agree, which the last check covers.
  EXPECT_NE(text.find("\"jitterMs\":null,\"lostPercent\":null"), std::string::npos);
  auto back = from_json<IntervalSample>(text);
  EXPECT_FALSE(back.jitter_ms);
  EXPECT_FALSE(back.lost_percent);
  EXPECT_TRUE(to_value(s).find("jitterMs")->is_null());
}

// A written record must read back: a required float is never written as null.
TEST(RecordsFloats, NonFiniteRequiredFloatIsWrittenAsZeroSoTheRecordReadsBack) {
  IntervalSample s;
  s.start_seconds = std::numeric_limits<float>::infinity();
  s.bits_per_second = std::nan("");
  std::string text = to_json(s);
  // Relies on startSeconds being written directly before endSeconds: a null in the infinite field
  // would produce exactly this text.
  EXPECT_EQ(text.find("null,\"endSeconds\""), std::string::npos);
  auto back = from_json<IntervalSample>(text);
  EXPECT_EQ(back.start_seconds, 0.0f);
  EXPECT_EQ(back.bits_per_second, 0.0);
  // The route through the value form must make the same replacement, or the two ways of storing a
  // record would disagree.
  EXPECT_EQ(from_value<IntervalSample>(to_value(s)).bits_per_second, 0.0);
}

TEST(RecordsNumbers, IntegerWidthsAndFloatFields) {
  // Whether a number is an integer depends on how it is written, not on its value: 3.0 and 3e0 are
  // both refused, and the message shows the parsed value, so 3e0 is reported as 3.0. Likewise -0
  // counts as a float, since an integer cannot hold a negative zero. 256 and -1 have the right
  // kind but lie outside 0 to 255.
  struct Case {
    const char* ttl;
    const char* error;  // empty: reads
  } cases[] = {
      {"255", ""},
      {"0", ""},
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"3.0", "invalid type: floating point `3.0`, expected u8"},
      {"3e0", "invalid type: floating point `3.0`, expected u8"},
      {"\"3\"", "invalid type: string \"3\", expected u8"},
      {"null", "invalid type: null, expected u8"},
      {"-0", "invalid type: floating point `-0.0`, expected u8"},
  };
  for (const auto& c : cases) {
    // The text goes in unquoted, so a row can hold any JSON token; the rest of the document is
    // valid, which leaves ttl as the sole cause of an error.
    std::string doc = std::string(R"({"ttl":)") + c.ttl +
                      R"(,"address":null,"name":null,"minMs":null,)" +
                      R"("avgMs":null,"maxMs":null,"sent":3,"received":0})";
    std::string err = read_error([&] { from_json<Hop>(doc); });
    if (*c.error == 0)
      EXPECT_EQ(err, "(read succeeded)") << c.ttl;
    else
      EXPECT_EQ(err.substr(0, err.find(" at line")), c.error) << c.ttl;
  }
  // An f64 takes integers and exponents.
  auto hop =
      from_json<Hop>(R"({"ttl":1,"minMs":2,"avgMs":-3,"maxMs":1e2,"sent":3,"received":255})");
  // The document also leaves out address and name, so this read shows that optional fields may be
  // missing.
  EXPECT_EQ(hop.min_ms, 2.0);
  EXPECT_EQ(hop.avg_ms, -3.0);
  EXPECT_EQ(hop.max_ms, 100.0);
  // An f32 reads the number as a double and rounds it.
  auto s = from_json<IntervalSample>(
      R"({"startSeconds":0.1,"endSeconds":16777217,"bitsPerSecond":1,"bytes":1,"leg":"upload","omitted":false})");
  EXPECT_EQ(s.start_seconds, 0.1f);
  // 16777217 is 2^24 + 1, halfway between two neighbouring floats, and the tie goes to the even
  // one, 16777216.
  EXPECT_EQ(s.end_seconds, 16777216.0f);
  auto big = from_json<IntervalSample>(
      R"({"startSeconds":1e300,"endSeconds":-3.4028235e38,"bitsPerSecond":1,"bytes":1,"leg":"upload","omitted":false})");
  // 1e300 fits a double but not a float, so it turns into infinity instead of being refused. The
  // end value rounds to the lowest finite float.
  EXPECT_EQ(big.start_seconds, std::numeric_limits<float>::infinity());
  EXPECT_EQ(big.end_seconds, -std::numeric_limits<float>::max());
}

TEST(RecordsNumbers, UnsignedSixtyFourBitExtremes) {
  IntervalSample s = from_json<IntervalSample>(
      R"({"startSeconds":2,"endSeconds":3,"bitsPerSecond":1,"bytes":18446744073709551615,)"
      R"("leg":"upload","omitted":false})");
  // This is 2^64 - 1. A detour through a double would round it to 2^64, so the digits have to be
  // read as an integer.
  EXPECT_EQ(s.bytes, 18446744073709551615ull);
  EXPECT_EQ(s.start_seconds, 2.0f);
  // Integers read into float fields come back with ".0". The 40 characters end just inside the
  // next key.
  EXPECT_EQ(to_json(s).substr(0, 40), R"({"startSeconds":2.0,"endSeconds":3.0,"bi)");
  // Column 60 is the 1 of 1.5: a type error points at the start of the value, not at its end.
  EXPECT_EQ(read_error([] {
              from_json<IntervalSample>(
                  R"({"startSeconds":2,"endSeconds":3,"bitsPerSecond":1,"bytes":1.5,)"
                  R"("leg":"upload","omitted":false})");
            }),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 60");
}

TEST(RecordsText, EscapesAndUtf8) {
  std::string out;
  detail::write_string(out, "tab\there \xC3\xA9 </ \"q\" \\ \x01 \x7f /");
  EXPECT_EQ(out, "\"tab\\there \xC3\xA9 </ \\\"q\\\" \\\\ \\u0001 \x7f /\"");
  out.clear();
  detail::write_string(out, "\b\f\n\r\x1f");
  EXPECT_EQ(out, R"("\b\f\n\r\u001f")");
  // Invalid UTF-8 is never written as it is.
  out.clear();
  // FF cannot start a sequence and C3 lacks its second byte, so each becomes one U+FFFD. The
  // literal is split because a hex escape would otherwise take the following b as another digit.
  detail::write_string(out,
                       "a\xFF"
                       "b\xC3");
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
}

TEST(RecordsText, ReadingDecodesEscapesAndRefusesLoneSurrogates) {
  // The two escapes form one surrogate pair: D83D gives F400, DE00 gives 200, and adding 10000
  // makes U+1F600, written in UTF-8 as F0 9F 98 80. An escaped slash reads as a plain slash.
  EXPECT_EQ(parse_json(R"("\u00e9\ud83d\ude00\n\/")").as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
  // Columns count from 1 and include the opening quote. A lone leading surrogate is reported at
  // column 8, just after its escape, but when another escape follows, that one is read first and
  // the column becomes 14. A bad UTF-8 sequence is reported at its first byte.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud83dx")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error([&] { parse_json(c.text); }), c.error) << c.text;
}

TEST(RecordsReader, SyntaxDepthAndTrailingCharacters) {
  // 128 nested arrays are the deepest accepted; the next opening bracket fails, hence column 129.
  std::string deep_ok(128, '[');
  deep_ok += std::string(128, ']');
  EXPECT_NO_THROW(parse_json(deep_ok));
  std::string too_deep(129, '[');
  too_deep += std::string(129, ']');
  EXPECT_EQ(read_error([&] { parse_json(too_deep); }),
            "recursion limit exceeded at line 1 column 129");
  // A record is no different: depth counts inside skipped keys too.
  std::string nested = R"({"target":"t","tracedAt":"x","hops":[],"reached":true,"extra":)" +
                       std::string(128, '[') + std::string(128, ']') + "}";
  // The record's own object is one level, so 128 arrays inside it make 129. Only the start of the
  // message is compared, because the column depends on the keys before it.
  EXPECT_EQ(read_error([&] { from_json<Route>(nested); }).substr(0, 24),
            "recursion limit exceeded");

  // The rows are read as a RunState, yet broken syntax is reported as such rather than as a wrong
  // type: "[1,]" names the trailing comma. Space, tab, carriage return and newline may follow a
  // value, but a form feed may not. Running out of input reports the column of the last character,
  // so empty text gives column 0. An unknown name is reported at its opening quote, here after two
  // newlines and two spaces.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"completed\" x", "trailing characters at line 1 column 13"},
      {"\"completed\" \t\r\n ", ""},
      {"\"completed\"\f", "trailing characters at line 1 column 12"},
      {"// c\n\"completed\"", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"completed\":null", "EOF while parsing an object at line 1 column 17"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\n\n  \"Completed\"",
       "unknown variant `Completed`, expected one of `queued`, `connecting`, `running`, "
       "`reversing`, `finalising`, `completed`, `failed`, `cancelled`, `interrupted` at line 3 "
       "column 3"},
  };
  for (const auto& c : cases) {
    std::string err = read_error([&] { from_json<RunState>(c.text); });
    EXPECT_EQ(err, *c.error ? c.error : "(read succeeded)") << c.text;
  }
  // A number too small for a double becomes 0, unlike 1e999, which is refused as out of range.
  EXPECT_EQ(parse_json("1e-400").as_number().f, 0.0);
}

// An undeclared key is skipped whatever its value holds, yet given twice it is refused like a
// declared one; a number beyond a double is refused only where a field reads it.
TEST(RecordsReader, UndeclaredKeysAreSkippedButNotTwice) {
  // Leaves out hops and the closing brace, so a row can add its own hops and extra keys. The head
  // is 44 characters long, which the expected columns build on.
  const std::string head = R"({"target":"t","tracedAt":"x","reached":true,)";
  // A duplicate is reported where the second key starts: 44 for the head, 10 for hops and 10 each
  // for two extra keys put it at column 75. An equal value does not excuse a repeated key, as the
  // row with two nulls shows.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {head + R"("hops":[],"extra":1e999})", ""},
      {head + R"("hops":[],"extra":[-1e400,{"deep":1e999}]})", ""},
      {head + R"("hops":[],"extra":1,"other":2,"extra":3})",
       "duplicate field `extra` at line 1 column 75"},
      {head + R"("hops":[],"extra":null,"extra":null})",
       "duplicate field `extra` at line 1 column 68"},
      {head + R"("hops":[{"ttl":1,"address":null,"name":null,"minMs":1e999,"maxMs":null,)"
              R"("avgMs":null,"sent":3,"received":0}]})",
       "number out of range at line 1 column 97"},
      {R"({"target":"t","tracedAt":"x","hops":[],"reached":1e999})",
       "number out of range at line 1 column 50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error([&] { from_json<Route>(c.text); }),
              *c.error ? c.error : "(read succeeded)")
        << c.text;
  }
  // A plain JSON value has no fields to skip: the number is refused where it stands.
  EXPECT_EQ(read_error([&] { parse_json(R"({"extra":1e999})"); }),
            "number out of range at line 1 column 10");
}

TEST(RecordsEnums, BareNameOrOneKeyObjectWithNull) {
  EXPECT_EQ(from_json<RunState>(R"({"completed":null})"), RunState::completed);
  EXPECT_EQ(from_json<RunState>(R"("interrupted")"), RunState::interrupted);
  // The object form carries no data, so its value must be null; column 14 is where the 1 stands.
  EXPECT_EQ(read_error([] { from_json<RunState>(R"({"completed":1})"); }),
            "invalid type: integer `1`, expected unit variant at line 1 column 14");
  EXPECT_EQ(read_error([] { from_json<RunState>("5"); }),
            "invalid type: integer `5`, expected variant identifier at line 1 column 1");
  // Names are compared with their case. Reading from a value gives no line or column in the
  // message, since there is no text to point into.
  EXPECT_EQ(read_error([] { from_value<LegKind>(JsonValue("Custom")); }),
            "unknown variant `Custom`, expected one of `latency`, `tcpDownload`, `tcpUpload`, "
            "`udpStability`, `custom`");
  EXPECT_EQ(from_value<LegKind>(JsonValue("custom")), LegKind::custom);
  // An enum with two names is listed with "or" instead of "one of".
  EXPECT_EQ(read_error([] { from_json<Leg>(R"("both")"); }),
            "unknown variant `both`, expected `upload` or `download` at line 1 column 1");
}

TEST(RecordsEnums, StateColumnText) {
  EXPECT_EQ(as_str(RunState::finalising), "finalising");
  EXPECT_EQ(run_state_from_text("interrupted"), RunState::interrupted);
  // The column holds the bare name, so the text is neither trimmed nor case-folded, and a quoted
  // JSON string is refused as well.
  for (const char* bad : {"Interrupted", " interrupted", "", "\"interrupted\""})
    EXPECT_THROW(run_state_from_text(bad), JsonError) << bad;
  // Compares just the first 28 characters, so the list of states can grow without breaking this
  // check.
  EXPECT_EQ(read_error([] { run_state_from_text("Done"); }).substr(0, 28),
            "unknown variant `Done`, expe");
}

TEST(RecordsValueForm, SortedKeysAndReplacement) {
  Hop h{1, "10.0.0.1", {}, 1.5, 2.0, 2.5, 3, 3};
  // The value form sorts its keys, so address comes first although ttl is the first member given.
  EXPECT_EQ(to_json(to_value(h)),
            R"({"address":"10.0.0.1","avgMs":2.0,"maxMs":2.5,"minMs":1.5,"name":null,)"
            R"("received":3,"sent":3,"ttl":1})");
  JsonValue v = parse_json(R"({"b":1,"a":[true,null,-2,0.5,"x"],"b":2})");
  // In a plain value the later of two equal keys wins, whereas a record refuses the repetition.
  // Array order is kept.
  EXPECT_EQ(to_json(v), R"({"a":[true,null,-2,0.5,"x"],"b":2})");
  // Setting an existing key replaces its value, here an array by a string, and adds no second
  // entry.
  v.set("a", JsonValue("y"));
  EXPECT_EQ(to_json(v), R"({"a":"y","b":2})");
  EXPECT_EQ(v.find("b")->as_number().u, 2u);
}

TEST(RecordsValueForm, NumbersKeepTheirKind) {
  JsonValue v = parse_json("[18446744073709551615,-9223372036854775808,1.0,1e2]");
  const auto& a = v.as_array();
  // The kind follows the spelling: an integer without a sign is u64, a negative one i64, and a
  // number with a point or exponent f64. Both integers here are the extremes of their types and
  // must be written back digit for digit.
  EXPECT_EQ(a[0].as_number().type, JsonValue::Number::Type::u64);
  EXPECT_EQ(a[1].as_number().type, JsonValue::Number::Type::i64);
  EXPECT_EQ(a[2].as_number().type, JsonValue::Number::Type::f64);
  // 1e2 loses its exponent but stays a float, so it is written as 100.0 and not as 100.
  EXPECT_EQ(to_json(v), "[18446744073709551615,-9223372036854775808,1.0,100.0]");
  // A float never reads into an integer field, whatever its value.
  EXPECT_THROW(from_value<Hop>(parse_json(R"({"ttl":1.0,"sent":1,"received":1})")), JsonError);
}

}  // namespace
}  // namespace vantrel
