/*
 * Checks the built configuration, the version parser, the permission table and the embedded
 * front-end files. The configuration test compares the generated context with fixed values. The
 * permission test asks for commands from three call sites that differ in label or origin. The
 * asset tests compare the built-in table with the files on disk unless it is the fallback, then
 * use a small table with broken data.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/built_config.h"

namespace vantrel::config {
namespace {

TEST(BuiltConfig, IdentityWindowAndPolicy) {
  AppContext ctx = generated_context(FrontendAssets::embedded());
  EXPECT_EQ(ctx.config.product_name, "Sorvik - Orbelen Bandwidth Generator");
  EXPECT_EQ(ctx.config.identifier, "com.orbelen.trafficgenerator");
  EXPECT_EQ(ctx.config.version.to_string(), "0.1.23");
  EXPECT_EQ(ctx.package.short_name, "vantrel");
  // Stops the test unless there is exactly one window, since what follows reads its fields.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, ctx.config.product_name);
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height),
            std::tuple(1440, 900, 1180, 760));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.center && w.resizable && w.visible && w.focus);
  EXPECT_EQ(ctx.config.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src "
            "'self' data:; connect-src 'self'");
  EXPECT_EQ(ctx.config.updater_pubkey.size(), 152u);
  // With a start of 0, rfind tries index 0 alone: a match gives 0, a miss gives npos.
  EXPECT_EQ(ctx.config.updater_settings.rfind("{\"endpoints\":[],\"pubkey\":\"", 0), 0u);
  EXPECT_NE(ctx.config.updater_settings.find("\"windows\":{\"installMode\":\"passive\"}}"),
            std::string::npos);
  EXPECT_EQ(ctx.config.side_executables,
            (std::vector<std::string>{"binaries/traffic-engine", "binaries/host-agent"}));
}

TEST(SemVer, ParsesAndRefuses) {
  EXPECT_EQ(SemVer::parse("0.1.23"), (SemVer{0, 1, 23, "", ""}));
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b7").pre, "rc.1");
  // Among these, "1.2.3-" fails for its empty pre-release and "1.2.3-01" for the leading zero in a
  // numeric one.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", " 1.2.3"})
    EXPECT_THROW(SemVer::parse(bad), ConfigError) << bad;
}

TEST(Permissions, SevenWindowCallsForTheMainWindowOnly) {
  auto t = build_permission_table();
  CallSite main_own{"main", "main", true};
  // Same labels as the first site, so only the origin can make the difference.
  CallSite main_remote{"main", "main", false};
  CallSite other_own{"other", "other", true};
  for (const char* ok :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|internal_toggle_maximize",
        "plugin:window|is_maximized", "plugin:window|minimize", "plugin:window|start_dragging",
        "plugin:window|toggle_maximize"}) {
    EXPECT_TRUE(t.allows(ok, main_own)) << ok;
    EXPECT_FALSE(t.allows(ok, main_remote)) << ok;
    EXPECT_FALSE(t.allows(ok, other_own)) << ok;
  }
  // The plugin prefix rules out the shortcut for own commands, so without a grant even the main
  // window's own content is refused.
  for (const char* refused :
       {"plugin:event|emit", "plugin:event|emit_to", "plugin:window|close", "plugin:window|hide",
        "plugin:window|set_title", "plugin:dialog|message", "plugin:notification|notify",
        "plugin:opener|open_url", "plugin:os|platform", "plugin:shell|execute",
        "plugin:updater|check"})
    EXPECT_FALSE(t.allows(refused, main_own)) << refused;
  EXPECT_TRUE(t.allows("start_run", main_own));
  // Own commands pass for own content without a look at the label.
  EXPECT_TRUE(t.allows("bootstrap", other_own));
  EXPECT_FALSE(t.allows("start_run", main_remote));
  // The exact count also catches an added grant that the refused list does not name.
  EXPECT_EQ(t.granted.size(), 7u);
}

// Binary mode keeps the bytes as stored; a file that cannot be opened reads as an empty string.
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
      EXPECT_EQ(bytes, read(dist / path.substr(1))) << path;
    }
  }
}

TEST(FrontendAssets, DataThatDoesNotDecompressGivesNothing) {
  static const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00};
  static const EmbeddedFile files[] = {{"/index.html", junk, sizeof junk, 10, ""}};
  std::vector<std::int32_t> slots(2, -1);
  // The hash modulo 2 picks slot 0 or 1, which then points at file index 0; the other slot keeps
  // -1.
  slots[asset_hash("/index.html", 0) % 2] = 0;
  // Static storage keeps the slots valid past the test body, whether or not the table copies them.
  static std::vector<std::int32_t> kept;
  kept = slots;
  FrontendAssets assets(AssetTable{files, kept, 0, false});
  ASSERT_NE(assets.find("/index.html"), nullptr);
  EXPECT_FALSE(assets.get("/index.html"));
}

}  // namespace
}  // namespace vantrel::config
