// A fresh folder for one test, removed with everything in it when the object ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::test_support {

// Made under the system's temporary directory as `<prefix>-XXXXXX`; throws std::runtime_error
// when it cannot be made, which fails the test that asked for it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vantrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel::test_support
