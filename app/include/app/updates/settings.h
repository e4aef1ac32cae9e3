#pragma once
// Whether this build updates itself and which line of releases it follows: the feed's base
// address built into the program and the channel kept in updates.json in the app data folder.
// The channel is held nowhere in memory; every reader opens the file again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/commands/command_error.h"

namespace vantrel::app::updates {

enum class UpdateChannel { stable, preview };

std::string_view channel_name(UpdateChannel channel);
std::optional<UpdateChannel> channel_from_name(std::string_view name);

// The feed's base address of this build (a configure-time setting), as built in.
std::string_view builtin_feed_base();
// The CA bundle the feed is checked against; empty: the system's trust store.
std::string_view builtin_feed_ca_file();

// The base with every trailing "/" removed; none (updates off) unless it is "https://" followed
// by at least one character.
std::optional<std::string> update_base_url(std::string_view base);

// The channel in <folder>/updates.json; stable without a folder or for any unreadable file.
UpdateChannel read_update_channel(const std::optional<std::filesystem::path>& folder);

// The file's whole text for a channel: {"channel":"stable"} and nothing else.
std::string settings_text(UpdateChannel channel);

// Writes the channel, making the folder when missing. Nothing, or the "updateFailed" error.
std::optional<CommandError> write_update_channel(const std::optional<std::filesystem::path>& folder,
                                                 UpdateChannel channel);

struct UpdateStatus {
  bool enabled = false;
  std::string current_version;
  UpdateChannel channel = UpdateChannel::stable;
};

UpdateStatus update_status(std::string_view base, std::string_view version,
                           const std::optional<std::filesystem::path>& folder);
std::string to_json(const UpdateStatus& status);

}  // namespace vantrel::app::updates
