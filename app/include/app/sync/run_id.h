// New run ids for the service: time-ordered UUIDs (version 7) in their lower-case text form.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vantrel::app::sync {

// The 36-character text of a version 7 UUID: 48 bits of Unix milliseconds, the version nibble 7,
// 12 bits of `counter`, the variant bits 10 and 62 bits of `random` (higher bits are ignored).
std::string format_uuid_v7(std::uint64_t unix_ms, std::uint16_t counter, std::uint64_t random);

// Makes ids that keep increasing within one application run: within one millisecond (or when the
// clock steps back) the 12-bit counter counts up from a random start, and when it runs out the
// timestamp moves on by one millisecond.
class RunIdGenerator {
 public:
  using UnixMillis = std::function<std::uint64_t()>;
  using Random = std::function<std::uint64_t()>;

  RunIdGenerator();  // the system clock and the kernel's random source
  RunIdGenerator(UnixMillis clock, Random random);

  std::string next();

 private:
  UnixMillis clock_;
  Random random_;
  std::mutex mu_;
  std::uint64_t last_ms_ = 0;
  std::uint16_t counter_ = 0;
};

}  // namespace vantrel::app::sync
