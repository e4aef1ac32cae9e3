#pragma once
// Operating-system information and the side-executable launcher's lookup.

#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::shell {

struct OsInfo {
  std::string platform = "linux";
  std::string family = "unix";
  std::string version;  // kernel release
  std::string arch;
  std::string hostname;
};

OsInfo os_info();

// The folder of the running executable.
std::optional<std::filesystem::path> executable_dir();

// A side executable shipped beside the program ("traffic-engine"), when it is there and runnable.
std::optional<std::filesystem::path> side_executable(std::string_view name);

}  // namespace vantrel::shell
