// The gateway listener's rounds: batches of pushed frames (encrypted binary
// frames under the session key, raw binary, texts, control frames and read
// errors) are decrypted, handled and routed by payload length.
#include <array>

#include "fuzz_input.h"
#include "mixnet/gateway_client/listener.h"
#include "mixnet/gateway_requests/binary.h"

using namespace tolvenmark;
using namespace tolvenmark::mixnet::gateway_client;
using mixnet::gateway_requests::BinaryData;

namespace {

const SharedKey& session_key() {
  static const SharedKey key = [] {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x42);
    return std::make_shared<const SharedSymmetricKey>(*SharedSymmetricKey::try_from_bytes(bytes));
  }();
  return key;
}

// A payload of one of the lengths the router sorts by, or of any length.
common::Bytes payload(fuzz::Input& in) {
  const auto& l = payload_lengths();
  const std::array<std::size_t, 7> lengths{l.sphinx_ack,  l.outfox_ack, l.regular_sphinx,
                                           l.regular_outfox, l.extended8, l.extended16,
                                           l.extended32};
  const std::uint8_t pick = in.byte();
  if (pick < lengths.size()) {
    common::Bytes out(lengths[pick], in.byte());
    return out;
  }
  auto p = in.piece();
  return common::Bytes(p.begin(), p.end());
}

WsRead frame(fuzz::Input& in, crypto::Rng& rng) {
  switch (in.byte() % 6) {
    case 0: {
      const std::uint8_t kind = in.byte();
      auto blob = BinaryData::make_encrypted_blob(kind, payload(in), *session_key(), rng);
      if (!blob)
        return std::nullopt;
      return WsMessage::binary_message(std::move(*blob));
    }
    case 1: {
      auto p = in.piece();
      return WsMessage::binary_message(common::Bytes(p.begin(), p.end()));
    }
    case 2:
      return WsMessage::text_message(std::string(in.text_piece()));
    case 3:
      return WsMessage{WsMessageKind::kPing, {}, {}};
    case 4:
      return std::expected<WsMessage, WsError>(
          std::unexpected(WsError::of(static_cast<WsError::Kind>(in.byte() % 8), "fuzz")));
    default:
      return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<PacketBatch>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<PacketBatch>();
  ListenerState state{PacketRouter(ack_tx, msg_tx, {}),
                      session_key(),
                      ClientBandwidth()};
  std::array<std::uint8_t, 32> seed{};
  crypto::ChaCha20Rng rng(seed);
  while (!in.empty()) {
    std::vector<WsRead> batch;
    const std::size_t n = 1 + in.byte() % kListenerBatch;
    for (std::size_t i = 0; i < n && !in.empty(); ++i)
      batch.push_back(frame(in, rng));
    if (!state.handle_socket_messages(std::move(batch)))
      break;  // the listener would stop here
  }
  return 0;
}
