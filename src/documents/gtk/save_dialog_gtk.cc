// GtkFileChooserNative in save mode: no title, filter or starting folder, the
// page's file name suggested, and a question before replacing a file. Every
// question is answered exactly once: by the dialog, or "no path" when the
// dialog goes away without a response or the owner cancels what is open.
#include "documents/gtk/save_dialog_gtk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <set>

namespace tolvenmark::documents {

struct Request {
  std::string name;
  std::function<GtkWindow*()> parent;
  std::function<void(std::optional<std::filesystem::path>)> done;
  std::atomic<bool> answered{false};
  std::weak_ptr<GtkSaveDialog::Pending> owner;

  void answer(std::optional<std::filesystem::path> path) {
    if (answered.exchange(true))
      return;
    auto fn = std::move(done);
    if (fn)
      fn(std::move(path));
  }
};

struct GtkSaveDialog::Pending {
  std::mutex mutex;
  std::set<std::shared_ptr<Request>> open;

  void add(const std::shared_ptr<Request>& r) {
    std::lock_guard lock(mutex);
    open.insert(r);
  }
  void remove(const std::shared_ptr<Request>& r) {
    std::lock_guard lock(mutex);
    open.erase(r);
  }
  void cancel_all() {
    std::set<std::shared_ptr<Request>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(open);
    }
    for (const auto& r : taken)
      r->answer(std::nullopt);
  }
};

namespace {

using Handle = std::shared_ptr<Request>;

void forget(const Handle& request) {
  if (auto owner = request->owner.lock())
    owner->remove(request);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  Handle request = *static_cast<Handle*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  forget(request);
  request->answer(std::move(chosen));
  g_object_unref(dialog);
}

// The dialog finalised: whatever it did not answer is a cancel.
void on_dialog_gone(gpointer data, GObject*) {
  std::unique_ptr<Handle> request(static_cast<Handle*>(data));
  forget(*request);
  (*request)->answer(std::nullopt);
}

gboolean show(gpointer data) {
  Handle request = *static_cast<Handle*>(data);
  if (request->answered.load())
    return G_SOURCE_REMOVE;
  GtkWindow* parent = request->parent ? request->parent() : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request->name.c_str());
  auto* for_response = new Handle(request);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), for_response,
                        [](gpointer p, GClosure*) { delete static_cast<Handle*>(p); },
                        GConnectFlags(0));
  g_object_weak_ref(G_OBJECT(dialog), on_dialog_gone, new Handle(request));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkSaveDialog::GtkSaveDialog(std::function<GtkWindow*()> parent)
    : parent_(std::move(parent)), pending_(std::make_shared<Pending>()) {}

GtkSaveDialog::~GtkSaveDialog() {
  pending_->cancel_all();
}

void GtkSaveDialog::cancel_pending() {
  pending_->cancel_all();
}

void GtkSaveDialog::ask(std::string suggested_name,
                        std::function<void(std::optional<std::filesystem::path>)> done) {
  auto request = std::make_shared<Request>();
  request->name = std::move(suggested_name);
  request->parent = parent_;
  request->done = std::move(done);
  request->owner = pending_;
  pending_->add(request);
  // The default main context is the one the GTK loop runs.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, show, new Handle(request),
                             [](gpointer p) { delete static_cast<Handle*>(p); });
}

}  // namespace tolvenmark::documents
