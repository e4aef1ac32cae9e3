#include <gtest/gtest.h>

#include <glib.h>

#include <map>
#include <string>

#include "shell/gtk_shell.h"

namespace vantrel::shell {
namespace {

std::map<std::string, std::string> as_map(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const std::string& kv : env) {
    auto eq = kv.find('=');
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return out;
}

// The window layer keeps GL out of its own processes; a browser it starts must not inherit that,
// while a value the person set stays theirs, in this process and in its children.
TEST(WindowEnvironment, ChildrenGetThePersonsValuesButNotTheLayersOwn) {
  g_unsetenv("VANTREL_WINDOW_ADDED_ENV");
  g_unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  g_unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  g_setenv("GDK_GL", "always", TRUE);
  GtkShell::init();  // the environment is set before the display is looked for

  EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  EXPECT_STREQ(g_getenv("GDK_GL"), "always");

  auto child = as_map(program_environment());
  EXPECT_EQ(child.count("WEBKIT_DISABLE_DMABUF_RENDERER"), 0u);
  EXPECT_EQ(child.count("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), 0u);
  EXPECT_EQ(child.count("VANTREL_WINDOW_ADDED_ENV"), 0u);
  EXPECT_EQ(child["GDK_GL"], "always");
  EXPECT_EQ(child.count("PATH"), 1u);

  // A second call changes nothing.
  GtkShell::init();
  EXPECT_EQ(as_map(program_environment()).count("WEBKIT_DISABLE_DMABUF_RENDERER"), 0u);
}

}  // namespace
}  // namespace vantrel::shell
