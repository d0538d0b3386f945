// Server-staged pictures: the chat reply's "images" list, then the chunk
// replies the server sends for each pass, played by a link that answers from
// the input (the right chunk, any JSON text, silence or a failed exchange).
// The download must end in a reply or a failure text, never an exception.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/hex.h"
#include "documents/staged_images.h"
#include "fuzz_input.h"

using namespace tolvenmark;
using namespace tolvenmark::documents;
namespace asio = boost::asio;

namespace {

// Runs one staged-picture download against a scripted peer, with a single fuzz::Input feeding both
// sides. The entry function takes the chat reply from it first, and the link then draws on the
// same input through a reference whenever replies are collected, so the order of reads decides
// what each byte means. The coroutine runs on one io_context until no work is left, and its
// completion handler records that it ended and fails if it threw.
class ScriptedLink final : public ChatLink {
 public:
  explicit ScriptedLink(fuzz::Input& in) : in_(in) {}

  asio::awaitable<std::expected<std::string, std::string>> chat_server() override {
    co_return std::string("server");
  }
  asio::awaitable<Reply> round_trip(std::string, Json, std::uint64_t, std::uint32_t) override {
    co_return std::unexpected(std::string("not used"));
  }
  asio::awaitable<std::expected<ReplyMap, std::string>> collect_replies(std::string,
                                                                      std::vector<Json> requests,
                                                                      std::uint64_t,
                                                                      std::uint32_t,
                                                                      OnReply on_reply) override {
    ReplyMap replies;
    // Once the input is used up, a pass fails as a whole instead of returning an empty map.
    if (in_.empty())
      co_return std::unexpected(std::string("no reply in time"));
    for (const Json& request : requests) {
      Json reply;
      // One byte per request picks the behaviour: 6 % 4 is 2, so that request gets no answer and
      // the loop moves on.
      switch (in_.byte() % 4) {
        case 0: {
          reply = Json::object();
          reply["id"] = request["id"];
          reply["seq"] = request["seq"];
          reply["data"] = common::hex_encode(in_.piece(512));
          break;
        }
        case 1:
          // Parsing with exceptions off yields a discarded value for bad text, which counts as
          // silence for this request.
          reply = Json::parse(in_.text_piece(), nullptr, false);
          if (reply.is_discarded())
            continue;
          break;
        case 2:
          continue;
        default:
          // Ends the pass at once and drops the replies already gathered in it, though on_reply
          // has seen them.
          co_return std::unexpected(std::string(in_.text_piece(64)));
      }
      // The callback has to run before the move below empties reply. The map is keyed by the
      // request's id, even if the reply carries another.
      if (on_reply)
        on_reply(reply);
      replies[request["id"].get<std::string>()] = std::move(reply);
    }
    co_return replies;
  }
  asio::awaitable<OpLock> begin_op() override { co_return OpLock(); }
  asio::awaitable<void> set_staged_download(StagedDownload staged) override {
    saved_ = std::move(staged);
    co_return;
  }

 private:
  fuzz::Input& in_;
  std::optional<StagedDownload> saved_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Json reply = Json::parse(in.text_piece(), nullptr, false);
  if (reply.is_discarded())
    return 0;
  ScriptedLink link(in);
  StagedLimits limits;
  limits.max_chunks = 64;
  limits.max_bytes = 1 << 14;
  EmitEvent emit = [](std::string_view, const Json& payload) {
    (void)payload.dump();
    return true;
  };
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, fetch_staged_images(std::move(reply), emit, link, "server", "key", limits),
                 [&](std::exception_ptr e, Reply r) {
                   if (e)
                     fuzz::fail();
                   finished = true;
                   if (r)
                     (void)r->dump();
                 });
  io.run();
  // run() also returns when the coroutine is suspended with nothing left to wake it; the flag
  // catches that case.
  if (!finished)
    fuzz::fail();
  return 0;
}
