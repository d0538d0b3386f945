// Binds the document commands to the runtime's blocking pool.
#include "shell/wiring_documents.h"

#include "runtime/runtime.h"
#include "shell/paths.h"

namespace tolvenmark::shell {
namespace {

using PoolCommand = boost::asio::awaitable<Answer> (*)(runtime::BlockingPool&, std::string);

void bind_image_command(CommandBodies& bodies,
                        std::string_view name,
                        runtime::Runtime* runtime,
                        PoolCommand command) {
  bodies.set_task(name, [runtime, command](Call c) -> boost::asio::awaitable<Answer> {
    std::string image = c.args.string("image");
    co_return co_await command(runtime->blocking_pool(), std::move(image));
  });
}

}  // namespace

void install_document_bodies(CommandBodies& bodies,
                             runtime::Runtime* runtime,
                             std::shared_ptr<documents::SaveDialog> dialog) {
  bodies.set_task("share_text", [](Call c) -> boost::asio::awaitable<Answer> {
    co_return documents::share_text(c.args.string("filename"), c.args.string("text"));
  });
  bodies.set_task("pick_image", [](Call c) -> boost::asio::awaitable<Answer> {
    co_return documents::pick_image(c.args.string("source"));
  });
  if (runtime == nullptr)
    return;
  bind_image_command(bodies, "pdf_text", runtime, &documents::pdf_text);
  bind_image_command(bodies, "ocr_scan", runtime, &documents::ocr_scan);
  bind_image_command(bodies, "pdf_ocr", runtime, &documents::pdf_ocr);
  bind_image_command(bodies, "pdf_pages", runtime, &documents::pdf_pages);
  bodies.set_task("smart_detect", [runtime](Call c) -> boost::asio::awaitable<Answer> {
    documents::ModelPaths model = smart_paths(*c.app);
    std::vector<std::string> texts = c.args.strings("texts");
    std::vector<std::string> labels = c.args.strings("labels");
    co_return co_await documents::smart_detect(runtime->blocking_pool(), std::move(model),
                                               std::move(texts), std::move(labels));
  });
  if (dialog == nullptr)
    return;
  bodies.set_task("save_image", [runtime, dialog](Call c) -> boost::asio::awaitable<Answer> {
    std::string data = c.args.string("data");
    std::string filename = c.args.string("filename");
    co_return co_await documents::save_image(runtime->blocking_pool(), *dialog, std::move(data),
                                             std::move(filename));
  });
}

}  // namespace tolvenmark::shell
