/*
 * Feeds hand-written server output and events to the host's parsing and state code, with no
 * process or clock involved. Text lines go through parse_server_line alone or through
 * handle_server_line, which also updates a SessionTracker and reports through an emit callback.
 * The tracker carries the session from one call to the next, so the order of the lines is part of
 * each case. The last test skips the text and folds numbered events straight into a HostSnapshot
 * with reduce::apply.
 */
#include "reduce.h"

#include <gtest/gtest.h>

namespace vantrel::host {
namespace {

using namespace server_line;

// The callback from emit() captures this, so a Recorder has to stay in place while one is in use.
// A missing event or one of another kind makes at() throw, which fails the test instead of reading
// a wrong value.
struct Recorder {
  std::vector<HostEventKind> events;
  Emit emit() {
    return [this](HostEventKind k) { events.push_back(std::move(k)); };
  }
  template <class K>
  const K& at(std::size_t i) const {
    return std::get<K>(events.at(i).value);
  }
};

const HostConfig kConfig{5201, std::nullopt, StopAfter::Manual{}};

// Cut-off JSON, an unknown event name and an event that is not a string all come back as Ignored,
// not as an error. Missing or mistyped fields inside a known event mostly fall back to defaults
// such as "unknown" and "TCP".
TEST(Reduce, ParsesServerLines) {
  struct Case {
    const char* line;
    ServerLine want;
  };
  // Directions are the host's: without reverse the client sends, so the host is receiving. Only
  // the integer 1 counts as reverse here; true, 1.5 and 18446744073709551615 do not, and bidir
  // wins over reverse. An interval may take its numbers from a stream when there is no sum. Its
  // byte count is clamped and truncated, so -3 gives 0 and 2.9 gives 2, but without
  // bits_per_second the whole interval is Ignored.
  const Case cases[] = {
      {"plain text", Ignored{}},
      {R"({"event":"start","data":)", Ignored{}},
      {R"({"event":"other","data":{}})", Ignored{}},
      {R"({"event":7})", Ignored{}},
      {R"(  {"event":"start","data":{"connected":[{"remote_host":"192.0.2.7"}],)"
       R"("test_start":{"protocol":"UDP","reverse":1}}}  )",
       Start{"192.0.2.7", "UDP", HostDirection::sending}},
      {R"({"event":"start","data":{"accepted_connection":{"host":"198.51.100.2"}}})",
       Start{"198.51.100.2", "TCP", HostDirection::receiving}},
      {R"({"event":"start","data":{"test_start":{"bidir":1,"reverse":1}}})",
       Start{"unknown", "TCP", HostDirection::both}},
      {R"({"event":"start","data":{"test_start":{"reverse":true}}})",
       Start{"unknown", "TCP", HostDirection::receiving}},
      {R"({"event":"start","data":{"test_start":{"reverse":1.5}}})",
       Start{"unknown", "TCP", HostDirection::receiving}},
      {R"({"event":"start","data":{"test_start":{"reverse":18446744073709551615}}})",
       Start{"unknown", "TCP", HostDirection::receiving}},
      {R"({"event":"start","data":{"connected":[{"remote_host":5}]}})",
       Start{"unknown", "TCP", HostDirection::receiving}},
      {R"({"event":"interval","data":{"sum":{"start":1,"end":2,"bits_per_second":8,"bytes":1}}})",
       Interval{1, 2, 8, 1}},
      {R"({"event":"interval","data":{"streams":[{"seconds":0.5,"bits_per_second":8,)"
       R"("bytes":-3}]}})",
       Interval{0, 0.5, 8, 0}},
      {R"({"event":"interval","data":{"sum":{"bytes":2.9,"bits_per_second":1}}})",
       Interval{0, 0, 1, 2}},
      {R"({"event":"interval","data":{"sum":{"bytes":10}}})", Ignored{}},
      {R"({"event":"interval","data":{}})", Ignored{}},
      {R"({"event":"end","data":{}})", End{}},
      {R"({"event":"end","data":{"sum_received":{"bits_per_second":4,"bytes":2,"seconds":1}}})",
       End{std::pair{StreamSum{}, StreamSum{4, 2, 1}}}},
      {R"({"event":"error","data":"boom"})", Error{"boom"}},
      {R"({"event":"error","data":{"error":"nested"}})", Error{"nested"}},
      {R"({"event":"error"})", Error{"unknown error"}},
  };
  // The cases have no names, so the input line is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(parse_server_line(c.line), c.want) << c.line;
}

TEST(Reduce, SessionFromStartToEnd) {
  Recorder r;
  SessionTracker t;
  // Each call makes a new Emit, so all that links one line to the next is t.
  auto feed = [&](const char* line) { handle_server_line(r.emit(), kConfig, t, line); };
  feed(R"({"event":"interval","data":{"sum":{"end":1,"bits_per_second":1,"bytes":9}}})");
  EXPECT_TRUE(r.events.empty());  // no session: dropped, bytes and all
  // The first start of a tracker also proves that the server listens, so it yields two events. The
  // line holds no port; 5201 comes from kConfig.
  feed(R"({"event":"start","data":{"connected":[{"remote_host":"192.0.2.7"}],)"
       R"("test_start":{"bidir":1}}})");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.at<host_event::Listening>(0).port, 5201);
  EXPECT_EQ(r.at<host_event::ClientConnected>(1).test,
            (ActiveTest{"192.0.2.7", "TCP", HostDirection::both}));
  feed(R"({"event":"interval","data":{"sum":{"start":1,"end":2,"bits_per_second":5,"bytes":7}}})");
  // This interval lasts only 0.1 s, from 2 to 2.1, too short to give a useful rate as a sample.
  feed(
      R"({"event":"interval","data":{"sum":{"start":2,"end":2.1,"bits_per_second":5,"bytes":3}}})");
  ASSERT_EQ(r.events.size(), 3u);  // the short last interval is counted, not sent
  EXPECT_EQ(r.at<host_event::Interval>(2).sample, (HostSample{1, 2, 5}));
  // A test in both directions adds its two sums: 100 + 300 = 400 bytes and 80 + 240 = 320 bits per
  // second. The duration is the longer one, 10.2 s. The rate is not worked out again from the
  // total, as 400 * 8 / 10.2 would give about 314. The 10 bytes counted from the intervals give
  // way to these sums.
  feed(R"({"event":"end","data":{"sum_sent":{"bits_per_second":80,"bytes":100,"seconds":10},)"
       R"("sum_received":{"bits_per_second":240,"bytes":300,"seconds":10.2}}})");
  // A reference into the recorder's vector, valid only as long as no further line adds an event.
  const SessionTest& done = r.at<host_event::TestFinished>(3).test;
  EXPECT_EQ(done.bytes, 400u);
  EXPECT_EQ(done.duration_seconds, 10.2);
  EXPECT_EQ(done.average_bits_per_second, 320);
  EXPECT_EQ(done.outcome, SessionOutcome::completed);
  EXPECT_FALSE(done.finished_at.empty());
  EXPECT_EQ(t.finished, 1u);
  EXPECT_FALSE(t.active);
}

// Covers an end line that lacks the sum for the test's own direction. Without any sums the totals
// come from the intervals and the outcome is interrupted. With only the other side's sum the test
// counts as completed, but that sum's numbers are not borrowed.
TEST(Reduce, SessionTotalsWithoutOrWithPartialSums) {
  struct Case {
    const char* start;
    std::vector<const char*> intervals;
    const char* end;
    std::uint64_t bytes;
    double seconds, bps;
    SessionOutcome outcome;
  };
  const char* receiving = R"({"event":"start","data":{}})";
  const char* sending = R"({"event":"start","data":{"test_start":{"reverse":1}}})";
  // In the first case 250 bytes over 4 s give 250 * 8 / 4 = 500 bits per second; the interval's
  // own rate of 1 is not used. In the last case the host sends, so the 9s in sum_received are left
  // out and the totals stay 0.
  const Case cases[] = {
      {receiving,
       {R"({"event":"interval","data":{"sum":{"start":0,"end":4,"bits_per_second":1,)"
        R"("bytes":250}}})"},
       R"({"event":"end","data":{}})",
       250,
       4,
       500,
       SessionOutcome::interrupted},
      {receiving, {}, R"({"event":"end","data":{}})", 0, 0, 0, SessionOutcome::interrupted},
      {sending,
       {},
       R"({"event":"end","data":{"sum_received":{"bits_per_second":9,"bytes":9,"seconds":9}}})",
       0,
       0,
       0,
       SessionOutcome::completed},
  };
  for (const auto& c : cases) {
    Recorder r;
    SessionTracker t;
    handle_server_line(r.emit(), kConfig, t, c.start);
    for (const char* i : c.intervals) handle_server_line(r.emit(), kConfig, t, i);
    handle_server_line(r.emit(), kConfig, t, c.end);
    // The finished test has to be the last event; std::get throws if anything else was emitted
    // after it.
    const auto& done = std::get<host_event::TestFinished>(r.events.back().value).test;
    EXPECT_EQ(done.bytes, c.bytes) << c.end;
    EXPECT_EQ(done.duration_seconds, c.seconds) << c.end;
    EXPECT_EQ(done.average_bits_per_second, c.bps) << c.end;
    EXPECT_EQ(done.outcome, c.outcome) << c.end;
  }
}

// A tracker holds one open test at a time, so a new start first closes the old one. Listening is
// not repeated for the second start.
TEST(Reduce, SecondStartInterruptsTheOpenTest) {
  Recorder r;
  SessionTracker t;
  handle_server_line(r.emit(), kConfig, t, R"({"event":"start","data":{}})");
  handle_server_line(r.emit(), kConfig, t, R"({"event":"start","data":{}})");
  ASSERT_EQ(r.events.size(), 4u);  // listening, connected, finished (interrupted), connected
  EXPECT_EQ(r.at<host_event::TestFinished>(2).test.outcome, SessionOutcome::interrupted);
  EXPECT_TRUE(std::holds_alternative<host_event::ClientConnected>(r.events[3].value));
}

TEST(Reduce, ListeningErrors) {
  const HostConfig bound{5202, "10.9.9.9", StopAfter::Manual{}};
  EXPECT_EQ(bind_failure("unable to start listener: Address Already In Use", kConfig),
            HostFailure(HostFailure::PortInUse{5201}));
  EXPECT_EQ(bind_failure("can't assign requested address", kConfig),
            HostFailure(HostFailure::AddressUnavailable{""}));
  EXPECT_EQ(bind_failure("Cannot assign requested address", bound),
            HostFailure(HostFailure::AddressUnavailable{"10.9.9.9"}));
  EXPECT_EQ(bind_failure("Permission denied", bound),
            HostFailure(HostFailure::PermissionDenied{5202}));
  // Unknown text gives no failure at all instead of a guess.
  EXPECT_EQ(bind_failure("something else", bound), std::nullopt);

  Recorder r;
  SessionTracker t;
  // The recognised failure stays pending when a later error means nothing to bind_failure, whereas
  // last_error follows the newest text.
  handle_server_line(r.emit(), kConfig, t, R"({"event":"error","data":"address already in use"})");
  handle_server_line(r.emit(), kConfig, t, R"({"event":"error","data":"later, unrecognised"})");
  EXPECT_EQ(t.pending_failure, HostFailure(HostFailure::PortInUse{5201}));
  EXPECT_EQ(t.last_error, "later, unrecognised");

  // A fresh tracker that has seen a start: the error is kept as last_error, but no listening
  // failure becomes pending.
  SessionTracker during;
  handle_server_line(r.emit(), kConfig, during, R"({"event":"start","data":{}})");
  handle_server_line(r.emit(), kConfig, during, R"({"event":"error","data":"address in use"})");
  EXPECT_FALSE(during.pending_failure);
  EXPECT_EQ(during.last_error, "address in use");
}

HostEvent ev(std::uint64_t seq, HostEventKind kind) { return HostEvent{"e", seq, std::move(kind)}; }

// One snapshot is carried through a whole server life, so each step builds on the state left by
// the one before. It begins with leftovers from an earlier run, to show which of them Starting
// clears.
TEST(Reduce, FoldsEventsIntoTheSnapshot) {
  const HostConfig config{5201, std::nullopt, StopAfter::OneTest{}};
  const ActiveTest test{"c", "TCP", HostDirection::receiving};
  HostSnapshot s;
  s.epoch = "e";
  s.sessions.push_back(SessionTest{});
  s.failure = HostFailure::Other{"old"};
  s.restarts = 3;
  s.warning = "w";
  reduce::apply(s, ev(1, host_event::Starting{config}));
  EXPECT_EQ(s.state, HostState::starting);
  EXPECT_EQ(s.config, config);
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_FALSE(s.failure);
  EXPECT_FALSE(s.warning);
  EXPECT_EQ(s.sessions.size(), 1u);  // finished tests are kept

  reduce::apply(s, ev(2, host_event::Listening{9}));
  EXPECT_EQ(s.state, HostState::listening);
  EXPECT_EQ(s.config->port, 5201);  // the event's port is not read
  reduce::apply(s, ev(3, host_event::ClientConnected{test}));
  // Runs one past the limit, using numbers from 4 up to 4 + kMaxHostSamples. Sample i starts at
  // second i, so a front that starts at 1 shows that sample 0 went.
  for (std::uint64_t i = 0; i < kMaxHostSamples + 1; ++i) {
    reduce::apply(s, ev(4 + i, host_event::Interval{HostSample{double(i), double(i + 1), 1}}));
  }
  EXPECT_EQ(s.samples.size(), kMaxHostSamples);
  EXPECT_EQ(s.samples.front().start_seconds, 1);  // the first was dropped
  std::uint64_t seq = s.last_seq;

  // An event whose number is not above last_seq is skipped whole, so applying one twice does no
  // harm.
  reduce::apply(s, ev(seq, host_event::Warning{"ignored"}));  // already included
  EXPECT_FALSE(s.warning);
  // A jump in the numbers is accepted, and last_seq moves to the new number; later events have to
  // count on from there.
  reduce::apply(s, ev(seq + 10, host_event::Resync{}));
  EXPECT_EQ(s.last_seq, seq + 10);
  seq = s.last_seq;

  // A restart ends what belonged to the old process, the samples and the active test, but leaves
  // the finished tests.
  reduce::apply(s, ev(++seq, host_event::Restarting{1, 1000, "r"}));
  EXPECT_EQ(s.state, HostState::restarting);
  EXPECT_EQ(s.restarts, 1u);
  EXPECT_TRUE(s.samples.empty());
  EXPECT_FALSE(s.active);
  // With the session kept from before Starting, this makes one more than the limit.
  for (std::size_t i = 0; i < kMaxHostSessions; ++i) {
    SessionTest t;
    t.bytes = i;
    reduce::apply(s, ev(++seq, host_event::TestFinished{t}));
  }
  EXPECT_EQ(s.sessions.size(), kMaxHostSessions);
  EXPECT_EQ(s.sessions.front().bytes, 0u);  // the oldest (from before the start) was dropped
  // A failure changes the state but keeps the restart count, so it can still be read afterwards.
  reduce::apply(s, ev(++seq, host_event::Failed{HostFailure::PortInUse{1}}));
  EXPECT_EQ(s.state, HostState::failed);
  EXPECT_EQ(s.restarts, 1u);
  reduce::apply(s, ev(++seq, host_event::Stopped{StopReason::time_up}));
  EXPECT_EQ(s.state, HostState::stopped);
  EXPECT_EQ(s.stop_reason, StopReason::time_up);
  EXPECT_EQ(s.epoch, "e");
}

}  // namespace
}  // namespace vantrel::host
