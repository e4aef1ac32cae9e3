// A traced network path kept with its run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel-protocol/json.h"

namespace vantrel {

// One distance of a route.
struct Hop {
  std::uint8_t ttl = 0;                // distance, from 1
  std::optional<std::string> address;  // the one that answered most often
  std::optional<std::string> name;     // reverse name, when found in time
  std::optional<double> min_ms;
  std::optional<double> avg_ms;
  std::optional<double> max_ms;
  std::uint8_t sent = 0;
  std::uint8_t received = 0;
  bool operator==(const Hop&) const = default;
};

struct Route {
  std::string target;     // the traced IPv4 address
  std::string traced_at;  // RFC 3339, when the trace finished
  std::vector<Hop> hops;  // nearest first
  bool reached = false;   // the target itself answered
  bool operator==(const Route&) const = default;
};

template <>
struct Describe<Hop> {
  using T = Hop;
  static constexpr std::string_view name = "Hop";
  static inline const auto fields =
      std::make_tuple(decl::req("ttl", &T::ttl), decl::nullable("address", &T::address),
                      decl::nullable("name", &T::name), decl::nullable("minMs", &T::min_ms),
                      decl::nullable("avgMs", &T::avg_ms), decl::nullable("maxMs", &T::max_ms),
                      decl::req("sent", &T::sent), decl::req("received", &T::received));
};
template <>
struct Describe<Route> {
  static constexpr std::string_view name = "Route";
  static inline const auto fields =
      std::make_tuple(decl::req("target", &Route::target), decl::req("tracedAt", &Route::traced_at),
                      decl::req("hops", &Route::hops), decl::req("reached", &Route::reached));
};

}  // namespace vantrel
