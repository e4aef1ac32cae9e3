/*
 * Replaces a file's contents as a whole, reads a file into memory and finds the running program's
 * path. A replacement is written to a temporary beside the target, synced, closed and renamed over
 * it, and then the folder is synced, so whoever opens the path gets the old bytes or the new ones,
 * not a mix. Flushes go through the caller's DiskSync. Replacing and reading report failure as an
 * errno value, with 0 for success.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace vantrel::rt {
namespace {

class RealDiskSync final : public DiskSync {
 public:
  int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
};

// A hidden name of its own beside the target, so that two writers, or a crashed one's leftover,
// never share a temporary file.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += hex[random() & 15];
  return path.parent_path() / ("." + path.filename().string() + "." + suffix + ".tmp");
}

int write_all(int fd, std::string_view bytes) {
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // other 6.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The new copy, complete and on the disk, under its temporary name.
int write_temporary(int fd, std::string_view contents, mode_t mode, Umask umask, DiskSync& disk) {
  if (const int error = write_all(fd, contents)) return error;
  // The umask trims the mode given to open but not the one given to fchmod: under umask 022, 0666
  // becomes 0644 at open and 0666 again here.
  if (umask == Umask::ignored && ::fchmod(fd, mode) != 0) return errno;
  return disk.sync(fd);
}

// The folder's entry for the renamed file is on the disk only once the folder itself is flushed.
int sync_folder(const std::filesystem::path& folder, DiskSync& disk) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = disk.sync(fd);
  ::close(fd);
  return error;
}

}  // namespace

DiskSync& real_disk_sync() {
  static RealDiskSync sync;
  return sync;
}

int replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                 Umask umask, DiskSync& disk) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporary_beside(folder / path.filename());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name already in use is worth another random name; other errors would just repeat.
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int error = write_temporary(fd, contents, mode, umask, disk);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  // The rename has happened by now, so an error from here means the new contents are in place but
  // may not survive a power loss.
  return sync_folder(folder, disk);
}

FileRead read_own_file(const std::filesystem::path& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.error = errno;
    if (n <= 0) break;
    out.contents.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A read that fails midway returns the error alone, without the part already read.
  if (out.error != 0) out.contents.clear();
  return out;
}

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return std::nullopt;
  return self;
}

}  // namespace vantrel::rt
