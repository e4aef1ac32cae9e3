// Presence rules, array forms and reading errors of each record, as their tables fix them.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/status.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel {
namespace {

// The error text without its position.
template <class T>
std::string text_error(std::string_view doc) {
  // Only the outcome of the read matters here, so the value is dropped. The text reader's message
  // ends with a position that shifts with any edit to the document; cutting at " at line " leaves
  // wording the tests can compare whole. A message without that suffix survives intact, because
  // find then gives npos and substr keeps everything.
  try {
    from_json<T>(doc);
  } catch (const JsonError& e) {
    std::string s = e.what();
    return s.substr(0, s.find(" at line "));
  }
  // This marker stands in for an error message, so a table of cases can check accepted and refused
  // documents with the same comparison.
  return "(read succeeded)";
}
// Takes the second reading path: the text is parsed to a JsonValue first and the record is read
// from that. These errors carry no position, so the message is returned uncut. The parse sits
// inside the try as well, so malformed JSON would also come back as text instead of ending the
// test.
template <class T>
std::string value_error(std::string_view doc) {
  try {
    from_value<T>(parse_json(doc));
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(read succeeded)";
}

// Removes one top-level key from a compact object text.
std::string without(std::string doc, std::initializer_list<const char*> keys) {
  // The text is parsed, changed and written again, so a test needs no second literal for each
  // missing key. Dropping several keys at once shows which absent field a reader reports first.
  JsonValue v = parse_json(doc);
  for (const char* k : keys) v.as_object().erase(k);
  return to_json(v);
}
std::string with(std::string doc, const char* key, const char* value_json) {
  // The key is replaced if it exists and added if it does not, so the result holds it once. A
  // document with a repeated key therefore cannot be built here; tests that need one splice the
  // text by hand.
  JsonValue v = parse_json(doc);
  v.set(key, parse_json(value_json));
  return to_json(v);
}

// Written with the exact spacing, key order and number forms of the compact writer, because tests
// compare it byte for byte with to_json output. It has no "streams" key, which is how a sample
// with no streams is written.
const std::string kSample =
    R"({"startSeconds":0.0,"endSeconds":1.0,"bitsPerSecond":800.0,"bytes":100,"retransmits":null,)"
    R"("sndCwnd":null,"rttUs":null,"jitterMs":null,"lostPercent":null,"leg":"download",)"
    R"("legKind":"tcpDownload","omitted":false})";

// Covers three kinds of optional field in one record: those written as null when unset, the
// skipped legs, written as an empty list, and route and failedLeg, whose keys are left out
// entirely.
TEST(RecordsRun, PresenceRules) {
  vantrel::Run r = fixtures::run_minimal();
  std::string text = to_json(r);
  EXPECT_NE(text.find(R"("finishedAt":null,)"), std::string::npos);
  // The pattern runs to the closing brace, so it fixes the order of the last fields and also
  // proves that nothing is written after skippedLegs.
  EXPECT_NE(text.find(R"("metrics":null,"verdict":null,"failure":null,"log":[],"skippedLegs":[]})"),
            std::string::npos)
      << text;
  // This searches the whole text and not just the keys, so the minimal fixture must not contain
  // these words in an id, a log line or another value.
  EXPECT_EQ(text.find("route"), std::string::npos);
  EXPECT_EQ(text.find("failedLeg"), std::string::npos);

  // The five removed keys may be absent on reading. Writing the result again must restore them as
  // null or as an empty list, which gives back the original text.
  std::string lean = without(text, {"skippedLegs", "finishedAt", "metrics", "verdict", "failure"});
  EXPECT_EQ(to_json(from_json<vantrel::Run>(lean)), text);
  // An explicit null for route or failedLeg reads as unset, so the rewritten text drops both keys
  // again.
  EXPECT_EQ(
      to_json(from_json<vantrel::Run>(with(with(text, "route", "null"), "failedLeg", "null"))),
      text);
  // An undeclared key is skipped whatever the shape of its value, here an object nested in an
  // array, and it does not survive into the written form.
  EXPECT_EQ(to_json(from_json<vantrel::Run>(with(text, "durationMs", R"([{"a":[1]}])"))), text);
  EXPECT_EQ(from_json<vantrel::Run>(with(text, "failedLeg", R"("custom")")).failed_leg,
            LegKind::custom);
  // The start time is kept as plain text: a string that is no date still reads and comes back
  // unchanged.
  EXPECT_EQ(from_json<vantrel::Run>(text).started_at, "yesterday");

  EXPECT_EQ(text_error<vantrel::Run>(without(text, {"log"})), "missing field `log`");
  // With two required fields gone, the error names the one declared first. id comes before log, so
  // log goes unmentioned.
  EXPECT_EQ(text_error<vantrel::Run>(without(text, {"log", "id"})), "missing field `id`");
  // Leaving skippedLegs out is allowed but null is not: the default covers an absent key, while a
  // key that is present must hold a list.
  EXPECT_EQ(text_error<vantrel::Run>(with(text, "skippedLegs", "null")),
            "invalid type: null, expected a sequence");
  // Variant names are case-sensitive. The first 30 characters cover the quoted name and the start
  // of ", expected", so the test does not depend on the full list of states.
  EXPECT_EQ(text_error<vantrel::Run>(with(text, "state", R"("Completed")")).substr(0, 30),
            "unknown variant `Completed`, e");
  EXPECT_EQ(text_error<vantrel::Run>(with(text, "failedLeg", R"("Custom")")).substr(0, 27),
            "unknown variant `Custom`, e");
  std::string twice = text;
  // Inserting at index 1 puts a second state key right after the opening brace. The reader meets
  // this one first and fails on the original, instead of letting either value win.
  twice.insert(1, R"("state":"failed",)");
  EXPECT_EQ(text_error<vantrel::Run>(twice), "duplicate field `state`");
  EXPECT_EQ(text_error<vantrel::Run>(text + " x"), "trailing characters");
  // An array is a legal form of a record, so an empty one fails on its length. A bare number is
  // neither form and fails on its type.
  EXPECT_EQ(text_error<vantrel::Run>("[]"),
            "invalid length 0, expected struct Run with 15 elements");
  EXPECT_EQ(text_error<vantrel::Run>("7"), "invalid type: integer `7`, expected struct Run");
}

// Records may also be read from an array of values in declaration order. Fields can then be
// missing only from the end, so those with defaults must be declared last for a shorter array to
// read.
TEST(RecordsRun, ArrayFormWithItsDefaults) {
  vantrel::Run r = fixtures::run_minimal();
  r.skipped_legs = {};
  std::string text = to_json(r);
  JsonValue arr = parse_json(fixtures::array_form(text));
  // Run declares 15 fields, but the minimal run leaves out route and failedLeg, so its array has
  // 13 values. The assertion stops the test if the fixture grows, since the two removals below
  // count from this length.
  ASSERT_EQ(arr.as_array().size(), 13u);
  arr.as_array().pop_back();  // the twelve values up to the log
  EXPECT_EQ(to_json(from_json<vantrel::Run>(to_json(arr))), text);
  // Removing the twelfth value takes away the log, which is required. The message gives the 11
  // values found and the 15 declared, not the 12 that would have been enough.
  arr.as_array().pop_back();
  EXPECT_EQ(text_error<vantrel::Run>(to_json(arr)),
            "invalid length 11, expected struct Run with 15 elements");
  vantrel::Run full = fixtures::run();
  JsonValue big = parse_json(fixtures::array_form(to_json(full)));
  // One value beyond the full record. The text reader stops after the last declared field and
  // expects the closing bracket, so it reports trailing characters and not a wrong length.
  big.push_back(JsonValue(1));
  EXPECT_EQ(text_error<vantrel::Run>(to_json(big)), "trailing characters");
}

TEST(RecordsRun, LogKeepsTheNewestFiveHundredLines) {
  vantrel::Run r;
  for (int i = 0; i < 500; ++i) push_log_line(r, "line " + std::to_string(i));
  push_log_line(r, "new");
  ASSERT_EQ(r.log.size(), 500u);
  EXPECT_EQ(r.log.front(), "line 1");
  EXPECT_EQ(r.log.back(), "new");
}

// A failure is a tagged value: a bare name for a variant without fields, or an object with one key
// for a variant with fields. A missing locations reads as 1 and a missing signal as null, and both
// are then written out. Field names inside a variant keep their underscores, so waitedSeconds is
// skipped as an unknown key and waited_seconds is still reported missing. The exit code is tested
// one step outside each end of its 32-bit range.
TEST(RecordsRunFailure, Forms) {
  struct Case {
    const char* doc;
    const char* written;  // or the error
  } cases[] = {
      {R"({"allServersBusy":{"location":"X"}})",
       R"({"allServersBusy":{"location":"X","locations":1}})"},
      {R"({"allServersBusy":["X"]})", R"({"allServersBusy":{"location":"X","locations":1}})"},
      {R"("serverBusy")", R"("serverBusy")"},
      {R"({"serverBusy":null})", R"("serverBusy")"},
      {R"({"engineKilled":{}})", R"({"engineKilled":{"signal":null}})"},
      {R"({"engineKilled":{"signal":null}})", R"({"engineKilled":{"signal":null}})"},
      {R"({"engineExit":{"code":-1,"stderr":""}})", R"({"engineExit":{"code":-1,"stderr":""}})"},
      {R"({"dnsFailed":{"host":"h","x":1}})", R"({"dnsFailed":{"host":"h"}})"},
      {R"("dnsFailed")",
       "invalid type: unit variant, expected struct variant RunFailure::DnsFailed"},
      {R"("ServerBusy")",
       "unknown variant `ServerBusy`, expected one of `dnsFailed`, "
       "`connectionRefused`, `timeout`, `unreachable`, `serverBusy`, "
       "`allServersBusy`, `noServerAnswered`, `durationTooLong`, "
       "`noServerAllowsDuration`, `engineExit`, `engineKilled`, "
       "`engineUnavailable`, `noUsableOutput`"},
      {R"({"timeout":{"host":"h"}})", "missing field `waited_seconds`"},
      {R"({"timeout":{"host":"h","waitedSeconds":3}})", "missing field `waited_seconds`"},
      {R"({"timeout":["h"]})",
       "invalid length 1, expected struct variant RunFailure::Timeout with 2 elements"},
      {R"({"connectionRefused":{"host":"h","port":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"dnsFailed":{"host":"h","host":"i"}})", "duplicate field `host`"},
      {R"({"serverBusy":null,"noUsableOutput":null})",
       "invalid length 2, expected map with a single key"},
      {R"({"serverBusy":{}})", "invalid type: map, expected unit variant"},
      {R"({"engineExit":{"code":2147483648,"stderr":""}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"engineExit":{"code":-2147483649,"stderr":""}})",
       "invalid value: integer `-2147483649`, expected i32"},
  };
  // Successful cases are compared by their rewritten form, not by their input, so accepted
  // shorthands such as an array body or a null body must come out in the one standard form.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = to_json(from_json<RunFailure>(c.doc));
    } catch (const JsonError& e) {
      got = e.what();
      got = got.substr(0, got.find(" at line "));
    }
    EXPECT_EQ(got, c.written) << c.doc;
  }
  // Writes from values built in code, so these two variants are checked without depending on the
  // reader. A variant with fields becomes a one-key object and one without becomes a plain string.
  EXPECT_EQ(to_json(to_value(RunFailure{RunFailure::Unreachable{"h", 1, "r"}})),
            R"({"unreachable":{"host":"h","port":1,"reason":"r"}})");
  EXPECT_EQ(to_json(to_value(RunFailure{RunFailure::NoUsableOutput{}})), R"("noUsableOutput")");
}

TEST(RecordsTestConfig, PresenceAndForms) {
  TestConfig c;
  c.mode = TestMode::custom;
  c.target = Target::Address{"h", 5201};
  c.limit = RunLimit::Seconds{10};
  // Taken before the data limit is set and the interval changed below. Later checks rely on this
  // text having 13 keys, no dataLimitMb and an interval of 1.0.
  const std::string text = to_json(c);
  EXPECT_EQ(text,
            R"({"mode":"custom","target":{"address":{"host":"h","port":5201}},"protocol":"tcp",)"
            R"("direction":"download","limit":{"seconds":10},"streams":1,"omitSeconds":0,)"
            R"("intervalSeconds":1.0,"windowKb":null,"mssBytes":null,"bitrateMbps":null,)"
            R"("congestion":null,"bindAddress":null})");
  // Zero is a set value and is written; only an unset limit leaves the key out. The last 16
  // characters are exactly this key, its value and the closing brace, which also shows that the
  // field is written last.
  c.data_limit_mb = 0;
  EXPECT_EQ(to_json(c).substr(to_json(c).size() - 16), R"("dataLimitMb":0})");
  // 0.1 has no exact binary form. The value form holds the float widened to a double, so the
  // nearest float appears with its full digits, 0.10000000149011612. The expected text also has
  // its keys in byte order, unlike the declaration order used above.
  c.interval_seconds = 0.1f;
  EXPECT_EQ(
      to_json(to_value(c)),
      R"({"bindAddress":null,"bitrateMbps":null,"congestion":null,"dataLimitMb":0,)"
      R"("direction":"download","intervalSeconds":0.10000000149011612,"limit":{"seconds":10},)"
      R"("mode":"custom","mssBytes":null,"omitSeconds":0,"protocol":"tcp","streams":1,)"
      R"("target":{"address":{"host":"h","port":5201}},"windowKb":null})");

  // These five settings are written as null when unset but may be absent on reading, so the
  // shortened document must come back as the full text.
  std::string required =
      without(text, {"windowKb", "mssBytes", "bitrateMbps", "congestion", "bindAddress"});
  EXPECT_EQ(to_json(from_json<TestConfig>(required)), text);
  // The remaining eight keys have no default. Removing them one at a time shows that each is
  // reported under its own written name.
  for (const char* key : {"mode", "target", "protocol", "direction", "limit", "streams",
                          "omitSeconds", "intervalSeconds"})
    EXPECT_EQ(text_error<TestConfig>(without(text, {key})),
              "missing field `" + std::string(key) + "`");
  EXPECT_EQ(text_error<TestConfig>(without(text, {"mode", "intervalSeconds"})),
            "missing field `mode`");

  struct Case {
    const char* key;
    const char* value;
    const char* error;  // empty: reads
  } cases[] = {
      {"streams", "65535", ""},
      {"streams", "65536", "invalid value: integer `65536`, expected u16"},
      {"streams", "1.0", "invalid type: floating point `1.0`, expected u16"},
      {"streams", "-1", "invalid value: integer `-1`, expected u16"},
      {"streams", "\"4\"", "invalid type: string \"4\", expected u16"},
      {"omitSeconds", "4294967295", ""},
      {"omitSeconds", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"intervalSeconds", "1", ""},
      {"intervalSeconds", "null", "invalid type: null, expected f32"},
      {"mode", "\"Simple\"",
       "unknown variant `Simple`, expected one of `simple`, `advanced`, `custom`"},
      {"protocol", R"({"udp":null})", ""},
      {"direction", "\"both\"",
       "unknown variant `both`, expected one of `download`, `upload`, `bidirectional`"},
      {"target", R"({"known":{"server_id":"x","label":"y"}})", ""},
      {"target", R"("known")", "invalid type: unit variant, expected struct variant Target::Known"},
      {"target", R"({"address":{"host":"h"}})", "missing field `port`"},
      {"target", R"({"known":{"server_id":"x"},"address":{"host":"h","port":1}})",
       "invalid length 2, expected map with a single key"},
      {"target", R"({"address":["h",5201]})", ""},
      {"limit", R"({"seconds":30})", ""},
      {"limit", R"("seconds")",
       "invalid type: unit variant, expected newtype variant RunLimit::Seconds"},
      {"limit", R"({"seconds":null})", "invalid type: null, expected u32"},
      {"limit", R"({"seconds":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"limit", R"({"minutes":1})",
       "unknown variant `minutes`, expected one of `seconds`, `bytes`, `blocks`"},
      {"limit", R"({"seconds":10,"bytes":5})", "invalid length 2, expected map with a single key"},
      {"limit", R"({"bytes":18446744073709551615})", ""},
      {"congestion", "3", "invalid type: integer `3`, expected a string"},
  };
  // Each case replaces one key of a valid document, so an error can come only from that value. The
  // numbers sit on the edges of their types: 65535 fits a u16 and 65536 does not, and the largest
  // 64-bit value is accepted for bytes. Integers are accepted where a float is expected, but 1.0
  // is refused for an integer field.
  for (const auto& c : cases) {
    std::string doc = with(text, c.key, c.value);
    std::string err = text_error<TestConfig>(doc);
    EXPECT_EQ(err, *c.error ? c.error : "(read succeeded)") << c.key << "=" << c.value;
  }
  EXPECT_EQ(from_json<TestConfig>(with(text, "intervalSeconds", "1")).interval_seconds, 1.0f);
  // The value reader takes a struct variant's fields only as an object.
  EXPECT_EQ(value_error<TestConfig>(with(text, "target", R"({"address":["h",5201]})")),
            "invalid type: sequence, expected struct variant Target::Address");
  // Array form: 13 or 14 values.
  std::string arr = fixtures::array_form(text);
  // The base text has no dataLimitMb, so its array has 13 values and the absent last one is left
  // unset.
  EXPECT_EQ(to_json(from_value<TestConfig>(parse_json(arr))), text);
  JsonValue short_arr = parse_json(arr);
  // Without the thirteenth value the array is too short, even though bindAddress may be absent
  // from an object. The array form is stricter here: only the fourteenth value can be left off.
  short_arr.as_array().pop_back();
  EXPECT_EQ(value_error<TestConfig>(to_json(short_arr)),
            "invalid length 12, expected struct TestConfig with 14 elements");
}

TEST(RecordsTestRequest, ReadingRules) {
  // The target is built from the writer's own output for a server, so comparing the read target
  // with the same fixture checks a server nested inside a request.
  std::string server = to_json(fixtures::typed_address());
  std::string quick =
      R"({"mode":"simple","automatic":true,"targets":[)" + server +
      R"(],"options":{},"password":null,"rawLogPath":null,"quick":{"durationSeconds":30,"protocol":"both"}})";
  TestRequest r = from_value<TestRequest>(parse_json(quick));
  // Must stop the test on failure, because the next lines look inside quick.
  ASSERT_TRUE(r.quick);
  EXPECT_EQ(r.quick->protocol, QuickProtocol::both);
  EXPECT_FALSE(r.quick->data_limit_mb);
  EXPECT_EQ(r.targets.at(0), fixtures::typed_address());

  std::string base =
      R"({"mode":"custom","automatic":false,"targets":[],"options":{"time":"10","reverse":"true"}})";
  // password, rawLogPath and quick are absent here and given as null in other documents of this
  // test; both mean unset. Options are kept as strings, so reverse stays the text "true" and does
  // not become a boolean.
  r = from_value<TestRequest>(parse_json(base));
  EXPECT_FALSE(r.password || r.raw_log_path || r.quick);
  EXPECT_EQ(r.options.at("reverse"), "true");
  EXPECT_EQ(value_error<TestRequest>(without(base, {"automatic"})), "missing field `automatic`");
  // mode is declared before options, so it is the one named.
  EXPECT_EQ(value_error<TestRequest>(without(base, {"mode", "options"})), "missing field `mode`");
  // A key given twice in the option map is refused like one given twice in a record.
  EXPECT_EQ(
      text_error<TestRequest>(
          R"({"mode":"custom","automatic":false,"targets":[],"options":{"time":"10","time":"20"}})"),
      "duplicate field `time`");
  EXPECT_EQ(from_value<TestRequest>(parse_json(with(base, "password", R"("")"))).password, "");

  struct Case {
    const char* key;
    const char* value;
    bool reads;
  } cases[] = {
      {"automatic", R"("true")", false},
      {"automatic", "1", false},
      {"options", R"({"time":10})", false},
      {"options", R"({"udp":true})", false},
      {"options", R"({"time":null})", false},
      {"options", "null", false},
      {"options", "[]", false},
      {"quick", "null", true},
      {"quick", "{}", false},
      {"quick", R"({"durationSeconds":45})", true},
      {"quick", "[30]", true},
      {"quick", "[]", false},
      {"quick", "[30,null,null,null,null]", false},
      {"quick", R"({"durationSeconds":30,"protocol":"Both"})", false},
      {"quick", R"({"durationSeconds":30,"protocol":"all"})", false},
      {"quick", R"({"durationSeconds":30,"protocol":{"udp":null}})", true},
      {"quick", R"({"durationSeconds":30.5})", false},
      {"quick", R"({"durationSeconds":-30})", false},
      {"quick", R"({"durationSeconds":4294967296})", false},
      {"quick", R"({"durationSeconds":30,"extra":[1]})", true},
      {"extra", R"({"a":1})", true},
  };
  // Only acceptance is compared, not wording. Option values must be strings, so 10, true and null
  // are all refused there. quick may be null or hold just a duration, as an object or as a
  // one-value array, but an empty object or array lacks that required duration. Unknown keys are
  // skipped both in quick and in the request itself.
  for (const auto& c : cases) {
    bool reads = value_error<TestRequest>(with(base, c.key, c.value)) == "(read succeeded)";
    EXPECT_EQ(reads, c.reads) << c.key << "=" << c.value;
  }
  EXPECT_EQ(
      from_value<TestRequest>(parse_json(with(base, "quick", "[30]"))).quick->duration_seconds,
      30u);
  // The array form: six or seven values.
  EXPECT_NO_THROW(from_value<TestRequest>(parse_json(R"(["simple",true,[],{},null,null])")));
  // Only quick, the seventh value, may be left off an array. Five values also lose rawLogPath,
  // which an object could omit.
  EXPECT_EQ(value_error<TestRequest>(R"(["simple",true,[],{},null])"),
            "invalid length 5, expected struct TestRequest with 7 elements");
}

// Other records' errors repeat the offending value, as in "invalid type: integer `7`". A request
// can carry a password, so its errors must leave values out. The documents put the marker in
// places that would normally be echoed: a wrongly typed password, an option, an unknown mode, a
// string for a boolean, and a port in a nested server.
TEST(RecordsTestRequest, ErrorsNeverQuoteWhatWasSent) {
  const char* secret = "hunter2-secret";
  std::string docs[] = {
      std::string(
          R"({"mode":"custom","automatic":false,"targets":[],"options":{},"password":4242})"),
      std::string(R"({"mode":"custom","automatic":false,"targets":[],"options":{"password":)") +
          "1234" + "}}",
      std::string(R"([")") + secret + R"(",false,[],{},null,null])",
      std::string(R"({"mode":"custom","automatic":")") + secret + R"(","targets":[],"options":{}})",
      std::string(R"({"mode":"custom","automatic":false,"targets":[{"id":")") + secret +
          R"(","host":"h","port":")" + secret + R"("}],"options":{}})",
  };
  for (const auto& d : docs) {
    std::string err = value_error<TestRequest>(d);
    // The read has to fail first, otherwise the searches below would pass without an error message
    // having been produced.
    EXPECT_NE(err, "(read succeeded)") << d;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(err.find("4242"), std::string::npos) << err;
    EXPECT_EQ(err.find("1234"), std::string::npos) << err;
  }
}

TEST(RecordsIntervalSample, PresenceAndErrors) {
  IntervalSample s = from_json<IntervalSample>(kSample);
  EXPECT_EQ(to_json(s), kSample);
  // An absent stream list reads as empty, and an empty list is left out on writing, so absent and
  // [] lead to the same text. Null is still refused, because a key that is present must hold a
  // list.
  EXPECT_TRUE(s.streams.empty());
  EXPECT_EQ(to_json(from_json<IntervalSample>(with(kSample, "streams", "[]"))), kSample);
  EXPECT_EQ(text_error<IntervalSample>(with(kSample, "streams", "null")),
            "invalid type: null, expected a sequence");
  // legKind may be missing, unlike bytes and omitted, which are reported in declaration order.
  EXPECT_FALSE(from_json<IntervalSample>(without(kSample, {"legKind"})).leg_kind);
  EXPECT_EQ(text_error<IntervalSample>(without(kSample, {"bytes", "omitted"})),
            "missing field `bytes`");
  EXPECT_EQ(text_error<IntervalSample>(with(kSample, "retransmits", "-3")),
            "invalid value: integer `-3`, expected u64");
  // With exactly two variants the message joins them with "or", whereas longer lists read
  // "expected one of". A test matching this wording must follow the number of variants.
  EXPECT_EQ(text_error<IntervalSample>(with(kSample, "leg", R"("both")")),
            "unknown variant `both`, expected `upload` or `download`");
  EXPECT_EQ(to_json(from_json<IntervalSample>(with(kSample, "note", R"("x")"))), kSample);
  const std::string point =
      R"({"id":5,"bitsPerSecond":1000000.0,"retransmits":null,"rttUs":null,"sndCwnd":null})";
  EXPECT_EQ(to_json(from_json<StreamPoint>(point)), point);
  EXPECT_EQ(text_error<StreamPoint>(with(point, "id", "4294967296")),
            "invalid value: integer `4294967296`, expected u32");
  // The value form sorts keys and leaves out an empty stream list.
  EXPECT_EQ(
      to_json(to_value(from_json<IntervalSample>(kSample))),
      R"({"bitsPerSecond":800.0,"bytes":100,"endSeconds":1.0,"jitterMs":null,"leg":"download",)"
      R"("legKind":"tcpDownload","lostPercent":null,"omitted":false,"retransmits":null,)"
      R"("rttUs":null,"sndCwnd":null,"startSeconds":0.0})");
}

// Optional measurements are written as null when unset, while bytesTransferred and elapsedSeconds
// are required on reading. An unset summary is left out on writing and may be given as null.
TEST(RecordsMetrics, PresenceRules) {
  RunMetrics m;
  m.download_mbps = 0.001;
  m.rtt_ms = 12.5;
  m.retransmits = 3;
  m.bytes_transferred = 250;
  m.elapsed_seconds = 2;
  const std::string text =
      R"({"downloadMbps":0.001,"uploadMbps":null,"rttMs":12.5,"jitterMs":null,)"
      R"("packetLossPercent":null,"retransmits":3,"bytesTransferred":250,"elapsedSeconds":2.0})";
  EXPECT_EQ(to_json(m), text);
  EXPECT_EQ(from_json<RunMetrics>(with(text, "summary", "null")), m);
  EXPECT_EQ(text_error<RunMetrics>(without(text, {"elapsedSeconds"})),
            "missing field `elapsedSeconds`");
  EXPECT_EQ(text_error<RunMetrics>(without(text, {"elapsedSeconds", "bytesTransferred"})),
            "missing field `bytesTransferred`");
  EXPECT_EQ(text_error<RunMetrics>(with(text, "retransmits", "2.5")),
            "invalid type: floating point `2.5`, expected u64");

  const std::string empty =
      R"({"upload":null,"download":null,"cpu":null,"udp":[],"rtt":null,"streams":[],)"
      R"("iperfVersion":null,"omittedSeconds":0})";
  EXPECT_EQ(to_json(EndSummary{}), empty);
  // Each field of the summary has a default, so an empty object reads as a default summary. The
  // loop that follows shows the limit: the two lists and the omitted seconds may be absent but not
  // null.
  EXPECT_EQ(to_json(from_json<EndSummary>("{}")), empty);
  for (const char* key : {"udp", "streams", "omittedSeconds"})
    EXPECT_NE(text_error<EndSummary>(with("{}", key, "null")), "(read succeeded)") << key;
  EXPECT_EQ(text_error<EndSummary>(R"({"omittedSeconds":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(from_json<EndSummary>(R"({"omittedSeconds":5})").omitted_seconds, 5u);
  EXPECT_EQ(from_json<DirectionTotals>("{}"), DirectionTotals{});
  // A null leg reads as unset, but the packet counts have no default, so a missing lostPackets is
  // an error and not a zero.
  EXPECT_FALSE(from_json<UdpTotals>(R"({"leg":null,"lostPackets":1,"packets":2})").leg);
  EXPECT_EQ(text_error<UdpTotals>(R"({"packets":2})"), "missing field `lostPackets`");
  // JSON has no form for NaN or infinity, so after writing and reading both fields come back
  // unset. Comparing with a default record also proves the NaN is gone, since NaN never equals
  // itself.
  RunMetrics nan;
  nan.jitter_ms = std::nan("");
  nan.packet_loss_percent = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(from_json<RunMetrics>(to_json(nan)), RunMetrics{});
}

TEST(RecordsServer, PresenceRulesAndErrors) {
  const std::string typed = to_json(fixtures::typed_address());
  EXPECT_EQ(typed,
            R"({"id":"10.0.0.2:5201","host":"10.0.0.2","port":5201,"portMax":null,)"
            R"("label":"10.0.0.2","country":null,"city":null,"sponsor":null,"lineRateMbps":null,)"
            R"("listedOptions":null,"listedSupport":null,"provenance":"userSupplied"})");
  const std::string five = R"({"id":"a","host":"h","port":1,"label":"l","provenance":"fleet"})";
  Server s = from_json<Server>(five);
  EXPECT_EQ(to_json(s).size(), to_json(s).size());
  // Five keys were given and twelve are written: the other seven fields appear as null when unset,
  // so a reader of the output can count on each key being present.
  EXPECT_EQ(parse_json(to_json(s)).as_object().size(), 12u);
  for (const char* key : {"id", "host", "port", "label", "provenance"})
    EXPECT_EQ(text_error<Server>(without(five, {key})), "missing field `" + std::string(key) + "`");
  EXPECT_EQ(text_error<Server>(without(five, {"id", "provenance"})), "missing field `id`");
  struct Case {
    const char* key;
    const char* value;
    bool reads;
  } cases[] = {
      {"port", "65536", false},
      {"port", "-1", false},
      {"port", "5201.5", false},
      {"port", R"("5201")", false},
      {"port", "65535", true},
      {"lineRateMbps", "4294967295", true},
      {"lineRateMbps", "4294967296", false},
      {"provenance", R"({"fleet":null})", true},
      {"provenance", R"("Fleet")", false},
      {"provenance", "null", false},
      {"listedSupport", R"({"reverse":"listed"})", false},
      {"listedSupport", R"(["listed","notListed"])", true},
      {"listedSupport", "null", true},
      {"label", "null", false},
      {"unknownKey", "[[{}]]", true},
  };
  // Covers the edges of the port and line rate, 65535 and 4294967295, and the values one above
  // them. A provenance may be an object holding null but may not itself be null, while
  // listedSupport may be null.
  for (const auto& c : cases) {
    bool reads = text_error<Server>(with(five, c.key, c.value)) == "(read succeeded)";
    EXPECT_EQ(reads, c.reads) << c.key << "=" << c.value;
  }
  // In array form the first value is reverse and the second is udp. The two listings differ here
  // so that a swapped order would fail.
  EXPECT_EQ(
      from_json<Server>(with(five, "listedSupport", R"(["listed","notListed"])")).listed_support,
      (ListedSupport{Listing::listed, Listing::not_listed}));
  // Both listings are required once listedSupport is given, so the error names a field of the
  // nested record.
  EXPECT_EQ(text_error<Server>(with(five, "listedSupport", R"({"reverse":"listed"})")),
            "missing field `udp`");
  // All twelve values are needed in an array because provenance, which has no default, is declared
  // last. The seven optional fields before it can be null but cannot be skipped.
  JsonValue eleven = parse_json(fixtures::array_form(typed));
  eleven.as_array().pop_back();
  EXPECT_EQ(text_error<Server>(to_json(eleven)),
            "invalid length 11, expected struct Server with 12 elements");
  EXPECT_EQ(from_json<Server>(fixtures::array_form(typed)), fixtures::typed_address());
  EXPECT_EQ(text_error<Server>(with(five, "provenance", R"("cloud")")),
            "unknown variant `cloud`, expected one of `fleet`, `publicDirectory`, `userSupplied`");
}

TEST(RecordsServer, SnapshotAndListForms) {
  EXPECT_EQ(to_json(from_json<ServerSnapshot>(R"({"servers":[],"source":"cache"})")),
            R"({"servers":[],"lastUpdatedAt":null,"source":"cache"})");
  EXPECT_EQ(text_error<ServerSnapshot>(R"({"servers":[]})"), "missing field `source`");
  std::string two =
      R"({"servers":[{"id":"a","host":"h","port":1,"label":"l","provenance":"fleet"},)"
      R"({"id":"b","port":1,"label":"l","provenance":"fleet"}],"source":"network"})";
  // The first server is valid and the second lacks its host. One bad entry fails the whole
  // snapshot, and the message names the field without saying which server it belongs to.
  EXPECT_EQ(text_error<ServerSnapshot>(two), "missing field `host`");
  EXPECT_EQ(to_json(ServerList{}),
            R"({"servers":[],"groups":[],"lastUpdatedAt":null,"source":"bundled"})");
  ServerSnapshot empty;
  // An empty list stays on one line as [] in the indented form, with no line break between the
  // brackets.
  EXPECT_EQ(to_json_pretty(empty),
            "{\n  \"servers\": [],\n  \"lastUpdatedAt\": null,\n  \"source\": \"bundled\"\n}");
}

TEST(RecordsServer, PrettyFormOfServersJson) {
  ServerSnapshot snap{{fixtures::server()}, "2026-03-01T09:00:00Z", ServerListSource::network};
  const char* expected = R"({
  "servers": [
    {
      "id": "fra-1",
      "host": "speed.example.net",
      "port": 5201,
      "portMax": 5209,
      "label": "Frankfurt 1",
      "country": "DE",
      "city": "Frankfurt",
      "sponsor": "Example Networks",
      "lineRateMbps": 10000,
      "listedOptions": "-R -u",
      "listedSupport": {
        "reverse": "listed",
        "udp": "notListed"
      },
      "provenance": "fleet"
    }
  ],
  "lastUpdatedAt": "2026-03-01T09:00:00Z",
  "source": "network"
})";
  // Checked in both directions: the writer must match the layout byte for byte, with two spaces
  // per level and fields in declaration order, and the same text must read back to an equal
  // snapshot.
  EXPECT_EQ(to_json_pretty(snap), expected);
  EXPECT_EQ(from_json<ServerSnapshot>(expected), snap);
}

TEST(RecordsRoute, ArrayFormAndErrors) {
  Route r = fixtures::route();
  std::string arr = fixtures::array_form(to_json(r));
  EXPECT_EQ(from_json<Route>(arr), r);
  // Route's last field must be present in the array form, so three of its four values are not
  // enough.
  JsonValue three = parse_json(arr);
  three.as_array().pop_back();
  EXPECT_EQ(text_error<Route>(to_json(three)),
            "invalid length 3, expected struct Route with 4 elements");
  EXPECT_EQ(text_error<Route>(R"("x")"), "invalid type: string \"x\", expected struct Route");
  // Keys in byte order read the same as declaration order.
  EXPECT_EQ(from_json<Route>(to_json(to_value(r))), r);
  EXPECT_EQ(to_json(to_value(r)).substr(0, 9), R"({"hops":[)");
  JsonValue bad = to_value(r);
  // received is held in 8 bits, so 256 is the first value that does not fit. Changing the value
  // form directly gives a complete route with this single fault, deep inside the list of hops.
  bad.as_object()["hops"].as_array()[0].set("received", JsonValue(256));
  EXPECT_EQ(text_error<Route>(to_json(bad)), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(
      to_json(Hop{2, {}, {}, {}, {}, {}, 3, 0}),
      R"({"ttl":2,"address":null,"name":null,"minMs":null,"avgMs":null,"maxMs":null,"sent":3,"received":0})");
  // address, name and the three timings are missing too, but they are optional. received is the
  // first absent field that is required, so it is the one reported.
  EXPECT_EQ(text_error<Hop>(R"({"ttl":1,"sent":1})"), "missing field `received`");
}

TEST(RecordsLive, SnapshotEventsPagesAndCursor) {
  RunSnapshot s;
  s.run = fixtures::run_minimal();
  std::string text = to_json(s);
  // The leading comma and the closing brace pin these as the last fields after the run: an empty
  // sample list, a sequence number of zero and a null leg.
  EXPECT_NE(text.find(R"(,"samples":[],"lastSeq":0,"leg":null})"), std::string::npos) << text;
  EXPECT_EQ(to_json(LegProgress{1, 4, LegKind::tcp_download, {}, 10}),
            R"({"index":1,"total":4,"kind":"tcpDownload","commandLine":[],"seconds":10})");
  // An unset duration removes the seconds key, while an empty command line is still written as a
  // list.
  EXPECT_EQ(to_json(LegProgress{0, 4, LegKind::latency, {}, {}}),
            R"({"index":0,"total":4,"kind":"latency","commandLine":[]})");
  // The variant name is written in camel case but its field stays run_id, as with the fields of a
  // run failure. Host events differ: their variant fields are written in camel case.
  EXPECT_EQ(to_json(RunEvent{RunEvent::StateChanged{"r", RunState::cancelled}}),
            R"({"stateChanged":{"run_id":"r","state":"cancelled"}})");
  EXPECT_EQ(to_json(RunPage{}), R"({"runs":[],"nextCursor":null})");

  struct Case {
    const char* doc;
    const char* error;
  } cursors[] = {
      {R"({"id":"i","startedAt":"t"})", ""},
      {R"({"startedAt":"t","id":"i","x":1})", ""},
      {R"({"id":"i"})", "missing field `startedAt`"},
      {R"({})", "missing field `startedAt`"},
      {R"(["t"])", "invalid length 1, expected struct RunCursor with 2 elements"},
      {R"([])", "invalid length 0, expected struct RunCursor with 2 elements"},
      {R"(["t","i","x"])", "invalid length 3, expected fewer elements in array"},
      {R"({"startedAt":"t","id":5})", "invalid type: integer `5`, expected a string"},
      {R"("t")", "invalid type: string \"t\", expected struct RunCursor"},
  };
  // Both fields of a cursor are required and startedAt is declared first, so it is the one named
  // for an empty object. Key order does not matter, and an undeclared key is skipped.
  for (const auto& c : cursors)
    EXPECT_EQ(value_error<RunCursor>(c.doc), *c.error ? c.error : "(read succeeded)") << c.doc;
  // The same surplus value gives a different error in each reader. The text reader finds a third
  // value where the array should close; the value reader already knows the array's length and
  // reports 3.
  EXPECT_EQ(text_error<RunCursor>(R"(["t","i","x"])"), "trailing characters");
}

// Unlike the other records tested here, the host configuration refuses an undeclared key and lists
// the ones it knows. The rule does not reach into stopAfter, where an extra note beside minutes is
// dropped. Reading checks types and not sense, so port 0 and 5000 minutes both pass.
TEST(RecordsHosting, ConfigRefusesUndeclaredKeys) {
  struct Case {
    const char* doc;
    const char* result;  // written form, or the error
  } cases[] = {
      {R"({"port":5201,"stopAfter":"manual"})",
       R"({"port":5201,"bindAddress":null,"stopAfter":"manual"})"},
      {R"({"port":5201,"bindAddress":null,"stopAfter":{"minutes":{"minutes":60}}})",
       R"({"port":5201,"bindAddress":null,"stopAfter":{"minutes":{"minutes":60}}})"},
      {R"({"port":5201,"stopAfter":{"minutes":{"minutes":60,"note":"x"}}})",
       R"({"port":5201,"bindAddress":null,"stopAfter":{"minutes":{"minutes":60}}})"},
      {R"({"port":5201,"stopAfter":{"oneTest":null}})",
       R"({"port":5201,"bindAddress":null,"stopAfter":"oneTest"})"},
      {R"({"port":0,"stopAfter":{"minutes":{"minutes":5000}}})",
       R"({"port":0,"bindAddress":null,"stopAfter":{"minutes":{"minutes":5000}}})"},
      {R"([5201,null,"manual"])", R"({"port":5201,"bindAddress":null,"stopAfter":"manual"})"},
      {R"({"port":5201,"stopAfter":"manual","alwaysOn":true})",
       "unknown field `alwaysOn`, expected one of `port`, `bindAddress`, `stopAfter`"},
      {R"({"port":5201,"bindAddress":null,"stopAfter":"minutes"})",
       "invalid type: unit variant, expected struct variant StopAfter::Minutes"},
      {R"({"port":70000,"stopAfter":"manual"})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":80.5,"stopAfter":"manual"})",
       "invalid type: floating point `80.5`, expected u16"},
      {R"({"stopAfter":"manual"})", "missing field `port`"},
      {R"([5201,null])", "invalid length 2, expected struct HostConfig with 3 elements"},
  };
  for (const auto& c : cases) {
    // Each document goes through both readers and must give the same result. Only text errors
    // carry a position, so the cut below changes those and leaves value errors whole.
    for (bool text : {true, false}) {
      std::string got;
      try {
        got = to_json(text ? from_json<HostConfig>(c.doc)
                           : from_value<HostConfig>(parse_json(c.doc)));
      } catch (const JsonError& e) {
        got = e.what();
        got = got.substr(0, got.find(" at line "));
      }
      EXPECT_EQ(got, c.result) << c.doc << (text ? " (text)" : " (value)");
    }
  }
  // Only text takes a struct variant's body as an array.
  EXPECT_EQ(from_json<HostConfig>(R"({"port":1,"stopAfter":{"minutes":[5]}})").stop_after,
            StopAfter{StopAfter::Minutes{5}});
  EXPECT_THROW(from_value<HostConfig>(parse_json(R"({"port":1,"stopAfter":{"minutes":[5]}})")),
               JsonError);
  // The index counts from zero in declaration order: port 0, bindAddress 1, stopAfter 2. An
  // undeclared name throws for HostConfig, which refuses extra keys, and gives no index for
  // HostSnapshot, which skips them.
  EXPECT_EQ(visit_field<HostConfig>("stopAfter"), 2u);
  EXPECT_THROW(visit_field<HostConfig>("extra"), JsonError);
  EXPECT_EQ(visit_field<HostSnapshot>("extra"), std::nullopt);
}

TEST(RecordsHosting, SnapshotAndEvents) {
  HostSnapshot fresh;
  // A default snapshot differs from this one only in its epoch, so the expected text doubles as a
  // list of the defaults.
  fresh.epoch = "e";
  EXPECT_EQ(
      to_json(fresh),
      R"({"state":"stopped","config":null,"lastSeq":0,"active":null,"samples":[],"sessions":[],)"
      R"("restarts":0,"failure":null,"stopReason":null,"epoch":"e","warning":null})");
  std::string text = to_json(fixtures::host_snapshot());
  EXPECT_EQ(text_error<HostSnapshot>(without(text, {"lastSeq"})), "missing field `lastSeq`");
  EXPECT_EQ(from_json<HostSnapshot>(without(text, {"warning"})).warning, std::nullopt);
  // The snapshot itself tolerates an unknown key, but the configuration nested in it still refuses
  // one. Strictness belongs to the record and not to the document.
  EXPECT_NO_THROW(from_json<HostSnapshot>(with(text, "extra", "1")));
  EXPECT_EQ(
      text_error<HostSnapshot>(with(text, "config", R"({"port":1,"stopAfter":"manual","x":1})")),
      "unknown field `x`, expected one of `port`, `bindAddress`, `stopAfter`");
  EXPECT_EQ(text_error<HostSnapshot>(with(text, "failure", R"("portInUse")")),
            "invalid type: unit variant, expected struct variant HostFailure::PortInUse");
  EXPECT_EQ(text_error<HostSnapshot>(with(text, "state", R"("paused")")),
            "unknown variant `paused`, expected one of `stopped`, `starting`, `listening`, "
            "`restarting`, `failed`");
  // A variant without fields may also be given as an object holding null, and this applies to
  // plain states too.
  EXPECT_EQ(from_json<HostSnapshot>(with(text, "state", R"({"stopped":null})")).state,
            HostState::stopped);
  // The integers 0 and 1 are accepted as seconds, so the error comes from the null rate. A sample
  // has no unset rate.
  EXPECT_EQ(text_error<HostSnapshot>(with(
                text, "samples", R"([{"startSeconds":0,"endSeconds":1,"bitsPerSecond":null}])")),
            "invalid type: null, expected f64");

  EXPECT_EQ(to_json(HostEvent{"e", 3, HostEventKind::Resync{}}),
            R"({"epoch":"e","seq":3,"kind":"resync"})");
  EXPECT_EQ(
      to_json(HostEvent{"e", 4, HostEventKind::Restarting{1, 500, "r"}}),
      R"({"epoch":"e","seq":4,"kind":{"restarting":{"attempt":1,"delayMs":500,"reason":"r"}}})");
  struct Case {
    const char* kind;
    bool reads;
  } kinds[] = {
      {R"("resync")", true},
      {R"({"resync":null})", true},
      {R"({"resync":{}})", false},
      {R"("listening")", false},
      {R"({"listening":{}})", false},
      {R"({"listening":{"port":70000}})", false},
      {R"({"listening":{"port":-1}})", false},
      {R"({"listening":{"port":1.5}})", false},
      {R"({"listening":{"port":1,"x":2}})", true},
      {R"({"listening":{"port":1},"warning":{"message":"m"}})", false},
      {R"({"restarting":{"attempt":1,"delay_ms":5,"reason":"r"}})", false},
      {R"({"starting":{"config":{"port":1,"stopAfter":"manual","x":1}}})", false},
  };
  // A kind must be exactly one variant with the right body: resync takes null but not an empty
  // object, and listening needs a port that fits 16 bits. An extra key beside the port is skipped,
  // yet the same extra key inside a starting event's config is refused by the configuration's own
  // rule.
  for (const auto& k : kinds) {
    std::string doc = std::string(R"({"epoch":"e","seq":1,"kind":)") + k.kind + "}";
    EXPECT_EQ(text_error<HostEvent>(doc) == "(read succeeded)", k.reads) << k.kind;
  }
  // delay_ms is skipped as an unknown key, so the failure appears as a missing delayMs.
  EXPECT_EQ(
      text_error<HostEvent>(
          R"({"epoch":"e","seq":1,"kind":{"restarting":{"attempt":1,"delay_ms":5,"reason":"r"}}})"),
      "missing field `delayMs`");
  EXPECT_EQ(text_error<HostEvent>(R"({"epoch":"e","kind":"resync"})"), "missing field `seq`");
  // Sequence numbers use the full unsigned 64-bit range; a reader passing through a double could
  // not keep this value exact.
  EXPECT_EQ(from_json<HostEvent>(R"({"epoch":"e","seq":18446744073709551615,"kind":"resync"})").seq,
            18446744073709551615ull);
  EXPECT_EQ(text_error<HostEvent>(R"({"epoch":"e","seq":1,"kind":"nope"})"),
            "unknown variant `nope`, expected one of `starting`, `listening`, `clientConnected`, "
            "`interval`, `testFinished`, `restarting`, `warning`, `resync`, `stopped`, `failed`");
  // Variant indexes count from zero in the order the error above lists them: starting 0, listening
  // 1, clientConnected 2, interval 3, testFinished 4. Reordering the variants changes these
  // numbers.
  EXPECT_EQ(visit_variant<HostEventKind>("testFinished"), 4u);
  EXPECT_EQ(visit_variant<PipeResponseName>("versionMismatch"), 1u);
  // Name lookup is case-sensitive and throws for an unknown name instead of giving an empty
  // result.
  EXPECT_THROW(visit_variant<PipeResponseName>("Welcome"), JsonError);
  EXPECT_EQ(visit_variant<HostFailure>("other"), 4u);
}

// The debug form has rules of its own: field names with underscores, capitalised variants, None or
// Some(...) for optional values, and quoted strings. A variant without fields prints as its bare
// name.
TEST(RecordsHosting, DebugDescriptions) {
  EXPECT_EQ(debug_description(HostConfig{5201, {}, StopAfter::Manual{}}),
            "HostConfig { port: 5201, bind_address: None, stop_after: Manual }");
  EXPECT_EQ(debug_description(HostConfig{80, "10.0.0.1", StopAfter::Minutes{60}}),
            "HostConfig { port: 80, bind_address: Some(\"10.0.0.1\"), stop_after: Minutes { "
            "minutes: 60 } }");
  EXPECT_EQ(debug_description(HostEvent{"e", 2, HostEventKind::Restarting{1, 500, "r"}}),
            "HostEvent { epoch: \"e\", seq: 2, kind: Restarting { attempt: 1, delay_ms: 500, "
            "reason: \"r\" } }");
  EXPECT_EQ(debug_description(HostEvent{"e", 3, HostEventKind::Resync{}}),
            "HostEvent { epoch: \"e\", seq: 3, kind: Resync }");
  HostSnapshot s;
  // Whole numbers in floating-point fields must print with a decimal part, so 0 appears as 0.0 and
  // 5 as 5.0, while integer fields such as restarts print without one.
  s.samples = {HostSample{0, 1, 5}};
  EXPECT_EQ(
      debug_description(s),
      "HostSnapshot { state: Stopped, config: None, last_seq: 0, active: None, samples: "
      "[HostSample { start_seconds: 0.0, end_seconds: 1.0, bits_per_second: 5.0 }], "
      "sessions: [], restarts: 0, failure: None, stop_reason: None, epoch: \"\", warning: None }");
}

TEST(RecordsStatus, Forms) {
  EXPECT_EQ(to_json(fixtures::engine_status()),
            R"({"resolvedPath":null,"available":false,"version":null,"source":"missing",)"
            R"("supportsJsonStream":false,"guidance":"Install the engine."})");
  // Fixes the defaults of a signed-out account: the flags are false, the counts are zero and sync
  // is off. Unset fields are written as null and not left out.
  EXPECT_EQ(to_json(AccountStatus{}),
            R"({"available":false,"state":"signedOut","email":null,"name":null,"syncConsent":null,)"
            R"("shareCustomHosts":false,"sync":"off","pending":0,"earlierRuns":0,"notice":null,)"
            R"("mfaPending":false,"signUpPending":null})");
  Bootstrap b{fixtures::engine_status(), ServerSnapshot{}, {}, {}, "0.1.23"};
  std::string text = to_json(b);
  // Unlike failedLeg in a run, an unset activeRun is written as null, and the empty list of recent
  // runs is kept. Both stay visible to whoever reads the start-up data.
  EXPECT_NE(text.find(R"(,"activeRun":null,"recentRuns":[],"appVersion":"0.1.23"})"),
            std::string::npos);
  JsonValue::Object keys = parse_json(text).as_object();
  // Counting the parsed keys catches an added or dropped field that the search for the ending
  // would miss.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(to_json(SkippedLeg{LegKind::udp_stability, SkipReason::not_chosen}),
            R"({"kind":"udpStability","reason":"notChosen"})");
  // custom is a valid leg kind, so the read gets past it and fails only on the missing reason.
  EXPECT_EQ(text_error<SkippedLeg>(R"({"kind":"custom"})"), "missing field `reason`");
  EXPECT_EQ(
      to_json(fixtures::always_on()),
      R"({"condition":"unverified","available":false,"unavailableReason":"The service could not be checked.",)"
      R"("installed":true,"serviceActive":false,"firewallPort":5201})");
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {
// The request carries the engine password: there is no writer for it, nor for its quick settings.
static_assert(!Writable<TestRequest>);
// Quick settings are barred separately because they are a type of their own: refusing a writer for
// the request alone would still let them be written directly.
static_assert(!Writable<QuickSettings>);
// Shows that Writable does hold for ordinary records and for lists of them. If it were false for
// every type, the two refusals above would pass without proving anything.
static_assert(Writable<Run> && Writable<HostEvent> && Writable<std::vector<IntervalSample>>);
}  // namespace
}  // namespace vantrel
