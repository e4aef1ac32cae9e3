/*
 * Swaps an installed folder for a new copy unpacked from a package. The copy is completed and
 * checked in a hidden sibling folder, and a single exchange puts it in place. A failure up to and
 * including the exchange removes the sibling, keeps the installed folder and returns an error text
 * instead of the program's path.
 */
#include "app/updates/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/updates/archive.h"

namespace vantrel::app::updates {
namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool is_program(const fs::path& p) {
  struct stat st {};
  // lstat makes a link count as no program, even one that leads to an executable file.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

std::optional<std::string> can_replace(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / std::string(kInstalledMarker), ec))
    return "this copy was not installed, so it cannot replace itself";
  // The parent must be writable for the sibling folder and the exchange, the folder itself for
  // deleting its contents afterwards.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0)
    return "this copy is installed for the whole system, and the system's package tools update "
           "it";
  return std::nullopt;
}

std::variant<fs::path, std::string> replace_installed(const fs::path& folder,
                                                      std::string_view package,
                                                      std::string_view program) {
  if (auto no = can_replace(folder)) return *no;
  // A rename cannot cross file systems, so the new folder is made beside the old one: for a folder
  // app, mkdtemp makes .app-update- plus six characters of its own.
  std::string name = (folder.parent_path() / ("." + folder.filename().string() + "-update-XXXXXX"));
  if (!::mkdtemp(name.data()))
    return std::string("no folder for the update: ") + std::strerror(errno);
  const fs::path fresh = name;
  if (auto bad = unpack_archive(package, fresh)) {
    remove_quietly(fresh);
    return *bad;
  }
  if (!is_program(fresh / std::string(program))) {
    remove_quietly(fresh);
    return std::string("the package holds no program to start");
  }
  std::error_code ec;
  // Without the marker in the new copy, can_replace would refuse the next update.
  fs::copy_file(folder / std::string(kInstalledMarker), fresh / std::string(kInstalledMarker),
                fs::copy_options::overwrite_existing, ec);
  // mkdtemp creates the folder with mode 0700, which would shut out other users once it is swapped
  // in.
  if (ec || ::chmod(fresh.c_str(), 0755) != 0) {
    remove_quietly(fresh);
    return std::string("the update could not be prepared");
  }
  // One rename exchanges the two folders: the installed path always holds a whole copy.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    std::string why = std::strerror(errno);
    remove_quietly(fresh);
    return "the update could not be swapped in: " + why;
  }
  remove_quietly(fresh);  // now the earlier copy
  return folder / std::string(program);
}

}  // namespace vantrel::app::updates
