// The real window under the virtual display for tests: storage of its own, and script run in the
// page.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "shell/commands.h"
#include "shell/gtk_shell.h"

namespace vantrel::shell::testing {

// Points the web view's storage at a new folder from `pattern` (ending in XXXXXX) and starts GTK;
// false when there is no display.
inline bool init_test_display(std::string pattern) {
  if (!mkdtemp(pattern.data())) return false;
  setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (pattern + "/cache").c_str(), 1);
  return GtkShell::init();
}

// The value of an async function body run in the page, as JSON.
inline Json page_value(GtkShell& shell, const std::string& body) {
  auto out = shell.call_in_page(body, 20000);
  EXPECT_TRUE(out) << "the page did not answer";
  if (!out) return nullptr;
  auto j = Json::parse(*out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << *out;
  return j;
}

}  // namespace vantrel::shell::testing
