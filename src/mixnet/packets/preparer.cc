// Forward and reply chunks, and reply SURB batches.
#include "mixnet/packets/preparer.h"

#include <cstdlib>
#include <optional>
#include <type_traits>

#include "common/log.h"
#include "crypto/parallel.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sphinx/delays.h"

namespace tolvenmark::mixnet::packets {
namespace {

// Turns fragments into sendable packets. The total plaintext size picks a size class, a SURB-ack
// is built and placed before a key field and the encrypted fragment, and the result goes out over
// a fresh route to the recipient or through a reply SURB, which needs no route here. Topology and
// ack failures come back as errors, while a fragment that fits no size class aborts the process,
// so fragments must be cut to size beforehand. Single chunks draw from the shared rng_ directly;
// batches of chunks and of reply SURBs give each piece its own stream.
[[noreturn]] void internal_error(const char* what) {
  common::log::error("{}", what);
  std::abort();
}

// The cipher keeps the fragment's length, so the result is exactly ack, key field and fragment
// added up, the sum the callers looked up a size class for.
ZelPayload assemble(common::Bytes surb_ack,
                    common::ByteSpan key_field,
                    const Fragment& fragment,
                    const stream_cipher::Key& key) {
  common::Bytes body = fragment.into_bytes();
  // With a constant IV the key alone decides the keystream, so one key must not encrypt two
  // fragments. Regular payloads draw a new ephemeral key per call, and reply payloads use the key
  // of a SURB that is spent with them.
  stream_cipher::encrypt_in_place(key, stream_cipher::zero_iv(), body);
  ZelPayload out = std::move(surb_ack);
  out.reserve(out.size() + key_field.size() + body.size());
  common::append(out, key_field);
  common::append(out, body);
  return out;
}

// Builds `count` pieces side by side, piece i from its own stream. The seeds
// are drawn in order, so a seeded source gives the same pieces however they
// are scheduled.
template <typename Build>
auto side_by_side(crypto::Rng& rng, std::size_t count, Build build) {
  using Piece = std::invoke_result_t<Build&, crypto::Rng&, std::size_t>;
  std::vector<crypto::ChaCha20Rng> sources;
  sources.reserve(count);
  // Seeding ends before the first build starts, so no build touches `rng` itself, which need not
  // cope with concurrent use.
  for (std::size_t i = 0; i < count; ++i)
    sources.push_back(crypto::ChaCha20Rng::from(rng));
  // Optional slots spare Piece a default constructor. Each build writes only its own index, so the
  // slots need no lock and the output order is the index order.
  std::vector<std::optional<Piece>> slots(count);
  crypto::for_each_piece(count, [&](std::size_t i) { slots[i].emplace(build(sources[i], i)); });
  std::vector<Piece> out;
  out.reserve(count);
  // Dereferencing relies on for_each_piece having run every index before it returned. A count of 0
  // skips all of this and gives an empty vector.
  for (auto& slot : slots)
    out.push_back(std::move(*slot));
  return out;
}

}  // namespace

// The public half of the ephemeral pair travels in the clear because the recipient combines it
// with its private key to recompute the cipher key, as recover_plaintext_from_regular_packet does.
// The pair is drawn before the ack is prepared, so a failing ack has still advanced `rng`.
std::expected<ZelPayload, SurbAckRecoveryError> build_regular_payload(
    crypto::Rng& rng,
    const Fragment& fragment,
    SurbAck surb_ack,
    const x25519::PublicKey& recipient_encryption_key) {
  auto [ephemeral, key] = new_ephemeral_shared_key(rng, recipient_encryption_key);
  auto ack = std::move(surb_ack).prepare_for_sending();
  if (!ack)
    return std::unexpected(ack.error());
  return assemble(std::move(ack->bytes), ephemeral.public_key().to_bytes(), fragment, key);
}

// No key is drawn here: the SURB's maker already holds it. The digest tells that maker which key
// to decrypt with, without putting the key itself in the packet.
std::expected<ZelPayload, SurbAckRecoveryError> build_reply_payload(const Fragment& fragment,
                                                                    SurbAck surb_ack,
                                                                    const SurbEncryptionKey& key) {
  auto ack = std::move(surb_ack).prepare_for_sending();
  if (!ack)
    return std::unexpected(ack.error());
  return assemble(std::move(ack->bytes), key.compute_digest(), fragment, key.key());
}

std::optional<PacketSize> size_class_for(std::size_t plaintext_size, PacketType packet_type) {
  auto size = PacketSize::get_type_from_plaintext(plaintext_size, packet_type);
  // The lookup matches totals only, so it may name a class of the other
  // format, or an ack class, neither of which can carry this payload.
  if (!size || *size == PacketSize::Ack || *size == PacketSize::OutfoxAck)
    return std::nullopt;
  // Both sides are booleans: Mix demands a Sphinx class, and any other packet type demands a class
  // that is not Sphinx.
  if (size->is_sphinx() != (packet_type == PacketType::Mix))
    return std::nullopt;
  // Only an exact fit counts. One byte more or less gives nullopt, which the chunk methods treat
  // as fatal.
  if (size->plaintext_size() != plaintext_size)
    return std::nullopt;
  return *size;
}

// Construction takes one 32-bit draw from `rng`, which shifts everything a seeded source yields
// afterwards. The nonce then stays the same until set_route_nonce replaces it.
MessagePreparer::MessagePreparer(crypto::Rng& rng,
                                 Recipient own_address,
                                 MessagePreparerConfig config)
    : rng_(rng),
      own_address_(own_address),
      config_(config),
      route_nonce_(static_cast<std::int32_t>(rng.next_u32())) {}

// For example, header seed 3 and nonce -2 multiply to 0xFFFFFFFA after wrapping, which reads back
// as -6 and widens to 0xFFFFFFFFFFFFFFFA. Signed multiplication would be undefined on overflow.
std::int64_t MessagePreparer::deterministic_route_seed(const FragmentHeader& header) const {
  // Wrapping product in unsigned arithmetic, then read back as signed and
  // sign-extended.
  std::uint32_t product =
      static_cast<std::uint32_t>(header.seed()) * static_cast<std::uint32_t>(route_nonce_);
  return static_cast<std::int64_t>(static_cast<std::int32_t>(product));
}

// Draws straight from rng_, whereas a batch of one derives a child stream first, so the two calls
// do not give the same packet from the same seed.
std::expected<PreparedFragment, ZelTopologyError> MessagePreparer::prepare_chunk_for_sending(
    const Fragment& fragment,
    const ZelRouteProvider& route_provider,
    const AckKey& ack_key,
    const Recipient& reply_address,
    const Recipient& packet_recipient,
    PacketType packet_type) {
  return prepare_chunk_with(rng_, fragment, route_provider, ack_key, reply_address,
                            packet_recipient, packet_type);
}

// A failure stays in its own slot and does not stop the other fragments. The builds share
// `route_provider` and this preparer's config and nonce, so these must not change while the call
// runs.
std::vector<std::expected<PreparedFragment, ZelTopologyError>>
MessagePreparer::prepare_chunks_for_sending(std::span<const Fragment> fragments,
                                            const ZelRouteProvider& route_provider,
                                            const AckKey& ack_key,
                                            const Recipient& reply_address,
                                            const Recipient& packet_recipient,
                                            PacketType packet_type) {
  return side_by_side(rng_, fragments.size(), [&](crypto::Rng& rng, std::size_t i) {
    return prepare_chunk_with(rng, fragments[i], route_provider, ack_key, reply_address,
                              packet_recipient, packet_type);
  });
}

// Const, and handed its random source, so that several calls can run at once on one preparer. The
// order of the draws from `rng` (ack, ephemeral key, route, delays, packet) is part of the result:
// reordering steps changes what a seeded source produces.
std::expected<PreparedFragment, ZelTopologyError> MessagePreparer::prepare_chunk_with(
    crypto::Rng& rng,
    const Fragment& fragment,
    const ZelRouteProvider& route_provider,
    const AckKey& ack_key,
    const Recipient& reply_address,
    const Recipient& packet_recipient,
    PacketType packet_type) const {
  common::log::debug("Preparing chunk for sending");
  // Stands for what assemble puts before the fragment. It depends on the format because the ack's
  // length does.
  const std::size_t overhead =
      packet_type == PacketType::Mix ? kSphinxForwardOverhead : kOutfoxForwardOverhead;
  auto packet_size = size_class_for(fragment.serialized_size() + overhead, packet_type);
  if (!packet_size)
    internal_error("the message has been incorrectly fragmented");
  const SphinxKeyRotation rotation = SphinxKeyRotation::from(route_provider.key_rotation_id());
  const FragmentIdentifier identifier = fragment.fragment_identifier();

  // The ack travels back to `reply_address` and carries the same identifier that PreparedFragment
  // returns, which is how a returning ack is matched to its fragment.
  auto surb_ack = SurbAck::construct(rng, reply_address, ack_key, identifier.to_bytes(),
                                     config_.ack_delay_mean, route_provider, packet_type,
                                     config_.use_legacy_sphinx_format, config_.no_mix_hops);
  if (!surb_ack)
    return std::unexpected(surb_ack.error());
  // Has to be read before the next statement moves the ack away.
  const sphinx::Delay ack_delay = surb_ack->expected_total_delay();
  auto payload = build_regular_payload(rng, fragment, std::move(*surb_ack),
                                       packet_recipient.encryption_key());
  if (!payload)
    return std::unexpected(ZelTopologyError::payload_builder());

  std::expected<Route, ZelTopologyError> route;
  const ed25519::PublicKey& egress = packet_recipient.gateway();
  // no_mix_hops is tested first, so it overrides deterministic selection.
  if (config_.no_mix_hops) {
    route = route_provider.empty_route_to_egress(egress);
  } else if (config_.deterministic_route_selection) {
    common::log::trace("using deterministic route selection");
    // Only the choice of hops comes from this generator. Fragments whose headers give the same
    // seed take the same path while the nonce and topology stay the same, but delays and packet
    // keys still come from `rng`.
    auto seeded = crypto::ChaCha8Rng::seed_from_u64(
        static_cast<std::uint64_t>(deterministic_route_seed(fragment.header())));
    route = route_provider.random_route_to_egress(seeded, egress);
  } else {
    common::log::trace("using pseudorandom route selection");
    route = route_provider.random_route_to_egress(rng, egress);
  }
  if (!route)
    return std::unexpected(route.error());

  const sphinx::Destination destination = packet_recipient.as_sphinx_destination();
  auto delays = sphinx::generate_hop_delays(config_.packet_delay_mean, route->size(), rng);
  // The builders measure the size class differently: Sphinx takes its payload size, Outfox its
  // plaintext size.
  auto packet = packet_type == PacketType::Mix
                    ? sphinx::ZelPacket::sphinx_build(config_.use_legacy_sphinx_format,
                                                      packet_size->payload_size(), *payload, *route,
                                                      destination, delays, rng)
                    : sphinx::ZelPacket::outfox_build(*payload, *route, destination,
                                                      packet_size->plaintext_size(), rng);
  if (!packet)
    return std::unexpected(ZelTopologyError::from(std::move(packet.error())));
  auto first_hop = first_hop_of(*route);
  if (!first_hop)
    return std::unexpected(first_hop.error());
  // The delay of the last hop, the egress gateway, is left out. With an ack delay of 150 ms and
  // hop delays of 40, 60 and 20 ms, the total is 150 + 40 + 60 = 250 ms.
  return PreparedFragment{
      MixPacket(*first_hop, std::move(*packet), packet_type, rotation),
      ack_delay + sum_without_last(delays),
      identifier,
  };
}

// The SURB is taken by value, so one moved in is gone even when an error is returned, and a retry
// needs another.
std::expected<PreparedFragment, ZelTopologyError> MessagePreparer::prepare_reply_chunk_for_sending(
    const Fragment& fragment,
    const ZelRouteProvider& route_provider,
    const AckKey& ack_key,
    ReplySurbWithKeyRotation reply_surb,
    const Recipient& reply_address,
    PacketType packet_type) {
  common::log::debug("Preparing reply chunk for sending");
  // `packet_type` only chooses the ack's format and so its length. The class is looked up as Mix
  // because the outer packet is Sphinx either way.
  const std::size_t plaintext =
      fragment.serialized_size() + SurbAck::len(packet_type) + kPayloadKeyFieldLength;
  auto packet_size = size_class_for(plaintext, PacketType::Mix);
  if (!packet_size)
    internal_error("the message has been incorrectly fragmented");

  const auto mean = config_.packet_delay_mean;
  // The SURB's maker chose the hop delays and they are not known here, so three mean delays stand
  // in for them: a mean of 50 ms gives 150 ms. Fractions of a millisecond are cut before
  // multiplying, so 1.9 ms gives 3 ms.
  const std::uint64_t mean_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(mean).count());
  const sphinx::Delay reply_delay = sphinx::Delay::new_from_millis(3 * mean_ms);

  const FragmentIdentifier identifier = fragment.fragment_identifier();
  auto surb_ack = SurbAck::construct(rng_, reply_address, ack_key, identifier.to_bytes(),
                                     config_.ack_delay_mean, route_provider, packet_type,
                                     config_.use_legacy_sphinx_format, config_.no_mix_hops);
  if (!surb_ack)
    return std::unexpected(surb_ack.error());
  const sphinx::Delay ack_delay = surb_ack->expected_total_delay();
  auto payload = build_reply_payload(fragment, std::move(*surb_ack), reply_surb.encryption_key());
  if (!payload)
    return std::unexpected(ZelTopologyError::payload_builder());
  // Comes from the SURB and not from `route_provider`, whose rotation may have moved on since the
  // SURB was made.
  const SphinxKeyRotation rotation = reply_surb.key_rotation;
  auto applied = std::move(reply_surb.reply_surb).apply_surb(*payload, *packet_size);
  if (!applied)
    internal_error("a reply SURB refused a payload of its own size class");
  return PreparedFragment{
      MixPacket::from_applied_surb(std::move(*applied), rotation),
      ack_delay + reply_delay,
      identifier,
  };
}

// All or nothing: the first error in index order is returned and the SURBs already built are
// dropped. The format follows the argument, not the config's own legacy flag.
std::expected<std::vector<ReplySurbWithKeyRotation>, ZelTopologyError>
MessagePreparer::generate_reply_surbs(bool use_legacy_sphinx_format,
                                      std::size_t amount,
                                      const ZelRouteProvider& route_provider) {
  // Read once, so the whole batch carries one rotation.
  const SphinxKeyRotation rotation = SphinxKeyRotation::from(route_provider.key_rotation_id());
  auto built = side_by_side(rng_, amount, [&](crypto::Rng& rng, std::size_t) {
    return ReplySurb::construct(rng, own_address_, config_.packet_delay_mean,
                                use_legacy_sphinx_format, route_provider, config_.no_mix_hops);
  });
  std::vector<ReplySurbWithKeyRotation> surbs;
  surbs.reserve(amount);
  for (auto& surb : built) {
    if (!surb)
      return std::unexpected(surb.error());
    surbs.push_back(ReplySurbWithKeyRotation{std::move(*surb), rotation});
  }
  return surbs;
}

}  // namespace tolvenmark::mixnet::packets
