// The received-message buffer: payloads decrypted with the client's key,
// fragments parsed, sets reassembled and the messages read. The input mixes
// raw payloads, raw plaintexts and well-formed fragments of its own choice, so
// reassembly and its limits are reached as well as the refusals.
#include "fuzz_input.h"
#include "mixnet/client_core/received_buffer/received_buffer.h"
#include "mixnet/packets/fragment.h"

using namespace tolvenmark;
using namespace tolvenmark::mixnet;
using client_core::received_buffer::ReceivedBufferLimits;
using client_core::received_buffer::ReceivedMessagesBufferInner;

namespace {

// The key pair is built once from a fixed secret, so a saved input replays against the same key in
// any run.
std::shared_ptr<const packets::x25519::KeyPair> local_keys() {
  static const auto keys = [] {
    crypto::SecretArray<32> secret;
    std::fill(secret.data(), secret.data() + 32, 0x11);
    return std::make_shared<const packets::x25519::KeyPair>(
        packets::x25519::KeyPair::from_private_key(packets::x25519::PrivateKey(std::move(secret))));
  }();
  return keys;
}

// One input byte becomes an optional set link: 0 means no link, and 1 to 255 become that positive
// id. Fragments below use ids 1 to 8, so a link of 200 names a set that this case does not build.
std::optional<std::int32_t> link(fuzz::Input& in) {
  const std::uint8_t b = in.byte();
  if (b == 0)
    return std::nullopt;
  return static_cast<std::int32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  runtime::VirtualClock clock;
  ReceivedBufferLimits limits;
  // Small limits let short inputs reach them.
  limits.max_recently_reconstructed = 4;
  limits.max_buffered_message_bytes = 4096;
  ReceivedMessagesBufferInner inner(local_keys(), statistics::ClientStatsSender(task::ShutdownToken{}),
                                    clock, limits);
  while (!in.empty()) {
    std::optional<packets::ZelMessage> message;
    switch (in.byte() % 4) {
      case 0: {
        auto p = in.piece();
        message = inner.process_received_regular_packet(common::Bytes(p.begin(), p.end()));
        break;
      }
      case 1: {
        auto p = in.piece();
        message = inner.recover_from_fragment(common::Bytes(p.begin(), p.end()), p.size());
        break;
      }
      case 2: {
        // Eight ids are few enough that separate records often land in the same set: a byte of 10
        // gives 1 + 10 % 8 = 3.
        const std::int32_t id = 1 + in.byte() % 8;
        const std::uint8_t total = in.byte();
        const std::uint8_t current = in.byte();
        auto previous = link(in);
        auto next = link(in);
        auto p = in.piece(256);
        auto fragment = packets::Fragment::try_new(p, id, total, current, previous, next, 64);
        if (!fragment &&
            fragment.error().kind == packets::ChunkingError::Kind::InvalidPayloadLengthError) {
          // The length a fragment of this place needs, padded from the piece.
          common::Bytes padded(p.begin(), p.end());
          // Resizing works both ways: with 40 expected, a 10-byte piece gains 30 zero bytes and a
          // 60-byte piece loses its last 20.
          padded.resize(fragment.error().expected);
          fragment = packets::Fragment::try_new(padded, id, total, current, previous, next, 64);
        }
        if (fragment) {
          // The round trip is checked first, because the call below moves the bytes away.
          auto bytes = fragment->into_bytes();
          auto again = packets::Fragment::try_from_bytes(bytes);
          if (!again || !(*again == *fragment))
            fuzz::fail();
          message = inner.recover_from_fragment(std::move(bytes), p.size());
        }
        break;
      }
      default:
        // Virtual time moves only here, by 0 to 255 seconds, so sets can grow stale without real
        // waiting. The sweep follows to see the new time.
        clock.advance(std::chrono::seconds(in.byte()));
        inner.maybe_sweep_stale();
        break;
    }
    (void)message;
  }
  return 0;
}
