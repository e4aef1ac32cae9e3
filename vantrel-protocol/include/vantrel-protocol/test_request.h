// What a test screen sends to start a run. Read only: it may carry the engine password, so the
// core has no writer for it and its reading errors never quote a value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"

namespace vantrel {

// What a Quick Test measures besides latency.
enum class QuickProtocol { tcp, udp, both };

struct QuickSettings {
  std::uint32_t duration_seconds = 30;
  std::optional<QuickProtocol> protocol;  // none: as for both
  std::optional<std::uint32_t> data_limit_mb;
  std::optional<std::uint32_t> speed_limit_mbps;
  bool operator==(const QuickSettings&) const = default;
};

// Option id to value text, sorted by id.
using OptionMap = std::map<std::string, std::string>;

struct TestRequest {
  TestMode mode = TestMode::simple;
  bool automatic = false;
  std::vector<Server> targets;
  OptionMap options;
  std::optional<std::string> password;
  std::optional<std::string> raw_log_path;
  std::optional<QuickSettings> quick;
  bool operator==(const TestRequest&) const = default;
};

template <>
struct DescribeEnum<QuickProtocol> {
  static constexpr std::string_view name = "QuickProtocol";
  static constexpr std::array<std::string_view, 3> names = {"tcp", "udp", "both"};
};
template <>
struct Describe<QuickSettings> {
  using T = QuickSettings;
  static constexpr std::string_view name = "QuickSettings";
  static constexpr bool read_only = true;
  static inline const auto fields =
      std::make_tuple(decl::req("durationSeconds", &T::duration_seconds),
                      decl::omit_absent("protocol", &T::protocol),
                      decl::omit_absent("dataLimitMb", &T::data_limit_mb),
                      decl::omit_absent("speedLimitMbps", &T::speed_limit_mbps));
};
template <>
struct Describe<TestRequest> {
  using T = TestRequest;
  static constexpr std::string_view name = "TestRequest";
  static constexpr bool read_only = true;
  static inline const auto fields = std::make_tuple(
      decl::req("mode", &T::mode), decl::req("automatic", &T::automatic),
      decl::req("targets", &T::targets), decl::req("options", &T::options),
      decl::nullable("password", &T::password), decl::nullable("rawLogPath", &T::raw_log_path),
      decl::omit_absent("quick", &T::quick));
};

}  // namespace vantrel
