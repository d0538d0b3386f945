// The chat command over the real Transport, the in-memory mix network and
// the chat-server double under the virtual clock, and through the shell's
// dispatcher.
#include <gtest/gtest.h>

#include "account/account.h"
#include "chat/chat.h"
#include "common/base64.h"
#include "common/json_reader.h"
#include "credit/payment_fixture.h"
#include "credit/redeem.h"
#include "credit/trust.h"
#include "documents/documents.h"
#include "runtime/runtime.h"
#include "shell/dispatcher.h"
#include "shell/wiring.h"
#include "shell/wiring_documents.h"
#include "support/transport/fixture.h"
#include "wallet/envelope.h"
#include "wallet/keyring.h"
#include "wallet/support.h"

#include <thread>

namespace tolvenmark::chat {
namespace {

using namespace std::chrono_literals;
using credit::testing::PaymentTest;
using tolvenmark::testing::key_order;

// An application whose data directory is the test's and whose events are
// recorded by name; the payload of every chat event must be null.
class RecordingApp : public shell::App {
 public:
  explicit RecordingApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  bool emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(mutex);
    if (event != "image-progress") {
      EXPECT_TRUE(payload.is_null()) << event;
      events.emplace_back(event);
    }
    return !refuse;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return dir_; }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("no resources"));
  }
  runtime::Runtime* runtime() const override { return rt; }
  std::vector<std::string> take() {
    std::lock_guard l(mutex);
    return std::exchange(events, {});
  }

  std::mutex mutex;
  std::vector<std::string> events;
  bool refuse = false;  // every emit fails; the chat must not care
  runtime::Runtime* rt = nullptr;  // the storage commands' pool

 private:
  std::filesystem::path dir_;
};

// Signatures checked by python3's cryptography over the text it builds
// itself: session id, counter and the SHA-256 of the body. One process for
// all of them: starting one from a sanitized test is slow.
struct Signed {
  std::uint64_t counter;
  std::string body;
  std::string sig;
};
bool python_verifies_session(const account::SessionKeys& keys, const std::vector<Signed>& all) {
  auto arg = [](std::string_view s) { return common::base64_encode(common::as_bytes(s)); };
  const std::string script =
      "import sys,base64,hashlib\n"
      "from cryptography.hazmat.primitives.serialization import load_pem_public_key\n"
      "a=[base64.b64decode(x) for x in sys.argv[1:]]\n"
      "k=load_pem_public_key(a[0])\n"
      "for i in range(2,len(a),3):\n"
      " k.verify(base64.b64decode(a[i+2]),a[1]+b':'+a[i]+b':'+"
      "hashlib.sha256(a[i+1]).hexdigest().encode())\n"
      "print('ok')\n";
  std::string command = "python3 -c \"" + script + "\" " + arg(keys.public_key_pem) + " " +
                        arg(keys.session_id);
  for (const Signed& s : all)
    command += " " + arg(std::to_string(s.counter)) + " " + arg(s.body) + " " + arg(s.sig);
  auto out = tolvenmark::testing::run_command(command + " 2>/dev/null");
  return out && *out == "ok\n";
}

const Json kPromised{{"model", "test-model"}};

Json user(std::string text) {
  return Json::array({Json{{"role", "user"}, {"content", std::move(text)}}});
}

ChatArgs question(std::string text, bool free = false) {
  ChatArgs a;
  a.model = "test-model";
  a.messages = user(std::move(text));
  a.free = free;
  return a;
}

// One-ticket books: a redemption is cheap and moves 1,000 KELVO.
tolvenmark::testing::FederationSide::Options one_ticket_books() {
  auto o = credit::testing::small_federation();
  o.total_coins = 1;
  return o;
}

class ChatTest : public PaymentTest {
 protected:
  ChatTest() : PaymentTest(one_ticket_books()), app(tmp.path()) {
    keys.emplace(std::move(*account::derive_session_keys(account->mnemonic.view(), 2)));
    link = shell::make_transport_link(&app, transport);
  }

  // A named paid question's answer is stored by the page, which then says
  // so (`chat_stored`); `store` false plays a page ended before that.
  std::expected<Json, std::string> run(ChatArgs args, bool store = true) {
    documents::EmitEvent emit = [this](std::string_view e, const Json& p) { return app.emit(e, p); };
    const std::optional<std::string> turn = args.free ? std::nullopt : args.turn;
    ChatContext cx{host, f.t(), *link, std::move(emit)};
    auto out = f.spawn(chat(std::move(cx), std::move(args)));
    for (int i = 0; i < 2000 && !*out; ++i)
      f.advance(1s);
    if (!*out)
      return std::unexpected(std::string("still waiting"));
    if (**out && store && turn)
      answer_stored(*turn);
    return **out;
  }
  void answer_stored(std::string turn) {
    f.run(let_go_questions(host, f.t(), {std::move(turn)}));
  }
  // The requests the server received, of one kind, byte for byte.
  std::vector<std::string> raw_of(std::string_view kind) {
    std::vector<std::string> out;
    for (const std::string& raw : f.server.raw_requests())
      if (Json::parse(raw)["kind"] == kind)
        out.push_back(raw);
    return out;
  }
  // The kinds after the withdrawals that made the books.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Json& r : f.server.requests())
      if (r["kind"] != "coconut")
        out.push_back(r["kind"]);
    return out;
  }
  // A real book in the wallet; the route its withdrawal built is dropped, so
  // the turn starts unconnected.
  std::string book() {
    std::string text = store_book();
    f.run(f.t().drop_client());
    return text;
  }
  std::optional<std::pair<std::string, Json>> pending() { return f.run(f.t().pending_chat()); }
  // A new process: nothing in the transport's memory, no route.
  void restart() {
    f.run(f.t().set_pending_chat("other", Json::object()));
    f.run(f.t().drop_client());
  }
  Json promise(std::string turn) { return *f.run(kept_turn(host, std::move(turn))); }
  static ChatArgs named(std::string text, std::string turn, bool retry = false) {
    ChatArgs a = question(std::move(text));
    a.turn = std::move(turn);
    a.retry = retry;
    return a;
  }
  void session(std::uint64_t balance, std::uint64_t counter) {
    f.server.set_session(keys->public_key_pem, balance, counter);
  }

  RecordingApp app;
  std::shared_ptr<transport::Transport> transport{&f.t(), [](transport::Transport*) {}};
  std::unique_ptr<documents::ChatLink> link;
  std::optional<account::SessionKeys> keys;
};

TEST(ChatBody, SignedBodiesAreCompactJsonSignedOverTheirHash) {
  std::string controls;
  for (char c = 1; c < 0x20; ++c)
    controls += c;
  const auto keys = *account::derive_session_keys(account::create_account().mnemonic.view(), 0);
  struct Case {
    Json messages;
    std::optional<std::uint64_t> max_tokens;
    std::string body;
  } cases[] = {
      {user(R"(say "hi" \ there)"), std::nullopt,
       R"({"model":"m","messages":[{"role":"user","content":"say \"hi\" \\ there"}],"maxTokens":null})"},
      {user(controls), 4096,
       R"({"model":"m","messages":[{"role":"user","content":"\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f"}],"maxTokens":4096})"},
      {user("Grüße — 日本 🎉 /\x7f"), 0,
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"Grüße — 日本 🎉 /\x7f\"}],"
       "\"maxTokens\":0}"},
      {Json("just text"), 18446744073709551615u,
       R"({"model":"m","messages":"just text","maxTokens":18446744073709551615})"},
      {Json(nullptr), std::nullopt, R"({"model":"m","messages":null,"maxTokens":null})"},
      {Json::array({Json{{"z", 1}, {"a", Json::array({1.5, true})}}}), std::nullopt,
       R"({"model":"m","messages":[{"z":1,"a":[1.5,true]}],"maxTokens":null})"},
  };
  std::vector<Signed> all;
  std::uint64_t counter = 41;
  for (const auto& c : cases) {
    ChatArgs a;
    a.model = "m";
    a.messages = c.messages;
    a.max_tokens = c.max_tokens;
    auto body = signed_body(a);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, c.body);
    all.push_back(Signed{counter, *body, keys.sign(counter, *body)});
    counter = counter * 1000 + 7;
  }
  all.push_back(Signed{18446744073709551615u, all[0].body, keys.sign(18446744073709551615u, all[0].body)});
  EXPECT_TRUE(python_verifies_session(keys, all));
  // The check itself refuses a signature over another counter.
  all.back().counter = 0;
  EXPECT_FALSE(python_verifies_session(keys, all));
}

TEST(ChatBody, RequestKeyOrdersWithEveryOptionalKeyPresentAndAbsent) {
  const auto keys = *account::derive_session_keys(account::create_account().mnemonic.view(), 0);
  ChatArgs all = question("q");
  all.max_tokens = 9;
  all.live = true;
  all.thinking_budget = 0;
  all.image_size = "1024x1024";
  ChatArgs none = question("q");
  none.live = false;  // false sends no key
  const std::string head = "v,kind,id,model,messages,stream";
  const std::string paid = ",sessionId,counter,sig,publicKey";
  const std::string options = ",maxTokens,live,thinkingBudget,imageSize";
  EXPECT_EQ(key_order(free_chat_request(all, "i")), head + options + ",chunkedImages");
  EXPECT_EQ(key_order(free_chat_request(none, "i")), head + ",chunkedImages");
  EXPECT_EQ(key_order(paid_chat_request(all, "i", keys, 3, "s")),
            head + paid + options + ",chunkedImages");
  EXPECT_EQ(key_order(paid_chat_request(none, "i", keys, 3, "s")), head + paid + ",chunkedImages");

  ChatArgs some = question("q");
  some.thinking_budget = 5;
  Json r = paid_chat_request(some, "id-1", keys, 3, "sig");
  EXPECT_EQ(key_order(r), head + paid + ",thinkingBudget,chunkedImages");
  EXPECT_EQ(r["v"], 1);
  EXPECT_EQ(r["kind"], "chat");
  EXPECT_EQ(r["id"], "id-1");
  EXPECT_EQ(r["stream"], false);
  EXPECT_EQ(r["sessionId"], keys.session_id);
  EXPECT_EQ(r["counter"], 3);
  EXPECT_EQ(r["publicKey"], keys.public_key_pem);
  EXPECT_EQ(r["chunkedImages"], true);
  EXPECT_EQ(free_chat_request(all, "i")["live"], true);
}

TEST(ChatBody, DeadlineFromTheFirstMatchingCatalogueEntry) {
  auto entry = [](Json timeout) { return Json{{"model", "m"}, {"timeoutMs", std::move(timeout)}}; };
  struct Case {
    std::optional<Json> models;
    std::uint64_t want;
  } cases[] = {
      {Json::array({entry(120000)}), 120'000},
      {Json::array({entry(120001)}), 120'001},
      {Json::array({entry(300000)}), 300'000},
      {Json::array({entry(150000.5)}), 120'000},
      {Json::array({entry("300000")}), 120'000},
      {Json::array({entry(-300000)}), 120'000},
      {Json::array({entry(600000)}), 600'000},
      {Json::array({entry(600001)}), kLongestChatDeadlineMs},
      {Json::array({entry(18446744073709551615u)}), kLongestChatDeadlineMs},
      {Json::array({Json{{"model", "m"}}}), 120'000},
      {Json::array({Json{{"model", "other"}, {"timeoutMs", 300000}}}), 120'000},
      {Json::array({entry(130000), entry(300000)}), 130'000},
      {Json::array({entry(100), entry(300000)}), 120'000},  // only the first is read
      {Json::array({5, Json{{"model", 7}}, entry(200000)}), 200'000},
      {Json::object({{"m", entry(300000)}}), 120'000},
      {std::nullopt, 120'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chat_deadline_ms(c.models, "m"), c.want) << (c.models ? c.models->dump() : "none");
  EXPECT_EQ(kLongestChatDeadlineMs, 600'000u);
}

TEST(ChatBody, TurnKeysIgnoreAttachmentsAndTellQuestionsApart) {
  ChatArgs a = question("first");
  ChatArgs with = a;
  with.messages[0]["attachments"] = Json::array({Json{{"mimeType", "image/png"}, {"uploadId", "u"}}});
  ChatArgs b = question("second");
  ChatArgs capped = a;
  capped.max_tokens = 10;
  const std::string k = *turn_key(a, "sess");
  EXPECT_TRUE(k.starts_with("sess:"));
  EXPECT_EQ(k.size(), 5u + 64u);
  EXPECT_EQ(*turn_key(with, "sess"), k);
  EXPECT_NE(*turn_key(b, "sess"), k);
  EXPECT_NE(*turn_key(capped, "sess"), k);
  EXPECT_NE(*turn_key(a, "free"), k);
}

TEST_F(ChatTest, PaidTurnSignsCounterPlusOneAndAnswersThePaidObject) {
  session(5'000, 41);
  book();
  app.refuse = true;  // failed emits are ignored
  ChatArgs a = question("hello");
  a.max_tokens = 77;
  a.image_size = "512x512";
  auto out = run(a);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(),
            R"({"text":"answer: hello","usage":{"billing":{"priceKelvo":10}},"balance":5990,)"
            R"("held":1000,"images":[],"priceWarning":null})");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.status", "chat"}));
  auto sent = f.net->sent();
  EXPECT_EQ(sent.back().surbs, kChatSurbs);
  Json r = Json::parse(raw_of("chat")[0]);
  EXPECT_EQ(key_order(r), "v,kind,id,model,messages,stream,sessionId,counter,sig,publicKey,"
                          "maxTokens,imageSize,chunkedImages,app");
  EXPECT_EQ(r["counter"], 42);
  EXPECT_TRUE(python_verifies_session(*keys, {{42, *signed_body(a), r["sig"].get<std::string>()}}));
  EXPECT_EQ(f.server.chats_charged(), 1);
  EXPECT_FALSE(pending());
  EXPECT_EQ(app.take(), (std::vector<std::string>{"chat-route", "chat-sent"}));
}

TEST_F(ChatTest, NotConnectedEmitsOneRouteEventAndConnectedNone) {
  session(5'000, 0);
  ASSERT_TRUE(run(question("one")));
  EXPECT_EQ(app.take(), (std::vector<std::string>{"chat-route", "chat-sent"}));
  ASSERT_TRUE(f.t().connected());
  ASSERT_TRUE(run(question("two", true)));
  EXPECT_EQ(app.take(), (std::vector<std::string>{"chat-sent"}));
}

TEST_F(ChatTest, BalanceZeroRedeemsWithoutEventAndSendsEvenAtASecondZero) {
  session(0, 6);
  book();
  f.server.set_chat_price(0);
  // A server that takes the payment and credits nothing.
  f.server.on("redeem", [](const Json&) { return Json{{"balance", 0}}; });
  auto out = run(question("q"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.status", "redeem", "session.status", "chat"}));
  EXPECT_EQ(Json::parse(raw_of("chat")[0])["counter"], 7);
  EXPECT_EQ(app.take(), (std::vector<std::string>{"chat-route", "chat-sent"}));
  EXPECT_EQ((*out)["held"], 0);
}

TEST_F(ChatTest, BalanceZeroEndings) {
  struct Case {
    bool book;
    bool flagged;
    std::string error;
  } cases[] = {
      {false, false, std::string(kNoCredit)},
      {true, true, std::string(kFlaggedNoRedeem)},
  };
  for (const auto& c : cases) {
    credit::testing::reset_trust();
    change([](wallet::Wallet& w) { w.coconut_purses.clear(); });
    if (c.book)
      book();
    if (c.flagged)
      credit::flag_server(server, "test");
    session(0, 0);
    auto out = run(question("q"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_TRUE(raw_of("chat").empty());
    EXPECT_TRUE(raw_of("redeem").empty());
  }
}

TEST_F(ChatTest, NotEnoughKelvoRedeemsAndResendsTheIdenticalRequest) {
  session(50, 3);
  book();
  f.server.starve_chat(1);
  auto out = run(question("q"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(app.take(),
            (std::vector<std::string>{"chat-route", "chat-sent", "chat-redeeming", "chat-sent"}));
  auto chats = raw_of("chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0], chats[1]);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.status", "chat", "redeem", "chat"}));
  EXPECT_EQ((*out)["balance"], 50 + 1000 - 10);
  EXPECT_EQ((*out)["held"], 0);
  EXPECT_FALSE(pending());
}

TEST_F(ChatTest, SixtyFourRedemptionsThenTheServersTextAndAClearedPendingChat) {
  session(5'000, 0);
  // One real book stored 64 times; this server credits nothing and never
  // looks for a spent ticket.
  const std::string text = book();
  change([&](wallet::Wallet& w) { w.coconut_purses.assign(64, text); });
  f.server.on("redeem", [](const Json&) { return Json{{"balance", 0}}; });
  f.server.starve_chat(1000);
  auto out = run(question("q"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "not enough KELVO in this session");
  EXPECT_EQ(raw_of("chat").size(), 65u);
  EXPECT_EQ(raw_of("redeem").size(), 64u);
  std::vector<std::string> want{"chat-route"};
  for (int i = 0; i < 64; ++i) {
    want.push_back("chat-sent");
    want.push_back("chat-redeeming");
  }
  want.push_back("chat-sent");
  EXPECT_EQ(app.take(), want);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(stored().coconut_purses.empty());
}

TEST_F(ChatTest, AFlaggedServerWithCreditIsAskedButNotPaid) {
  session(5'000, 0);
  book();
  credit::flag_server(server, "test");
  auto out = run(question("q"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(f.server.chats_charged(), 1);
  f.server.starve_chat(1);
  out = run(question("again"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "not enough KELVO in this session");
  EXPECT_TRUE(raw_of("redeem").empty());
  EXPECT_FALSE(pending());
}

TEST_F(ChatTest, ErrorRepliesWithoutATextAreServerErrors) {
  session(5'000, 0);
  f.server.set_chat_overrides(Json{{"kind", "error"}, {"error", 5}});
  for (bool free : {true, false}) {
    auto out = run(question("q", free));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "server error");
    EXPECT_FALSE(pending());
  }
  f.server.set_chat_overrides(Json{{"kind", "error"}, {"error", "model overloaded"}});
  auto out = run(question("q"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "model overloaded");
  EXPECT_FALSE(pending());
}

TEST_F(ChatTest, InterruptedTurnIsReplayedByRetryAndChargedOnce) {
  enum class Cut { kTimeOut, kCancel };
  for (Cut cut : {Cut::kTimeOut, Cut::kCancel}) {
    // Counters go on rising: the same counter over the same body would carry
    // the same signature, which the server takes for a replay.
    session(5'000, f.server.session_counter(keys->session_id));
    const int charged_before = f.server.chats_charged();
    const std::size_t statuses_before = raw_of("session.status").size();
    const std::size_t chats_before = raw_of("chat").size();
    f.server.drop_after("chat", 1);  // charged, the reply lost
    std::expected<Json, std::string> first;
    if (cut == Cut::kTimeOut) {
      first = run(question("q"));
    } else {
      documents::EmitEvent emit = [this](std::string_view e, const Json& p) {
        return app.emit(e, p);
      };
      ChatContext cx{host, f.t(), *link, std::move(emit)};
      auto waiting = f.spawn(chat(std::move(cx), question("q")));
      f.advance(5s);
      ASSERT_FALSE(*waiting);
      f.t().cancel_waiters();
      f.settle();
      ASSERT_TRUE(*waiting);
      first = **waiting;
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), cut == Cut::kTimeOut ? transport::kNoReplyInTime
                                                  : transport::kCancelled);
    auto kept = pending();
    ASSERT_TRUE(kept);
    const std::string sent = raw_of("chat").back();
    Json unstamped = Json::parse(sent);
    unstamped.erase("app");
    EXPECT_EQ(kept->second, unstamped);

    ChatArgs retry = question("q");
    retry.retry = true;
    auto out = run(retry);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["text"], "answer: q");
    // None to build the replay; one for the balance it answers with.
    EXPECT_EQ(raw_of("session.status").size(), statuses_before + 2);
    auto chats = raw_of("chat");
    ASSERT_EQ(chats.size(), chats_before + 2);
    EXPECT_EQ(chats.back(), sent);
    EXPECT_EQ(f.server.chats_charged(), charged_before + 1);
    EXPECT_FALSE(pending());
  }
}

// The pending request outlives the process: a turn the server charged (or
// that was about to leave) when the process ended is sent again, byte for
// byte, by Retry in the next one, and charged once.
TEST_F(ChatTest, AKeptRequestIsRetriedAfterARestartAndChargedOnce) {
  enum class Cut { kChargedReplyLost, kBeforeTheFirstSend, kChargedAndTheServerRestarted };
  for (Cut cut :
       {Cut::kChargedReplyLost, Cut::kBeforeTheFirstSend, Cut::kChargedAndTheServerRestarted}) {
    SCOPED_TRACE(static_cast<int>(cut));
    session(5'000, f.server.session_counter(keys->session_id));
    const int charged_before = f.server.chats_charged();
    const std::size_t chats_before = raw_of("chat").size();
    const bool charged = cut != Cut::kBeforeTheFirstSend;
    if (charged)
      f.server.drop_after("chat", 1);
    else
      host.stop_at = [](std::string_view step) { return step == "chat request kept"; };
    ASSERT_FALSE(run(question("q")));
    host.stop_at = nullptr;
    if (cut == Cut::kChargedAndTheServerRestarted) {
      // The server comes back with only what its books kept on disk.
      const Json books = Json::parse(f.server.sessions_state().dump());
      f.server.restore_sessions(Json::parse(R"({"sessions": [], "chatsCharged": 0})"));
      f.server.restore_sessions(books);
    }
    const auto file = tmp.path() / kPendingChatFile;
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string sealed = tolvenmark::testing::read_file(file);
    EXPECT_EQ(sealed.find("counter"), std::string::npos);  // sealed, not readable
    EXPECT_EQ(f.server.chats_charged(), charged_before + (charged ? 1 : 0));

    // A new process: nothing in memory.
    auto kept = pending();
    ASSERT_EQ(kept.has_value(), charged);
    if (kept)
      f.run(f.t().clear_pending_chat(kept->first));
    f.run(f.t().drop_client());
    const std::size_t statuses = raw_of("session.status").size();
    ChatArgs retry = question("q");
    retry.retry = true;
    auto out = run(retry);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["text"], "answer: q");
    // The kept request, no new counter: the one status is the balance's.
    EXPECT_EQ(raw_of("session.status").size(), statuses + 1);
    auto chats = raw_of("chat");
    Json sent = Json::parse(chats.back());
    sent.erase("app");
    if (kept) {
      EXPECT_EQ(sent, kept->second);  // the identical request
    }
    EXPECT_EQ(chats.size(), chats_before + (charged ? 2 : 1));
    EXPECT_EQ(f.server.chats_charged(), charged_before + 1);
    EXPECT_FALSE(std::filesystem::exists(file));  // answered
  }
}

// A redemption left on its way (its book emptied into it) is credit: a paid
// turn that finds no session credit and no book re-sends it, then asks.
TEST_F(ChatTest, APendingSpendFundsAPaidTurnWithoutABook) {
  book();
  f.server.drop("redeem", 1);
  auto r = f.spawn(credit::redeem_coconut(host, f.t(), server, kRedeemTickets));
  f.advance(121s);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  ASSERT_TRUE(stored().pending_spend);
  ASSERT_TRUE(stored().coconut_purses.empty());
  EXPECT_EQ(credit::held_for(stored(), server), 1'000u);
  session(0, 0);
  auto out = run(question("q"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["text"], "answer: q");
  auto redeems = raw_of("redeem");
  ASSERT_EQ(redeems.size(), 2u);
  EXPECT_EQ(Json::parse(redeems[0])["payment"], Json::parse(redeems[1])["payment"]);
  EXPECT_FALSE(stored().pending_spend);
  EXPECT_EQ(f.server.chats_charged(), 1);
}

TEST_F(ChatTest, RetryFalseBuildsANewCounterAndReplacesTheKeptRequest) {
  session(5'000, 0);
  f.server.drop_after("chat", 2);
  ASSERT_FALSE(run(question("q")));
  auto first = pending();
  ASSERT_TRUE(first);
  ASSERT_FALSE(run(question("q")));
  auto second = pending();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->second["counter"], 1);
  EXPECT_EQ(second->second["counter"], 2);
  EXPECT_NE(first->second["id"], second->second["id"]);
  EXPECT_EQ(first->first, second->first);  // the same question
}

TEST_F(ChatTest, RetryWithNothingKeptBuildsANewRequestAndOfAnOlderQuestionReplaysItsOwn) {
  session(5'000, 0);
  ChatArgs a = question("older");
  a.retry = true;
  ASSERT_TRUE(run(a));  // nothing kept
  EXPECT_EQ(raw_of("session.status").size(), 1u);

  f.server.drop("chat", 2);  // neither reaches the server
  ASSERT_FALSE(run(question("older")));
  const std::string older = raw_of("chat").back();
  ASSERT_FALSE(run(question("newer")));
  const std::string newer = raw_of("chat").back();
  // A later question does not take the older one's place.
  auto out = run(a);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["text"], "answer: older");
  EXPECT_EQ(raw_of("session.status").size(), 4u);  // the last for the replay's balance
  EXPECT_EQ(raw_of("chat").back(), older);

  // The newer one's counter is used now: the server refuses its replay as
  // stale. The client cannot tell that from a charged reply it forgot, so
  // the turn ends with the server's text and nothing is asked anew.
  ChatArgs b = question("newer");
  b.retry = true;
  out = run(b);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "stale counter");
  EXPECT_EQ(raw_of("chat").back(), newer);
  EXPECT_EQ(f.server.chats_charged(), 2);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kPendingChatFile));
  // Asking again is the user's own press, and charged.
  b.retry = false;
  out = run(b);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["text"], "answer: newer");
  EXPECT_EQ(Json::parse(raw_of("chat").back())["counter"], 3);
  EXPECT_EQ(f.server.chats_charged(), 3);
}

// A Retry names its question: what was kept for it is asked, its model and
// all, whatever the page sends now; another question's later turn does not
// replace it.
TEST_F(ChatTest, ARetryNamingItsQuestionReplaysWhatWasKeptForIt) {
  enum class Between { kModelSwitch, kAnotherPaidTurn, kRestart };
  for (Between between : {Between::kModelSwitch, Between::kAnotherPaidTurn, Between::kRestart}) {
    SCOPED_TRACE(static_cast<int>(between));
    session(5'000, f.server.session_counter(keys->session_id));
    const int charged_before = f.server.chats_charged();
    f.server.drop_after("chat", 1);  // charged, the reply lost
    ChatArgs asked = question("long question");
    asked.turn = "t-long";
    asked.max_tokens = 900;
    ASSERT_FALSE(run(asked));
    const std::string sent = raw_of("chat").back();
    EXPECT_EQ(*f.run(kept_turn(host, "t-long")), (Json{{"model", "test-model"}}));
    EXPECT_EQ(*f.run(kept_turn(host, "t-other")), Json(nullptr));

    ChatArgs retry = question("long question");
    retry.turn = "t-long";
    retry.retry = true;
    if (between == Between::kModelSwitch) {
      retry.model = "other-model";
      retry.max_tokens = 100;
    } else if (between == Between::kAnotherPaidTurn) {
      ChatArgs other = question("short");
      other.turn = "t-short";
      ASSERT_TRUE(run(other));
    } else {
      f.run(f.t().set_pending_chat("other", Json::object()));  // a new process's memory
      f.run(f.t().drop_client());
    }
    const int charged_between = f.server.chats_charged();
    auto out = run(retry);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["text"], "answer: long question");
    EXPECT_EQ(raw_of("chat").back(), sent);  // byte for byte
    EXPECT_EQ(f.server.chats_charged(), charged_between);
    EXPECT_EQ(f.server.chats_charged(),
              charged_before + 1 + (between == Between::kAnotherPaidTurn ? 1 : 0));
    EXPECT_EQ(*f.run(kept_turn(host, "t-long")), Json(nullptr));  // let go once answered
    // The server's kept reply tells the balance of its own time: the one
    // shown is the session's now.
    EXPECT_EQ((*out)["balance"], f.server.session_balance(keys->session_id) +
                                     (*out)["held"].get<std::uint64_t>());
  }
}

TEST_F(ChatTest, StagedPictureResumesOnlyForItsOwnQuestion) {
  session(5'000, 0);
  f.server.set_chat_images(Json::array(
      {Json{{"ref", "p1"}, {"chunks", 2}, {"bytes", 8}, {"mimeType", "image/png"}}}));
  f.server.stage_image("p1", {"AAAA", "BBBB"});
  f.server.drop("image.chunk", 1000);
  ChatArgs a = question("draw");
  a.messages[0]["attachments"] = Json::array({Json{{"mimeType", "image/png"}, {"uploadId", "u1"}}});
  auto first = run(a);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("image ")) << first.error();
  f.server.drop("image.chunk", 0);
  EXPECT_FALSE(pending());  // answered: only the picture is missing

  ChatArgs other = question("something else");
  other.retry = true;
  auto out = run(other);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(raw_of("chat").size(), 2u);  // a new request: the staged picture is not its own

  ChatArgs again = question("draw");  // Retry resends without the attachment
  again.retry = true;
  out = run(again);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(raw_of("chat").size(), 2u);  // resumed without sending the turn
  EXPECT_EQ((*out)["images"],
            Json::array({Json{{"mimeType", "image/png"}, {"data", "AAAABBBB"}}}));
  EXPECT_EQ((*out)["priceWarning"], nullptr);
  EXPECT_EQ(f.server.chats_charged(), 2);
}

// A paid picture turn stays kept on disk while its pictures download: the
// app closed then replays the request after the restart, which the server
// answers again at no second charge, and lets go once the pictures are in.
TEST_F(ChatTest, APictureTurnStaysKeptUntilItsPicturesAreIn) {
  session(5'000, 0);
  f.server.set_chat_images(Json::array(
      {Json{{"ref", "p1"}, {"chunks", 2}, {"bytes", 8}, {"mimeType", "image/png"}}}));
  f.server.stage_image("p1", {"AAAA", "BBBB"});
  f.server.drop("image.chunk", 1000);  // the download never ends
  ChatArgs a = question("draw");
  a.turn = "t-draw";
  auto first = run(a);
  ASSERT_FALSE(first);
  EXPECT_EQ(f.server.chats_charged(), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / kPendingChatFile));
  EXPECT_EQ(*f.run(kept_turn(host, "t-draw")), (Json{{"model", "test-model"}}));
  const std::string sent = raw_of("chat").back();

  // A new process: no staged download, nothing in memory.
  auto key = turn_key(a, keys->session_id);
  ASSERT_TRUE(f.run(f.t().take_staged_download(*key)));
  f.run(f.t().drop_client());
  f.server.drop("image.chunk", 0);
  ChatArgs retry = question("draw");
  retry.turn = "t-draw";
  retry.retry = true;
  auto out = run(retry);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(raw_of("chat").back(), sent);
  EXPECT_EQ((*out)["images"], Json::array({Json{{"mimeType", "image/png"}, {"data", "AAAABBBB"}}}));
  EXPECT_EQ(f.server.chats_charged(), 1);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kPendingChatFile));
}

// A stop at every step between the start of a paid turn and the page's
// storing of its answer, then a new process and Retry: the question is
// charged once in all, and a promise is made exactly when a request is kept.
TEST_F(ChatTest, AStopAtEveryStepBeforeTheAnswerIsStoredLeavesARetryChargedOnce) {
  // The last: answered, the process ended before the page stored the answer.
  enum class Stop { kStatusLost, kBuilt, kKept, kLostOnTheWay, kChargedReplyLost, kNotStored };
  for (Stop stop : {Stop::kStatusLost, Stop::kBuilt, Stop::kKept, Stop::kLostOnTheWay,
                    Stop::kChargedReplyLost, Stop::kNotStored}) {
    const int i = static_cast<int>(stop);
    SCOPED_TRACE(i);
    session(5'000, f.server.session_counter(keys->session_id));
    const int charged_before = f.server.chats_charged();
    const std::string turn = "t-stop-" + std::to_string(i);
    const std::string text = "question " + std::to_string(i);
    if (stop == Stop::kStatusLost)
      f.server.drop("session.status", 1);
    if (stop == Stop::kBuilt)
      host.stop_at = [](std::string_view step) { return step == "chat request built"; };
    if (stop == Stop::kKept)
      host.stop_at = [](std::string_view step) { return step == "chat request kept"; };
    if (stop == Stop::kLostOnTheWay)
      f.server.drop("chat", 1);
    if (stop == Stop::kChargedReplyLost)
      f.server.drop_after("chat", 1);
    const std::size_t chats_before = raw_of("chat").size();
    if (stop == Stop::kNotStored)
      ASSERT_TRUE(run(named(text, turn), false));
    else
      ASSERT_FALSE(run(named(text, turn)));
    host.stop_at = nullptr;
    const bool sent = raw_of("chat").size() > chats_before;
    EXPECT_EQ(sent, stop >= Stop::kLostOnTheWay);
    EXPECT_EQ(f.server.chats_charged(), charged_before + (stop >= Stop::kChargedReplyLost));

    restart();
    const bool kept = stop >= Stop::kKept;
    EXPECT_EQ(promise(turn), kept ? kPromised : Json(nullptr));
    const std::string first = sent ? raw_of("chat").back() : std::string();
    auto out = run(named(text, turn, true));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["text"], "answer: " + text);
    if (sent) {
      EXPECT_EQ(raw_of("chat").back(), first);  // the same request, byte for byte
    }
    EXPECT_EQ(f.server.chats_charged(), charged_before + 1);
    EXPECT_EQ(promise(turn), Json(nullptr));
  }
}

// A paid request that cannot be kept on disk would be lost with the process
// while the server may charge it: it is not sent.
TEST_F(ChatTest, APaidRequestThatCannotBeKeptIsNotSent) {
  session(5'000, 0);
  std::filesystem::path temp = tmp.path() / kPendingChatFile;
  temp += ".tmp";
  std::filesystem::create_directory(temp);  // the atomic write cannot open it
  ::testing::internal::CaptureStderr();
  auto out = run(named("q", "t-q"));
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with(kNotKept)) << out.error();
  EXPECT_NE(told.find("could not be written"), std::string::npos) << told;
  EXPECT_TRUE(raw_of("chat").empty());
  EXPECT_EQ(f.server.chats_charged(), 0);
  EXPECT_EQ(promise("t-q"), Json(nullptr));
}

// A replay the server refuses, for whatever reason, is never built, signed
// and paid anew by itself: the turn ends with the server's text, the kept
// request is let go and the page offers a knowing "ask again".
TEST_F(ChatTest, ARefusedReplayEndsWithTheServersTextAndIsChargedOnce) {
  session(5'000, 0);
  f.server.drop_after("chat", 1);  // charged, the reply lost
  ASSERT_FALSE(run(named("long question", "t-long")));
  ASSERT_EQ(f.server.chats_charged(), 1);
  const std::string sent = raw_of("chat").back();
  restart();
  f.server.refuse_replays(1, "busy — try again in a moment");
  auto out = run(named("long question", "t-long", true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "busy — try again in a moment");
  EXPECT_EQ(raw_of("chat").size(), 2u);
  EXPECT_EQ(raw_of("chat").back(), sent);
  EXPECT_EQ(f.server.chats_charged(), 1);
  EXPECT_EQ(promise("t-long"), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kPendingChatFile));
  EXPECT_FALSE(pending());
}

// The server keeps the replies of a session's latest 16 charged counters:
// once more were used since a request was kept, no free replay is promised,
// and a Retry of it is refused, not bought again.
TEST_F(ChatTest, NoPromiseOnceTheServerMayHaveForgottenTheReply) {
  session(5'000, 0);
  f.server.drop_after("chat", 1);
  ASSERT_FALSE(run(named("cut off", "t-cut")));
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(run(named("turn " + std::to_string(i), "t-" + std::to_string(i))));
    const bool within = i < static_cast<int>(kServerKeptCounters);
    EXPECT_EQ(promise("t-cut"), within ? kPromised : Json(nullptr)) << i;
  }
  ASSERT_EQ(f.server.chats_charged(), 21);
  restart();
  auto out = run(named("cut off", "t-cut", true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "stale counter");
  EXPECT_EQ(f.server.chats_charged(), 21);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kPendingChatFile));
}

// Every replayed reply tells the balance held now: the session's figure
// plus held credit, not the one the server kept with the reply.
TEST_F(ChatTest, TheBalanceAfterEveryReplayIsTheOneHeldNow) {
  enum class Between { kSecondRetry, kRedemption };
  for (Between between : {Between::kSecondRetry, Between::kRedemption}) {
    SCOPED_TRACE(static_cast<int>(between));
    session(5'000, f.server.session_counter(keys->session_id));
    f.server.drop_after("chat", 1);
    ASSERT_FALSE(run(named("q", "t-q")));
    if (between == Between::kSecondRetry) {
      ASSERT_TRUE(run(named("other", "t-other")));
      f.server.drop_after("chat", 1);  // the first Retry's reply is lost too
      ASSERT_FALSE(run(named("q", "t-q", true)));
    } else {
      book();
      ASSERT_TRUE(f.run(credit::redeem_coconut(host, f.t(), server, kRedeemTickets)));
    }
    restart();
    auto out = run(named("q", "t-q", true));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["balance"],
              f.server.session_balance(keys->session_id) + (*out)["held"].get<std::uint64_t>());
    EXPECT_EQ((*out)["balance"], between == Between::kSecondRetry ? 4'980 : 5'990);
  }
}

// A kept picture turn whose pictures the server no longer stages cannot
// complete: each Retry would replay it and fail again, so it is let go with
// a text that says so, and no promise stays.
TEST_F(ChatTest, AKeptPictureTurnThatCanNoLongerCompleteIsLetGo) {
  session(5'000, 0);
  f.server.set_chat_images(
      Json::array({Json{{"ref", "p1"}, {"chunks", 2}, {"bytes", 8}, {"mimeType", "image/png"}}}));
  for (bool new_process : {false, true}) {
    SCOPED_TRACE(new_process);
    const int charged_before = f.server.chats_charged();
    const std::string text = new_process ? "draw again" : "draw";
    f.server.stage_image("p1", {"AAAA", "BBBB"});
    f.server.drop("image.chunk", 1000);  // interrupted: kept, staged
    ASSERT_FALSE(run(named(text, "t-" + text)));
    f.server.drop("image.chunk", 0);
    f.server.stage_image("p1", {});  // the server no longer holds the picture
    if (new_process) {
      ASSERT_TRUE(f.run(f.t().take_staged_download(*turn_key(question(text), keys->session_id))));
      restart();
    }
    ASSERT_EQ(promise("t-" + text), (Json{{"model", "test-model"}}));
    auto out = run(named(text, "t-" + text, true));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("image download failed: ")) << out.error();
    EXPECT_NE(out.error().find("unknown image chunk"), std::string::npos) << out.error();
    EXPECT_TRUE(out.error().ends_with(kPicturesGone)) << out.error();
    // Nothing left for a Retry to replay and fail on again.
    EXPECT_EQ(promise("t-" + text), Json(nullptr));
    EXPECT_FALSE(pending());
    EXPECT_EQ(f.server.chats_charged(), charged_before + 1);
  }
}

// The plaintext of the kept requests' file, empty when there is none.
std::string kept_plaintext(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kPendingChatFile;
  if (!std::filesystem::exists(file))
    return {};
  auto key = wallet::keychain_key(wallet::kWalletKeyAccount, wallet::kWalletKeyLabel);
  auto doc = common::JsonDocument::parse(tolvenmark::testing::read_file(file));
  EXPECT_TRUE(key && doc);
  auto envelope = wallet::read_envelope(doc->root());
  EXPECT_TRUE(envelope);
  auto plain = wallet::decrypt(*key, *envelope);
  EXPECT_TRUE(plain);
  return std::string(plain->view());
}

// Deleting a conversation lets go of what is kept for its questions (the
// stored conversation names them), a picture download staged for one
// included; deleting the account lets go of everything kept.
TEST_F(ChatTest, DeletingAConversationOrTheAccountLetsGoOfItsKeptRequests) {
  session(5'000, 0);
  runtime::Runtime rt(1, 1);
  app.rt = &rt;
  shell::CommandBodies bodies;
  shell::install_area_bodies(bodies);
  shell::Dispatcher d(std::move(bodies), f.ctx.get_executor(), &app, transport);
  auto invoke = [&](std::string command, Json args) {
    std::optional<shell::Answer> answer;
    EXPECT_TRUE(
        d.dispatch(command, args, nullptr, [&](shell::Answer a) { answer = std::move(a); }));
    for (int i = 0; i < 5000 && !answer; ++i) {
      f.settle();
      std::this_thread::sleep_for(1ms);
    }
    return answer.value_or(std::unexpected(std::string("no answer")));
  };
  auto conversation = [](std::string id, std::vector<std::string> turns) {
    Json messages = Json::array();
    for (const std::string& t : turns) {
      messages.push_back(Json{{"role", "you"}, {"text", "about " + t}, {"turn", t}});
      messages.push_back(Json{{"role", "ai"}, {"text", ""}});
    }
    return Json{{"id", std::move(id)},
                {"title", "t"},
                {"model", "test-model"},
                {"messages", std::move(messages)}};
  };

  f.server.drop_after("chat", 2);
  ASSERT_FALSE(run(named("the secret question", "t-secret")));
  ASSERT_FALSE(run(named("another one", "t-kept")));
  f.server.set_chat_images(
      Json::array({Json{{"ref", "p1"}, {"chunks", 1}, {"bytes", 4}, {"mimeType", "image/png"}}}));
  f.server.stage_image("p1", {"AAAA"});
  f.server.drop("image.chunk", 1000);
  ASSERT_FALSE(run(named("draw", "t-draw")));  // kept, its download staged
  f.server.drop("image.chunk", 0);
  ASSERT_NE(kept_plaintext(tmp.path()).find("the secret question"), std::string::npos);
  ASSERT_TRUE(invoke("vault_save", Json{{"session", conversation("c-1", {"t-secret", "t-draw"})}}));
  ASSERT_TRUE(invoke("vault_save", Json{{"session", conversation("c-2", {"t-kept"})}}));

  auto removed = invoke("vault_remove", Json{{"id", "c-1"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(promise("t-secret"), Json(nullptr));
  EXPECT_EQ(promise("t-draw"), Json(nullptr));
  EXPECT_EQ(promise("t-kept"), (Json{{"model", "test-model"}}));
  EXPECT_EQ(kept_plaintext(tmp.path()).find("the secret question"), std::string::npos);
  EXPECT_FALSE(f.run(f.t().take_staged_download(*turn_key(question("draw"), keys->session_id))));

  auto deleted = invoke("account_delete", Json{{"force", true}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kPendingChatFile));
  EXPECT_EQ(promise("t-kept"), Json(nullptr));
}

TEST_F(ChatTest, FreeTurnIsUnsignedAndNeverKept) {
  session(0, 0);
  ChatArgs a = question("hi", true);
  a.live = true;
  auto out = run(a);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), R"({"text":"answer: hi","usage":{"billing":{"priceKelvo":0}},"images":[]})");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"chat"}));
  EXPECT_EQ(key_order(Json::parse(raw_of("chat")[0])),
            "v,kind,id,model,messages,stream,live,chunkedImages,app");
  f.server.drop("chat", 1);
  ASSERT_FALSE(run(a));
  EXPECT_FALSE(pending());
  a.retry = true;
  ASSERT_TRUE(run(a));
  EXPECT_EQ(raw_of("chat").size(), 3u);
}

TEST_F(ChatTest, FailuresBeforeAnythingIsSent) {
  const std::string no_phrase = account::from_mnemonic("not a phrase").error().message();
  struct Case {
    bool free;
    std::optional<std::string> phrase;  // none: no account
    bool data_dir;
    std::string error;
  } cases[] = {
      {false, std::nullopt, true, std::string(kNoAccount)},
      {false, "not a phrase", true, no_phrase},
      {false, std::string(account->mnemonic.view()), false, "no data directory here"},
      {true, std::string(account->mnemonic.view()), false, "no data directory here"},
  };
  const credit::Host kept = host;
  for (const auto& c : cases) {
    change([&](wallet::Wallet& w) {
      w.mnemonic.reset();
      if (c.phrase)
        w.mnemonic.emplace(*c.phrase);
    });
    host = kept;
    if (!c.data_dir)
      host.data_dir = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("no data directory here"));
      };
    auto out = run(question("q", c.free));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_TRUE(kinds().empty());
}

// The page is told at once that the turn waits behind another operation
// (a collect or a resumed payment can hold the lock for a reply deadline).
TEST_F(ChatTest, WaitsForTheOperationLockAndReleasesItOnEveryPath) {
  session(0, 0);  // no credit, no book: the turn fails after its status query
  auto op = std::make_optional(f.run(f.t().begin_op()));
  documents::EmitEvent emit = [this](std::string_view e, const Json& p) { return app.emit(e, p); };
  ChatContext cx{host, f.t(), *link, std::move(emit)};
  auto waiting = f.spawn(chat(std::move(cx), question("q")));
  f.advance(10s);
  EXPECT_FALSE(*waiting);
  // "chat-route" only once the lock is held.
  EXPECT_EQ(app.take(), (std::vector<std::string>{"chat-waiting"}));
  EXPECT_TRUE(f.server.requests().empty());
  op.reset();
  f.advance(1s);
  ASSERT_TRUE(*waiting);
  EXPECT_EQ((*waiting)->error(), kNoCredit);
  EXPECT_EQ(app.take(), (std::vector<std::string>{"chat-route"}));
  auto again = f.spawn(f.t().begin_op());  // released on the failure path
  f.settle();
  EXPECT_TRUE(*again);
}

TEST_F(ChatTest, TheCataloguesTimeOutIsTheDeadlineUpToTheCap) {
  struct Case {
    Json timeout;
    int seconds;
  } cases[] = {{300000, 300}, {Json(1'000'000'000'000u), 600}, {"300000", 120}};
  for (const auto& c : cases) {
    f.run(f.t().set_cached_models(
        Json::array({Json{{"model", "test-model"}, {"timeoutMs", c.timeout}}})));
    f.server.drop("chat", 1);
    documents::EmitEvent emit = [this](std::string_view e, const Json& p) {
      return app.emit(e, p);
    };
    ChatContext cx{host, f.t(), *link, std::move(emit)};
    auto waiting = f.spawn(chat(std::move(cx), question("q", true)));
    f.advance(std::chrono::seconds(c.seconds) - 1s);
    EXPECT_FALSE(*waiting) << c.timeout;
    f.advance(2s);
    ASSERT_TRUE(*waiting) << c.timeout;
    EXPECT_EQ((*waiting)->error(), transport::kNoReplyInTime);
  }
}

// A dialog that never shows; save_image only needs one to be installed.
class NoDialog : public documents::SaveDialog {
 public:
  void ask(std::string, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
};

TEST_F(ChatTest, ThroughTheDispatcher) {
  session(5'000, 0);
  runtime::Runtime rt(1, 1);
  shell::CommandBodies bodies;
  shell::install_shell_bodies(bodies);
  shell::install_area_bodies(bodies, &rt, std::make_shared<NoDialog>());
  EXPECT_TRUE(bodies.unfilled().empty());

  shell::CommandBodies mine;
  shell::install_area_bodies(mine);
  shell::Dispatcher d(std::move(mine), f.ctx.get_executor(), &app, transport);
  auto invoke = [&](Json args) {
    std::optional<shell::Answer> answer;
    EXPECT_TRUE(d.dispatch("chat", args, nullptr, [&](shell::Answer a) { answer = std::move(a); }));
    for (int i = 0; i < 200 && !answer; ++i)
      f.advance(1s);
    return answer.value_or(std::unexpected(std::string("no answer")));
  };
  struct Case {
    Json args;
    std::string error_key;
  } cases[] = {
      {Json{{"model", "test-model"}, {"messages", user("q")}, {"maxTokens", "100"}}, "maxTokens"},
      {Json{{"messages", user("q")}}, "model"},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.args);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with("invalid args `" + c.error_key + "` for command `chat`"))
        << a.error();
  }
  EXPECT_TRUE(f.server.requests().empty());
  auto a = invoke(Json{{"model", "test-model"},
                       {"messages", user("q")},
                       {"maxTokens", nullptr},
                       {"bigReply", true},
                       {"live", false}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["text"], "answer: q");
  EXPECT_EQ((*a)["balance"], 4'990);
  EXPECT_EQ(app.take(), (std::vector<std::string>{"chat-route", "chat-sent"}));
  EXPECT_EQ(key_order(Json::parse(raw_of("chat")[0])),
            "v,kind,id,model,messages,stream,sessionId,counter,sig,publicKey,chunkedImages,app");
}

}  // namespace
}  // namespace tolvenmark::chat
