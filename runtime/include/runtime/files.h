// The file system's small edges that every program of ours meets, each done one way: replacing a
// last good copy so that a crash leaves either the old file or the new one whole, reading a small
// file of our own without being led elsewhere by a link, and the path of the running program.
//
// Errors: an operating-system failure comes back as its errno value; nothing is thrown.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::rt {

// Flushing a file or a folder to the disk: the one step of a replacement that no test can see
// happen, so a test can stand in for it and watch or fail it.
class DiskSync {
 public:
  virtual ~DiskSync() = default;
  // 0 or the errno of the failed flush of the open file or folder `fd`.
  virtual int sync(int fd) = 0;
};
DiskSync& real_disk_sync();

// Whether the process's umask still narrows the new file's permission bits: a person's documents
// follow it, like any file they make; a service's own files get exactly the bits given.
enum class Umask { applies, ignored };

// Replaces `path` with `contents`: written to a fresh file of its own beside it (never through a
// link), flushed, renamed over `path`, and the folder flushed so that the rename itself survives
// a crash. 0, or the errno of the failed step; a failure before the rename leaves the old file as
// it was and no temporary file behind, a failed flush of the folder leaves the new copy in place.
int replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                 Umask umask = Umask::applies, DiskSync& disk = real_disk_sync());

struct FileRead {
  std::string contents;  // the whole file when `error` is 0
  int error = 0;         // ELOOP when the file's own name is a link
};
// Reads the whole file without following a link at its own name: a file kept in a folder of ours
// is never read from wherever a link planted there points.
FileRead read_own_file(const std::filesystem::path& path);

// The absolute path of the running program, links resolved; none when it cannot be learnt.
std::optional<std::filesystem::path> program_path();

}  // namespace vantrel::rt
