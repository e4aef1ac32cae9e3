// The upload record built from a stored run, and the time-ordered ids a re-keyed run gets.
#include "sync/run_upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "app/sync/run_id.h"

namespace vantrel::app::sync {
namespace {

using nlohmann::json;

// A completed run on a listed server. Several values are there to be changed on the way out: the
// id is in upper case, host and label are padded, the upload rate is negative and the round trip
// time is out of range.
Run listed_run() {
  Run r;
  r.id = "0190a5c4-1111-7000-8000-000000000001";
  r.started_at = "2024-05-01T10:00:00Z";
  r.finished_at = "2024-05-01T10:00:12.345Z";
  r.state = RunState::completed;
  r.config.mode = TestMode::simple;
  r.config.target = Target::Known{"srv-1"};
  r.config.bind_address = "192.168.1.5";
  r.server.id = "0190A5C4-AAAA-7BBB-8CCC-DDDDDDDDDDDD";
  r.server.host = "  speed.example.net ";
  r.server.port = 5201;
  r.server.label = " Frankfurt ";
  r.server.provenance = ServerProvenance::fleet;
  r.metrics = RunMetrics{};
  r.metrics->download_mbps = 12.3456789;
  r.metrics->upload_mbps = -1;
  r.metrics->rtt_ms = 900'000'000;
  r.metrics->jitter_ms = 1.5;
  r.metrics->packet_loss_percent = 0;
  r.verdict = Verdict::good;
  return r;
}

// The same run turned into a failed test of an address typed by hand. The label is empty, so the
// record has to find another name for the server.
Run typed_run() {
  vantrel::Run r = listed_run();
  r.config.mode = TestMode::custom;
  r.config.target = Target::Address{"10.0.0.9", 5999};
  r.server.id = "10.0.0.9:5999";
  r.server.host = " 10.0.0.9 ";
  r.server.label = "";
  r.server.provenance = ServerProvenance::user_supplied;
  r.state = RunState::failed;
  r.failure = RunFailure{failure::DnsFailed{"10.0.0.9"}};
  return r;
}

// The two flags after the version are whether a custom server's details may be shared and whether
// samples are included. If no record is built, the check fails and a null value is returned, so
// the caller goes on without reading an empty optional.
json body_of(const Run& run, const UploadOptions& options = {"0.1.23", false, true}) {
  auto u = RunUpload::from_run(run, options);
  EXPECT_TRUE(u);
  return u ? json::parse(u->to_json()) : json();
}

TEST(RunUpload, ListedRunKeysInOrderWithFigures) {
  auto u = RunUpload::from_run(listed_run(), {"0.1.23", false, true});
  ASSERT_TRUE(u);
  auto text = u->to_json();
  auto j = json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts; the text itself keeps the fixed order.
  EXPECT_EQ(text.rfind("{\"serverId\":", 0), 0u);
  // Each search starts where the last key was found, so a key that came too early in the text is
  // not found and the fixed order is proved.
  std::size_t at = 0;
  for (const char* k :
       {"serverId", "targetLabel", "targetHost", "mode", "protocol", "direction", "verdict",
        "state", "startedAt", "durationMs", "downloadBps", "uploadBps", "latencyMs", "jitterMs",
        "lossPct", "config", "appVersion", "samples", "raw"}) {
    auto pos = text.find("\"" + std::string(k) + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  // The list above has 19 names, so this rules out extra top-level keys.
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(j["serverId"], "0190a5c4-aaaa-7bbb-8ccc-dddddddddddd");
  EXPECT_EQ(j["targetLabel"], "Frankfurt");
  EXPECT_EQ(j["targetHost"], "speed.example.net");
  EXPECT_EQ(j["mode"], "simple");
  EXPECT_EQ(j["verdict"], "good");
  EXPECT_EQ(j["state"], "completed");
  // 12.345 seconds between start and finish.
  EXPECT_EQ(j["durationMs"], 12345);
  // 12.3456789 Mbit/s is 12345678.9 bit/s, rounded to the nearest whole number.
  EXPECT_EQ(j["downloadBps"], 12345679);
  // Figures out of range become null instead of being pulled to the nearest limit: here -1 for the
  // upload, and 900,000,000 ms for the latency below.
  EXPECT_TRUE(j["uploadBps"].is_null());
  EXPECT_TRUE(j["latencyMs"].is_null());
  EXPECT_EQ(j["jitterMs"], 1.5);
  EXPECT_EQ(j["lossPct"], 0);
  // The run does have a local bind address, and it is left out even for a listed server.
  EXPECT_TRUE(j["config"]["bindAddress"].is_null());
  EXPECT_EQ(j["config"]["target"], (json{{"known", {{"server_id", "srv-1"}}}}));
  EXPECT_EQ(j["appVersion"], "0.1.23");
  EXPECT_EQ(j["samples"], json::array());
  EXPECT_TRUE(j["raw"].is_null());
}

TEST(RunUpload, CustomRunHiddenUnlessShared) {
  auto hidden = body_of(typed_run());
  EXPECT_TRUE(hidden["serverId"].is_null());
  EXPECT_EQ(hidden["targetLabel"], "Custom server");
  EXPECT_TRUE(hidden["targetHost"].is_null());
  EXPECT_TRUE(hidden["raw"].is_null());
  // Of the typed address the port alone remains.
  EXPECT_EQ(hidden["config"]["target"], (json{{"custom", {{"port", 5999}}}}));
  EXPECT_TRUE(hidden["config"]["bindAddress"].is_null());

  auto shared = body_of(typed_run(), {"0.1.23", true, true});
  // Sharing reveals the host but gives no server id, as a typed address is not a listed server.
  EXPECT_TRUE(shared["serverId"].is_null());
  // The label is empty, so the trimmed host takes its place.
  EXPECT_EQ(shared["targetLabel"], "10.0.0.9");
  EXPECT_EQ(shared["targetHost"], "10.0.0.9");
  EXPECT_EQ(shared["raw"], (json{{"failure", "dnsFailed"}}));
  EXPECT_EQ(shared["config"]["target"],
            (json{{"address", {{"host", "10.0.0.9"}, {"port", 5999}}}}));

  // A listed server tested in the custom mode is custom too, and keeps its own port hidden.
  vantrel::Run listed_custom = listed_run();
  listed_custom.config.mode = TestMode::custom;
  auto j = body_of(listed_custom);
  EXPECT_TRUE(j["serverId"].is_null());
  // The target names a known server and carries no port, so 5201 is taken from the run's server.
  EXPECT_EQ(j["config"]["target"], (json{{"custom", {{"port", 5201}}}}));
}

TEST(RunUpload, TextLimits) {
  struct Case {
    std::string label, host;
    json want_label, want_host;
  };
  const std::string long_host(254, 'h');
  // Label and host are judged apart: "-oops" is refused as a host for its leading dash but still
  // serves as the label. The explicit length 3 keeps the zero byte in the test string, and that
  // byte is removed. In the last case the cut at 200 leaves just the "I" of "IPERF".
  const Case cases[] = {
      {std::string(250, 'x'), "h", std::string(200, 'x'), "h"},
      {"", "", "Server", nullptr},
      {"", " -oops ", "-oops", nullptr},
      {"", long_host, long_host.substr(0, 200), nullptr},
      {std::string("a\0b", 3), "h", "ab", "h"},
      // The label goes as stored, whatever it names.
      {"iperf3 box", "iperf.example.net", "iperf3 box", "iperf.example.net"},
      {std::string(199, 'x') + "IPERF", "h", std::string(199, 'x') + "I", "h"},
  };
  for (const auto& c : cases) {
    vantrel::Run r = listed_run();
    r.server.label = c.label;
    r.server.host = c.host;
    auto j = body_of(r);
    EXPECT_EQ(j["targetLabel"], c.want_label) << c.label;
    EXPECT_EQ(j["targetHost"], c.want_host) << c.host;
  }
  // A version of 65 characters is dropped, not shortened.
  auto long_version = body_of(listed_run(), {std::string(65, '1'), false, true});
  EXPECT_TRUE(long_version["appVersion"].is_null());
}

TEST(RunUpload, DurationAndFigureBounds) {
  struct Case {
    std::string started;
    std::optional<std::string> finished;
    json want;
  };
  const std::string start = "2024-05-01T10:00:00Z";
  // An end that is missing, unreadable or before the start gives null. Thirty days are
  // 2,592,000,000 ms, which is capped at 2147483647. Offsets are honoured: 12:00 at +02:00 is
  // 10:00 in UTC, so the duration is 0. In the exact case the difference is 20761.55 ms and gives
  // 20761, whereas cutting both times to milliseconds first would give 20762. An end 0.1 ms early
  // is null, not 0, so the order of the times is judged before rounding.
  const Case cases[] = {
      {start, std::nullopt, nullptr},
      {start, "2024-05-01T09:59:59Z", nullptr},
      {start, "not a time", nullptr},
      {start, "2024-05-31T10:00:00Z", 2147483647},
      {start, "2024-05-01T12:00:00+02:00", 0},
      // The difference of the exact times, then whole milliseconds.
      {"2024-05-01T10:00:22.044620064Z", "2024-05-01T10:00:42.806170800Z", 20761},
      {"2024-05-01T10:00:00.9999Z", "2024-05-01T10:00:01.0001Z", 0},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.4999Z", nullptr},
  };
  for (const auto& c : cases) {
    vantrel::Run r = listed_run();
    r.started_at = c.started;
    r.finished_at = c.finished;
    EXPECT_EQ(body_of(r)["durationMs"], c.want) << c.started << " " << c.finished.value_or("none");
  }
  vantrel::Run r = listed_run();
  // Too large for a 64-bit integer, so it is held at the largest one; converting such a double
  // directly would be undefined.
  r.metrics->download_mbps = 1e300;
  // Zero is a measured figure and is kept, unlike a negative one.
  r.metrics->upload_mbps = 0;
  // The upper limit itself is accepted.
  r.metrics->rtt_ms = 864'000'000;
  r.metrics->packet_loss_percent = 100.5;
  auto j = body_of(r);
  EXPECT_EQ(j["downloadBps"], 9223372036854775807LL);
  EXPECT_EQ(j["uploadBps"], 0);
  EXPECT_EQ(j["latencyMs"], 864000000);
  EXPECT_TRUE(j["lossPct"].is_null());

  // A run without metrics still has all five keys, each with a null value.
  r.metrics.reset();
  j = body_of(r);
  for (const char* k : {"downloadBps", "uploadBps", "latencyMs", "jitterMs", "lossPct"})
    EXPECT_TRUE(j[k].is_null()) << k;
}

TEST(RunUpload, SamplesOnlyWhenIncludedAndNothingForUnfinishedRuns) {
  vantrel::Run r = listed_run();
  r.samples.resize(2);
  r.samples[1].bytes = 7;
  EXPECT_EQ(body_of(r)["samples"].size(), 2u);
  // Samples left out are null, while a run that has none gives an empty array when they are
  // included.
  EXPECT_TRUE(body_of(r, {"0.1.23", false, false})["samples"].is_null());
  // finished_at is still set in these runs, so the state alone is what refuses them.
  for (auto s : {RunState::queued, RunState::connecting, RunState::running, RunState::reversing,
                 RunState::finalising}) {
    r.state = s;
    EXPECT_FALSE(RunUpload::from_run(r, {"0.1.23", false, true}));
  }
}

// In the first id the counter 0cde follows the version digit as "7cde", and 62 one bits behind the
// variant bits 10 begin with "bfff". In the third, the bits above 48 in the time, above 12 in the
// counter and above 62 in the random part are dropped, leaving 1, 001 and 2.
TEST(RunIds, BitLayoutOfVersion7) {
  // 48-bit milliseconds, version 7, 12-bit counter, variant 10, 62 random bits.
  EXPECT_EQ(format_uuid_v7(0x0123456789ab, 0x0cde, 0xffff'ffff'ffff'ffffULL),
            "01234567-89ab-7cde-bfff-ffffffffffff");
  // With all parts zero, just the version digit 7 and the variant digit 8 remain.
  EXPECT_EQ(format_uuid_v7(0, 0, 0), "00000000-0000-7000-8000-000000000000");
  // Only the low bits of each part are used.
  EXPECT_EQ(format_uuid_v7(0xff'0000'0000'0001ULL, 0xf001, 0x4000'0000'0000'0002ULL),
            "00000000-0001-7001-8000-000000000002");
  auto id = format_uuid_v7(1'700'000'000'000, 5, 42);
  EXPECT_TRUE(api::is_uuid_text(id));
}

TEST(RunIds, KeepIncreasingThroughOneMillisecondAndAClockStepBack) {
  std::uint64_t now = 1'700'000'000'000;
  // Gives varied but repeatable values, so a failure can be reproduced.
  std::uint64_t rnd = 0;
  // Both sources are read by reference, so the loop can move the clock under the generator.
  RunIdGenerator ids([&] { return now; }, [&] { return rnd++ * 0x9e3779b97f4a7c15ULL; });
  std::vector<std::string> made;
  // A 12-bit counter has 4096 values, and the clock stands still apart from one step back, so the
  // generator cannot rely on the clock to move on.
  for (int i = 0; i < 5000; ++i) {  // more than the counter holds in one millisecond
    made.push_back(ids.next());
    // One second back, after 2501 ids; the next id must still be greater than the last.
    if (i == 2500) now -= 1000;
  }
  // The ids have a fixed width with the time first and the counter next, so comparing them as text
  // compares them by age.
  for (std::size_t i = 1; i < made.size(); ++i) ASSERT_LT(made[i - 1], made[i]) << i;
  std::set<std::string> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), made.size());
  for (const auto& id : {made.front(), made.back()}) {
    // Position 14 holds the version digit. Position 19 holds the variant, whose top bits 10 allow
    // 8, 9, a or b.
    EXPECT_EQ(id[14], '7');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
  RunIdGenerator real;
  // Declarators are initialised from left to right, so a is made before b.
  auto a = real.next(), b = real.next();
  EXPECT_LT(a, b);
  EXPECT_TRUE(api::is_uuid_text(a));
}

}  // namespace
}  // namespace vantrel::app::sync
