// GtkFileChooserNative in save mode: no title, filter or starting folder, the
// page's file name suggested, and a question before replacing a file.
#include "documents/gtk/save_dialog_gtk.h"

#include <gtk/gtk.h>

#include <memory>

namespace tolvenmark::documents {
namespace {

struct Request {
  std::string name;
  std::function<GtkWindow*()> parent;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_object_unref(dialog);
  request->done(std::move(chosen));
}

gboolean show(gpointer data) {
  auto* request = static_cast<Request*>(data);
  GtkWindow* parent = request->parent ? request->parent() : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request->name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkSaveDialog::ask(std::string suggested_name,
                        std::function<void(std::optional<std::filesystem::path>)> done) {
  auto* request = new Request{std::move(suggested_name), parent_, std::move(done)};
  // The default main context is the one the GTK loop runs.
  g_main_context_invoke(nullptr, show, request);
}

}  // namespace tolvenmark::documents
