// Gateway set-up's failures against the in-memory stores and the loopback
// gateway: each leaves the stores as they were.
#include "mixnet/client_core/init/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>

#include "common/log.h"
#include "mixnet/storage/gateways_details.h"
#include "support/gateway/gateway.h"
#include "support/gateway/protocol.h"

namespace tolvenmark::mixnet::client_core::init {
namespace {

namespace log = common::log;
using test::gateway::GatewayDouble;
using test::gateway::GatewayProtocol;
using test::gateway::HandshakeScript;

// The result is kept by the coroutine itself: some of these have no empty form.
template <typename T>
asio::awaitable<void> keep(asio::awaitable<T> op, std::optional<T>* out) {
  // If the operation throws, nothing is emplaced and the exception goes to the completion handler
  // in run.
  out->emplace(co_await std::move(op));
}

// Drives one coroutine to its end on the calling thread and returns its value. It runs one handler
// at a time and stops once the completion handler has set the flag, even if other handlers are
// still queued.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  // The coroutine and the handler write to locals of this function through a pointer and
  // references. That holds because the loop below does not end before the handler has run.
  asio::co_spawn(io, keep(std::move(op), &out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // A context that ran out of work in an earlier call stays stopped, and run_one would then return
  // at once without running anything. Without the restart, the second use of the same context
  // would loop forever.
  io.restart();
  while (!done)
    io.run_one();
  // Rethrowing here makes an exception surface in the calling test. It must come before the
  // dereference, since the result is empty after a throw.
  if (error)
    std::rethrow_exception(error);
  return std::move(*out);
}

std::array<std::uint8_t, 32> seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> out{};
  out.fill(v);
  return out;
}

// Public: the cases' lambdas reach the fixture through a reference to it.
class GatewaySetupTest : public ::testing::Test {
 public:
  // The fixed seed gives the double its identity. The protocol is attached and its
  // supportedProtocol answer set here, so each test starts with a gateway that can be asked for
  // its version.
  GatewaySetupTest() : protocol_(seed(4)) {
    protocol_.attach(gateway_);
    protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
  }

  // Taken from the double's own public key, so the ids in requests, stored details and expected
  // messages all name the gateway that really answers.
  packets::ed25519::PublicKey gateway_id() const {
    return *packets::ed25519::PublicKey::from_bytes(protocol_.identity_public_key());
  }
  // The double as the directory would list it.
  RoutingNode gateway_node() const {
    RoutingNode n{7, packets::ZelNodeRoutingAddress::ipv4({127, 0, 0, 1}, 1789), gateway_id(),
                  packets::x25519::PublicKey(crypto::Array<32>{})};
    // The port is the one the double listens on, which lets set-up and the latency probe connect
    // to it. There is no host name and no secure port, so only plain WebSocket is on offer.
    n.entry = packets::EntryDetails{{*packets::IpAddress::parse("127.0.0.1")}, std::nullopt,
                                    gateway_.ws_port(), std::nullopt};
    return n;
  }
  // TLS is not demanded, because the listed node has no secure port and would be refused if it
  // were.
  GatewaySelection specified() const {
    return {GatewaySelection::Specified{false, false, gateway_id().to_base58_string()}};
  }
  // The listener address differs on purpose from the double's. A test can then tell whether the
  // stored details were kept or were replaced by data from the listing.
  GatewayRegistration stored_registration() const {
    return GatewayRegistration::from(GatewayDetails::remote(
        GatewayPublishedData::create({"ws://10.9.9.9:9/", std::nullopt}), nullptr, gateway_id()));
  }
  // Counts the stored gateways by reading the store itself. A failed read counts as zero.
  std::size_t stored() {
    auto all = run(io_, details_.all_gateways());
    return all ? all->size() : 0;
  }

  // Members are destroyed in reverse order, so the protocol goes before the gateway it was
  // attached to, and the context goes last.
  asio::io_context io_;
  GatewayDouble gateway_;
  GatewayProtocol protocol_;
  InMemEphemeralKeys keys_{crypto::os_rng()};
  storage::InMemGatewaysDetails details_;
};

TEST_F(GatewaySetupTest, FailuresLeaveTheStoresAsTheyWere) {
  const std::string id = gateway_id().to_base58_string();
  struct Case {
    const char* name;
    bool stored_before;
    // Null when there is nothing to arrange. Just the handshake row sets it, and the last check in
    // the loop uses that to tell which row should reach the gateway.
    std::function<void(GatewaySetupTest&)> prepare;
    std::function<std::expected<void, ClientCoreError>(GatewaySetupTest&)> act;
    std::string message;  // the error, from its start
    const char* warning;  // a warn line, from its start; none: no warn line
  };
  // Drops the successful result so that set-up and refresh, which return different types, fit the
  // one signature of the table's act field.
  auto set_up = [](GatewaySetupTest& t, GatewaySetup setup) -> std::expected<void, ClientCoreError> {
    auto r = run(t.io_, setup_gateway(std::move(setup), t.keys_, t.details_));
    if (!r)
      return std::unexpected(std::move(r.error()));
    return {};
  };
  const Case cases[] = {
      {"an unknown stored gateway", false, nullptr,
       [&](GatewaySetupTest& t) {
         // The store is empty in this row, so loading has nothing to find, and the failure comes
         // without a connection.
         return set_up(t, {GatewaySetup::MustLoad{id}});
       },
       fmt::format("gateway details for gateway \"{}\" are unavailable", id), nullptr},
      {"registering with a stored gateway", true, nullptr,
       [&](GatewaySetupTest& t) {
         // The gateway is listed and reachable, so the stored entry alone causes the refusal. It
         // comes before any connection is made, as the accepted count shows.
         return set_up(t, {GatewaySetup::New{t.specified(), {t.gateway_node()}, nullptr}});
       },
       fmt::format("this client has already registered with gateway {}", id), nullptr},
      {"a failed handshake", false,
       [](GatewaySetupTest& t) {
         test::gateway::HandshakeOptions hs;
         hs.script = HandshakeScript::kRemoteError;
         t.protocol_.set_handshake(hs);
       },
       [&](GatewaySetupTest& t) {
         // The same request as in the row above, but with an empty store. It gets as far as the
         // handshake, and the store must still be empty after that fails.
         return set_up(t, {GatewaySetup::New{t.specified(), {t.gateway_node()}, nullptr}});
       },
       fmt::format("gateway client error ({}): ", id),
       "[client_core] Failed to register with the gateway "},
      {"a refresh of a gateway gone from the listing", true, nullptr,
       [](GatewaySetupTest& t) {
         // The listing passed in is empty, so the stored gateway cannot be found in it, and its
         // old published data must stay.
         return run(t.io_, refresh_gateway_published_data(t.details_, t.stored_registration(),
                                                          {}, false, false));
       },
       fmt::format("no gateway with id: {}", id), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the store and the handshake script are reset first. Otherwise
    // a gateway stored by one row, or the failing handshake, would carry over into the next.
    details_ = storage::InMemGatewaysDetails();
    protocol_.set_handshake({});
    if (c.stored_before) {
      ASSERT_TRUE(run(io_, details_.store_gateway_details(stored_registration())));
    }
    if (c.prepare)
      c.prepare(*this);
    // The count runs on across the rows, so each row compares it with its own starting value. Log
    // capture also begins here, after the preparation, and so covers just the action.
    const std::size_t accepted = gateway_.accepted();
    log::CapturedLines lines;
    auto got = c.act(*this);
    ASSERT_FALSE(got);
    // The handshake error ends with the client's own text, so only the start is compared.
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    EXPECT_EQ(stored(), c.stored_before ? 1u : 0u);
    if (c.stored_before) {
      // Still the stored listeners, not the double's.
      auto kept = run(io_, details_.load_gateway_details(id));
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->details.as_remote()->published_data.listeners.primary,
                "ws://10.9.9.9:9/");
    }
    // The check for a null warning comes before the text comparison, which keeps a null pointer
    // from reaching starts_with.
    std::size_t warnings = 0;
    for (const auto& l : lines.lines())
      warnings += l.level == log::Level::kWarn && c.warning && l.text.starts_with(c.warning);
    EXPECT_EQ(warnings, c.warning ? 1u : 0u);
    // Only the handshake case reaches the gateway.
    EXPECT_EQ(gateway_.accepted() > accepted, c.prepare != nullptr);
  }
}

TEST_F(GatewaySetupTest, ACustomChoiceStoresItsDataWithoutAConnection) {
  const std::string id = gateway_id().to_base58_string();
  const std::size_t accepted = gateway_.accepted();
  // The list of nodes is empty, since a custom gateway is taken from the given id and data and is
  // not looked up.
  auto got = run(io_, setup_gateway({GatewaySetup::New{
                                        {GatewaySelection::Custom{id, common::Bytes{1, 2}}},
                                        {},
                                        nullptr}},
                                    keys_, details_));
  ASSERT_TRUE(got) << got.error().message();
  // No connection was opened, so there is no authenticated client to hand over. The unchanged
  // accepted count at the end confirms it.
  EXPECT_FALSE(got->authenticated_client);
  EXPECT_FALSE(got->exipred_details());
  EXPECT_EQ(got->gateway_id(), gateway_id());
  auto kept = run(io_, details_.load_gateway_details(id));
  ASSERT_TRUE(kept);
  // The pointer is null when the details are of another kind, so the test has to stop here before
  // the data is read through it.
  ASSERT_NE(kept->details.as_custom(), nullptr);
  EXPECT_EQ(kept->details.as_custom()->data, (common::Bytes{1, 2}));
  EXPECT_EQ(gateway_.accepted(), accepted);
}

// Three pings over a WebSocket to the node's entry address, averaged.
TEST_F(GatewaySetupTest, TheLatencyProbe) {
  // The measurement keeps a pointer to the node it was given, so the node must be a named object
  // that outlives the result. The address comparison below relies on this.
  const RoutingNode reachable = gateway_node();
  log::CapturedLines lines;
  auto measured = run(io_, measure_latency(reachable));
  ASSERT_TRUE(measured) << measured.error().message();
  EXPECT_EQ(measured->gateway, &reachable);
  EXPECT_GT(measured->latency.count(), 0);
  // The probe logs one trace line per ping, which is the only way to see here that it took three
  // samples and not one.
  std::size_t pings = 0;
  for (const auto& l : lines.lines())
    pings += l.level == log::Level::kTrace && l.text.starts_with("[client_core] current ping time: ");
  EXPECT_EQ(pings, 3u);

  // Without entry details there is no address to connect to. The error names node 7, the id set in
  // gateway_node.
  RoutingNode no_entry = gateway_node();
  no_entry.entry.reset();
  auto refused = run(io_, measure_latency(no_entry));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("node 7 ({}) does not support mixnet entry mode",
                        gateway_id().to_base58_string()));

  RoutingNode closed = gateway_node();
  closed.entry->ws_port = test::gateway::closed_port();
  // A refused connection has to come back as an error value. If it were thrown, run would rethrow
  // it and the test would fail.
  EXPECT_FALSE(run(io_, measure_latency(closed)));
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::init
