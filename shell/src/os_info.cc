/*
 * Reads kernel facts through uname and looks for programs in the running executable's folder, with
 * an empty optional standing for a failed lookup.
 */
#include "os_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "runtime/files.h"

namespace vantrel::shell {

OsInfo os_info() {
  OsInfo info;
  utsname u{};
  // If uname fails, these three strings stay empty and only the header's defaults remain.
  if (::uname(&u) == 0) {
    info.version = u.release;
    info.arch = u.machine;
    info.hostname = u.nodename;
  }
  return info;
}

std::optional<std::filesystem::path> executable_dir() {
  const auto exe = rt::program_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::filesystem::path> side_executable(std::string_view name) {
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  auto path = *dir / std::string(name);
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

}  // namespace vantrel::shell
