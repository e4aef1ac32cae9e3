/*
 * Checks that the embedded front-end files come back whole through lookup and iteration, and that
 * a table built by hand around broken data finds its file but returns no content.
 */
#include "config/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/built_config.h"

namespace vantrel::config {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FrontendAssets, EveryFileComesBackWhole) {
  auto assets = FrontendAssets::embedded();
  ASSERT_GE(assets.size(), 1u);
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<html"), std::string::npos);
  EXPECT_FALSE(assets.get("/missing.js"));
  // Keys start with a slash, so the same name without it is a miss.
  EXPECT_FALSE(assets.get("index.html"));
  EXPECT_FALSE(assets.get(""));
  EXPECT_TRUE(assets.script_hashes("/index.html").empty());
  if (!assets.is_fallback()) {  // the page's own copy of the policy says the same
    EXPECT_NE(index->find("content=\"" + content_security_policy() + "\""), std::string::npos);
  }
  std::filesystem::path dist = VANTREL_DIST_DIR;
  auto all = assets.iterate();
  EXPECT_EQ(all.size(), assets.size());
  for (const auto& [path, bytes] : all) {
    EXPECT_EQ(bytes.size(), assets.find(path)->raw_size) << path;
    if (!assets.is_fallback()) {
      // The leading slash has to go: joining an absolute path would replace dist instead of
      // extending it.
      EXPECT_EQ(bytes, read(dist / path.substr(1))) << path;
    }
  }
}

TEST(FrontendAssets, DataThatDoesNotDecompressGivesNothing) {
  static const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00};
  static const EmbeddedFile files[] = {{"/index.html", junk, sizeof junk, 10, ""}};
  std::vector<std::int32_t> slots(2, -1);
  // With two slots the remainder is 0 or 1; that slot gets file index 0 and the other stays -1.
  slots[asset_hash("/index.html", 0) % 2] = 0;
  static std::vector<std::int32_t> kept;
  kept = slots;
  FrontendAssets assets(AssetTable{files, kept, 0, false});
  // Finding the entry first shows that the empty result below comes from the data, not from a
  // missed lookup.
  ASSERT_NE(assets.find("/index.html"), nullptr);
  EXPECT_FALSE(assets.get("/index.html"));
}

}  // namespace
}  // namespace vantrel::config
