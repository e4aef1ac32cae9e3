/*
 * Hands web and mail addresses to the desktop's xdg-open in a process of its own; any other scheme
 * is turned away before PATH is read.
 */
#include "shell/url_opener.h"

#include <cstdlib>

#include "process/child.h"
#include "process/detached.h"
#include "runtime/log_line.h"
#include "shell/gtk_shell.h"

namespace vantrel::shell {

bool is_external_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

bool XdgOpener::open(const std::string& url) {
  if (!is_external_url(url)) return false;
  const char* search_path = std::getenv("PATH");
  const auto program = process::find_program("xdg-open", search_path ? search_path : "");
  // An empty optional means the start went through; a program not found becomes ENOENT, so both
  // failures share the log below.
  const std::optional<int> failed =
      program ? process::start_detached(program->string(), {url}, program_environment())
              : std::optional<int>(ENOENT);
  if (failed) {
    rt::log_event(spdlog::level::warn, "vantrel_lib::window", "could not open the address",
                  {{"error", process::os_error_text(*failed)}});
  }
  return !failed;
}

}  // namespace vantrel::shell
