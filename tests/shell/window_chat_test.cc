// The built program under Xvfb on the local mix network, its page driven
// by clicks: a first run creates an account, accepts the free model's terms,
// sends a question typed into the composer through the network to the
// chat server and shows the answer in the thread.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "localnet/chat_server_node.h"
#include "localnet/network.h"
#include "window_launch.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

using namespace tolvenmark::testing::window;
using namespace std::chrono_literals;
using Ordered = nlohmann::ordered_json;

// Compared with both the last message the server received and the text in the thread, so the page
// script has to type exactly this.
constexpr const char* kQuestion = "Which river runs through Bern?";

// The catalogue this run offers: a paid model first, so the page's default
// is not the free one and the user has to pick it.
Ordered catalogue() {
  // Keys keep the order written here, as this is the ordered JSON type. Only the second model
  // carries a tier, and the explicit array calls keep empty lists from turning into another JSON
  // type.
  return Ordered{
      {"models", Ordered::array({Ordered{{"id", "gpt-5.4-mini"},
                                         {"label", "GPT-5.4 mini"},
                                         {"model", "gpt-5.4-mini"},
                                         {"vendor", "OpenAI"},
                                         {"kind", "text"},
                                         {"timeoutMs", 120000}},
                                 Ordered{{"id", "free-chat"},
                                         {"label", "Free chat"},
                                         {"model", "free-chat"},
                                         {"vendor", "TestCo"},
                                         {"kind", "text"},
                                         {"tier", "free"},
                                         {"timeoutMs", 120000}}})},
      {"identities", Ordered::array()},
      {"update", Ordered{{"required", false}, {"minApp", "0.0.0"}, {"url", ""}}},
      {"testnet", true},
      {"faucetUrl", ""},
      {"card", Ordered{{"enabled", false}, {"minUsd", 5}, {"methods", Ordered::array()}}},
      {"serverVersion", "test"}};
}

// The network, server and program all run inside the inner block, and the checks come after it.
// They set the page's own report against the requests the server recorded, so an answer on screen
// counts only if the question really arrived.
TEST(WindowChatTest, AFirstRunSendsAFreeTurnFromTheComposerAndShowsTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  Launch l;
  std::vector<Ordered> requests;
  std::vector<std::string> refusals;
  std::string server_address;
  {
    tolvenmark::localnet::LocalNetwork network({dir / "state", 1});
    tolvenmark::localnet::ChatServerNode chat(network);
    chat.server().on("models", [](const Ordered&) { return catalogue(); });
    // Kept as a string of its own because the check against the page's server value runs after the
    // chat node is gone.
    server_address = chat.address();
    // The network carries a ping before the program is started, so a failure
    // below is the program's.
    auto probed = tolvenmark::localnet::probe_ping(network, server_address, 60s);
    ASSERT_TRUE(probed.has_value()) << probed.error();

    LaunchSettings settings;
    settings.details = network.write_details();
    settings.env = {{"KELVO_SERVER_ADDRESS", server_address}};
    settings.timeout_s = 220;
    l = launch(TOLVENMARK_E2E_CHAT_SCRIPT, dir, settings);
    // Copied out while the server and network still exist; both are destroyed at the end of this
    // block.
    requests = chat.server().requests();
    refusals = network.refusals();
  }
  // The network keeps its state under this directory, so removal waits until the block above has
  // ended and the network is gone.
  fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  const DumpOnFailure dump{r, 2};
  ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
  EXPECT_EQ(r["pageErrors"], Json::array());
  EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);

  {
    SCOPED_TRACE("the first connect reaches the local network and its catalogue");
    EXPECT_EQ(r["started"], true);
    ASSERT_EQ(r["connected"], true) << r["route"];
    ASSERT_EQ(r["catalogue"], true);
    EXPECT_EQ(r["server"], server_address);
    EXPECT_EQ(r["tutorial"], true);
    // After the tutorial, the default model's terms ask first.
    EXPECT_EQ(r["gatedModel"], "gpt-5.4-mini");
  }
  {
    SCOPED_TRACE("an account is created in the dialog and its phrase shown");
    EXPECT_EQ(r["account"], true);
    EXPECT_EQ(r["phraseWords"], 24);
  }
  {
    SCOPED_TRACE("the free model is picked and its terms accepted");
    EXPECT_EQ(r["termsShown"], true);
    EXPECT_NE(r["termsText"].get<std::string>().find("Free chat"), std::string::npos)
        << r["termsText"];
    EXPECT_EQ(r["acceptBeforeAgree"], true);
    EXPECT_EQ(r["model"], "free-chat");
    EXPECT_EQ(r["modelChip"], "Free chat");
  }
  {
    SCOPED_TRACE("the typed question crosses the network as a free turn");
    EXPECT_EQ(r["sendEnabled"], true);
    ASSERT_EQ(r["answered"], true) << r["thread"];
    // The server also records requests of other kinds. Those, and any without a kind, which reads
    // as an empty string here, are left out before counting.
    std::vector<Ordered> chats;
    for (const auto& q : requests)
      if (q.value("kind", "") == "chat")
        chats.push_back(q);
    ASSERT_EQ(chats.size(), 1u) << ::testing::PrintToString(requests.size());
    EXPECT_EQ(chats[0]["model"], "free-chat");
    // The missing sessionId is what tells a free turn from a paid one; the paid test below counts
    // chats that do carry it.
    EXPECT_FALSE(chats[0].contains("sessionId")) << chats[0].dump();
    ASSERT_TRUE(chats[0]["messages"].is_array() && !chats[0]["messages"].empty());
    EXPECT_EQ(chats[0]["messages"].back()["content"], kQuestion);
    // The extra braces make a one-element array, so a second chat call, even a failed one, would
    // break the equality. The outer parentheses keep the macro from splitting the value at its
    // commas.
    EXPECT_EQ(r["chatCalls"], (Json{{{"cmd", "chat"}, {"ok", true}}}));
  }
  {
    SCOPED_TRACE("the thread shows the question and the server's answer");
    // The chat server's reply is expected to be the question behind a fixed prefix, here "answer:
    // Which river runs through Bern?", which ties the answer shown to the question sent.
    const Json want = {{{"role", "you"}, {"text", kQuestion}},
                       {{"role", "ai"}, {"text", std::string("answer: ") + kQuestion}}};
    ASSERT_TRUE(r["thread"].is_array() && r["thread"].size() == 2) << r["thread"];
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r["thread"][i]["role"], want[i]["role"]);
      // The answer's body may carry the turn's footer after the text.
      EXPECT_TRUE(
          r["thread"][i]["text"].get<std::string>().starts_with(want[i]["text"].get<std::string>()))
          << r["thread"][i];
    }
    EXPECT_EQ(r["price"], "free");
    EXPECT_EQ(r["inputAfter"], "");
  }
}

// The paid road by clicks, the network paying each invoice it raised: Buy,
// the $1 invoice, its credit collected, the paid model and its terms, a
// question sent; the balance shown drops by the charge the footer shows.
TEST(WindowChatTest, APaidTurnBoughtByClicksCostsWhatTheFooterShows) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  Launch l;
  std::vector<Ordered> requests;
  std::vector<std::string> refusals;
  {
    tolvenmark::localnet::LocalNetwork network({dir / "state", 1});
    tolvenmark::localnet::ChatServerNodeOptions options;
    // Nobody in this test pays by hand, so the invoice raised by the click on Buy is settled only
    // through this option.
    options.auto_pay = true;
    options.auto_pay_delay = 1s;
    tolvenmark::localnet::ChatServerNode chat(network, options);
    chat.server().on("models", [](const Ordered&) { return catalogue(); });
    auto probed = tolvenmark::localnet::probe_ping(network, chat.address(), 60s);
    ASSERT_TRUE(probed.has_value()) << probed.error();

    LaunchSettings settings;
    settings.details = network.write_details();
    settings.env = {{"KELVO_SERVER_ADDRESS", chat.address()}};
    // A minute more than the free run gets, as this one also has to raise an invoice and collect
    // its credit before it can ask.
    settings.timeout_s = 280;
    l = launch(TOLVENMARK_E2E_BUY_SCRIPT, dir, settings);
    requests = chat.server().requests();
    refusals = network.refusals();
  }
  fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  const DumpOnFailure dump{r, 2};
  ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
  EXPECT_EQ(r["pageErrors"], Json::array());
  EXPECT_EQ(r["failed"], Json::array());
  EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);

  ASSERT_EQ(r["connected"], true) << r["route"];
  ASSERT_EQ(r["account"], true);
  // The one tile on offer names 100k, which is the 100000 expected below in the collected message,
  // the balance and the held amount.
  EXPECT_EQ(r["tiles"], Json::array({"$1 100k"}));
  ASSERT_EQ(r["invoiced"], true);
  ASSERT_EQ(r["collected"], true) << r["buyStatus"];
  // Searched for rather than compared whole, so other text may stand around the message.
  EXPECT_NE(r["buyStatus"].get<std::string>().find("100000 KELVO collected — held"),
            std::string::npos);
  EXPECT_EQ(r["balanceBefore"], 100000);
  EXPECT_EQ(r["heldBefore"], 100000);

  EXPECT_EQ(r["termsShown"], true);
  EXPECT_EQ(r["model"], "gpt-5.4-mini");
  ASSERT_EQ(r["answered"], true);
  EXPECT_EQ(r["lastRole"], "ai");
  // Checked first because reading a null or a string as a number would throw and hide the reason
  // for the failure.
  ASSERT_TRUE(r["charge"].is_number_unsigned()) << r["charge"];
  const std::uint64_t charge = r["charge"].get<std::uint64_t>();
  // With a charge of zero the balance check below would pass although nothing had been paid.
  EXPECT_GT(charge, 0u);
  EXPECT_EQ(r["price"], std::to_string(charge) + " KELVO");
  // Ties the footer to the wallet: a charge of 250 must show as "250 KELVO" and leave 99750 of the
  // 100000. The subtraction is unsigned, so a balance that rose would wrap to a huge number and
  // fail as well.
  EXPECT_EQ(r["balanceBefore"].get<std::uint64_t>() - r["balanceAfter"].get<std::uint64_t>(),
            charge);

  // Counts only chats with a sessionId, so a question sent as a free turn leaves this at 0 and one
  // sent twice makes it 2; both fail.
  std::size_t paid_chats = 0;
  for (const auto& q : requests)
    if (q.value("kind", "") == "chat" && q.contains("sessionId"))
      ++paid_chats;
  EXPECT_EQ(paid_chats, 1u);
}

}  // namespace
