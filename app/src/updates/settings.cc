/*
 * Keeps the chosen update channel in a small JSON file inside a settings folder, and combines it
 * with a feed address and a version into the status that is handed out as JSON. Reading has no
 * error path: a missing folder, an unreadable file or content that parse_settings rejects falls
 * back to the stable channel. Writing does report failure, as a CommandError. channel_name and
 * channel_from_name are inverses, so the text settings_text produces parses back to the same
 * channel.
 */
#include "app/updates/settings.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "process/child.h"
#include "runtime/files.h"

namespace vantrel::app::updates {
namespace {

constexpr std::string_view kFileName = "updates.json";

CommandError save_failed(std::string_view detail) {
  return CommandError::from_message("updateFailed",
                                    "Could not save the choice: " + std::string(detail));
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// One object whose "channel", when present, is one of the two names and appears once.
std::optional<UpdateChannel> parse_settings(const std::string& text) {
  bool duplicate = false;
  int channels = 0;
  // The parsed object holds one value per key, so a repeated "channel" can only be noticed while
  // parsing. Keys of the outermost object arrive at depth 1; in {"a":{"channel":"x"}} the inner
  // key comes at depth 2 and is not counted.
  auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && value == "channel")
      duplicate = ++channels > 1 || duplicate;
    // Returning false here would drop the element from the parsed document.
    return true;
  };
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // nullopt.
  auto doc = nlohmann::json::parse(text, count_keys, false);
  if (doc.is_discarded() || !doc.is_object() || duplicate) return std::nullopt;
  auto it = doc.find("channel");
  if (it == doc.end()) return UpdateChannel::stable;
  // Checked first because get<std::string>() throws on a value of another type.
  if (!it->is_string()) return std::nullopt;
  return channel_from_name(it->get<std::string>());
}

}  // namespace

std::string_view channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::preview ? "preview" : "stable";
}

std::optional<UpdateChannel> channel_from_name(std::string_view name) {
  if (name == "stable") return UpdateChannel::stable;
  if (name == "preview") return UpdateChannel::preview;
  return std::nullopt;
}

std::optional<std::string> update_base_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.size() <= 8 || !base.starts_with("https://")) return std::nullopt;
  return std::string(base);
}

UpdateChannel read_update_channel(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return UpdateChannel::stable;
  auto text = read_whole(*folder / kFileName);
  if (!text) return UpdateChannel::stable;
  return parse_settings(*text).value_or(UpdateChannel::stable);
}

std::string settings_text(UpdateChannel channel) {
  // Built by hand without escaping, which holds as long as channel names contain no quotes,
  // backslashes or control characters.
  return "{\"channel\":\"" + std::string(channel_name(channel)) + "\"}";
}

std::optional<CommandError> write_update_channel(const std::optional<std::filesystem::path>& folder,
                                                 UpdateChannel channel) {
  if (!folder) return save_failed("no settings folder");
  std::error_code ec;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return save_failed(ec.message());
  // A temporary file renamed over the old one: a crash mid-write keeps the earlier choice.
  std::string text = settings_text(channel);
  if (const int error = rt::replace_file(*folder / kFileName, text, 0666))
    return save_failed(process::os_error_text(error));
  return std::nullopt;
}

UpdateStatus update_status(std::string_view base, std::string_view version,
                           const std::optional<std::filesystem::path>& folder) {
  return UpdateStatus{.enabled = update_base_url(base).has_value(),
                      .current_version = std::string(version),
                      .channel = read_update_channel(folder)};
}

std::string to_json(const UpdateStatus& status) {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  j["currentVersion"] = status.current_version;
  j["channel"] = channel_name(status.channel);
  return j.dump();
}

}  // namespace vantrel::app::updates
