/*
 * Checks that replace_file swaps a file's contents in one step, keeping the old copy whole if
 * anything fails before the rename, and that read_own_file refuses links. The replacement tests
 * that care about order hand it a recording DiskSync, which notes what the target held at each
 * flush and can make a chosen one fail. Each test works in a temporary folder, whose listing shows
 * whether anything was left behind.
 */
#include "runtime/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "test-support/temp_dir.h"

namespace vantrel::rt {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no set order, so the names are sorted before tests compare them with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Each flush as it happens: what was flushed, and what the target held at that moment.
class WatchedSync final : public DiskSync {
 public:
  // fail_at counts flushes from zero; the default of -1 matches none of them.
  WatchedSync(fs::path target, int fail_at = -1) : target_(std::move(target)), fail_at_(fail_at) {}
  struct Flush {
    fs::path what;
    std::string target_then;
  };
  int sync(int fd) override {
    // The descriptor's link gives the path it has at this moment, which must be read now because a
    // later rename would change it.
    flushes.push_back(
        {fs::read_symlink("/proc/self/fd/" + std::to_string(fd)), contents_of(target_)});
    // With fail_at 1, the first flush has index 0 and goes through, while the second has index 1
    // and returns EIO without reaching fsync.
    if (static_cast<int>(flushes.size()) - 1 == fail_at_) return EIO;
    return ::fsync(fd) == 0 ? 0 : errno;
  }
  std::vector<Flush> flushes;

 private:
  fs::path target_;
  int fail_at_;
};

class ReplaceFile : public ::testing::Test {
 protected:
  test_support::TempDir dir{"vantrel-files"};
  fs::path file = dir.path() / "kept.json";
};

TEST_F(ReplaceFile, TheNewCopyIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  put(file, "old");
  WatchedSync disk(file);
  ASSERT_EQ(replace_file(file, "new and longer", 0640, Umask::ignored, disk), 0);
  EXPECT_EQ(contents_of(file), "new and longer");
  ASSERT_EQ(disk.flushes.size(), 2u);
  // The data reaches the disk under a name of its own while the old copy still stands...
  EXPECT_EQ(disk.flushes[0].what.parent_path(), dir.path());
  EXPECT_NE(disk.flushes[0].what.filename(), "kept.json");
  EXPECT_EQ(disk.flushes[0].target_then, "old");
  // ...and the folder, which holds the rename, once the new copy is in place.
  EXPECT_EQ(disk.flushes[1].what, dir.path());
  EXPECT_EQ(disk.flushes[1].target_then, "new and longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.json"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The umask must have no say here: one of 077, if applied, would turn 0640 into 0600.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ReplaceFile, AFailureBeforeTheRenameKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    fs::path target;
    int fail_flush_at;
    int error;
  };
  const fs::path folder_target = dir.path() / "a-folder";
  fs::create_directories(folder_target / "inside");
  const Case cases[] = {
      {"the new copy cannot be flushed", file, 0, EIO},
      {"a folder stands at the name", folder_target, -1, EISDIR},
      {"the folder is missing", dir.path() / "missing" / "kept.json", -1, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file, "old");
    WatchedSync disk(file, c.fail_flush_at);
    EXPECT_EQ(replace_file(c.target, "new", 0600, Umask::applies, disk), c.error);
    EXPECT_EQ(contents_of(file), "old");
    EXPECT_TRUE(fs::exists(folder_target / "inside"));
    // The listing also shows that the missing folder was not created on the way.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a-folder", "kept.json"}));
  }
}

TEST_F(ReplaceFile, AFailedFlushOfTheFolderIsToldWithTheNewCopyInPlace) {
  put(file, "old");
  // Index 1 is the folder's flush, after the rename, so an error from replace_file does not by
  // itself mean the old contents remain.
  WatchedSync disk(file, 1);
  EXPECT_EQ(replace_file(file, "new", 0600, Umask::applies, disk), EIO);
  EXPECT_EQ(contents_of(file), "new");
}

// A link planted at the name is replaced itself; the file it pointed to is never written.
TEST_F(ReplaceFile, ALinkAtTheNameIsReplacedAndItsTargetKept) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  put(elsewhere, "someone else's");
  fs::create_symlink(elsewhere, file);
  ASSERT_EQ(replace_file(file, "ours", 0600), 0);
  // Reading through a surviving link would also give the new text, so the link itself has to be
  // checked for.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(contents_of(file), "ours");
  EXPECT_EQ(contents_of(elsewhere), "someone else's");
}

TEST_F(ReplaceFile, ALeftoverTemporaryOfAnotherWriterDoesNotStopIt) {
  put(dir.path() / ".kept.json.tmp", "torn");
  fs::create_directories(dir.path() / "kept.json.tmp");
  ASSERT_EQ(replace_file(file, "whole", 0600), 0);
  EXPECT_EQ(contents_of(file), "whole");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".kept.json.tmp", "kept.json", "kept.json.tmp"}));
}

TEST(ReadOwnFile, ReadsTheWholeFileButNeverThroughALink) {
  test_support::TempDir dir{"vantrel-files"};
  // Longer than a 65,536-byte buffer, so a reader that stopped after one such chunk would come
  // back short.
  const std::string big(100'000, 'x');
  put(dir.path() / "big", big);
  fs::create_symlink(dir.path() / "big", dir.path() / "link");
  const struct {
    const char* name;
    int error;
    std::string contents;
  } cases[] = {{"big", 0, big}, {"link", ELOOP, ""}, {"missing", ENOENT, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRead read = read_own_file(dir.path() / c.name);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.contents, c.contents);
  }
}

TEST(ProgramPath, IsThisTestProgramWithItsLinksResolved) {
  const auto self = program_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, fs::canonical(VANTREL_TEST_SELF));
}

}  // namespace
}  // namespace vantrel::rt
