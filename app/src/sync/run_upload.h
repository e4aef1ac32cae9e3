// The upload record of one finished run: what the service keeps of it, leaving out what the
// person did not agree to share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/sync/sync_handle.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/run.h"

namespace vantrel::app::sync {

inline constexpr std::size_t kMaxTargetLabelChars = 200;
inline constexpr std::size_t kMaxTargetHostChars = 253;
inline constexpr std::size_t kMaxAppVersionChars = 64;

struct RunUpload {
  std::optional<std::string> server_id;
  std::string target_label;
  std::optional<std::string> target_host;
  std::string mode;
  std::string protocol;
  std::string direction;
  std::optional<std::string> verdict;
  std::string state;
  std::string started_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> download_bps;
  std::optional<std::int64_t> upload_bps;
  std::optional<double> latency_ms;
  std::optional<double> jitter_ms;
  std::optional<double> loss_pct;
  JsonValue config;
  std::optional<std::string> app_version;
  std::optional<JsonValue> samples;
  std::optional<JsonValue> raw;

  // None when the run has not finished.
  static std::optional<RunUpload> from_run(const Run& run, const UploadOptions& options);
  // The compact body: the keys in their fixed order, generic objects with sorted keys.
  std::string to_json() const;
};

// Custom: a user-supplied server, a typed address or the custom mode.
bool is_custom_run(const Run& run);

}  // namespace vantrel::app::sync
