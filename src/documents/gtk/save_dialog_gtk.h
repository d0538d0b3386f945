// The save-file dialog as GTK's native file chooser, shown from the GTK main
// loop whichever thread asks.
#pragma once

#include <functional>

#include "documents/documents.h"

typedef struct _GtkWindow GtkWindow;

namespace tolvenmark::documents {

class GtkSaveDialog : public SaveDialog {
 public:
  // `parent` yields the window the dialog is modal to (none: unparented); it
  // is called on the GTK thread.
  explicit GtkSaveDialog(std::function<GtkWindow*()> parent = {}) : parent_(std::move(parent)) {}

  void ask(std::string suggested_name,
           std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace tolvenmark::documents
