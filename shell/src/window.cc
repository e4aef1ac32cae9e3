/*
 * Brings the main window forward and tells whether it is showing; both accept a null window.
 */
#include "shell/shell.h"

namespace vantrel::shell {

void show_main_window(MainWindow* window) {
  if (!window) return;
  window->unminimize();
  window->show();
  window->focus();
}

bool main_window_on_screen(const MainWindow* window) {
  return window && window->is_visible() && !window->is_minimized();
}

}  // namespace vantrel::shell
