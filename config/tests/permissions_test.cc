/*
 * Checks the built permission table from three call sites: the main window with own content, the
 * same window with other content, and a second window with own content.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

namespace vantrel::config {
namespace {

TEST(Permissions, SevenWindowCallsForTheMainWindowOnly) {
  auto t = build_permission_table();
  CallSite main_own{"main", "main", true};
  CallSite main_remote{"main", "main", false};
  CallSite other_own{"other", "other", true};
  for (const char* ok :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|internal_toggle_maximize",
        "plugin:window|is_maximized", "plugin:window|minimize", "plugin:window|start_dragging",
        "plugin:window|toggle_maximize"}) {
    EXPECT_TRUE(t.allows(ok, main_own)) << ok;
    // The labels still match here; the grant fails on origin alone.
    EXPECT_FALSE(t.allows(ok, main_remote)) << ok;
    EXPECT_FALSE(t.allows(ok, other_own)) << ok;
  }
  // No grant exists under these names, and the pass for own commands skips anything starting with
  // "plugin:".
  for (const char* refused :
       {"plugin:event|emit", "plugin:event|emit_to", "plugin:window|close", "plugin:window|hide",
        "plugin:window|set_title", "plugin:dialog|message", "plugin:notification|notify",
        "plugin:opener|open_url", "plugin:os|platform", "plugin:shell|execute",
        "plugin:updater|check"})
    EXPECT_FALSE(t.allows(refused, main_own)) << refused;
  EXPECT_TRUE(t.allows("start_run", main_own));
  EXPECT_TRUE(t.allows("bootstrap", other_own));
  // Without own content the name goes to the grants, where it has no entry.
  EXPECT_FALSE(t.allows("start_run", main_remote));
  EXPECT_EQ(t.granted.size(), 7u);
}

}  // namespace
}  // namespace vantrel::config
