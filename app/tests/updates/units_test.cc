// The update module's pure parts: the channel file, versions and times, signatures, archives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "app/updates/archive.h"
#include "app/updates/install.h"
#include "app/updates/manifest.h"
#include "app/updates/settings.h"
#include "app/updates/signature.h"
#include "support/log_capture.h"
#include "test-support/temp_dir.h"
#include "updates/packages.h"

namespace vantrel::app::updates {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

void write(const fs::path& p, const std::string& text) {
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // the next line reads it.
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  // A missing file reads as an empty string, which then fails the caller's comparison.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateChannelFile, ReadsLeniently) {
  TempDir dir;
  EXPECT_EQ(read_update_channel(std::nullopt), UpdateChannel::stable);
  EXPECT_EQ(read_update_channel(dir.path()), UpdateChannel::stable);  // no file
  // Unknown keys and extra spaces are accepted. An unknown channel, text after the object, a
  // repeated key or a wrong type falls back to stable, even where both repeated values say
  // preview.
  const std::pair<const char*, UpdateChannel> cases[] = {
      {R"({"channel":"preview","theme":"dark"})", UpdateChannel::preview},
      {" {\"channel\" : \"preview\"}\n ", UpdateChannel::preview},
      {"{}", UpdateChannel::stable},
      {R"({"channel":"beta"})", UpdateChannel::stable},
      {R"({"channel":"preview"} x)", UpdateChannel::stable},
      {R"({"channel":"preview","channel":"preview"})", UpdateChannel::stable},
      {R"({"channel":1})", UpdateChannel::stable},
      {"not json", UpdateChannel::stable},
  };
  for (const auto& [text, expected] : cases) {
    write(dir.path() / "updates.json", text);
    EXPECT_EQ(read_update_channel(dir.path()), expected) << text;
  }
}

TEST(UpdateChannelFile, WritesTheCompactObjectIntoAFreshFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  // An empty result means success; the error object is returned only on failure. Neither a nor b
  // exists yet, so the write has to create both.
  EXPECT_FALSE(write_update_channel(folder, UpdateChannel::preview));
  EXPECT_EQ(read(folder / "updates.json"), R"({"channel":"preview"})");
  // The exact size rules out a trailing newline: 2 braces, 9 characters for the quoted key, a
  // colon and 9 for the quoted value.
  EXPECT_EQ(fs::file_size(folder / "updates.json"), 21u);
  EXPECT_FALSE(write_update_channel(folder, UpdateChannel::stable));
  // One byte shorter than before, which shows that nothing of the longer text was left behind.
  EXPECT_EQ(fs::file_size(folder / "updates.json"), 20u);
  EXPECT_EQ(read_update_channel(folder), UpdateChannel::stable);

  auto none = write_update_channel(std::nullopt, UpdateChannel::stable);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, "updateFailed");
  EXPECT_EQ(none->message, "Could not save the choice: no settings folder");
  // A plain file stands where a folder is needed, so creating the path fails for root as well.
  write(dir.path() / "file", "x");
  auto blocked = write_update_channel(dir.path() / "file" / "sub", UpdateChannel::stable);
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->message.starts_with("Could not save the choice: ")) << blocked->message;
  // The fixed beginning is 27 characters long, so anything beyond it is the reason for the
  // failure.
  EXPECT_GT(blocked->message.size(), 27u);
}

TEST(UpdateFeedBase, KeepsOnlyHttpsWithAHost) {
  // All trailing slashes go, so that a path can be appended with exactly one.
  EXPECT_EQ(update_base_url("https://u.example/updates///"), "https://u.example/updates");
  EXPECT_EQ(update_base_url("http://u.example/updates"), std::nullopt);
  // The scheme alone is not enough; with no host left there is no feed to ask.
  EXPECT_EQ(update_base_url("https://"), std::nullopt);
  EXPECT_EQ(update_base_url("https:///"), std::nullopt);
  EXPECT_EQ(update_base_url(""), std::nullopt);
  auto status = update_status("", "0.1.23", std::nullopt);
  EXPECT_EQ(to_json(status), R"({"enabled":false,"currentVersion":"0.1.23","channel":"stable"})");
}

TEST(UpdateVersions, FollowSemanticVersionOrder) {
  // Numeric parts compare as numbers, so 2 comes before 10, and a number sorts below a word. Build
  // metadata, which semantic versioning leaves out of precedence, breaks ties here: 1.0.0 is below
  // 1.0.0+build.1. A pre-release stays below its release even when it carries metadata.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"0.1.23", "0.1.23", 0},
      {"0.1.23", "0.1.24", -1},
      {"0.2.0", "0.1.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0", "1.0.0+build.1", -1},
      {"1.0.0+build.2", "1.0.0+build.10", -1},
      {"1.0.0-rc.1+b", "1.0.0", -1},
  };
  for (const auto& [a, b, order] : cases) {
    EXPECT_EQ(compare_versions(a, b), order) << a << " vs " << b;
    // The swapped pair must give the opposite sign, so each row checks both directions.
    EXPECT_EQ(compare_versions(b, a), -order) << b << " vs " << a;
  }
  // Two parts do not make a version, and an unreadable one gives no order at all instead of
  // counting as equal.
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), std::nullopt);
}

TEST(UpdateTimes, KeepTheManifestsOffset) {
  auto t = ZonedTime::parse("2026-12-08T14:05:09.500+01:30");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped, .500 becoming .5, while the offset stays as the
  // manifest gave it.
  EXPECT_EQ(t->rfc3339(), "2026-12-08T14:05:09.5+01:30");
  EXPECT_EQ(t->display(), "2026-12-08 14:05:09.5 +01:30:00");
  // 14:05:09.5 at an offset of +01:30 is 12:35:09.5 in UTC, so both texts name the same instant.
  EXPECT_EQ(ZonedTime::parse("2026-12-08T12:35:09.5Z")->instant, t->instant);
  // A fraction of zero disappears here, whereas display() always shows at least one digit of it.
  EXPECT_EQ(ZonedTime::parse("2026-01-02T03:04:05.000Z")->rfc3339(), "2026-01-02T03:04:05Z");
  // display() does not pad the hour, so 03 turns into 3, and it writes the offset with its
  // seconds.
  EXPECT_EQ(ZonedTime::parse("2026-01-02T03:04:05Z")->display(), "2026-01-02 3:04:05.0 +00:00:00");
  EXPECT_EQ(ZonedTime::parse("2026-01-02T03:04:05-08:00")->rfc3339(), "2026-01-02T03:04:05-08:00");
  // In turn: no time, a month 13, no offset, plain words, and an offset without its colon.
  for (const char* bad : {"2026-12-08", "2026-13-01T00:00:00Z", "2026-12-08T14:05:09", "soon",
                          "2026-12-08T14:05:09+0100"})
    EXPECT_FALSE(ZonedTime::parse(bad)) << bad;
}

TEST(UpdateRequiredEntry, BindsOnlyOlderVersions) {
  auto manifest = [](nlohmann::json required) {
    return nlohmann::json{{"version", "0.2.0"}, {"required", std::move(required)}};
  };
  auto by = [](const char* v) {
    return nlohmann::json{{"minimum_version", v}, {"by", "2026-12-08T14:00:00+01:00"}};
  };
  EXPECT_EQ(required_by(manifest(by("0.2.0")), "0.1.23")->rfc3339(), "2026-12-08T14:00:00+01:00");
  // The installed version is itself the minimum, so the entry no longer applies to it.
  EXPECT_FALSE(required_by(manifest(by("0.1.23")), "0.1.23"));
  EXPECT_FALSE(required_by(manifest(by("0.1.0")), "0.1.23"));
  EXPECT_FALSE(required_by(nlohmann::json{{"version", "0.2.0"}}, "0.1.23"));
  // An entry without a date sets no deadline.
  EXPECT_FALSE(required_by(manifest(nlohmann::json{{"minimum_version", "0.2.0"}}), "0.1.23"));
  {
    // The inner block ends this capture before the next one begins, so the later check cannot be
    // met by a line logged here.
    testing::LogCapture log;
    EXPECT_FALSE(required_by(
        manifest(nlohmann::json{{"minimum_version", "0.2.0"}, {"by", "next week"}}), "0.1.23"));
    EXPECT_TRUE(log.has("the update manifest's required entry could not be read; ignoring it"));
  }
  testing::LogCapture log;
  // The minimum is a number instead of a string, which makes the entry unreadable although its
  // date is fine.
  EXPECT_FALSE(required_by(
      manifest(nlohmann::json{{"minimum_version", 2}, {"by", "2026-12-08T14:00:00Z"}}), "0.1.23"));
  EXPECT_TRUE(log.has("required entry could not be read"));
}

TEST(UpdateManifest, PicksThisPlatformsPackage) {
  nlohmann::json doc = {{"version", "0.2.0"},
                        {"notes", "Faster."},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms",
                         {{"windows-x86_64", {{"url", "https://x/w"}, {"signature", "s"}}},
                          {"linux-x86_64", {{"url", "https://x/l"}, {"signature", "t"}}}}}};
  // The result has three outcomes: a string for an error, an empty optional when nothing is newer,
  // and a filled one for an update.
  auto read_one = [](const nlohmann::json& d) {
    return read_manifest(d.dump(), "0.1.23", "linux-x86_64");
  };
  auto found = std::get<std::optional<FoundUpdate>>(read_one(doc));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "https://x/l");
  // Without a deadline requiredBy is written as null and not left out.
  EXPECT_EQ(
      available_update_json(*found, std::nullopt),
      R"({"version":"0.2.0","notes":"Faster.","date":"2026-12-01 10:00:00.0 +00:00:00","requiredBy":null})");
  doc["platforms"].erase("linux-x86_64");
  // A newer release that has no package for this platform is an error, not the absence of an
  // update.
  EXPECT_TRUE(std::holds_alternative<std::string>(read_one(doc)));
  doc["version"] = "0.1.23";
  // The platform's entry is still missing, yet this is no error: the version is compared before
  // the packages are looked at.
  EXPECT_FALSE(std::get<std::optional<FoundUpdate>>(read_one(doc)));
  EXPECT_TRUE(
      std::holds_alternative<std::string>(read_manifest("<html>", "0.1.23", "linux-x86_64")));
}

TEST(UpdateSignature, VerifiesBothSignaturesAgainstTheBuiltInKey) {
  auto key = testing::SigningKey::make();
  const std::string package = testing::program_package("0.2.0");
  // An empty result means the package was accepted; every refusal returns a value.
  EXPECT_EQ(verify_package(package, key.sign(package), key.public_key_setting()), std::nullopt);
  EXPECT_EQ(verify_package(package, key.sign(package, true), key.public_key_setting()),
            std::nullopt);

  std::string tampered = package;
  // Byte 600 lies in the zero padding after the first file, whose 21 bytes end at 533. The
  // program's text is unchanged, but the signature covers the whole archive and must still fail.
  tampered[600] ^= 1;
  EXPECT_TRUE(verify_package(tampered, key.sign(package), key.public_key_setting()));
  EXPECT_TRUE(verify_package(tampered, key.sign(package, true), key.public_key_setting()));
  auto other = testing::SigningKey::make();
  other.id = key.id;  // same id, other key: only the signature tells them apart
  EXPECT_TRUE(verify_package(package, other.sign(package), key.public_key_setting()));
  // Here the key's id differs too, unlike in the case above.
  EXPECT_TRUE(
      verify_package(package, testing::SigningKey::make().sign(package), key.public_key_setting()));
  EXPECT_TRUE(verify_package(package, "not base64!", key.public_key_setting()));
  EXPECT_TRUE(verify_package(package, key.sign(package), ""));
}

TEST(UpdateSignature, RefusesAnEditedTrustedComment) {
  auto key = testing::SigningKey::make();
  const std::string package = "data";
  std::string sig_file;
  {
    // sign() encodes the whole signature file once more, so one layer is taken off to reach its
    // text and put back before verifying.
    std::string b64 = key.sign(package);
    std::string raw(b64.size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(),
                      b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    // Decoded data is shorter than its base64, so the buffer was large enough and is now cut to
    // the real length.
    raw.resize(len);
    sig_file = raw;
  }
  auto at = sig_file.find("timestamp:0");
  // The package and its own signature stay as they were, so only the second signature, which
  // covers the comment, can reveal the edit.
  sig_file.replace(at, 11, "timestamp:1");
  EXPECT_TRUE(verify_package(package, testing::base64(sig_file), key.public_key_setting()));
}

TEST(UpdateArchive, UnpacksFoldersFilesAndInsideLinks) {
  TempDir dir;
  ASSERT_EQ(unpack_archive(testing::program_package("0.2.0"), dir.path()), std::nullopt);
  EXPECT_EQ(read(dir.path() / "share" / "page.html"), "<p>0.2.0</p>");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "vantrel").c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions that the archive's header asked
  // for.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir.path() / "share" / "page.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The link keeps its relative target, so it still points to the program after the folder has
  // been moved.
  EXPECT_EQ(fs::read_symlink(dir.path() / "traffic-engine"), "vantrel");
}

TEST(UpdateArchive, RefusesEntriesThatLeaveTheirFolder) {
  using testing::TarEntry;
  // Besides paths and links that lead outside, the list holds a file written through a link, hard
  // links, a device, a fifo and a name used twice. In the pair with here/.., the text alone
  // reduces to the folder itself, but on disk here leads to the folder and .. then to its parent.
  const std::vector<std::vector<TarEntry>> bad = {
      {testing::file("/etc/evil", "x")},
      {testing::file("../evil", "x")},
      {testing::file("a/../../evil", "x")},
      {testing::entry("out", '2', "/etc")},
      {testing::entry("out", '2', "../x")},
      // Each link alone stays inside; followed through each other they leave.
      {testing::entry("here", '2', "."), testing::entry("out", '2', "here/..")},
      {testing::entry("dir", '2', "."), testing::file("dir/x", "x")},
      {testing::entry("hard", '1', "vantrel")},
      {testing::entry("dev", '3')},
      {testing::entry("fifo", '6')},
      {testing::file("twice", "a"), testing::file("twice", "b")},
  };
  for (const auto& entries : bad) {
    TempDir dir;
    // Unpacking one level down puts a stray ../evil into the temporary folder, where the check
    // below looks for it.
    const fs::path into = dir.path() / "into";
    fs::create_directory(into);
    EXPECT_TRUE(unpack_archive(testing::make_tar(entries), into)) << entries.front().name;
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << entries.front().name;
  }
  TempDir dir;
  std::string cut = testing::program_package("0.2.0");
  // 700 bytes end inside the first entry: its header reaches 512, its data 533 and its padding
  // 1024.
  cut.resize(700);
  EXPECT_TRUE(unpack_archive(cut, dir.path()));
  // Four full blocks, none of which is a valid header.
  EXPECT_TRUE(unpack_archive(std::string(2048, 'x'), dir.path()));
}

TEST(UpdateInstall, SwapsTheFolderInWithOneRename) {
  TempDir dir;
  const fs::path folder = dir.path() / "vantrel";
  fs::create_directory(folder);
  write(folder / "vantrel", "old");
  write(folder / std::string(kInstalledMarker), "0.1.23");
  auto done = replace_installed(folder, testing::program_package("0.2.0"), "vantrel");
  // The error text is fetched only when the assertion fails, so std::get does not throw after a
  // success.
  ASSERT_TRUE(std::holds_alternative<fs::path>(done)) << std::get<std::string>(done);
  EXPECT_EQ(std::get<fs::path>(done), folder / "vantrel");
  EXPECT_NE(read(folder / "vantrel").find("0.2.0"), std::string::npos);
  // The package itself contains no marker, so the installer has to put it in; otherwise the next
  // update would refuse this copy.
  EXPECT_TRUE(fs::exists(folder / std::string(kInstalledMarker)));
  // Neither the old copy nor a folder used for unpacking may be left beside the new one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A package without the program, or one that escapes, leaves the copy as it was.
  for (const std::string& package :
       {testing::make_tar({testing::file("other", "x")}),
        testing::make_tar({testing::file("vantrel", "x", 0755), testing::file("../evil", "x")})}) {
    // The first package unpacks well and fails only for lack of the program; the second has the
    // program and fails on its other entry.
    EXPECT_TRUE(std::holds_alternative<std::string>(replace_installed(folder, package, "vantrel")));
    EXPECT_NE(read(folder / "vantrel").find("0.2.0"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// A copy in a folder the person cannot write is left to the system's package tools. The check
// runs as an unprivileged user, since root may write anywhere.
TEST(UpdateInstall, LeavesASystemCopyToThePackageTools) {
  TempDir dir;
  const fs::path folder = dir.path() / "vantrel";
  fs::create_directory(folder);
  // With the marker in place, a refusal can only come from the folder's permissions.
  write(folder / std::string(kInstalledMarker), "0.1.23");
  // Others need to read and enter the temporary folder, since the child may look at it as a
  // different user.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(can_replace(dir.path() / "elsewhere"));  // no marker: not an installed copy
  // An ordinary user loses write access here. Root would not be stopped by the mode, so in that
  // case the child gives up its rights instead.
  if (::geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The check runs in a child because giving up root cannot be undone, and the later tests need
  // the process as it was.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group is changed first, as after setuid the process may no longer do so. Exit code 2
    // reports a failed switch to the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto why = can_replace(folder);
    // The child shares no memory with the test, so the reason travels back through the pipe; an
    // empty text stands for no refusal.
    std::string text = why.value_or("");
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[256];
  // Reads until the pipe ends, which happens only because the parent has closed its own writing
  // end as well.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a child that could not switch users or crashed from one that gave its answer.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(text.find("the system's package tools update it"), std::string::npos) << text;
  // Asking whether the copy can be replaced must not leave a trial file or folder beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vantrel::app::updates
