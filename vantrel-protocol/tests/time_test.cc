/*
 * Checks conversion between Unix time and RFC 3339 text in both directions. Formatting is pinned
 * with fixed instants and the limits of the four-digit year, parsing with a table of accepted and
 * rejected texts. The current time links the two, since its formatted text must parse again.
 */
#include "vantrel-protocol/time.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(RecordsRfc3339, FormatsWithAFractionOnlyWhenNotZero) {
  constexpr std::int64_t noon = 1772366400LL * 1'000'000'000;  // 2026-03-01T12:00:00Z
  EXPECT_EQ(format_rfc3339_ns(noon), "2026-03-01T12:00:00Z");
  EXPECT_EQ(format_rfc3339_ns(noon + 500'000'000), "2026-03-01T12:00:00.5Z");
  // Trailing zeros are trimmed, so 123456700 ns gives seven digits, not nine.
  EXPECT_EQ(format_rfc3339_ns(noon + 123'456'700), "2026-03-01T12:00:00.1234567Z");
  EXPECT_EQ(format_rfc3339_ns(noon + 1), "2026-03-01T12:00:00.000000001Z");
  EXPECT_EQ(format_rfc3339_ns(0), "1970-01-01T00:00:00Z");
  // Seconds round down before 1970: -1 ns is second -1 plus 999999999 ns, which keeps the fraction
  // positive.
  EXPECT_EQ(format_rfc3339_ns(-1), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339_ns(951782400LL * 1'000'000'000), "2000-02-29T00:00:00Z");
  // Year 10000 cannot be written.
  EXPECT_EQ(format_rfc3339_unix(253402300800LL, 0), "");
  // Seconds are passed apart from nanoseconds because this instant in nanoseconds would overflow
  // 64 bits.
  EXPECT_EQ(format_rfc3339_unix(253402300799LL, 0), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_unix(-62167219201LL, 0), "");  // before year 0
  // The compact form for file names drops the separators and any fraction.
  const std::chrono::system_clock::time_point at{std::chrono::nanoseconds(noon + 999'999'999)};
  EXPECT_EQ(format_basic_utc(at), "20260301T120000Z");
  std::string now = now_rfc3339();
  // Stops here on short text, so back() is not called on an empty string; 20 is the length without
  // a fraction.
  ASSERT_GE(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_TRUE(rfc3339_to_ms(now).has_value());
}

TEST(RecordsRfc3339, ToUnixMilliseconds) {
  struct Case {
    const char* text;
    // Empty means the text must be rejected. Otherwise the offset is subtracted, so 09:15:02-02:30
    // is 11:45:02Z.
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T01:00:01.5+01:00", 1500},
      {"1970-01-01T00:00:00.0019Z", 1},
      {"1969-12-31T23:59:59.9995Z", 0},  // toward zero
      {"1969-12-31T23:59:59.0005Z", -999},
      // Far years stay in range (nanoseconds since 1970 would not fit in 64 bits).
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"0000-01-01T00:00:00.5+01:00", -62167222799500},
      {"2026-03-01T09:15:02.1234567Z", 1772356502123},
      {"2026-03-01t09:15:02z", 1772356502000},
      {"2026-03-01T09:15:02-02:30", 1772365502000},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:15:02", std::nullopt},
      {"2026-03-01T09:15:02.Z", std::nullopt},
      {"2026-03-01T09:15:02Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace vantrel
