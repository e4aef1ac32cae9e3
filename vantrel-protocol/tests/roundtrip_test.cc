// Every record reads back from what it writes: compact text, array form and value form.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/status.h"

namespace vantrel {
namespace {

// Sends one value through several write and read paths and expects the same compact text from each
// of them. The text first written is the reference, so a key order or number format that changes
// between two writes fails here even when the values compare equal.
template <class T>
void expect_round_trip(const T& v) {
  // Attaches the record's text to each failure below, since one test runs this helper for many
  // types.
  SCOPED_TRACE(to_json(v));
  std::string text = to_json(v);
  T back = from_json<T>(text);
  // Equality alone would miss a field that operator== leaves out, so the text is compared as well.
  EXPECT_EQ(back, v);
  EXPECT_EQ(to_json(back), text);
  // The value form holds the same keys and values, only sorted.
  EXPECT_EQ(to_json(from_value<T>(to_value(v))), text);
  // Here the value form comes from parsing text, not from to_value, so numbers arrive with
  // whatever kind the parser gave them.
  EXPECT_EQ(to_json(from_value<T>(parse_json(text))), text);
  // A stored document rewritten from its value form (keys sorted) reads back the same.
  EXPECT_EQ(to_json(from_json<T>(to_json(to_value(v)))), text);
  // Decided at compile time, because array_form reads only the members of a top-level object and a
  // variant or plain list has no field positions to test.
  if constexpr (DescribedRecord<T>) {
    // Only the outer record becomes positional. A field missing from the middle of the text would
    // shift the values after it into the wrong places.
    std::string arr = fixtures::array_form(text);
    EXPECT_EQ(to_json(from_json<T>(arr)), text) << arr;
    EXPECT_EQ(to_json(from_value<T>(parse_json(arr))), text) << arr;
  }
}

// The dereferences and [0] below need those fixture fields to stay set and the lists to stay
// non-empty.
TEST(RecordsRoundTrip, EveryRecord) {
  expect_round_trip(fixtures::run());
  expect_round_trip(fixtures::run_minimal());
  expect_round_trip(fixtures::config());
  expect_round_trip(fixtures::sample());
  expect_round_trip(fixtures::metrics());
  expect_round_trip(*fixtures::metrics().summary);
  expect_round_trip(fixtures::server());
  expect_round_trip(fixtures::typed_address());
  expect_round_trip(fixtures::route());
  expect_round_trip(fixtures::run_snapshot());
  expect_round_trip(fixtures::run_page());
  expect_round_trip(fixtures::server_snapshot());
  expect_round_trip(fixtures::host_config());
  expect_round_trip(fixtures::host_snapshot());
  // A default-constructed snapshot covers the unset fields that the filled fixture cannot.
  expect_round_trip(HostSnapshot{});
  expect_round_trip(fixtures::always_on());
  expect_round_trip(fixtures::engine_status());
  expect_round_trip(fixtures::account_status());
  expect_round_trip(RunCursor{"t", "i"});
  expect_round_trip(HostAddress{"eth0", "192.168.1.5"});
  expect_round_trip(fixtures::server_list());
  expect_round_trip(fixtures::server_list().groups[0]);
  expect_round_trip(fixtures::bootstrap());
  expect_round_trip(*fixtures::server().listed_support);
  expect_round_trip(fixtures::sample().streams[0]);
  expect_round_trip(*fixtures::run_snapshot().leg);
  expect_round_trip(fixtures::run().skipped_legs[0]);
  expect_round_trip(*fixtures::host_snapshot().active);
  expect_round_trip(fixtures::host_snapshot().samples[0]);
  expect_round_trip(fixtures::host_snapshot().sessions[0]);
  expect_round_trip(*fixtures::route().hops.begin());
  // Copied into a local because the metrics() temporary ends with this statement, while the parts
  // are used in the next five.
  const EndSummary summary = *fixtures::metrics().summary;
  expect_round_trip(*summary.upload);
  expect_round_trip(*summary.cpu);
  expect_round_trip(summary.udp[0]);
  expect_round_trip(*summary.rtt);
  expect_round_trip(summary.streams[0]);
  expect_round_trip(fixtures::sample().streams);
  expect_round_trip(fixtures::config().target);
  expect_round_trip(fixtures::config().limit);
  expect_round_trip(fixtures::host_config().stop_after);
  expect_round_trip(*fixtures::host_snapshot().failure);
  for (const auto& e : fixtures::run_events()) expect_round_trip(e);
  for (const auto& e : fixtures::host_events()) expect_round_trip(e);
  for (const auto& f : fixtures::failures()) expect_round_trip(f);
}

// The read-only records read their array form like their object form.
TEST(RecordsRoundTrip, RequestArrayForm) {
  std::string server = to_json(fixtures::typed_address());
  std::string object =
      R"({"mode":"advanced","automatic":false,"targets":[)" + server +
      R"(],"options":{"time":"10"},"password":"p","rawLogPath":"/tmp/x","quick":{"durationSeconds":60,"protocol":"udp","dataLimitMb":100,"speedLimitMbps":5}})";
  // Values follow the key order of the object above. The options stay an object in both forms,
  // while quick becomes [60,"udp",100,5].
  std::string array = R"(["advanced",false,[)" + fixtures::array_form(server) +
                      R"(],{"time":"10"},"p","/tmp/x",[60,"udp",100,5]])";
  TestRequest a = from_value<TestRequest>(parse_json(object));
  TestRequest b = from_value<TestRequest>(parse_json(array));
  // Two reads that lose the same field would still be equal, so the next lines check actual
  // values, down to the last position of quick.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.targets.at(0), fixtures::typed_address());
  EXPECT_EQ(a.quick->speed_limit_mbps, 5u);
}

}  // namespace
}  // namespace vantrel
