/*
 * Pins the values of the generated application context, from names and window to policy and
 * updater settings, and checks which version strings the parser takes or refuses.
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
  // Fatal on failure, because the checks below read the main window.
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
  // Searching backwards from position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(ctx.config.updater_settings.rfind("{\"endpoints\":[],\"pubkey\":\"", 0), 0u);
  EXPECT_NE(ctx.config.updater_settings.find("\"windows\":{\"installMode\":\"passive\"}}"),
            std::string::npos);
  EXPECT_EQ(ctx.config.side_executables,
            (std::vector<std::string>{"binaries/traffic-engine", "binaries/host-agent"}));
}

TEST(SemVer, ParsesAndRefuses) {
  EXPECT_EQ(SemVer::parse("0.1.23"), (SemVer{0, 1, 23, "", ""}));
  // The pre-release part ends at the plus sign: "rc.1" is kept and "b7" is left out.
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b7").pre, "rc.1");
  // Covers missing and extra parts, leading zeros in the core and in the pre-release, a letter for
  // a number, an empty pre-release and a leading space.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", " 1.2.3"})
    EXPECT_THROW(SemVer::parse(bad), ConfigError) << bad;
}

}  // namespace
}  // namespace vantrel::config
