// What the local network tells the application about itself, read as the
// application reads it: its gateways' countries and monikers from the
// directory, and the amounts, addresses and memos of its chat server's
// invoices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <filesystem>
#include <set>

#include "common/bech32.h"
#include "localnet/chat_model.h"
#include "localnet/network.h"
#include "localnet/server_requests.h"
#include "transport/transport.h"

namespace tolvenmark::localnet {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::Json;
using namespace test_requests;

// Starts the local network or its chat model inside the test process and checks what a client
// reads from it. The directory test goes through the real transport over a state directory made
// here, which is emptied first and carries the process id so that parallel runs stay apart. The
// invoice tests skip the network and put JSON requests straight to the model's server. Each of
// them raises an invoice first, then checks the reply or uses its id to ask for the status.
fs::path fresh_state(const char* what) {
  fs::path p = fs::temp_directory_path() /
               ("tolvenmark-answers-" + std::to_string(::getpid()) + "-" + what);
  fs::remove_all(p);
  return p;
}

TEST(LocalAnswersTest, GatewaysNameATwoLetterCountryLikeRealOnes) {
  const fs::path state = fresh_state("directory");
  {
    // The network and transport live in this inner scope so that they are destroyed before the
    // state directory is removed.
    LocalNetwork network({state, 3});
    transport::TransportOptions o;
    // Both directory origins point at the local network, so neither leads the transport elsewhere.
    o.origins = transport::DirectoryOrigins{network.directory_origin(), network.directory_origin()};
    transport::Transport t(std::move(o));
    asio::io_context io;
    // co_spawn only queues the coroutine; io.run() drives it to its end. The future is therefore
    // ready when get() is called, and get() rethrows anything the coroutine threw.
    auto fut = asio::co_spawn(io, t.entry_gateways(), asio::use_future);
    io.run();
    auto gateways = fut.get();
    ASSERT_TRUE(gateways) << gateways.error();
    ASSERT_EQ(gateways->size(), 3u);
    std::set<std::string> countries;
    for (const auto& g : *gateways) {
      SCOPED_TRACE(g.moniker);
      ASSERT_EQ(g.country.size(), 2u) << g.country;
      // The casts matter because isupper is undefined for a negative char other than EOF.
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(g.country[0])) &&
                  std::isupper(static_cast<unsigned char>(g.country[1])))
          << g.country;
      countries.insert(g.country);
      EXPECT_TRUE(g.moniker.starts_with("localnet gateway-"));
      EXPECT_TRUE(g.host.ends_with(".localnet")) << g.host;
      EXPECT_TRUE(g.entry);
    }
    // Gateways of one network stand in different places.
    EXPECT_EQ(countries.size(), 3u);
  }
  fs::remove_all(state);
}

class LocalInvoiceTest : public ::testing::Test {
 protected:
  LocalInvoiceTest() {
    crypto::Array<32> seed{};
    seed.fill(5);
    // Books in memory only.
    model_ = std::make_unique<ChatModel>(ChatModelOptions{seed, std::chrono::milliseconds(0), false, {}});
  }

  Json ask(Json r) { return test_requests::ask(model_->server(), std::move(r)); }
  // The counter gives each invoice of a test its own nonce, n1, then n2 and so on, while the
  // account stays the same.
  Json raise(std::uint64_t usd, const std::string& method, bool testnet) {
    return ask(invoice(account_, usd, method, "n" + std::to_string(++nonce_), testnet));
  }

  std::unique_ptr<ChatModel> model_;
  const Key account_{41};
  int nonce_ = 0;
};

// Returns the address prefix. A missing or undecodable destination gives a phrase that equals no
// expected prefix, so the comparison fails with a readable message.
std::string hrp_of(const Json& option) {
  auto decoded = common::bech32_decode(option.value("destination", ""));
  return decoded ? decoded->hrp : "not bech32";
}

TEST_F(LocalInvoiceTest, QuotesTheDollarsAskedInTheCoinAsked) {
  struct Case {
    std::uint64_t usd;
    std::string method;
    bool testnet;
    std::string coin, amount, hrp;
  };
  // The amounts follow fixed rates: 20 ZEL a dollar, so 3 dollars make 60, and 0.00001 BTC a
  // dollar, so 25 make 0.00025. They are compared as text, so trailing zeros would fail. The
  // testnet flag is echoed in the reply but does not change the prefix: both ZEL rows expect n.
  const Case cases[] = {
      // The test-network purchase: ZEL sent by the faucet with the memo.
      {1, "oru", true, "ZEL", "20", "n"},
      {1, "btc", false, "BTC", "0.00001", "tb"},
      {25, "btc", false, "BTC", "0.00025", "tb"},
      {3, "oru", false, "ZEL", "60", "n"},
  };
  // A set drops repeats, so its final size of 2 shows that the two BTC rows got different
  // addresses.
  std::set<std::string> bitcoin_addresses;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.usd) + " " + c.method);
    const Json reply = raise(c.usd, c.method, c.testnet);
    const std::string id = reply.value("invoiceId", "");
    ASSERT_FALSE(id.empty()) << reply;
    EXPECT_EQ(reply["amountUsd"], c.usd);
    EXPECT_EQ(reply["testnet"], c.testnet);
    // Must hold before options[0] is read below; the reply offers just the coin that was asked
    // for.
    ASSERT_EQ(reply["options"].size(), 1u) << reply;
    const Json& o = reply["options"][0];
    EXPECT_EQ(o["method"], c.coin);
    EXPECT_EQ(o["currency"], c.coin);
    EXPECT_EQ(o["amount"], c.amount);
    EXPECT_EQ(hrp_of(o), c.hrp) << o;
    const std::string to = o.value("destination", "");
    if (c.coin == "ZEL") {
      // The memo ties the transfer to this invoice.
      EXPECT_EQ(o["memo"], id);
      EXPECT_EQ(o["uri"], "zel:" + to + "?amount=" + c.amount + "&memo=" + id);
    } else {
      // A Bitcoin option has no memo field, and the invoice id travels as the label in its URI
      // instead.
      EXPECT_FALSE(o.contains("memo"));
      EXPECT_EQ(o["uri"], "bitcoin:" + to + "?amount=" + c.amount + "&label=" + id);
      bitcoin_addresses.insert(to);
    }
  }
  // Each Bitcoin invoice is paid to an address of its own.
  EXPECT_EQ(bitcoin_addresses.size(), 2u);
}

// The chain-watch line of a ZEL payment shows the block the server last saw.
TEST_F(LocalInvoiceTest, StatusTellsTheWatchedChainsLatestBlock) {
  const std::string id = raise(1, "oru", true).value("invoiceId", "");
  ASSERT_FALSE(id.empty());
  const Json status =
      ask(Json{{"v", 1}, {"kind", "invoice.status"}, {"id", "s"}, {"invoiceId", id}});
  EXPECT_EQ(status["status"], "pending") << status;
  const Json& w = status["watch"];
  EXPECT_EQ(w["connected"], true) << w;
  // Stops the test unless both fields are unsigned numbers, because the get calls below throw on a
  // missing or non-numeric value.
  ASSERT_TRUE(w["height"].is_number_unsigned() && w["lastBlockAgoMs"].is_number_unsigned()) << w;
  EXPECT_GT(w["height"].get<std::uint64_t>(), 1'000'000u) << w;
  // The age is in milliseconds, so the last block must have been seen less than six seconds ago.
  EXPECT_LT(w["lastBlockAgoMs"].get<std::uint64_t>(), 6000u) << w;
}

}  // namespace
}  // namespace tolvenmark::localnet
