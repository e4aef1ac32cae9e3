// The whole-program test build: the service's address and CA are the stand-in's (set at configure
// time), a WebDriver session may drive the window, and the save dialog can be answered from the
// environment.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "app/startup.h"
#include "shell/gtk_shell.h"

namespace {

// The end-to-end tests answer the save dialog with the file named in
// VANTREL_TEST_SAVE_TO ("" closes it), without a click. The chooser loads the folder in its own
// time; the answer goes once it has (or after about two seconds).
void answer_save_dialog_from_environment(vantrel::shell::GtkShell& shell) {
  const char* to = std::getenv("VANTREL_TEST_SAVE_TO");
  if (!to) return;
  shell.save_dialog_seam = [file = std::filesystem::path(to)](GtkFileChooserNative* chooser) {
    if (file.empty()) {
      g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
      return;
    }
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_current_folder(fc, file.parent_path().c_str());
    gtk_file_chooser_set_current_name(fc, file.filename().c_str());
    struct Wait {
      GtkFileChooserNative* chooser;
      int left = 100;
    };
    g_timeout_add(
        20,
        +[](gpointer p) -> gboolean {
          auto* w = static_cast<Wait*>(p);
          GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(w->chooser));
          if (f) g_object_unref(f);
          if (!f && --w->left > 0) return G_SOURCE_CONTINUE;
          g_signal_emit_by_name(w->chooser, "response", GTK_RESPONSE_ACCEPT);
          delete w;
          return G_SOURCE_REMOVE;
        },
        new Wait{chooser});
  };
}

}  // namespace

int main(int argc, char** argv) {
  return vantrel::app::run(
      argc, argv, {.automation_build = true, .prepare_shell = answer_save_dialog_from_environment});
}
