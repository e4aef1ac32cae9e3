/*
 * These tests check how engine output becomes events: text lines are parsed, folded into a running
 * tally and sent on as samples plus at most one end. The fold tests call stream_fold directly and
 * keep one OutputTally across calls, because each result depends on the lines that came before.
 * The reader tests run read_stdout on a runtime with scripted chunks, a log held in memory and a
 * bounded channel, which together show event order, waiting for room and early stops. The last
 * test writes a real raw log file in a temporary folder.
 */
#include "output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process/chunk_source.h"
#include "runtime/runtime.h"
#include "test-support/temp_dir.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;

using vantrel::process::ChunkSource;

// Keeps the lines in a vector that belongs to the test, so they can still be read after the reader
// has dropped the log itself. The vector must outlive the log.
class MemoryLog final : public RawLog {
 public:
  explicit MemoryLog(std::vector<std::string>& lines, int fail_after = -1)
      : lines_(lines), fail_after_(fail_after) {}
  bool write_line(std::string_view line) override {
    // The counter holds the writes still allowed: 1 accepts one line and refuses the next. The
    // default of -1 only moves further from 0, so such a log does not fail in these tests.
    if (fail_after_ == 0) return false;
    --fail_after_;
    lines_.emplace_back(line);
    return true;
  }

 private:
  std::vector<std::string>& lines_;
  int fail_after_;
};

StreamLine start(std::optional<std::string> version, std::uint32_t omit) {
  return StreamLine::Start{std::nullopt, std::move(version), omit};
}
StreamLine interval(std::size_t n) { return StreamLine::Interval{std::vector<IntervalSample>(n)}; }
// The summary is present but blank, so a version or omitted time found in it after the fold must
// have come from the start line.
StreamLine end() {
  RunMetrics m;
  m.summary = EndSummary{};
  return StreamLine::End{m};
}

TEST(StreamFold, PassesSamplesAndOneEndWithStartFacts) {
  OutputTally t;
  EXPECT_TRUE(stream_fold(t, start("iperf 3.18", 2)).empty());
  EXPECT_TRUE(t.started);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream_fold(t, interval(1)).size(), 1u);
  EXPECT_EQ(stream_fold(t, interval(2)).size(), 2u);
  auto first_end = stream_fold(t, end());
  ASSERT_EQ(first_end.size(), 1u);
  auto& m = std::get<ProcessEvent::End>(first_end[0].value).metrics;
  EXPECT_EQ(m.summary->iperf_version, "iperf 3.18");
  EXPECT_EQ(m.summary->omitted_seconds, 2u);
  EXPECT_FALSE(t.version);  // moved into the summary
  // The first end closes the stream for the fold: a second end and a late interval both give
  // nothing. The late interval is not counted either, so samples stays at 3 * 1 + 2 = 5.
  EXPECT_TRUE(stream_fold(t, end()).empty());
  EXPECT_TRUE(stream_fold(t, interval(1)).empty());
  EXPECT_EQ(t.samples, 5u);
  EXPECT_TRUE(t.end_seen);
}

TEST(StreamFold, NothingPassesAfterAnErrorAndTheFirstTextStays) {
  OutputTally t;
  EXPECT_TRUE(stream_fold(t, StreamLine::Error{"first"}).empty());
  EXPECT_TRUE(stream_fold(t, interval(1)).empty());
  EXPECT_TRUE(stream_fold(t, StreamLine::Error{"second"}).empty());
  EXPECT_TRUE(stream_fold(t, end()).empty());
  // The error also blocks counting, not just output: the interval and the end that follow it leave
  // samples at 0 and end_seen false.
  EXPECT_EQ(t.error_text, "first");
  EXPECT_EQ(t.samples, 0u);
  EXPECT_FALSE(t.end_seen);
  // A later start without a version clears it.
  stream_fold(t, start("v", 1));
  stream_fold(t, start(std::nullopt, 0));
  EXPECT_FALSE(t.version);
}

// The engine's own output, folded: warm-up samples flagged, the end completed by the start.
TEST(StreamFold, EngineFixtures) {
  struct Case {
    std::string file;
    std::uint32_t omit;
    bool end_seen;
    bool error;
  } cases[] = {{"omit2.jsonl", 2, true, false},
               {"tcp.jsonl", 0, true, false},
               {"busy.jsonl", 0, false, true},
               {"refused.jsonl", 0, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fixture that cannot be opened still fails the test: with no lines read, neither end_seen
    // nor error_text is set, and each case expects one of the two.
    std::ifstream in(std::string(VANTREL_TEST_DATA) + "/stream/" + c.file);
    OutputTally t;
    std::vector<ProcessEvent> events;
    for (std::string line; std::getline(in, line);) {
      if (auto parsed = parse_stream_line(line)) {
        for (auto& e : stream_fold(t, std::move(*parsed))) events.push_back(std::move(e));
      }
    }
    EXPECT_EQ(t.end_seen, c.end_seen);
    EXPECT_EQ(t.error_text.has_value(), c.error);
    std::size_t omitted = 0;
    for (const auto& e : events) {
      // Adding the flag counts the warm-up samples. Only whether there are any is compared with
      // the case, not how many.
      if (auto* s = std::get_if<ProcessEvent::Sample>(&e.value)) omitted += s->sample.omitted;
    }
    EXPECT_EQ(omitted > 0, c.omit > 0);
    if (c.end_seen) {
      auto& end = std::get<ProcessEvent::End>(events.back().value);
      EXPECT_EQ(end.metrics.summary->omitted_seconds, c.omit);
      EXPECT_EQ(end.metrics.summary->iperf_version, "iperf 3.18");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(ReadStdout, SendsEventsInOrderAndLogsEveryLine) {
  rt::Runtime rt;
  // One interval carrying two sums becomes two samples, an upload from "sum" and a download from
  // "sum_bidir_reverse". That is why samples is 2 and, with the end, three events arrive.
  std::string interval_line =
      R"({"event":"interval","data":{"sum":{"bits_per_second":1,"sender":true},"sum_bidir_reverse":{"bits_per_second":2,"sender":false}}})";
  ChunkSource src({"banner\r\n", "{ not json\n", interval_line + "\r\n",
                   R"({"event":"end","data":{}})"
                   "\n"});
  std::vector<std::string> logged;
  std::unique_ptr<RawLog> log = std::make_unique<MemoryLog>(logged);
  rt::Bounded<ProcessEvent> events(1);  // the reader waits for room
  auto [result, got] =
      rt.block_on([&]() -> rt::Task<std::pair<ReadResult, std::vector<ProcessEvent>>> {
        rt::Bounded<std::vector<ProcessEvent>> collected(1);
        // The collector has to run beside the reader: the channel holds one event and three are
        // sent, so without it the reader would wait forever. The channels are passed as parameters
        // because a coroutine keeps its parameters in its own frame, while captures would vanish
        // with the temporary lambda.
        rt.spawn([](rt::Bounded<ProcessEvent> ev,
                    rt::Bounded<std::vector<ProcessEvent>> out) -> rt::Task<void> {
          std::vector<ProcessEvent> all;
          while (auto e = co_await ev.recv()) all.push_back(std::move(*e));
          co_await out.send(std::move(all));
        }(events, collected));
        auto r = co_await read_stdout(src, log, events);
        // Closing ends the collector's loop, and only then does it send its vector. Receiving from
        // collected before this close would leave both sides waiting.
        events.close();
        auto all = co_await collected.recv();
        co_return std::pair{std::move(r), std::move(*all)};
      }());
  ASSERT_TRUE(std::holds_alternative<OutputTally>(result));
  EXPECT_EQ(std::get<OutputTally>(result).samples, 2u);
  EXPECT_TRUE(std::get<OutputTally>(result).end_seen);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<ProcessEvent::Sample>(got[0].value).sample.leg, Leg::upload);
  EXPECT_EQ(std::get<ProcessEvent::Sample>(got[1].value).sample.leg, Leg::download);
  EXPECT_TRUE(std::holds_alternative<ProcessEvent::End>(got[2].value));
  // Text that is not JSON is logged as well, and both "\r\n" and "\n" are removed before a line
  // reaches the log.
  EXPECT_EQ(logged, (std::vector<std::string>{"banner", "{ not json", interval_line,
                                              R"({"event":"end","data":{}})"}));
}

TEST(ReadStdout, StopsWhenTheReceiverIsGoneAndDropsAFailingLog) {
  rt::Runtime rt;
  std::string line = R"({"event":"interval","data":{"sum":{"bits_per_second":1}}})";
  ChunkSource src({line + "\n" + line + "\n" + line + "\n"});
  std::vector<std::string> logged;
  std::unique_ptr<RawLog> log = std::make_unique<MemoryLog>(logged, 1);
  rt::Bounded<ProcessEvent> events(4);
  // With the channel closed before reading starts, the first sample cannot be delivered. The
  // reader stops there, so one of the three lines is logged.
  events.close();
  auto r = rt.block_on(read_stdout(src, log, events));
  EXPECT_TRUE(std::holds_alternative<ReceiverGone>(r));
  EXPECT_EQ(logged.size(), 1u);

  // The same log has used up its single write, so its next one fails. The reader then empties the
  // caller's pointer and carries on: both samples still count, and the channel's four places hold
  // them without a receiver.
  ChunkSource src2({line + "\n" + line + "\n"});
  rt::Bounded<ProcessEvent> open(4);
  auto r2 = rt.block_on(read_stdout(src2, log, open));  // the second write failed
  EXPECT_FALSE(log);
  EXPECT_EQ(std::get<OutputTally>(r2).samples, 2u);
}

TEST(RawLogFile, AppendsAndSkipsAMissingFolder) {
  test_support::TempDir tmp("vantrel-rawlog");
  const std::filesystem::path& dir = tmp.path();
  auto path = (dir / "raw.log").string();
  // Each pass opens the same path anew, so "one" survives the second open only if the file is
  // appended to.
  for (const char* text : {"one", "two"}) {
    auto log = open_raw_log(path);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->write_line(text));
  }
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), "one\ntwo\n");
  EXPECT_FALSE(open_raw_log((dir / "missing" / "raw.log").string()));
}

}  // namespace
}  // namespace vantrel::engine
