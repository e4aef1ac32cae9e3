#pragma once
// Unpacks an update package, a POSIX tar archive (ustar), into an empty folder of its own.
// Only folders, regular files and symbolic links that stay inside the folder are written; an
// absolute name, a ".." step, a link that leads out, a hard link, a device or any other special
// entry refuses the whole archive. Files keep only their owner's execute bit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::app::updates {

// Nothing on success, else why the archive was refused. `into` must exist and be empty; on a
// refusal what was written stays for the caller to remove.
std::optional<std::string> unpack_archive(std::string_view archive,
                                          const std::filesystem::path& into);

}  // namespace vantrel::app::updates
