#include "shell/url_opener.h"

#include <glib.h>

#include "runtime/log_line.h"
#include "shell/gtk_shell.h"

namespace vantrel::shell {

bool is_external_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

bool XdgOpener::open(const std::string& url) {
  if (!is_external_url(url)) return false;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  char** env = child_environment();
  GError* error = nullptr;
  gboolean ok =
      g_spawn_async(nullptr, const_cast<char**>(argv), env,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error);
  g_strfreev(env);
  if (!ok) {
    rt::log_event(spdlog::level::warn, "vantrel_lib::window", "could not open the address",
                  {{"error", error ? error->message : ""}});
    if (error) g_error_free(error);
  }
  return ok;
}

}  // namespace vantrel::shell
