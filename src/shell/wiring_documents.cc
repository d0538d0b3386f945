// Binds the document commands to the runtime's blocking pool.
#include "shell/wiring_documents.h"

#include "documents/upload.h"
#include "runtime/runtime.h"
#include "shell/paths.h"
#include "transport/transport.h"
#include "wallet/server_choice.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

namespace asio = boost::asio;

// Joins the document commands to the code in documents: small lambdas unpack a call's arguments
// and await the matching function. The upload commands reach the network through a TransportLink,
// which forwards round trips to the shared Transport and takes the chat server from the wallet.
// Each call builds its own link as a local of its coroutine, so the link lives until the awaited
// function has finished. The image commands need the runtime's blocking pool and save_image a
// dialog as well, so the installer registers in that order and stops at the first thing it lacks.
class TransportLink final : public documents::ChatLink {
 public:
  TransportLink(App* app, std::shared_ptr<transport::Transport> transport)
      : app_(app), transport_(std::move(transport)) {}

  asio::awaitable<std::expected<std::string, std::string>> chat_server() override {
    auto dir = data_dir(*app_);
    if (!dir)
      co_return std::unexpected(std::move(dir.error()));
    // Reads the wallet, the environment and the config file: file work.
    auto choose = [dir = std::move(*dir)] {
      // The wallet code judges addresses through this callback, so the transport's own rule
      // decides which ones count.
      const wallet::AddressCheck check(&transport::Transport::validate_address);
      return wallet::server_addr(wallet::load(dir), check);
    };
    // Without a runtime the same closure runs inline and holds up the calling thread until the
    // file work is done.
    if (runtime::Runtime* rt = app_->runtime())
      co_return co_await rt->blocking_pool().run(std::move(choose));
    co_return choose();
  }

  asio::awaitable<documents::Reply> round_trip(std::string server,
                                               Json request,
                                               std::uint64_t deadline_ms,
                                               std::uint32_t surbs) override {
    co_return co_await transport_->round_trip(std::move(server), std::move(request), deadline_ms,
                                              surbs);
  }

  asio::awaitable<std::expected<documents::ReplyMap, std::string>> collect_replies(
      std::string server,
      std::vector<Json> requests,
      std::uint64_t deadline_ms,
      std::uint32_t surbs,
      documents::OnReply on_reply) override {
    co_return co_await transport_->collect_replies(std::move(server), std::move(requests),
                                                   deadline_ms, surbs, std::move(on_reply));
  }

  asio::awaitable<documents::OpLock> begin_op() override {
    // The guard moves into shared ownership, so the lock lasts as long as someone holds the
    // returned OpLock, not just as long as this frame.
    auto guard = co_await transport_->begin_op();
    co_return std::make_shared<transport::OpGuard>(std::move(guard));
  }

  asio::awaitable<void> set_staged_download(documents::StagedDownload staged) override {
    // The two areas have separate StagedDownload types, and the braces fill the transport's by
    // position: key, reply, chunk cache. A field added or moved in either type must be matched
    // here.
    transport::StagedDownload kept{std::move(staged.key), std::move(staged.reply),
                                   std::move(staged.chunk_cache)};
    co_await transport_->set_staged_download(std::move(kept));
  }

 private:
  // Not owned: the application must outlive every link made from it.
  App* app_;
  // Shared ownership keeps the transport alive while a call through the link is suspended.
  std::shared_ptr<transport::Transport> transport_;
};

void install_upload_bodies(CommandBodies& bodies) {
  // upload_begin and upload_chunk take no operation lock: they may run beside
  // a chat and wait only for the client slot.
  bodies.set_task("upload_begin", [](Call c) -> asio::awaitable<Answer> {
    TransportLink link(c.app, c.transport);
    std::string mime_type = c.args.string("mimeType");
    const std::uint64_t total_bytes = c.args.u64("totalBytes");
    co_return co_await documents::upload_begin(link, std::move(mime_type), total_bytes);
  });
  bodies.set_task("upload_chunk", [](Call c) -> asio::awaitable<Answer> {
    TransportLink link(c.app, c.transport);
    std::string upload_id = c.args.string("uploadId");
    const std::uint64_t seq = c.args.u64("seq");
    std::string data = c.args.string("data");
    co_return co_await documents::upload_chunk(link, std::move(upload_id), seq, std::move(data));
  });
  bodies.set_task("upload_pipeline", [](Call c) -> asio::awaitable<Answer> {
    TransportLink link(c.app, c.transport);
    // The pointer is copied out so that the emitter captures the application alone and does not
    // refer back into the Call.
    App* app = c.app;
    documents::EmitEvent emit = [app](std::string_view event, const Json& payload) {
      return app->emit(event, payload);
    };
    std::string upload_id = c.args.string("uploadId");
    std::vector<std::string> chunks = c.args.strings("chunks");
    co_return co_await documents::upload_pipeline(link, std::move(emit), std::move(upload_id),
                                                  std::move(chunks));
  });
}

using PoolCommand = boost::asio::awaitable<Answer> (*)(runtime::BlockingPool&, std::string);

// One body serves the commands that take a single "image" argument; the function pointer is what
// differs. `runtime` must not be null, which the installer checks before it calls this.
void bind_image_command(CommandBodies& bodies,
                        std::string_view name,
                        runtime::Runtime* runtime,
                        PoolCommand command) {
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the stored
  // function has to stay alive until a running call has ended.
  bodies.set_task(name, [runtime, command](Call c) -> boost::asio::awaitable<Answer> {
    std::string image = c.args.string("image");
    co_return co_await command(runtime->blocking_pool(), std::move(image));
  });
}

}  // namespace

std::unique_ptr<documents::ChatLink> make_transport_link(
    App* app,
    std::shared_ptr<transport::Transport> transport) {
  // Callers outside this file see only the ChatLink interface; the chat command gets its link this
  // way.
  return std::make_unique<TransportLink>(app, std::move(transport));
}

void install_document_bodies(CommandBodies& bodies,
                             runtime::Runtime* runtime,
                             std::shared_ptr<documents::SaveDialog> dialog) {
  // This body and the next one never suspend: co_return only wraps an answer that is computed on
  // the spot.
  bodies.set_task("share_text", [](Call c) -> boost::asio::awaitable<Answer> {
    co_return documents::share_text(c.args.string("filename"), c.args.string("text"));
  });
  bodies.set_task("pick_image", [](Call c) -> boost::asio::awaitable<Answer> {
    co_return documents::pick_image(c.args.string("source"));
  });
  // The uploads go in before the runtime check because their link falls back to inline file work.
  install_upload_bodies(bodies);
  // The bodies below dereference the captured runtime without a check of their own, so none may be
  // registered without one.
  if (runtime == nullptr)
    return;
  bind_image_command(bodies, "pdf_text", runtime, &documents::pdf_text);
  bind_image_command(bodies, "ocr_scan", runtime, &documents::ocr_scan);
  bind_image_command(bodies, "pdf_ocr", runtime, &documents::pdf_ocr);
  bind_image_command(bodies, "pdf_pages", runtime, &documents::pdf_pages);
  bodies.set_task("smart_detect", [runtime](Call c) -> boost::asio::awaitable<Answer> {
    // The model paths are worked out anew on each call, before any work goes to the pool.
    documents::ModelPaths model = smart_paths(*c.app);
    std::vector<std::string> texts = c.args.strings("texts");
    std::vector<std::string> labels = c.args.strings("labels");
    co_return co_await documents::smart_detect(runtime->blocking_pool(), std::move(model),
                                               std::move(texts), std::move(labels));
  });
  if (dialog == nullptr)
    return;
  // The captured shared pointer keeps the dialog alive for as long as the body is registered;
  // save_image itself is handed only a reference to it.
  bodies.set_task("save_image", [runtime, dialog](Call c) -> boost::asio::awaitable<Answer> {
    std::string data = c.args.string("data");
    std::string filename = c.args.string("filename");
    co_return co_await documents::save_image(runtime->blocking_pool(), *dialog, std::move(data),
                                             std::move(filename));
  });
}

}  // namespace tolvenmark::shell
