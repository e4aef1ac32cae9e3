#pragma once
// Replacing the installed copy: the verified package is unpacked into a new folder beside it
// and the two folders are swapped with one rename, so the copy is whole before and after.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::app::updates {

// The file `cmake --install` puts into the installed folder; only such a folder is replaced.
inline constexpr std::string_view kInstalledMarker = "installed-copy";

// Nothing when this person may replace the folder, else why not.
std::optional<std::string> can_replace(const std::filesystem::path& folder);

// The program to start, or why the folder was left as it was.
std::variant<std::filesystem::path, std::string> replace_installed(
    const std::filesystem::path& folder, std::string_view package, std::string_view program);

}  // namespace vantrel::app::updates
