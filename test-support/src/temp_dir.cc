#include "test-support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace vantrel::test_support {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

namespace {

// A test may take the owner's rights away from a folder it made; removal needs them back.
void give_rights_back(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) give_rights_back(it->path());
}

}  // namespace

TempDir::~TempDir() {
  give_rights_back(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vantrel::test_support
