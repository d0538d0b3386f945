// Writes the seeds that only the project's own encoders can make (curve
// points, sealed texts, packed books, fragments): fuzz_seeds DIR writes
// DIR/<target>/<seed>. scripts/fuzz-smoke runs it before the targets; the
// plain-text seeds live in tests/fuzz/corpus/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/base64.h"
#include "common/bech32.h"
#include "credit/purse.h"
#include "ecash/ecash.h"
#include "ecash/records.h"
#include "mixnet/bandwidth/chain_wire.h"
#include "mixnet/credentials/ticket_book.h"
#include "mixnet/gateway_requests/binary.h"
#include "mixnet/gateway_requests/text.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/message.h"
#include "mixnet/packets/packets.h"
#include "mixnet/packets/reply.h"
#include "support/purses.h"
#include "vault/vault.h"
#include "wallet/envelope.h"
#include "wallet/wallet.h"

using namespace tolvenmark;
namespace fs = std::filesystem;

namespace {

// Builds sample inputs in memory with the project's encoders and writes each one as a file in its
// target's directory. main stores the output root here before it calls a builder, because put
// resolves its paths against it; the builders share no other state. Text goes through put_picked
// when its target expects a leading selector byte, and through put when the target takes the file
// whole. Keys, generator seeds and field values are fixed in the code. Where an encoder's result
// is tested and turns out to be a failure, that one seed is left out and the rest still follow.
fs::path g_root;

// Creates the target's directory when it is missing, so the first seed of a target needs no setup.
// A file of the same name is truncated and replaced, and binary mode keeps newline bytes from
// being translated on platforms that do so.
void put(const std::string& target, const std::string& name, common::ByteSpan bytes) {
  fs::create_directories(g_root / target);
  std::ofstream out(g_root / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, common::as_bytes(text));
}
// A seed behind the target's one picking byte.
void put_picked(const std::string& target, const std::string& name, std::uint8_t pick,
                std::string_view text) {
  // The prefix is built by count, so pick 0 still yields one real zero byte. Pick 2 before the
  // text "{}" gives three bytes: 2, then the two braces.
  put(target, name, std::string(1, static_cast<char>(pick)) + std::string(text));
}

// A key all of one byte, as the targets use.
template <std::size_t N>
crypto::SecretArray<N> filled(std::uint8_t v) {
  crypto::SecretArray<N> k;
  std::fill(k.data(), k.data() + N, v);
  return k;
}

void ticket_books() {
  const auto purse = credit::testing::counted_purse(50, 3);
  mixnet::credentials::IssuedTicketBook book(
      purse.wallet.signatures, 3, 7, purse.user.secret_key,
      std::chrono::year_month_day{std::chrono::year(2026), std::chrono::March, std::chrono::day(10)},
      mixnet::credentials::TicketType::V1MixnetEntry);
  // The packed result is a temporary that lives until this full statement ends, so the span into
  // it stays valid while put writes the file.
  put("ticket_book_fuzz", "book", book.pack().data.span());
}

void ecash_records() {
  const auto purse = credit::testing::counted_purse(50, 3);
  const std::string t = "ecash_records_fuzz";
  put_picked(t, "signature", 2, ecash::to_json_text(purse.coin_sigs.front()));
  // The reference points into purse, which has to outlive the lambdas below that capture it.
  // Taking front() also requires that the purse holds at least one coin signature.
  const auto& s = purse.coin_sigs.front();
  // The blinded form is assembled from the h and s parts of an ordinary coin signature, so no
  // blinding step runs here.
  put_picked(t, "blinded", 3, ecash::to_json_text(ecash::BlindedSignature{s.h, s.s}));
  put_picked(t, "vk", 4, ecash::to_json_text(purse.vk));
  put_picked(t, "secret", 5, ecash::to_json_text(purse.user.secret_key));
  put_picked(t, "public", 6, ecash::to_json_text(purse.user.public_key));
  put_picked(t, "keypair", 7, ecash::to_json_text(purse.user));
  put_picked(t, "wallet_signatures", 8, ecash::to_json_text(purse.wallet.signatures));
  put_picked(t, "wallet", 9, ecash::to_json_text(purse.wallet));
  // The signature's JSON is spliced in without quotes, so it becomes a nested value and not a
  // string. This seed and the Spend one below share pick 0 and differ in their outer key.
  put_picked(t, "fed_withdraw", 0,
             "{\"Withdraw\":{\"blinded\":" +
                 ecash::to_json_text(ecash::BlindedSignature{s.h, s.s}) + "}}");
  put_picked(t, "fed_spend", 0, R"({"Spend":{"accepted":true,"verdict":"ok"}})");
  // The signer APIs' little-endian binary forms.
  auto le = [&](const std::string& name, std::uint8_t pick, auto write) {
    // The encoded bytes can contain zeros, so the view handed to put_picked is made from pointer
    // and length. The local bytes must stay alive until that call has returned.
    const auto bytes = common::encode(common::ByteOrder::kLittle, write);
    put_picked(t, name, pick,
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  le("vk_le", 12, [&](common::CodecWriter& w) { ecash::write_verification_key(w, purse.vk); });
  le("signature_le", 13, [&](common::CodecWriter& w) { ecash::write_signature(w, s); });
  le("coin_index_le", 14, [&](common::CodecWriter& w) {
    ecash::write_annotated_coin_index_signature(w, {s, 3});
  });
  le("expiration_le", 15, [&](common::CodecWriter& w) {
    ecash::write_annotated_expiration_date_signature(w, {s, 1767225600, 1767139200});
  });
  put_picked(t, "fed_reply", 1,
             R"({"v":1,"kind":"coconut","id":"a","fed":{"Error":{"message":"no"}}})");
}

void files() {
  const std::string t = "files_fuzz";
  put_picked(t, "purse", 2, credit::testing::purse_text(5));
  wallet::Wallet w;
  w.server = "server";
  w.session_index = 2;
  w.coconut_purses = {credit::testing::purse_text(2)};
  // One rendering serves two seeds, the plain wallet and the sealed one, so both hold the same
  // text. The variable also keeps the storage behind view() alive.
  const auto text = wallet::to_pretty_json(w);
  put_picked(t, "wallet", 0, text.view());
  // The wallet, vault and pending chat seeds are all sealed under this key. A reader that holds a
  // different key cannot open them, so the value has to change on both sides together.
  const wallet::Key key = filled<32>(0x33);
  if (auto sealed = wallet::encrypt(key, common::as_bytes(text.view())))
    put_picked(t, "wallet_sealed", 1, *sealed);
  vault::Record record{1700000000000,
                       vault::Json::parse(R"({"id":"s1","title":"t","model":"m",)"
                                          R"("messages":[{"role":"user","content":"hi"}]})")};
  if (auto sealed = vault::seal(key, record))
    put_picked(t, "vault_sealed", 3, *sealed);
  const auto stored = filled<32>(0x44);
  // The stored key is written as base64 text, not as its 32 raw bytes.
  put_picked(t, "keyring", 6, common::base64_encode(stored.span()));
  put_picked(t, "withdrawal", 7, credit::testing::withdrawal_text(3, "server", "refused"));
  const std::string kept =
      R"({"key":"s1:00ff","request":{"v":1,"kind":"chat","id":"a","counter":2}})";
  if (auto sealed = wallet::encrypt(key, common::as_bytes(kept)))
    put_picked(t, "pending_chat", 8, *sealed);
}

void gateway() {
  // The result is dereferenced without a test, so the length given here must remain one that
  // try_from_bytes accepts.
  const auto key = *mixnet::gateway_requests::SharedSymmetricKey::try_from_bytes(
      common::Bytes(32, 0x42));
  const common::Bytes payload(64, 0x61);
  if (auto blob = mixnet::gateway_requests::BinaryData::make_encrypted_blob(1, payload, key))
    put("gateway_frame_fuzz", "sealed", *blob);
  using mixnet::gateway_requests::RegistrationHandshake;
  put("registration_handshake_fuzz", "payload",
      RegistrationHandshake(RegistrationHandshake::HandshakePayload{6, common::Bytes(80, 7)})
          .to_json_text());
  put("registration_handshake_fuzz", "error",
      RegistrationHandshake(RegistrationHandshake::HandshakeError{"no"}).to_json_text());
}

void packets() {
  using mixnet::packets::Fragment;
  std::string records;
  // Builds one fragment and appends it to records behind a single length byte. A fragment that
  // cannot be built adds nothing, so the records around it stay well framed.
  auto add = [&](std::int32_t id, std::uint8_t total, std::uint8_t current,
                 std::optional<std::int32_t> previous, std::optional<std::int32_t> next) {
    common::Bytes payload(8, 0x70);
    auto f = Fragment::try_new(payload, id, total, current, previous, next, 64);
    // The first try uses 8 filler bytes. If only the length is refused, the error carries the
    // expected one, so the payload is resized to it and tried once more. The right length for a
    // given position in a set therefore need not be worked out here.
    if (!f && f.error().kind == mixnet::packets::ChunkingError::Kind::InvalidPayloadLengthError) {
      payload.resize(f.error().expected, 0x70);
      f = Fragment::try_new(payload, id, total, current, previous, next, 64);
    }
    if (!f)
      return;
    auto bytes = f->into_bytes();
    // The length prefix is one byte, so a fragment must not exceed 255 bytes or a reader would
    // split the records in the wrong place.
    records.push_back(static_cast<char>(bytes.size()));
    records.append(bytes.begin(), bytes.end());
  };
  // Two sets come out of these calls: id 5 is complete with its single fragment, and id 6 needs
  // both fragment 1 and fragment 2 of 2. No set names a previous or next one.
  add(5, 1, 1, std::nullopt, std::nullopt);
  add(6, 2, 1, std::nullopt, std::nullopt);
  add(6, 2, 2, std::nullopt, std::nullopt);
  put("fragment_fuzz", "sets", records);

  std::array<std::uint8_t, 32> seed{};
  crypto::ChaCha20Rng rng(seed);
  mixnet::packets::AckKey ack_key(filled<16>(0x5a));
  auto sealed = mixnet::packets::prepare_identifier(
      rng, ack_key, mixnet::packets::FragmentIdentifier{7, 1}.to_bytes());
  put("ack_fuzz", "ack", sealed);
  put("ack_fuzz", "cover", mixnet::packets::prepare_identifier(
                              rng, ack_key, mixnet::packets::kCoverFragmentIdentifier.to_bytes()));

  mixnet::bandwidth::orud::QuerySmartContractStateResponse response;
  response.data = common::to_bytes(common::as_bytes(std::string_view(R"({"shares":[]})")));
  put("chain_protobuf_fuzz", "response", response.encode());
}

// Three mix nodes and a gateway, always routed in that order.
class FixedRoutes final : public mixnet::packets::ZelRouteProvider {
 public:
  // The counter n supplies each node's first field, the last byte of its address and both of its
  // private keys, so n = 3 gives keys made of the byte 3. The gateway must be added last, since
  // gateway() and empty_route_to_egress take the back of the list.
  FixedRoutes() {
    using mixnet::packets::ed25519::PrivateKey;
    for (std::uint8_t n = 1; n <= 4; ++n) {
      crypto::Array<32> seed{};
      seed.fill(n);
      nodes_.push_back({n, mixnet::packets::ZelNodeRoutingAddress::ipv4({10, 0, 0, n}, 1789),
                        PrivateKey(seed).public_key(),
                        mixnet::packets::x25519::PrivateKey(filled<32>(n)).public_key()});
    }
  }
  const mixnet::packets::ed25519::PublicKey& gateway() const { return nodes_.back().identity_key; }
  // The generator and the requested gateway are ignored: the route is all four nodes in stored
  // order, whatever the caller asks for.
  std::expected<mixnet::packets::Route, mixnet::packets::ZelTopologyError> random_route_to_egress(
      crypto::Rng&, const mixnet::packets::ed25519::PublicKey&) const override {
    mixnet::packets::Route route;
    for (const auto& node : nodes_)
      route.push_back(mixnet::packets::to_sphinx_node(node));
    return route;
  }
  // The route without mix hops still holds one node, the gateway, so it is not an empty list.
  std::expected<mixnet::packets::Route, mixnet::packets::ZelTopologyError> empty_route_to_egress(
      const mixnet::packets::ed25519::PublicKey&) const override {
    return mixnet::packets::Route{mixnet::packets::to_sphinx_node(nodes_.back())};
  }
  std::uint32_t key_rotation_id() const override { return 2; }

 private:
  std::vector<mixnet::packets::RoutingNode> nodes_;
};

// SURB lists in both encodings, and one SURB alone.
void surb_lists() {
  using namespace mixnet::packets;
  FixedRoutes routes;
  std::array<std::uint8_t, 32> seed{};
  crypto::ChaCha20Rng rng(seed);
  crypto::Array<32> id_seed{};
  id_seed.fill(9);
  // The recipient sits behind the gateway of the same provider, so its address and the routes
  // built for it name the same last node.
  const Recipient own(mixnet::packets::ed25519::PrivateKey(id_seed).public_key(),
                      mixnet::packets::x25519::PrivateKey(filled<32>(9)).public_key(), routes.gateway());
  // Returns up to n SURBs, each marked Even. One that fails to construct is skipped, so callers
  // cannot count on getting n.
  auto list = [&](bool legacy, bool no_hops, std::size_t n) {
    std::vector<ReplySurbWithKeyRotation> surbs;
    for (std::size_t i = 0; i < n; ++i)
      if (auto surb = ReplySurb::construct(rng, own, std::chrono::milliseconds(10), legacy, routes,
                                           no_hops))
        surbs.push_back({std::move(*surb), SphinxKeyRotation::Even});
    return surbs;
  };
  const std::string t = "surb_list_fuzz";
  struct Case {
    const char* name;
    bool legacy, no_hops;
  } cases[] = {{"v2", false, false}, {"v1", true, false}, {"v2_no_hops", false, true}};
  // Each case puts two SURBs in a list, with the legacy flag telling v1 from v2 and the third case
  // asking for v2 without hops.
  for (const auto& c : cases)
    if (auto content = RepliableMessageContent::additional_surbs(list(c.legacy, c.no_hops, 2)))
      put(t, c.name, content->into_bytes());
  auto one = list(false, false, 1);
  // The list may have come back empty, and front() on an empty vector is undefined. The seed is
  // the bare SURB with no list around it.
  if (!one.empty())
    put(t, "one", one.front().reply_surb.to_bytes());

  const std::string r = "reply_body_fuzz";
  const common::Bytes hello{'h', 'e', 'l', 'l', 'o'};
  // The target for these seeds hands its whole input to the reply reader, the repliable reader and
  // the padding remover in turn, so a pick byte in front would spoil them.
  put(r, "data", ReplyMessage::new_data_message(hello).into_bytes());
  put(r, "surb_request", ReplyMessage::new_surb_request_message(own, 5).into_bytes());
  if (auto content = RepliableMessageContent::data(hello, list(false, false, 1)))
    put(r, "repliable", RepliableMessage{AnonymousSenderTag::new_random(rng), *content}.into_bytes());
  PaddedMessage padded = ZelMessage::reply(ReplyMessage::new_data_message(hello))
                             .pad_to_full_packet_lengths(64);
  put(r, "padded", padded.bytes());
}

// Signer shares and the directory's signer records, keyed with a real key.
void signers() {
  const auto purse = credit::testing::counted_purse(50, 3);
  std::vector<std::uint8_t> raw(20, 40);
  // Twenty bytes are 160 bits, which divide evenly into 32 groups of five, so nothing has to be
  // padded. Each run of five bytes of 40 becomes 5, 0, 20, 2, 16, 10, 1, 8.
  auto groups = common::convert_bits(raw, 8, 5, true);
  const std::string owner = *common::bech32_encode("n", *groups);
  put_picked("signer_address_fuzz", "address", 0, owner);
  vault::Json share{{"share", purse.vk.to_bs58()}, {"announce_address", "http://127.0.0.1:1/"},
                    {"node_index", 3}, {"owner", owner}, {"epoch_id", 2}, {"verified", true}};
  // The target branches on whether the pick is even or odd: 0 above sends the bare address to the
  // address parser, and 1 sends this record to the share reader. The record reuses that address as
  // its owner.
  put_picked("signer_address_fuzz", "share", 1, share.dump());

  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n";
  std::string framed;
  // The head's length goes first as two bytes, high byte first. This head is 51 characters long,
  // so the bytes are 0 and 51; the JSON body follows the head with no length of its own.
  framed.push_back(static_cast<char>(head.size() >> 8));
  framed.push_back(static_cast<char>(head.size()));
  framed += head;
  put_picked("directory_response_fuzz", "vk", 3, framed + "{\"key\":" + ecash::to_json_text(purse.vk) + "}");
}

}  // namespace

int main(int argc, char** argv) {
  // Anything but exactly one argument stops here with status 2, before a directory or file is
  // created.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  g_root = argv[1];
  ticket_books();
  ecash_records();
  files();
  gateway();
  packets();
  signers();
  surb_lists();
  return 0;
}
