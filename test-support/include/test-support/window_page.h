// The real window under the virtual display for tests: storage of its own, and script run in the
// page.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "shell/commands.h"
#include "shell/gtk_shell.h"
#include "test-support/temp_dir.h"

namespace vantrel::test_support {

// Points the web view's storage at a new folder named after `prefix`, kept until the program
// ends, and starts GTK; false when there is no display.
inline bool init_test_display(const std::string& prefix) {
  static TempDir storage(prefix);
  setenv("XDG_DATA_HOME", storage.file("data").c_str(), 1);
  setenv("XDG_CACHE_HOME", storage.file("cache").c_str(), 1);
  return shell::GtkShell::init();
}

// The value of an async function body run in the page, as JSON.
inline shell::Json page_value(shell::GtkShell& window, const std::string& body) {
  auto out = window.call_in_page(body, 20000);
  EXPECT_TRUE(out) << "the page did not answer";
  if (!out) return nullptr;
  auto j = shell::Json::parse(*out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << *out;
  return j;
}

}  // namespace vantrel::test_support
