// The save-file dialog as GTK's native file chooser, shown from the GTK main
// loop whichever thread asks.
#pragma once

#include <functional>
#include <memory>

#include "documents/documents.h"

typedef struct _GtkWindow GtkWindow;

namespace tolvenmark::documents {

class GtkSaveDialog : public SaveDialog {
 public:
  // `parent` yields the window the dialog is modal to (none: unparented); it
  // is called on the GTK thread.
  explicit GtkSaveDialog(std::function<GtkWindow*()> parent = {});
  // Every question still open is answered "no path".
  ~GtkSaveDialog() override;

  void ask(std::string suggested_name,
           std::function<void(std::optional<std::filesystem::path>)> done) override;

  // Answers every open question "no path", as a cancel: for a dialog that
  // will never respond because the window or the main loop went away.
  void cancel_pending();

  struct Pending;

 private:
  std::function<GtkWindow*()> parent_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace tolvenmark::documents
