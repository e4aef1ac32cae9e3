/*
 * Checks how the facts of a finished engine run become a failure kind with a detail text, and how
 * failures, skipped steps and data limits become readable lines. classify_error_text knows certain
 * engine messages; classify_exit combines the stream's facts with the exit code and stderr. The
 * line builders are compared with whole sentences, so a change of wording has to be made here too.
 */
#include "failures.h"

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

// Facts of a stream that carried an error record. The started flag matters because the same
// connection reset means something else once the test is under way.
StreamFacts with_error(std::string text, bool started = false) {
  StreamFacts s;
  s.error_text = std::move(text);
  s.started = started;
  return s;
}

TEST(ClassifyErrorText, EngineTextsMapToFailureKinds) {
  struct Case {
    const char* text;
    bool started;
    std::optional<RunFailure> want;
  };
  // Phrases match in either case and inside longer text. A reset before the start reads as a busy
  // server; the same text after the start gives nullopt, as do a refused connection and an empty
  // text, so the caller must decide from other facts.
  const Case cases[] = {
      {"the server is busy running a test. try again later", false,
       RunFailure{failure::ServerBusy{}}},
      {"The Server Is Busy", true, RunFailure{failure::ServerBusy{}}},
      {"test denied: Access Denied by server", false, RunFailure{failure::ServerBusy{}}},
      {"Requested Duration Exceeds the server's limit", false,
       RunFailure{failure::DurationTooLong{}}},
      {"unable to receive control message: Connection reset by peer", false,
       RunFailure{failure::ServerBusy{}}},
      {"unable to receive control message: Connection reset by peer", true, std::nullopt},
      {"unable to connect to server - server may have stopped running or use a different port, "
       "firewall issue, etc.: Connection refused",
       false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_text(c.text, c.started), c.want) << c.text;
}

TEST(ClassifyExit, EndRecordWinsOverAnyExitStatus) {
  // Once the end record was seen, neither exit code 1 with stderr text nor a missing exit code
  // makes the run a failure.
  StreamFacts s;
  s.end_seen = true;
  s.samples = 3;
  EXPECT_FALSE(classify_exit(s, 1, "boom"));
  EXPECT_FALSE(classify_exit(s, std::nullopt, ""));
}

TEST(ClassifyExit, ErrorRecordsAndPlainExits) {
  struct Case {
    const char* name;
    StreamFacts stream;
    std::optional<std::int32_t> code;
    const char* stderr_text;
    RunFailure want;
    std::optional<std::string> detail;
  };
  // Four samples arrived but no end record. Even with exit code 0 this must be a failure, and not
  // NoUsableOutput, since there was some output.
  StreamFacts samples_no_end;
  samples_no_end.started = true;
  samples_no_end.samples = 4;
  // A nullopt code means the process left no exit status. With an error text it becomes EngineExit
  // with code 1; with no text at all it is EngineKilled. The detail joins the error text and the
  // trimmed stderr with a line break, so "something odd" and "  more  \n" give "something
  // odd\nmore"; with neither it is absent, not empty.
  const Case cases[] = {
      {"busy server", with_error("the server is busy running a test. try again later"), 1, "",
       RunFailure{failure::ServerBusy{}}, "the server is busy running a test. try again later"},
      {"reset before start", with_error("unable to receive control message: Connection reset"), 1,
       "", RunFailure{failure::ServerBusy{}},
       "unable to receive control message: Connection reset"},
      {"reset after start", with_error("unable to receive control message: Connection reset", true),
       1, "",
       RunFailure{failure::EngineExit{1, "unable to receive control message: Connection reset"}},
       "unable to receive control message: Connection reset"},
      {"unknown text, killed", with_error("something odd"), std::nullopt, "  more  \n",
       RunFailure{failure::EngineExit{1, "something odd"}}, "something odd\nmore"},
      {"silent success", StreamFacts{}, 0, "", RunFailure{failure::NoUsableOutput{}}, std::nullopt},
      {"silent kill", StreamFacts{}, std::nullopt, "",
       RunFailure{failure::EngineKilled{std::nullopt}}, std::nullopt},
      {"exit 2 with stderr", StreamFacts{}, 2, " bad option\n",
       RunFailure{failure::EngineExit{2, "bad option"}}, "bad option"},
      {"samples but no end (crash/truncation)", samples_no_end, 0, "",
       RunFailure{failure::EngineExit{0, ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = classify_exit(c.stream, c.code, c.stderr_text);
    // ASSERT, not EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->failure, c.want) << c.name;
    EXPECT_EQ(got->detail, c.detail) << c.name;
  }
}

TEST(ServerAttemptText, Lines) {
  const std::string host = "192.0.2.10";
  // The number passed in is how many ports the server has. Two busy ports out of 2 give the "all"
  // wording with the range; the same two out of 3 are listed one by one.
  ServerAttempt all_busy;
  all_busy.busy_ports = {5201, 5202};
  EXPECT_EQ(
      server_attempt_text(host, all_busy, 2, std::pair<std::uint16_t, std::uint16_t>{5201, 5202}),
      "192.0.2.10: busy on all 2 ports (5201-5202)");
  EXPECT_EQ(
      server_attempt_text(host, all_busy, 3, std::pair<std::uint16_t, std::uint16_t>{5201, 5203}),
      "192.0.2.10: busy on ports 5201, 5202");

  // A busy port followed by a different failure gives one line with both parts. With one busy port
  // the word is "port", and the 5 in the timeout ends up as "no answer in 5 s".
  ServerAttempt busy_then_timeout;
  busy_then_timeout.busy_ports = {5201};
  busy_then_timeout.last_failure =
      ServerAttempt::Failed{5202, RunFailure{failure::Timeout{host, 5}}};
  EXPECT_EQ(server_attempt_text(host, busy_then_timeout, 3, std::nullopt),
            "192.0.2.10: busy on port 5201, then did not answer on port 5202 (no answer in 5 s); "
            "skipping it");

  EXPECT_EQ(server_attempt_text(host, ServerAttempt{}, 1, std::nullopt), "192.0.2.10: not tried");

  struct Case {
    RunFailure failure;
    const char* want;
  };
  // The port in the line comes from the Failed entry, which is why DnsFailed and DurationTooLong,
  // which hold none, still show 7. Unreachable passes its own text through. DurationTooLong has
  // its own wording, because a server that refuses the length did answer.
  const Case cases[] = {
      {RunFailure{failure::DnsFailed{host}},
       "192.0.2.10: did not answer on port 7 (the name did not resolve); skipping it"},
      {RunFailure{failure::ConnectionRefused{host, 7}},
       "192.0.2.10: did not answer on port 7 (connection refused); skipping it"},
      {RunFailure{failure::Unreachable{host, 7, "Network is unreachable"}},
       "192.0.2.10: did not answer on port 7 (Network is unreachable); skipping it"},
      {RunFailure{failure::DurationTooLong{}},
       "192.0.2.10: allows only shorter tests (port 7); skipping it"},
  };
  for (const auto& c : cases) {
    ServerAttempt a;
    a.last_failure = ServerAttempt::Failed{7, c.failure};
    EXPECT_EQ(server_attempt_text(host, a, 1, std::nullopt), c.want);
  }
}

TEST(SkippedLegText, Lines) {
  // For not_listed_by_server the line quotes the server's options and names the one the step
  // needs: -R for download, -u for UDP. A custom step has no fixed option, hence "its option", and
  // an absent list prints as empty brackets.
  Server server{};
  server.host = "example.net";
  server.listed_options = "-u";
  EXPECT_EQ(
      skipped_leg_text(SkippedLeg{LegKind::tcp_download, SkipReason::not_listed_by_server}, server),
      "Download not tested: this server's listed options (-u) do not include -R");
  server.listed_options = "-R";
  EXPECT_EQ(skipped_leg_text(SkippedLeg{LegKind::udp_stability, SkipReason::not_listed_by_server},
                             server),
            "UDP not tested: this server's listed options (-R) do not include -u");
  server.listed_options.reset();
  EXPECT_EQ(skipped_leg_text(SkippedLeg{LegKind::custom, SkipReason::not_listed_by_server}, server),
            "This step not tested: this server's listed options () do not include its option");
  // The reason changes the step's name too: udp_stability is "UDP" when the option is not listed
  // but "Stability" when it was not chosen. The server's list plays no part in this wording.
  EXPECT_EQ(skipped_leg_text(SkippedLeg{LegKind::udp_stability, SkipReason::not_chosen}, server),
            "Stability not part of this test: left out by the chosen protocol");
  EXPECT_EQ(skipped_leg_text(SkippedLeg{LegKind::tcp_upload, SkipReason::not_chosen}, server),
            "Upload not part of this test: left out by the chosen protocol");
}

TEST(DataLimitNote, CappedLegsWithAByteShareOnly) {
  PlannedLeg leg{};
  leg.kind = LegKind::tcp_download;
  // The share is kept as text and may have spaces and a plus sign around the digits. One MB is
  // 1,000,000 bytes, so it reads as 125 MB.
  leg.options = OptionValueMap{{"bytes", " +125000000 "}, {"reverse", "true"}};
  leg.capped = true;
  leg.cap_seconds = 30;
  RunMetrics m{};
  m.bytes_transferred = 98'600'000;
  m.elapsed_seconds = 41.2;
  // The last argument picks the wording. True means the time cap ended the leg, so the line shows
  // cap_seconds and the bytes really moved, 98.6 million rounded to 99 MB. False means the share
  // was used up, so it shows the share and the elapsed 41.2 s rounded to 41.
  EXPECT_EQ(data_limit_note(leg, m, true),
            "Download reached its 30 s after 99 MB, inside its 125 MB share of the data limit");
  EXPECT_EQ(data_limit_note(leg, m, false),
            "Download used its 125 MB share of the data limit in 41 s");

  leg.kind = LegKind::tcp_upload;
  EXPECT_EQ(data_limit_note(leg, m, false),
            "Upload used its 125 MB share of the data limit in 41 s");

  // No note comes out when the share is not a valid count, when the leg is not capped, or when a
  // capped leg has no "bytes" entry, as with the timed leg below.
  PlannedLeg bad = leg;
  (*bad.options)["bytes"] = "-5";
  EXPECT_FALSE(data_limit_note(bad, m, false));
  PlannedLeg uncapped = leg;
  uncapped.capped = false;
  EXPECT_FALSE(data_limit_note(uncapped, m, false));
  PlannedLeg timed{};
  timed.kind = LegKind::tcp_upload;
  timed.options = OptionValueMap{{"time", "30"}};
  timed.capped = true;
  EXPECT_FALSE(data_limit_note(timed, m, true));
}

}  // namespace
}  // namespace vantrel::engine
