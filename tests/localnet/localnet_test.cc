// The local network as a client meets it: the network-details file, the
// directory's view of the nodes, and a packet that crosses every TCP link to
// come back to its sender with its acknowledgement.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "localnet/links.h"
#include "localnet/network.h"
#include "mixnet/directory_api/models/api_ext/api_ext.h"
#include "mixnet/directory_api/test_support.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_client/test_support.h"
#include "mixnet/network_defaults/details_file.h"
#include "mixnet/sphinx/zel_packet.h"
#include "support/bandwidth/recording_provider.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/mixnode.h"
#include "support/mixnode/router.h"

namespace tolvenmark::localnet {
namespace {

namespace fs = std::filesystem;
namespace gc = mixnet::gateway_client;
namespace da = mixnet::directory_api;
namespace packets = mixnet::packets;
namespace sphinx = mixnet::sphinx;
using namespace std::chrono_literals;

// Each call returns a different path, built from the process id and a counter, so tests running
// side by side don't meet in one folder. Leftovers under that name are removed, and the folder
// itself is not created here.
fs::path fresh_state() {
  static int n = 0;
  fs::path p = fs::temp_directory_path() /
               ("tolvenmark-localnet-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  return p;
}

class LocalNetworkTest : public gc::testing::RoutedLoopTest {
 protected:
  LocalNetworkTest() : state_(fresh_state()) {
    // The script is shared so that a ticket provider built in make_client works on the same one
    // the fixture holds.
    script_ = std::make_shared<test_support::bandwidth::RecordingTicketProvider::Script>();
  }
  // A test body's locals are gone before the fixture is destroyed, so a network declared in a test
  // has stopped using the folder by the time it is removed.
  ~LocalNetworkTest() override { fs::remove_all(state_); }

  // The builder gets a fake resolver and has secure DNS switched off, so the directory's URL is
  // reached without asking a real name server. A request that hangs fails after 5 s instead of
  // stalling the test.
  da::Client directory(const std::string& url) {
    auto builder = da::ClientBuilder::create(url);
    da::InnerClientConfig config = da::registry::default_builder();
    config.total_timeout = 5s;
    config.resolver = da::testing::fake_resolver();
    builder->with_inner_config(config).with_secure_dns(false);
    return *builder->build();
  }

  // The router is given the fixture's two senders, which is why acknowledgements turn up in
  // ack_rx_ and messages in msg_rx_, where the tests drain them. The config holds a pointer to
  // clock_, so a client must not outlive the fixture.
  gc::GatewayClient make_client(const std::string& ws_url, const packets::ed25519::PublicKey& gw) {
    gc::GatewayClientConfig cfg = gc::GatewayClientConfig::new_default();
    cfg.clock = &clock_;
    return gc::GatewayClient::create(
        io_.get_executor(), std::move(cfg),
        gc::GatewayConfig{gc::GatewayListeners{ws_url, std::nullopt}, gw}, identity(), nullptr,
        gc::PacketRouter(*ack_tx_, *msg_tx_, token_),
        std::make_unique<test_support::bandwidth::RecordingTicketProvider>(script_),
        mixnet::statistics::ClientStatsSender(token_), nullptr, token_);
  }

  // A client of the network's gateway, authenticated and listening, and the
  // route the directory gives through the mix nodes to that gateway.
  struct Connected {
    std::vector<sphinx::Node> route;
    // Kept apart from the route because along() needs the first hop as an IP address and port,
    // while the route holds addresses already packed for Sphinx.
    std::uint16_t first_mix_port = 0;
    // Optional because the client can only be made once the directory has given the gateway's port
    // and identity key.
    std::optional<gc::GatewayClient> client;
  };

  // Fills `out` instead of returning a value, since ASSERT_* needs a void function. Callers wrap
  // the call in ASSERT_NO_FATAL_FAILURE, as otherwise a test would go on with an empty client.
  void connect(LocalNetwork& network, Connected& out) {
    auto dir = directory(network.directory_url());
    auto gateways = run(da::zel_api::get_all_basic_entry_assigned_nodes_with_metadata(dir));
    auto mixes = run(da::zel_api::get_all_basic_active_mixing_assigned_nodes_with_metadata(dir));
    ASSERT_TRUE(gateways.has_value() && mixes.has_value());
    const auto& g = gateways->nodes.at(0);
    ASSERT_TRUE(g.entry.has_value());
    // Order matters: the mix nodes come first, as the directory lists them, and the gateway last,
    // because the gateway is the hop that hands the packet to the client. The first mix node here
    // must be the one whose port is kept below.
    for (const auto& m : mixes->nodes)
      out.route.push_back(route_node(m));
    out.route.push_back(route_node(g));
    out.first_mix_port = mixes->nodes.at(0).mix_port;
    out.client.emplace(make_client("ws://127.0.0.1:" + std::to_string(g.entry->ws_port) + "/",
                                   g.ed25519_identity_pubkey));
    // Authentication comes before listening: it needs its own answers from the gateway's socket
    // before that socket is given over to incoming mixnet messages.
    ASSERT_TRUE(run(out.client->perform_initial_authentication()).has_value());
    ASSERT_TRUE(out.client->start_listening_for_mixnet_messages().has_value());
  }

  // Uses only the node's first listed address and expects it to be IPv4, since four octets and the
  // mix port are what gets packed.
  static sphinx::Node route_node(const da::models::SkimmedNodeV1& n) {
    const auto& ip = n.ip_addresses.at(0);
    EXPECT_FALSE(ip.v6);
    return sphinx::Node{testing::mixnode::ipv4_address(ip.octets[0], ip.octets[1], ip.octets[2],
                                                       ip.octets[3], n.mix_port),
                        n.x25519_sphinx_pubkey.to_bytes()};
  }

  // Builds a Sphinx packet addressed to this fixture's own client: the destination is the client's
  // identity public key, so whatever leaves the last hop comes back to the sender. `payload_size`
  // must leave room beyond the message; the tests put 21 bytes into a payload of 38.
  common::Bytes build(const std::vector<sphinx::Node>& route,
                      std::size_t payload_size,
                      common::ByteSpan message) {
    sphinx::Destination d;
    const auto key = identity()->public_key().to_bytes();
    std::copy(key.begin(), key.end(), d.address.bytes.begin());
    // One delay for each hop, 1 ms apiece, so a packet over three mix nodes and the gateway
    // carries four.
    const std::vector<sphinx::Delay> delays(route.size(), sphinx::Delay::new_from_millis(1));
    auto packet = sphinx::ZelPacket::sphinx_build(true, payload_size, message, route, d, delays);
    EXPECT_TRUE(packet.has_value());
    return *packet->to_bytes();
  }

  // A packet along the connection's route, handed to its first mix node.
  packets::MixPacket along(const Connected& c, std::size_t payload_size, common::ByteSpan message) {
    return packets::MixPacket(
        packets::ZelNodeRoutingAddress::ipv4({127, 0, 0, 1}, c.first_mix_port),
        sphinx::ZelPacket(*sphinx::SphinxPacket::from_bytes(build(c.route, payload_size, message))),
        packets::PacketType::Mix, packets::SphinxKeyRotation::Even);
  }

  // Takes what is waiting without blocking and appends it to `into`, so repeated calls gather
  // packets that arrive in separate batches. The count is of packets, not batches.
  std::size_t drain(runtime::Receiver<gc::PacketBatch>& rx, std::vector<common::Bytes>& into) {
    std::size_t n = 0;
    while (auto batch = rx.try_recv())
      for (auto& p : *batch) {
        into.push_back(std::move(p));
        ++n;
      }
    return n;
  }

  fs::path state_;
  std::shared_ptr<test_support::bandwidth::RecordingTicketProvider::Script> script_;
};

// Two networks run one after the other over the same state folder. The first pass notes the
// gateway's identity and the first mix node's Sphinx key, and the second must find both unchanged.
// Ports are compared with the running network in each pass, not with the earlier one.
TEST_F(LocalNetworkTest, DetailsPointAtTheDirectoryAndKeysSurviveARestart) {
  std::array<std::uint8_t, 32> identity_before{};
  crypto::Array<32> mix_key_before{};
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(run_number);
    // Declared inside the loop, so the first network is destroyed before the second opens the same
    // folder.
    LocalNetwork network({state_, 1});
    std::ifstream in(network.write_details());
    std::stringstream text;
    text << in.rdbuf();
    auto details = mixnet::network_defaults::parse_network_details(text.str());
    ASSERT_TRUE(details.has_value()) << details.error();
    EXPECT_EQ(details->network.directory_api_urls(),
              std::vector<std::string>{network.directory_url()});
    ASSERT_TRUE(details->gateway_directory.has_value());
    EXPECT_EQ(details->gateway_directory->node_directory_origin, network.directory_origin());

    auto client = directory(network.directory_url());
    auto gateways = run(da::zel_api::get_all_basic_entry_assigned_nodes_with_metadata(client));
    auto mixes = run(da::zel_api::get_all_basic_active_mixing_assigned_nodes_with_metadata(client));
    ASSERT_TRUE(gateways.has_value() && mixes.has_value());
    ASSERT_EQ(gateways->nodes.size(), 1u);
    ASSERT_EQ(mixes->nodes.size(), 3u);
    const auto& g = gateways->nodes[0];
    EXPECT_EQ(g.ed25519_identity_pubkey.to_bytes(), network.gateway(0).identity_public_key());
    ASSERT_TRUE(g.entry.has_value());
    EXPECT_EQ(g.entry->ws_port, network.gateway(0).socket().ws_port());
    if (run_number == 0) {
      identity_before = g.ed25519_identity_pubkey.to_bytes();
      mix_key_before = mixes->nodes[0].x25519_sphinx_pubkey.to_bytes();
    } else {
      EXPECT_EQ(g.ed25519_identity_pubkey.to_bytes(), identity_before);
      EXPECT_EQ(mixes->nodes[0].x25519_sphinx_pubkey.to_bytes(), mix_key_before);
    }
  }
}

TEST_F(LocalNetworkTest, PacketCrossesEveryLinkAndItsAckComesBack) {
  LocalNetwork network({state_, 1});
  Connected c;
  ASSERT_NO_FATAL_FAILURE(connect(network, c));
  const auto& route = c.route;
  auto& client = *c.client;

  // The plaintext has three parts: 19 bytes naming the acknowledgement's first hop (7 address
  // bytes, then 12 zeros), the acknowledgement packet itself, and the 1643-byte body. The client
  // must receive the body alone, so the first two parts have to be taken off on the way.
  common::Bytes plaintext(19, 0);
  std::copy_n(route[0].address.bytes.begin(), 7, plaintext.begin());
  const common::Bytes ack = build(route, 38, common::Bytes(21, 0xAC));
  plaintext.insert(plaintext.end(), ack.begin(), ack.end());
  const common::Bytes body(1643, 0x42);
  plaintext.insert(plaintext.end(), body.begin(), body.end());
  ASSERT_TRUE(run(client.send_mix_packet(along(c, 2065, plaintext))).has_value());

  // The message and the acknowledgement travel separately and may arrive in either order, so the
  // loop gathers both until each has shown up.
  std::vector<common::Bytes> messages, acks;
  ASSERT_TRUE(drive([&] {
    drain(*msg_rx_, messages);
    drain(*ack_rx_, acks);
    return !messages.empty() && !acks.empty();
  }));
  EXPECT_EQ(messages, std::vector<common::Bytes>{body});
  EXPECT_EQ(acks, std::vector<common::Bytes>{common::Bytes(21, 0xAC)});
  EXPECT_TRUE(network.refusals().empty());
}

TEST_F(LocalNetworkTest, OutOfBandwidthStopsPacketsAtTheGatewayUntilSwitchedOff) {
  LocalNetwork network({state_, 1});
  Connected c;
  ASSERT_NO_FATAL_FAILURE(connect(network, c));
  auto& client = *c.client;

  // An acknowledgement-sized packet: it comes back whole to its sender.
  auto packet = [&] { return along(c, 38, common::Bytes(21, 0xAC)); };
  std::vector<common::Bytes> acks;
  // One round sets the switch, sends a packet and checks its fate. Running it off, on and off
  // again shows that the same connection recovers without a new authentication.
  auto round = [&](bool exhausted) {
    SCOPED_TRACE(exhausted);
    network.set_out_of_bandwidth(exhausted);
    // The gateway's counter runs on across rounds, so it is read before the send and judged by
    // difference: unchanged when exhausted, one more otherwise.
    const auto forwarded = network.gateway(0).forwarded();
    // The send succeeds even when the gateway is out of bandwidth. The refusal arrives later as a
    // message, so the exhausted case waits for its effect on the client.
    ASSERT_TRUE(run(client.send_mix_packet(packet())).has_value());
    if (exhausted) {
      // The gateway's typedError sets the client's bandwidth to what it
      // has: none; the packet went nowhere.
      ASSERT_TRUE(drive([&] { return client.bandwidth().remaining() == 0; }));
      EXPECT_EQ(network.gateway(0).forwarded(), forwarded);
      return;
    }
    // Emptied so that an acknowledgement from an earlier round cannot satisfy this one. The wait
    // also wants bandwidth above zero, which after the exhausted round means the client has learnt
    // its new figure.
    acks.clear();
    ASSERT_TRUE(drive([&] {
      drain(*ack_rx_, acks);
      return !acks.empty() && client.bandwidth().remaining() > 0;
    }));
    EXPECT_EQ(acks, std::vector<common::Bytes>{common::Bytes(21, 0xAC)});
    EXPECT_EQ(network.gateway(0).forwarded(), forwarded + 1);
  };
  round(false);
  round(true);
  round(false);
  EXPECT_TRUE(network.refusals().empty()) << ::testing::PrintToString(network.refusals());
}

// Packets keep streaming into the gateway's link while the network goes
// away: nothing may still be delivering into the gateway once it is gone.
TEST_F(LocalNetworkTest, GoesAwayWhileALinkDeliversToTheGateway) {
  // Held by pointer so that the test can destroy the network at a chosen moment, while the writer
  // is still sending.
  auto network = std::make_unique<LocalNetwork>(LocalNetworkOptions{state_, 1});
  const auto& address = network->gateway(0).mix_address().bytes;
  // Bytes 1 and 2 of the packed address hold the port, high byte first: 0x1F and 0x90 give 0x1F90,
  // or 8080.
  const auto port = static_cast<std::uint16_t>((address[1] << 8) | address[2]);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Frames the gateway peels and refuses, as fast as the link takes them;
  // the stream ends when the socket is shut below.
  std::thread writer([fd] {
    // A frame is a four-byte length, high byte first, and then its body. The bytes 00 00 04 00 say
    // 1024, which must match the body's size or the link would read later lengths from the middle
    // of a body.
    std::vector<std::uint8_t> frame(4 + 1024, 0x5C);
    frame[0] = frame[1] = 0;
    frame[2] = 0x04;
    frame[3] = 0x00;
    // Without MSG_NOSIGNAL, writing to a connection the network has closed would raise SIGPIPE and
    // end the test process. Here it returns an error, and that or a short write ends the loop.
    while (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size())) {
    }
  });
  // Deliveries are under way once the gateway has refused one.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (network->refusals().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(network->refusals().empty());
  // Destroyed before the socket is shut: shutting it first would end the stream and leave nothing
  // being delivered during the teardown.
  network.reset();
  ::shutdown(fd, SHUT_RDWR);
  // Joined before the descriptor is closed, as the number could otherwise be reused while the
  // writer still sends to it.
  writer.join();
  ::close(fd);
}

// Covers both edges of the allowed range: a length of 0, and one above the largest frame, which is
// 1048576 bytes.
TEST(TcpLinksTest, FramesOfNoOrOversizedLengthAreRefused) {
  struct Case {
    std::uint32_t length;
    const char* complaint;
  } cases[] = {
      {0, "link: refused a frame of 0 bytes"},
      {kMaxLinkFrame + 1, "link: refused a frame of 1048577 bytes"},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> complaints;
    std::size_t packets_seen = 0;
    // Declared after the mutex, the lists and the condition variable its callbacks refer to, so it
    // is destroyed before them.
    TcpLinks links([&](std::string what) {
      std::lock_guard lock(mutex);
      complaints.push_back(std::move(what));
      changed.notify_all();
    });
    const auto port = links.listen([&](std::uint16_t) -> TcpLinks::Handler {
      return [&](common::Bytes) {
        std::lock_guard lock(mutex);
        ++packets_seen;
      };
    });
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // The length goes out high byte first: 1048577 is 0x00100001, sent as 00 10 00 01. No body
    // follows, so the refusal must come from the length alone.
    const std::uint8_t head[4] = {
        static_cast<std::uint8_t>(c.length >> 24), static_cast<std::uint8_t>(c.length >> 16),
        static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
    boost::asio::write(socket, boost::asio::buffer(head));
    // Declared last, so it is released before the links are destroyed; a callback waiting for the
    // mutex is then not held up during their shutdown.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return !complaints.empty(); });
    EXPECT_EQ(complaints, std::vector<std::string>{c.complaint});
    EXPECT_EQ(packets_seen, 0u);
  }
}

}  // namespace
}  // namespace tolvenmark::localnet
