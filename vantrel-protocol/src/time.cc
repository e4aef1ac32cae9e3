/*
 * Converts between instants and RFC 3339 text in UTC, using its own calendar arithmetic rather
 * than the platform's time functions. Formatting splits an instant into days and seconds of the
 * day, then turns the days into a date; parsing goes the other way and subtracts the zone offset.
 * Instants are whole seconds since 1970 plus nanoseconds that count forward, so times before 1970
 * have negative seconds and a fraction that is still positive. The millisecond helpers work on
 * parsed instants, so texts with different offsets compare correctly.
 */
#include "vantrel-protocol/time.h"

#include <charconv>

namespace vantrel {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // falls last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, where (153 * month + 2) / 5 gives the days before a month:
  // January is month 10, so 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date, 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives the right year even on
  // the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

void two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string format_rfc3339_ns(std::int64_t ns) {
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  std::int64_t secs = ns / kNsPerSec;
  std::int64_t frac = ns % kNsPerSec;
  // Division rounds toward zero, so a negative remainder borrows a second: -1 ns becomes second -1
  // with 999999999 ns, which prints as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += kNsPerSec;
    --secs;
  }
  return format_rfc3339_unix(secs, static_cast<std::uint32_t>(frac));
}

std::string format_rfc3339_unix(std::int64_t secs, std::uint32_t nanos) {
  std::int64_t frac = nanos % 1'000'000'000;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The format has four year digits, so a year outside 0 to 9999 gives an empty string.
  if (y < 0 || y > 9999) return {};
  std::string out;
  out.reserve(30);
  out += static_cast<char>('0' + y / 1000);
  out += static_cast<char>('0' + (y / 100) % 10);
  out += static_cast<char>('0' + (y / 10) % 10);
  out += static_cast<char>('0' + y % 10);
  out += '-';
  two(out, m);
  out += '-';
  two(out, d);
  out += 'T';
  two(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  two(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  two(out, static_cast<unsigned>(rem % 60));
  // Trailing zeros are cut, so 500000000 prints as ".5". The nonzero check also guarantees that
  // the trimming loop meets a digit to stop at.
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<std::size_t>(len));
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return format_rfc3339_ns(ns);
}

std::string format_basic_utc(std::chrono::system_clock::time_point t) {
  // Rounds down, so an instant before 1970 falls in the second that contains it. The epoch prints
  // as 19700101T000000Z.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::string out;
  for (char c : format_rfc3339_unix(secs, 0))
    if (c != '-' && c != ':') out += c;
  return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::optional<UnixInstant> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly width digits and moves i only on success.
  auto num = [&](std::size_t width, unsigned& out) {
    if (i + width > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](auto pred) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  };
  unsigned year, mon, day, hour, min, sec;
  if (!num(4, year) || !lit([](char c) { return c == '-'; }) || !num(2, mon) ||
      !lit([](char c) { return c == '-'; }) || !num(2, day) ||
      !lit([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !num(2, hour) ||
      !lit([](char c) { return c == ':'; }) || !num(2, min) ||
      !lit([](char c) { return c == ':'; }) || !num(2, sec))
    return std::nullopt;
  // February has 29 here; the leap test below refuses the 29th in other years.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap))
    return std::nullopt;
  if (hour > 23 || min > 59 || sec > 60) return std::nullopt;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Scale reaches 0 after nine digits, so further digits are accepted but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    unsigned oh, om;
    if (!num(2, oh) || !lit([](char c) { return c == ':'; }) || !num(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is later subtracted to reach UTC: 12:00+02:00 is 10:00Z.
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second counts as the second before it
  std::int64_t secs =
      days_from_civil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return UnixInstant{secs, static_cast<std::uint32_t>(nanos)};
}

std::optional<std::int64_t> rfc3339_to_ms(std::string_view s) {
  auto t = parse_rfc3339(s);
  if (!t) return std::nullopt;
  // Whole milliseconds first: nanoseconds since 1970 overflow 64 bits past the year 2262.
  std::int64_t ms = t->seconds * 1000 + t->nanoseconds / 1'000'000;
  // The sum above rounds down. For -1.5 ms the seconds are -1 and the nanoseconds 998500000,
  // giving -2, which this raises to -1.
  if (ms < 0 && t->nanoseconds % 1'000'000 != 0) ++ms;  // toward zero
  return ms;
}

std::optional<std::int64_t> whole_ms_between(std::string_view from, std::string_view to) {
  auto a = parse_rfc3339(from);
  auto b = parse_rfc3339(to);
  if (!a || !b) return std::nullopt;
  std::int64_t secs = b->seconds - a->seconds;
  std::int64_t nanos = std::int64_t{b->nanoseconds} - a->nanoseconds;
  // Borrows a second: from 1.9 s to 3.1 s is 2 s and -800000000 ns, which becomes 1 s and
  // 200000000 ns, or 1200 ms. An end even one nanosecond before the start makes the seconds
  // negative and gives no result.
  if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
  if (secs < 0) return std::nullopt;
  return secs * 1000 + nanos / 1'000'000;
}

}  // namespace vantrel
