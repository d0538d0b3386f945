// The upload commands and the staged picture download bound to the real
// Transport, over the in-memory mix network and chat server.
#include <gtest/gtest.h>

#include "documents/staged_images.h"
#include "shell/wiring.h"
#include "shell/wiring_documents.h"
#include "support/transport/fixture.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::transport::testing {
namespace {

using namespace std::chrono_literals;
using shell::Answer;

// Stands in for the desktop shell: emitted events are recorded in order for the tests to read
// back, and the directory lookups answer from what the constructor was given. Built with nullopt,
// it makes app_data_dir fail, which is how the tests reach the paths that stop before sending.
class EventApp final : public shell::App {
 public:
  explicit EventApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  bool emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
    return true;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (!dir_)
      return std::unexpected(std::string("no home directory"));
    return *dir_;
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("none"));
  }
  std::vector<std::pair<std::string, Json>> events;

 private:
  std::optional<std::filesystem::path> dir_;
};

// Member order matters here. tmp comes before app because app is built from its path, and f comes
// before transport because that initialiser calls f.t().
class DocumentsWiringTest : public ::testing::Test {
 protected:
  DocumentsWiringTest() : app(tmp.path()) {
    shell::install_area_bodies(bodies);
    // The wallet names the fixture's chat server.
    EXPECT_TRUE(
        wallet::update(tmp.path(), [](wallet::Wallet& w) -> std::expected<void, std::string> {
          // Commands take no server argument, so they can only find the in-memory chat server
          // through this wallet in the app data directory.
          w.server = server_address();
          return {};
        }));
  }

  // Runs a command the way the shell does: look up its row, read the raw arguments against it,
  // then spawn the task from the bodies table. The result stays an empty optional until the task
  // ends, so tests must settle or advance first, then check *r for finished and **r for success.
  std::shared_ptr<std::optional<Answer>> call(std::string_view name,
                                              Json raw,
                                              shell::App* on = nullptr) {
    const shell::CommandSpec* row = shell::find_command(name);
    EXPECT_NE(row, nullptr);
    auto args = shell::read_args(*row, raw);
    EXPECT_TRUE(args) << (args ? "" : args.error());
    shell::Call c;
    c.command = std::string(name);
    c.args = std::move(*args);
    // The call holds a plain pointer, so an app passed as `on` has to stay alive until the spawned
    // task has finished.
    c.app = on != nullptr ? on : &app;
    c.transport = transport;
    return f.spawn((*bodies.task(name))(std::move(c)));
  }
  // Reads the network's whole sent log each time, so counts add up over a test and include
  // resends.
  std::vector<Json> sent_of(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& m : f.net->sent()) {
      Json j = Json::parse(m.bytes);
      if (j.value("kind", "") == kind)
        out.push_back(j);
    }
    return out;
  }

  tolvenmark::testing::TempDir tmp;
  tolvenmark::testing::ScopedMemoryKeyring ring;
  EventApp app;
  Fixture f;
  // The fixture keeps ownership of the Transport; the empty deleter stops this pointer from
  // destroying it a second time.
  std::shared_ptr<Transport> transport{&f.t(), [](Transport*) {}};
  shell::CommandBodies bodies;
};

TEST_F(DocumentsWiringTest, BeginAndChunkAnswerFromTheWalletsServer) {
  auto begin = call("upload_begin", {{"mimeType", "image/png"}, {"totalBytes", 12}});
  f.settle();
  ASSERT_TRUE(*begin && **begin) << (*begin ? (*begin)->error() : "waiting");
  EXPECT_EQ(***begin, (Json{{"uploadId", "up-1"}}));
  auto out = f.net->sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].recipient, server_address());
  EXPECT_EQ(out[0].surbs, 8u);
  Json req = Json::parse(out[0].bytes);
  EXPECT_EQ(req["mimeType"], "image/png");
  EXPECT_EQ(req["totalBytes"], 12);

  for (int i = 0; i < 2; ++i) {
    // The data is forwarded without being decoded, so text that is not base64 goes through. It has
    // 11 characters, and repeating seq 0 still reports 11, not 22.
    auto c = call("upload_chunk", {{"uploadId", "up-1"}, {"seq", 0}, {"data", "not base64!"}});
    f.settle();
    ASSERT_TRUE(*c && **c);
    EXPECT_EQ(***c, (Json{{"received", 11}}));
  }
  auto chunks = sent_of("upload.chunk");
  ASSERT_EQ(chunks.size(), 2u);
  // Two calls with equal arguments are two requests with their own ids, unlike a resend inside the
  // pipeline, which repeats the id.
  EXPECT_NE(chunks[0]["id"], chunks[1]["id"]);
  EXPECT_EQ(chunks[0]["data"], "not base64!");

  // Round-trip texts reach the page unchanged; no wallet directory, no send.
  f.server.refuse("upload.begin", "uploads are closed");
  auto refused = call("upload_begin", {{"mimeType", "image/png"}, {"totalBytes", 1}});
  EventApp homeless(std::nullopt);
  auto no_dir = call("upload_chunk", {{"uploadId", "u"}, {"seq", 1}, {"data", "x"}}, &homeless);
  f.settle();
  EXPECT_EQ((*refused)->error(), "uploads are closed");
  EXPECT_EQ((*no_dir)->error(), "no home directory");
  EXPECT_EQ(sent_of("upload.chunk").size(), 2u);
  // Progress events belong to the pipeline; the single commands emit none, whether they succeed or
  // fail.
  EXPECT_TRUE(app.events.empty());
}

TEST_F(DocumentsWiringTest, PipelineSendsEveryChunkResendsALostOneAndReportsProgress) {
  f.server.drop("upload.chunk", 1);  // the first chunk is lost once
  auto p = call("upload_pipeline", {{"uploadId", "up-9"}, {"chunks", {"QQ==", "QkM=", "RA=="}}});
  f.settle();
  // Two of the three chunks have been answered by now, but the lost one keeps the whole pipeline
  // pending until the quiet spell of 10 s triggers its resend.
  EXPECT_FALSE(*p);
  f.advance(10s);
  ASSERT_TRUE(*p && **p) << (*p ? (*p)->error() : "waiting");
  EXPECT_EQ(***p, (Json{{"uploaded", 3}}));
  auto chunks = sent_of("upload.chunk");
  ASSERT_EQ(chunks.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i]["seq"], i);
    EXPECT_EQ(chunks[i]["uploadId"], "up-9");
  }
  EXPECT_EQ(chunks[3], chunks[0]);  // the resend is the same request
  std::vector<Json> progress;
  for (auto& [name, payload] : app.events) {
    EXPECT_EQ(name, "upload-progress");
    progress.push_back(payload);
  }
  // Each payload is a bare number, the server's running total. Every chunk is four characters of
  // base64 text, so the totals are 4, 8 and 12 even though seq 0 is counted last.
  EXPECT_EQ(progress, (std::vector<Json>{4, 8, 12}));
  EXPECT_EQ(f.server.uploaded_bytes("up-9"), 12u);

  // Empty: connected, nothing sent, nothing emitted.
  app.events.clear();
  auto empty = call("upload_pipeline", {{"uploadId", "up-9"}, {"chunks", Json::array()}});
  f.settle();
  ASSERT_TRUE(*empty && **empty);
  EXPECT_EQ(***empty, (Json{{"uploaded", 0}}));
  EXPECT_EQ(sent_of("upload.chunk").size(), 4u);
  EXPECT_TRUE(app.events.empty());
}

TEST_F(DocumentsWiringTest, OnlyThePipelineWaitsForTheOperationLock) {
  // The lock is held for as long as the returned value lives, so moving it into an inner scope
  // below releases it.
  auto op = f.run(f.t().begin_op());  // a chat in progress
  auto pipeline = call("upload_pipeline", {{"uploadId", "u"}, {"chunks", {"QQ=="}}});
  auto chunk = call("upload_chunk", {{"uploadId", "u"}, {"seq", 5}, {"data", "QQ=="}});
  f.settle();
  ASSERT_TRUE(*chunk && **chunk);
  EXPECT_FALSE(*pipeline);
  // The one message is the single chunk's; the pipeline has not sent anything while it waits.
  EXPECT_EQ(sent_of("upload.chunk").size(), 1u);
  { auto released = std::move(op); }
  f.settle();
  ASSERT_TRUE(*pipeline && **pipeline);

  // A pipeline that fails early still lets the lock go.
  EventApp homeless(std::nullopt);
  auto failed = call("upload_pipeline", {{"uploadId", "u"}, {"chunks", {"QQ=="}}}, &homeless);
  f.settle();
  EXPECT_EQ((*failed)->error(), "no home directory");
  // If the failed pipeline had kept the lock, this would stay pending after the settle.
  auto again = f.spawn(f.t().begin_op());
  f.settle();
  EXPECT_TRUE(*again);
}

TEST_F(DocumentsWiringTest, PipelineFailuresReachThePageInTheExchangesWords) {
  f.server.refuse("upload.chunk", "upload up-x is unknown");
  auto rejected = call("upload_pipeline", {{"uploadId", "up-x"}, {"chunks", {"QQ=="}}});
  f.settle();
  // The pipeline puts "request rejected: " before the server's text, whereas a refused
  // upload_begin passes the text on bare.
  EXPECT_EQ((*rejected)->error(), "request rejected: upload up-x is unknown");
  EXPECT_TRUE(f.t().connected());

  f.server.set_mode(ReplyMode::kSilent);
  auto cancelled = call("upload_pipeline", {{"uploadId", "u"}, {"chunks", {"QQ=="}}});
  // A cancel only wakes exchanges that are already waiting, so the request has to be out first.
  f.advance(1s);
  f.t().cancel_waiters();
  f.settle();
  EXPECT_EQ((*cancelled)->error(), std::string(kExchangeCancelled));

  auto timed_out = call("upload_pipeline", {{"uploadId", "u"}, {"chunks", {"QQ=="}}});
  // The server is still silent. Resends during these 120 s do not extend the deadline, and running
  // into it costs the client, unlike the refusal and the cancel above.
  f.advance(120s);
  EXPECT_EQ((*timed_out)->error(), std::string(kUploadTimedOut));
  EXPECT_FALSE(f.t().connected());
}

class StagedWiringTest : public DocumentsWiringTest {
 protected:
  std::shared_ptr<std::optional<documents::Reply>> fetch(Json reply) {
    // Kept in the fixture because the spawned task still uses the link after this function
    // returns. A new fetch replaces it, so the previous one must have ended.
    link = shell::make_transport_link(&app, transport);
    documents::EmitEvent emit = [this](std::string_view e, const Json& p) {
      return app.emit(e, p);
    };
    return f.spawn(
        documents::fetch_staged_images(std::move(reply), emit, *link, server_address(), "free"));
  }
  // A chat reply announcing one picture, "r1", by its chunk count and total size; the tests stage
  // matching parts on the server, or none to provoke a refusal.
  static Json staged_reply(std::uint64_t chunks, std::uint64_t bytes) {
    return Json{
        {"text", "here"},
        {"images",
         Json::array({Json{
             {"ref", "r1"}, {"chunks", chunks}, {"bytes", bytes}, {"mimeType", "image/png"}}})}};
  }
  std::unique_ptr<documents::ChatLink> link;
};

TEST_F(StagedWiringTest, PicturesArriveThroughTheTransportDespiteALostChunk) {
  std::vector<std::string> parts;
  std::string joined;
  for (int i = 0; i < 10; ++i) {
    parts.push_back("part" + std::to_string(i));
    joined += parts.back();
  }
  f.server.stage_image("r1", parts);
  f.server.drop("image.chunk", 1);
  auto r = fetch(staged_reply(10, joined.size()));
  // The lost chunk holds up the first pass until its resend after 10 s; the second pass then runs
  // within the same advance. That makes 8 + 1 + 2 = 11 requests.
  f.advance(10s);
  ASSERT_TRUE(*r && **r) << (*r ? (*r)->error() : "waiting");
  // The parts are joined in sequence order, not in order of arrival, and the picture's "ref" and
  // counts give way to its data.
  EXPECT_EQ((**r)->at("images"), Json::array({Json{{"mimeType", "image/png"}, {"data", joined}}}));
  // Passes of 8 and 2, 64 SURBs each, plus the one resend.
  auto asked = sent_of("image.chunk");
  EXPECT_EQ(asked.size(), 11u);
  for (const auto& m : f.net->sent())
    EXPECT_EQ(m.surbs, 64u);
  EXPECT_EQ(app.events.back().second, (Json{{"done", 10}, {"total", 10}}));
  // "free" is the key given to fetch. A finished download leaves nothing under it to resume.
  EXPECT_FALSE(f.run(f.t().take_staged_download("free")));
}

TEST_F(StagedWiringTest, RefusalFailsAndAnInterruptionIsKeptForRetry) {
  auto unknown = fetch(staged_reply(2, 0));  // nothing staged under "r1"
  f.settle();
  ASSERT_TRUE(*unknown);
  EXPECT_EQ((*unknown)->error(), "image download failed: request rejected: unknown image chunk");
  // A refusal is final, so nothing is stored for a retry; only the interruption below is.
  EXPECT_FALSE(f.run(f.t().take_staged_download("free")));

  f.server.stage_image("r1", {"ab", "cd"});
  f.server.set_mode(ReplyMode::kSilent);
  auto cut = fetch(staged_reply(2, 4));
  f.advance(1s);
  f.t().cancel_waiters();
  f.settle();
  ASSERT_TRUE(*cut);
  EXPECT_EQ((*cut)->error(),
            "image download interrupted: cancelled — Retry resumes the download — Retry resumes "
            "it");
  auto kept = f.run(f.t().take_staged_download("free"));
  ASSERT_TRUE(kept);
  // The stored reply is the original one, still with its "ref" and chunk count, which the retry
  // needs to ask for the picture again.
  EXPECT_EQ(kept->reply, staged_reply(2, 4));

  // Retry finishes it.
  f.server.set_mode(ReplyMode::kAnswer);
  // The cache hands over chunks that had already arrived; here the server was silent, so both are
  // still to be fetched.
  documents::StagedDownload again{kept->key, kept->reply, kept->chunk_cache};
  documents::EmitEvent emit = [this](std::string_view e, const Json& p) { return app.emit(e, p); };
  auto done =
      f.spawn(documents::finish_staged_download(std::move(again), emit, *link, server_address()));
  f.settle();
  ASSERT_TRUE(*done && **done);
  EXPECT_EQ((**done)->at("images")[0]["data"], "abcd");
}

}  // namespace
}  // namespace tolvenmark::transport::testing
