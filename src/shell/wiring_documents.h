// The document commands: PDF text, saving pictures, and the fixed answers of
// the recognition and phone-only commands.
#pragma once

#include <memory>

#include "documents/chat_link.h"
#include "documents/documents.h"
#include "shell/dispatcher.h"

namespace tolvenmark::runtime {
class Runtime;
}

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::shell {

// The upload and staged-picture code's view of the real Transport; the chat
// server comes from the wallet in `app`'s data directory, read on the
// blocking pool when the app has a runtime.
std::unique_ptr<documents::ChatLink> make_transport_link(
    App* app,
    std::shared_ptr<transport::Transport> transport);

// `runtime` runs the file and PDF work on its blocking pool; without a save
// dialog `save_image` keeps answering "not available in this build". The
// upload commands need neither.
void install_document_bodies(CommandBodies& bodies,
                             runtime::Runtime* runtime,
                             std::shared_ptr<documents::SaveDialog> dialog);

}  // namespace tolvenmark::shell
