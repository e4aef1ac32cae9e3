/*
 * Checks how one line of the engine's JSON output becomes a typed record. The tests pass literal
 * lines or recorded files to parse_stream_line and look at the variant that comes back: no value
 * for text that is not a record, and Other for records that are unknown or whose figures do not
 * read. The number rules are tested on stream::read_sum directly. The rest follow figures into
 * samples and metrics, above all which side of a transfer they are assigned to.
 */
#include "stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace vantrel::engine {
namespace {

// The directory comes from a macro set at build time. A file that cannot be opened yields no
// lines, so the emptiness check keeps loops over the lines from passing without testing anything.
std::vector<std::string> fixture_lines(const std::string& name) {
  std::ifstream in(std::string(VANTREL_TEST_DATA) + "/stream/" + name);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

// The reference points into the argument. With a temporary it is valid only to the end of the full
// expression, so callers copy the result with auto or use it at once.
template <class V>
const V& as(const std::optional<StreamLine>& l) {
  EXPECT_TRUE(l.has_value());
  EXPECT_TRUE(std::holds_alternative<V>(l->value));
  return std::get<V>(l->value);
}

TEST(ParseStreamLine, LinesThatAreNotRecords) {
  // A repeated key at the top level and an event that is not a string reject the line outright, as
  // does text after the closing brace.
  for (std::string_view line :
       {"", "   ", "plain text", "{", "{\"event\":\"start\"} trailing", "[1,2]",
        "{\"event\":\"end\",\"event\":\"end\"}", "{\"event\":5}"}) {
    EXPECT_FALSE(parse_stream_line(line).has_value()) << line;
  }
}

TEST(ParseStreamLine, KindsOfRecord) {
  struct Case {
    std::string_view line;
    // Index 0 is Start, 3 is Error and 4 is Other. Unreadable data turns an interval or end record
    // into Other, but a start stays a Start. The last line shows that surrounding white space is
    // dropped, including the Unicode em space.
    std::size_t kind;  // index into StreamLine::Value
  } cases[] = {
      {R"({"event":"nope","data":{}})", 4},
      {R"({"data":{}})", 4},
      {R"({"event":"interval","data":[1]})", 4},
      {R"({"event":"interval","data":{"sum":{"bytes":1.5}}})", 4},
      {R"({"event":"end","data":"x"})", 4},
      {R"({"event":"start","data":[1]})", 0},
      {"\xE2\x80\x83{\"event\":\"error\",\"data\":\"x\"}\t", 3},
  };
  for (const auto& c : cases) {
    auto l = parse_stream_line(c.line);
    ASSERT_TRUE(l) << c.line;
    EXPECT_EQ(l->value.index(), c.kind) << c.line;
  }
}

TEST(ParseStreamLine, ErrorTexts) {
  struct Case {
    std::string_view line, text;
  } cases[] = {
      {R"({"event":"error","data":"server busy"})", "server busy"},
      {R"({"event":"error","data":{"error":"bad"}})", "bad"},
      {R"({"event":"error"})", kErrorWithoutText},
      {R"({"event":"error","data":7})", kErrorWithoutText},
      {R"({"event":"error","data":{"error":1}})", kErrorWithoutText},
  };
  // The text is the data itself if it is a string, or its "error" member if that is a string.
  // Everything else here gives the fixed fallback text.
  for (const auto& c : cases) {
    EXPECT_EQ(as<StreamLine::Error>(parse_stream_line(c.line)).text, c.text) << c.line;
  }
}

TEST(ParseStreamLine, StartFacts) {
  auto s = as<StreamLine::Start>(parse_stream_line(
      R"({"event":"start","data":{"connecting_to":{"host":"h.example","port":5201},"version":"iperf 3.18","test_start":{"omit":2},"extra":{"x":1}}})"));
  EXPECT_EQ(s.connecting_to, "h.example:5201");
  EXPECT_EQ(s.version, "iperf 3.18");
  EXPECT_EQ(s.omit, 2u);
  auto partial =
      as<StreamLine::Start>(parse_stream_line(R"({"event":"start","data":{"connecting_to":{}}})"));
  // An empty connecting_to object still yields an address, with "?" for the host and 0 for the
  // port.
  EXPECT_EQ(partial.connecting_to, "?:0");
  EXPECT_EQ(partial.omit, 0u);
  // A start whose data does not read carries nothing.
  auto broken = as<StreamLine::Start>(
      parse_stream_line(R"({"event":"start","data":{"test_start":{"omit":-1}}})"));
  EXPECT_EQ(broken, StreamLine::Start{});
}

TEST(ReadSum, TypeRules) {
  using nlohmann::json;
  // A null counts as absent and unknown keys are ignored, so neither spoils the sum.
  EXPECT_TRUE(stream::read_sum(json::parse(R"({"rtt":null,"unknown":"x"})")));
  // Integer fields go by how the number is written: 1.0 and 1e3 are refused although their values
  // are whole.
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"bytes":1.0})")));
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"bytes":1e3})")));
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"bytes":-1})")));
  // 4294967296 is 2 to the power 32, one more than a 32-bit field can hold.
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"socket":4294967296})")));
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"sender":1})")));
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"bits_per_second":"1"})")));
  EXPECT_FALSE(stream::read_sum(json::parse(R"(3)")));
  auto s = stream::read_sum(json::parse(R"({"start":1,"bits_per_second":5,"bytes":7,"bytes":8})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes, 8u);  // inside data the last of a repeated key counts
  EXPECT_EQ(s->bits_per_second, 5.0);
  EXPECT_EQ(s->start, 1.0f);
  // 32-bit fields take the nearest float: this text lies just above the midpoint between two
  // floats, which narrowing its double rounds down.
  auto near = stream::read_sum(json::parse(R"({"end":1.00000005960464477539062501})"));
  ASSERT_TRUE(near);
  // The double nearest to this text is the midpoint itself, 1 + 2^-24, and narrowing that to float
  // would give 1.0. Read directly as a float, the text gives the next value up, 1 + 2^-23.
  EXPECT_EQ(near->end, 1.00000011920928955078125f);
}

// A figure no float or double holds is refused with its record, never passed on as infinity;
// the largest float still reads.
TEST(ReadSum, FiguresBeyondTheirRangeAreRefused) {
  using nlohmann::json;
  // A double holds 3.4e39 easily, but the largest float is about 3.4028e38, so the check has to
  // use the field's own type. 3.4e38 just fits.
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"start":3.4e39})")));
  EXPECT_FALSE(stream::read_sum(json::parse(R"({"end":-3.4e39})")));
  EXPECT_TRUE(stream::read_sum(json::parse(R"({"start":3.4e38})")));
  const auto line = std::string(R"({"event":"interval","data":{"sum":{"start":3.4e39,)") +
                    R"("end":1,"bits_per_second":5}}})";
  const auto parsed = parse_stream_line(line);
  ASSERT_TRUE(parsed);
  // One figure out of range discards the whole interval, including the rate beside it that would
  // have read.
  EXPECT_TRUE(std::holds_alternative<StreamLine::Other>(parsed->value));
}

// Lines nested far deeper than any record are unusable output: nothing, and no crash.
TEST(ParseStreamLine, DeeplyNestedLinesGiveNothing) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const std::string deep = nested(100000);
  // The nesting is placed as a stream entry of an interval, as one of an end record, and inside a
  // single field, so the depth limit must hold in each of these positions.
  for (const std::string& line :
       {R"({"event":"interval","data":{"streams":[)" + deep + "]}}",
        R"({"event":"end","data":{"streams":[)" + deep + "]}}",
        R"({"event":"end","data":{"streams":[{"sender":)" + deep + "}]}}"}) {
    EXPECT_FALSE(parse_stream_line(line).has_value());
  }
  // Nesting as deep as a record's own still reads.
  const auto shallow =
      parse_stream_line(R"({"event":"interval","data":{"streams":[)" + nested(8) + "]}}");
  ASSERT_TRUE(shallow);
  // The nested array is not a usable stream, yet the record itself is still an Interval.
  EXPECT_TRUE(std::holds_alternative<StreamLine::Interval>(shallow->value));
}

TEST(ParseStreamLine, IntervalFromStreamsOnly) {
  auto i = as<StreamLine::Interval>(parse_stream_line(
      R"({"event":"interval","data":{"streams":[{"socket":4,"bits_per_second":10,"sender":true},{"bits_per_second":20,"sender":true}]}})"));
  ASSERT_EQ(i.samples.size(), 1u);
  // Without a sum the first stream supplies the rate, so this is 10 and not the total of 30. Its
  // sender flag makes the leg an upload.
  EXPECT_EQ(i.samples[0].bits_per_second, 10);
  EXPECT_EQ(i.samples[0].leg, Leg::upload);
  ASSERT_EQ(i.samples[0].streams.size(), 2u);
  EXPECT_EQ(i.samples[0].streams[0].id, 4u);
  EXPECT_EQ(i.samples[0].streams[1].id, 1u);  // position when the socket is absent
}

// A line with very many streams reads whole and in order (its time is linear in their count;
// engine_line_bench shows it).
TEST(ParseStreamLine, ALineWithAHundredThousandStreams) {
  constexpr int kStreams = 100000;
  std::string line = R"({"event":"interval","data":{"streams":[)";
  for (int n = 0; n < kStreams; ++n) {
    if (n) line += ',';
    line += R"({"socket":)" + std::to_string(n + 5) + R"(,"bits_per_second":)" + std::to_string(n) +
            R"(,"sender":true})";
  }
  line += R"(],"sum":{"bits_per_second":7,"sender":true}}})";
  auto i = as<StreamLine::Interval>(parse_stream_line(line));
  ASSERT_EQ(i.samples.size(), 1u);
  // When a sum is present its rate is used, here 7, and not a stream's.
  EXPECT_EQ(i.samples[0].bits_per_second, 7);
  ASSERT_EQ(i.samples[0].streams.size(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(i.samples[0].streams.front().id, 5u);
  EXPECT_EQ(i.samples[0].streams[kStreams / 2].id, kStreams / 2 + 5u);
  // Stream n has socket n + 5, so the last one, 99999, has id 100004, which is kStreams + 4.
  EXPECT_EQ(i.samples[0].streams.back().id, kStreams + 4u);
}

TEST(ParseStreamLine, IntervalBidirAndStreamFigures) {
  auto i = as<StreamLine::Interval>(parse_stream_line(
      R"({"event":"interval","data":{"streams":[{"rtt":10000,"snd_cwnd":100,"sender":true},{"rtt":20000,"snd_cwnd":200},{"rtt":30001,"sender":true},"junk",{"bytes":"bad"},{"sender":false,"rtt":5}],"sum":{"bits_per_second":1,"sender":true,"omitted":true},"sum_bidir_reverse":{"bits_per_second":2,"sender":false}}})"));
  // One sample for each direction, upload first, each drawing on the streams whose sender flag
  // matches its side.
  ASSERT_EQ(i.samples.size(), 2u);
  const auto& up = i.samples[0];
  EXPECT_EQ(up.leg, Leg::upload);
  EXPECT_TRUE(up.omitted);
  // A stream without a sender flag counts as upload here, while "junk" and the entry with bad
  // bytes are skipped. Three streams remain: their times average (10000 + 20000 + 30001) / 3, cut
  // to 20000, and their windows add up to 100 + 200 = 300.
  EXPECT_EQ(up.rtt_us, 20000u);
  EXPECT_EQ(up.snd_cwnd, 300u);
  EXPECT_EQ(up.streams.size(), 3u);
  const auto& down = i.samples[1];
  EXPECT_EQ(down.leg, Leg::download);
  EXPECT_FALSE(down.omitted);
  EXPECT_EQ(down.rtt_us, 5u);
  EXPECT_TRUE(down.streams.empty());  // one matching stream: no stream points
}

TEST(ParseStreamLine, IntervalSumSentAndReceived) {
  auto i = as<StreamLine::Interval>(parse_stream_line(
      R"({"event":"interval","data":{"sum_sent":{"bits_per_second":1,"sender":false},"sum_received":{"bits_per_second":2},"sum":{"bits_per_second":9}}})"));
  // The sent and received sums are used ahead of the plain sum, whose rate of 9 goes unused. The
  // key decides the leg: sum_sent is an upload even though its sender flag is false.
  ASSERT_EQ(i.samples.size(), 2u);
  EXPECT_EQ(i.samples[0].leg, Leg::upload);
  EXPECT_EQ(i.samples[0].bits_per_second, 1);
  EXPECT_EQ(i.samples[1].leg, Leg::download);
  EXPECT_TRUE(as<StreamLine::Interval>(parse_stream_line(R"({"event":"interval","data":{}})"))
                  .samples.empty());
}

TEST(ParseStreamLine, EndOfReverseTcp) {
  auto e = as<StreamLine::End>(parse_stream_line(
      R"({"event":"end","data":{"sum_sent":{"bits_per_second":3000000,"retransmits":4,"bytes":10,"sender":false},"sum_received":{"bits_per_second":2000000,"bytes":12,"seconds":2.5,"sender":false}}})"));
  const auto& m = e.metrics;
  // The false sender flag marks a download, so rate, bytes and time come from the received sum:
  // 2.0 Mbit/s, 12 bytes and 2.5 seconds. Retransmits come from the sent sum, and the summary
  // keeps both rates, sent 3.0 before received 2.0.
  EXPECT_EQ(m.download_mbps, 2.0);
  EXPECT_FALSE(m.upload_mbps);
  EXPECT_EQ(m.retransmits, 4u);
  EXPECT_EQ(m.bytes_transferred, 12u);
  EXPECT_EQ(m.elapsed_seconds, 2.5);
  ASSERT_TRUE(m.summary);
  EXPECT_FALSE(m.summary->upload);
  EXPECT_EQ(m.summary->download, (DirectionTotals{3.0, 2.0}));
  EXPECT_TRUE(m.summary->streams.empty());
}

TEST(ParseStreamLine, EndWithoutSenderFlags) {
  auto e = as<StreamLine::End>(parse_stream_line(
      R"({"event":"end","data":{"sum_sent":{"bits_per_second":1000000},"sum_received":{"bits_per_second":2000000},"sum_sent_bidir_reverse":{"bits_per_second":3000000},"sum_received_bidir_reverse":{"bits_per_second":4000000,"bytes":5}}})"));
  ASSERT_TRUE(e.metrics.summary);
  // With no flag on the forward sums the summary leaves the upload out, although upload_mbps below
  // is still taken from sum_sent. The download side is filled from the two reverse sums.
  EXPECT_FALSE(e.metrics.summary->upload);
  EXPECT_EQ(e.metrics.summary->download, (DirectionTotals{3.0, 4.0}));
  EXPECT_EQ(e.metrics.download_mbps, 4.0);
  EXPECT_EQ(e.metrics.upload_mbps, 1.0);
}

// Figures read from the real engine's output agree with what it printed itself.
TEST(ParseStreamLine, FixturesFromTheEngine) {
  struct Case {
    std::string file;
    std::size_t intervals;
    std::size_t samples_per_interval;
    bool upload, download;
  } cases[] = {
      {"tcp.jsonl", 2, 1, true, false},       {"reverse.jsonl", 2, 1, false, true},
      {"bidir.jsonl", 2, 2, true, true},      {"udp.jsonl", 2, 1, true, false},
      {"parallel4.jsonl", 2, 1, true, false}, {"omit2.jsonl", 3, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto lines = fixture_lines(c.file);
    std::size_t intervals = 0;
    std::optional<RunMetrics> end;
    for (const auto& line : lines) {
      auto parsed = parse_stream_line(line);
      ASSERT_TRUE(parsed);
      if (auto* i = std::get_if<StreamLine::Interval>(&parsed->value)) {
        ++intervals;
        EXPECT_EQ(i->samples.size(), c.samples_per_interval);
        if (c.file == "parallel4.jsonl") {
          EXPECT_EQ(i->samples[0].streams.size(), 4u);
        }
      }
      if (auto* e = std::get_if<StreamLine::End>(&parsed->value)) end = e->metrics;
    }
    // The table gives a minimum, so a recording may hold more intervals than it lists.
    EXPECT_GE(intervals, c.intervals);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->upload_mbps.has_value(), c.upload);
    EXPECT_EQ(end->download_mbps.has_value(), c.download);
    // The last line is the end record. It is read again as plain JSON, so the expected figures
    // come from the recording and do not pass through the parser under test.
    auto data = nlohmann::json::parse(lines.back())["data"];
    if (c.file == "tcp.jsonl") {
      // A forward run reports the sender's rate and a reverse run the receiver's, each divided by
      // 1e6 to get megabits.
      EXPECT_DOUBLE_EQ(*end->upload_mbps, data["sum_sent"]["bits_per_second"].get<double>() / 1e6);
      EXPECT_EQ(end->retransmits, data["sum_sent"]["retransmits"].get<std::uint64_t>());
    }
    if (c.file == "reverse.jsonl") {
      EXPECT_DOUBLE_EQ(*end->download_mbps,
                       data["sum_received"]["bits_per_second"].get<double>() / 1e6);
    }
    if (c.file == "udp.jsonl") {
      ASSERT_EQ(end->summary->udp.size(), 1u);
      EXPECT_EQ(end->summary->udp[0].packets, data["sum"]["packets"].get<std::uint64_t>());
      EXPECT_EQ(end->summary->udp[0].leg, Leg::upload);
      EXPECT_EQ(end->jitter_ms, data["sum_received"]["jitter_ms"].get<double>());
    }
    if (c.file == "parallel4.jsonl") {
      EXPECT_EQ(end->summary->streams.size(), 4u);
    }
    if (c.file == "bidir.jsonl") {
      EXPECT_TRUE(end->summary->upload && end->summary->download);
    }
    if (c.file == "tcp.jsonl" || c.file == "parallel4.jsonl") {
      EXPECT_TRUE(end->summary->rtt);
    }
    EXPECT_TRUE(end->summary->cpu);
  }
}

TEST(ParseStreamLine, FixturesOfFailedRuns) {
  for (std::string file : {"busy.jsonl", "refused.jsonl"}) {
    auto lines = fixture_lines(file);
    // Both recordings hold exactly an error record followed by an end record, and the two indexes
    // below rely on that.
    ASSERT_EQ(lines.size(), 2u);
    auto err = as<StreamLine::Error>(parse_stream_line(lines[0]));
    EXPECT_FALSE(err.text.empty());
    // The empty end record after an error still parses; the fold drops it.
    as<StreamLine::End>(parse_stream_line(lines[1]));
  }
}

}  // namespace
}  // namespace vantrel::engine
