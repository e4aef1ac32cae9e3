/*
 * Generates version 7 UUIDs that sort as text in the order one generator issued them. next() keeps
 * the last millisecond and a 12-bit counter under a mutex, and format_uuid_v7 packs them ahead of
 * the random bits.
 */
#include "app/sync/run_id.h"

#include <sys/random.h>

#include <chrono>
#include <random>

namespace vantrel::app::sync {
namespace {

constexpr std::uint16_t kCounterMask = 0x0fff;
// A fresh millisecond starts its counter low enough to leave room for many ids.
constexpr std::uint16_t kCounterStartMask = 0x07ff;

std::uint64_t system_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would become a huge value when cast to
  // unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t kernel_random() {
  std::uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // getrandom blocks only before the pool is ready and cannot fail otherwise on Linux; the
  // fallback still gives distinct ids.
  static thread_local std::mt19937_64 fallback{std::random_device{}()};
  return fallback();
}

}  // namespace

// Time 0x0123456789ab with counter 0x0abc gives "01234567-89ab-7abc-", then the variant bits and
// 62 random bits.
std::string format_uuid_v7(std::uint64_t unix_ms, std::uint16_t counter, std::uint64_t random) {
  unsigned char b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(unix_ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | ((counter >> 8) & 0x0f));
  b[7] = static_cast<unsigned char>(counter);
  b[8] = static_cast<unsigned char>(0x80 | ((random >> 56) & 0x3f));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<unsigned char>(random >> (8 * (15 - i)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

RunIdGenerator::RunIdGenerator() : RunIdGenerator(system_unix_ms, kernel_random) {}

RunIdGenerator::RunIdGenerator(UnixMillis clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

std::string RunIdGenerator::next() {
  const std::uint64_t now = clock_() & 0xffff'ffff'ffffULL;
  const std::uint64_t random = random_();
  const auto start = static_cast<std::uint16_t>(random_() & kCounterStartMask);
  std::lock_guard lock(mu_);
  // If the clock stalls or steps back, the last millisecond is kept and the counter grows, so
  // order holds.
  if (now > last_ms_) {
    last_ms_ = now;
    counter_ = start;
  } else if (counter_ < kCounterMask) {
    ++counter_;
  } else {
    // The counter is full at 0x0fff, so the time is borrowed from the next millisecond; later
    // calls count on from there until the clock passes it.
    ++last_ms_;
    counter_ = 0;
  }
  return format_uuid_v7(last_ms_, counter_, random);
}

}  // namespace vantrel::app::sync
