// The document commands: PDF text, saving pictures, and the fixed answers of
// the recognition and phone-only commands.
#pragma once

#include <memory>

#include "documents/documents.h"
#include "shell/dispatcher.h"

namespace tolvenmark::runtime {
class Runtime;
}

namespace tolvenmark::shell {

// `runtime` runs the file and PDF work on its blocking pool; without a save
// dialog `save_image` keeps answering "not available in this build".
void install_document_bodies(CommandBodies& bodies,
                             runtime::Runtime* runtime,
                             std::shared_ptr<documents::SaveDialog> dialog);

}  // namespace tolvenmark::shell
