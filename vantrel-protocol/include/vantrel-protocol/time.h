// RFC 3339 times as the core writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The current UTC time: YYYY-MM-DDTHH:MM:SS, a fraction only when not zero (trailing zeros
// dropped), then "Z". Empty when the year cannot be written.
std::string now_rfc3339();
// The same form for a given instant.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string format_rfc3339_ns(std::int64_t unix_nanoseconds);
std::string format_rfc3339_unix(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// The compact form of the same time for file names, whole seconds: YYYYMMDDTHHMMSSZ.
std::string format_basic_utc(std::chrono::system_clock::time_point t);

// Unix milliseconds (rounded toward zero) of an RFC 3339 text with any offset; none when the
// text is not such a time.
std::optional<std::int64_t> rfc3339_to_ms(std::string_view text);

// An RFC 3339 time as whole seconds since 1970 and the nanoseconds within its second.
struct UnixInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
std::optional<UnixInstant> parse_rfc3339(std::string_view text);

// `to` minus `from` in whole milliseconds, the rest below one dropped; none when either is not
// an RFC 3339 time or `to` comes first.
std::optional<std::int64_t> whole_ms_between(std::string_view from, std::string_view to);

}  // namespace vantrel
