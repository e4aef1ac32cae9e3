#pragma once
// Small file helpers of the background program.

#include <optional>
#include <string>

namespace vantrel::host::files {

// Written to a temporary file beside `path`, flushed and renamed over it, with `mode`; 0 or the
// errno of the failed step.
int replace_file(const std::string& path, const std::string& contents, unsigned mode = 0600);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace vantrel::host::files
