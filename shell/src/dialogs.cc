// Native dialogs, parented to the window "main" when it exists.
#include <gtk/gtk.h>

#include "shell/gtk_shell.h"

namespace vantrel::shell {

// Returns at once; the answer arrives with the "response" signal. Closing the dialog without a
// button gives another response code and so counts as false.
void GtkShell::ask(std::string title, std::string text, std::string confirm, std::string cancel,
                   std::function<void(bool)> done) {
  // The text is an argument to "%s", so a percent sign in it is shown as it is.
  GtkWidget* dialog =
      gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_ACCEPT);
  // The callback lives on the heap because a C signal handler gets one pointer. The handler frees
  // it on the first response and destroys the dialog with it, since a second response would use
  // freed memory.
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* f = static_cast<std::function<void(bool)>*>(p);
                     (*f)(response == GTK_RESPONSE_ACCEPT);
                     delete f;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   cb);
  gtk_widget_show_all(dialog);
}

namespace {

constexpr const char* kNotAPath = "The chosen location is not a folder on this computer.";

// A location without a local path, such as some remote ones, makes g_file_get_path return null and
// becomes a refusal, as does having no file.
SaveAnswer chosen(GtkFileChooser* chooser) {
  SaveAnswer answer;
  GFile* file = gtk_file_chooser_get_file(chooser);
  char* path = file ? g_file_get_path(file) : nullptr;
  if (path)
    answer.path = path;
  else
    answer.refusal = kNotAPath;
  g_free(path);
  if (file) g_object_unref(file);
  return answer;
}

}  // namespace

// GtkFileChooserNative goes through the desktop portal where there is one.
void GtkShell::save(std::string title, std::string suggested_name, std::string filter_name,
                    std::string pattern, std::function<void(SaveAnswer)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_current_name(fc, suggested_name.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  gtk_file_filter_add_pattern(filter, pattern.c_str());
  gtk_file_chooser_add_filter(fc, filter);
  auto* cb = new std::function<void(SaveAnswer)>(std::move(done));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* f = static_cast<std::function<void(SaveAnswer)>*>(p);
                     SaveAnswer answer;
                     // With any other response both fields stay empty, which callers read as
                     // closed without choosing.
                     if (response == GTK_RESPONSE_ACCEPT) answer = chosen(GTK_FILE_CHOOSER(d));
                     (*f)(answer);
                     delete f;
                     // A native chooser is no widget, so the reference from its creation is
                     // dropped instead of destroying it.
                     g_object_unref(d);
                   }),
                   cb);
  // The handler is connected before this point, so a test that emits "response" takes the same
  // path as a real answer.
  if (save_dialog_seam) {
    save_dialog_seam(chooser);
    return;
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace vantrel::shell
