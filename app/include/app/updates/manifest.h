#pragma once
// The update feed's manifest: the release it offers for this computer, whether that release is
// newer than the running one, and the maker's required-by mark for older versions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vantrel::app::updates {

// An RFC 3339 time with the offset it was written in.
struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  int offset_minutes = 0;
  std::string fraction;  // the digits after the point, as written; may be empty

  static std::optional<ZonedTime> parse(std::string_view text);
  // RFC 3339 in the same offset: a fraction only when not zero, "Z" for a zero offset.
  std::string rfc3339() const;
  // 2026-12-08 9:05:00.0 +01:00:00, the publication time as the page receives it.
  std::string display() const;
};

// -1, 0 or 1: semantic-version order of major, minor, patch, pre-release and then build
// metadata; none when either text is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A release the feed offers: what the check answers and what the install downloads.
struct FoundUpdate {
  std::string version;
  std::string notes;
  std::optional<ZonedTime> date;
  std::string url;
  std::string signature;
  nlohmann::json manifest;
};

// The release named by a manifest for the platform, when newer than `current`; an error text
// when the manifest cannot be read.
std::variant<std::optional<FoundUpdate>, std::string> read_manifest(const std::string& body,
                                                                    std::string_view current,
                                                                    std::string_view platform);

// The "by" time of the manifest's required entry when `current` is below its minimum_version;
// an unreadable entry logs a warning and gives none.
std::optional<ZonedTime> required_by(const nlohmann::json& manifest, std::string_view current);

// The check's answer: {version, notes, date, requiredBy}.
std::string available_update_json(const FoundUpdate& update,
                                  const std::optional<ZonedTime>& deadline);

}  // namespace vantrel::app::updates
