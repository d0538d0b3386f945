// The built program over the local network, end to end: its page scripted
// through the test-build hook under Xvfb, with a private D-Bus session, an
// unlocked keyring and a fresh data directory. The script walks the paid
// road (free turn, invoice, collect, redeem, paid turns) while this test
// plays the payer: it pays the first invoice, and turns overcharge on before
// it pays the second, so the next paid turn must come back flagged.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "chat/price_check.h"
#include "credit/withdraw.h"
#include "localnet/chat_server_node.h"
#include "localnet/network.h"
#include "shell/window_launch.h"

namespace tolvenmark::localnet {
namespace {

namespace window = tolvenmark::testing::window;
using namespace std::chrono_literals;
using window::Json;

TEST(AppEndToEndTest, ThePaidRoadThroughTheBuiltProgram) {
  ASSERT_NO_FATAL_FAILURE(window::require_tools());
  const window::fs::path dir = window::temp_dir();
  const window::fs::path state = dir / "localnet";
  LocalNetwork network({state, 1});
  const auto details = network.write_details();
  ChatServerNode chat(network);
  const std::string server = chat.address();

  window::LaunchSettings settings;
  settings.details = details;
  settings.env = {{"TOLVENMARK_TEST_NODE_DIRECTORY", network.directory_origin()},
                  {"TOLVENMARK_TEST_NODE_STATUS", network.directory_origin()},
                  {"KELVO_SERVER_ADDRESS", server}};
  settings.timeout_s = 240;
  auto launched = std::async(
      std::launch::async, [&] { return window::launch(TOLVENMARK_E2E_PAID_SCRIPT, dir, settings); });

  // The payer: each invoice is paid once it was raised; the second only
  // after overcharge is on.
  std::size_t paid = 0;
  while (launched.wait_for(100ms) != std::future_status::ready) {
    const auto ids = chat.model().invoices().ids();
    if (paid < ids.size() && paid < 2) {
      if (paid == 1)
        chat.model().set_overcharge(true);
      EXPECT_EQ(chat.model().invoices().pay(ids[paid]), std::nullopt);
      ++paid;
    }
  }
  const window::Launch l = launched.get();
  const auto refusals = network.refusals();
  window::fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(window::expect_report(l));
  const Json& r = l.report["results"];
  const window::DumpOnFailure dump{r, 1};
  ASSERT_NO_FATAL_FAILURE(window::expect_clean_end(l));
  EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);

  EXPECT_EQ(r["started"], true);
  EXPECT_EQ(r["perf"]["ok"], true) << r["perf"];
  EXPECT_EQ(r["ping"]["ok"], true) << r["ping"];
  {
    SCOPED_TRACE("state: the catalogue and the server in use");
    const Json& s = r["state"];
    ASSERT_EQ(s["ok"], true) << s;
    EXPECT_EQ(s["value"]["server"], server);
    std::vector<std::string> models;
    for (const Json& m : s["value"]["models"])
      models.push_back(m.value("model", ""));
    EXPECT_EQ(models, (std::vector<std::string>{kFreeModel, kPaidModel}));
  }
  EXPECT_EQ(r["account"]["ok"], true) << r["account"];
  EXPECT_EQ(r["free"]["value"]["text"], "answer: hello over the mix network") << r["free"];
  {
    SCOPED_TRACE("an invoice for 1 USD, paid, collected as one book and redeemed");
    const Json& inv = r["invoice"];
    ASSERT_EQ(inv["ok"], true) << inv;
    EXPECT_EQ(inv["value"]["amountUsd"], 1);
    EXPECT_EQ(inv["value"]["amountKelvo"], 100'000);
    EXPECT_EQ(r["invoiceStatus"]["value"]["status"], "paid") << r["invoiceStatus"];
    EXPECT_EQ(r["collect"]["value"], (Json{{"collected", 100'000}, {"held", 100'000}}))
        << r["collect"];
    ASSERT_EQ(r["redeem"]["ok"], true) << r["redeem"];
    EXPECT_GT(r["redeem"]["value"]["balance"].get<std::uint64_t>(), 0u) << r["redeem"];
  }
  const Json question = Json::array({Json{{"role", "user"}, {"content", "how far is the moon?"}}});
  {
    SCOPED_TRACE("a paid turn at the fair price: no warning");
    const Json& p = r["paid"];
    ASSERT_EQ(p["ok"], true) << p;
    EXPECT_EQ(p["value"]["text"], "answer: how far is the moon?");
    EXPECT_EQ(p["value"]["priceWarning"], nullptr);
    const auto fair = chat::fair_price_estimate(kPaidModel, chat::Json::parse(question.dump()),
                                                "answer: how far is the moon?");
    ASSERT_TRUE(fair.has_value());
    EXPECT_EQ(p["value"]["usage"]["billing"]["priceKelvo"], *fair);
  }
  {
    SCOPED_TRACE("with overcharge on: the warning, and the server flagged");
    EXPECT_EQ(r["markerStatus"]["value"]["status"], "paid") << r["markerStatus"];
    const Json& o = r["overcharged"];
    ASSERT_EQ(o["ok"], true) << o;
    const Json& w = o["value"]["priceWarning"];
    ASSERT_TRUE(w.is_object()) << o;
    EXPECT_EQ(w["kind"], "overcharge");
    EXPECT_EQ(w["charged"], 4 * w["fairEstimate"].get<std::uint64_t>() + 51);
    EXPECT_EQ(r["collectFlagged"], (Json{{"ok", false},
                                         {"error", std::string(credit::kFlaggedNoWithdraw)},
                                         {"ms", r["collectFlagged"]["ms"]}}));
  }
}

}  // namespace
}  // namespace tolvenmark::localnet
