// Building Sphinx headers. Every offset, label and slice here is shared with
// the mix nodes that unwrap the header.
#include "mixnet/sphinx/header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypto/aes.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/x25519.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

// Builds the fixed-size header that mix nodes peel one layer at a time. Key derivation gives each
// hop an expanded secret holding its keystream key, MAC key and blinding factor. new_versioned
// then works from the last hop back to the first, placing the inner ciphertext and its MAC inside
// the layer around them. The built header keeps the secrets beside the bytes, so payload keys must
// be taken before into_header drops them.
constexpr std::string_view kHkdfInfo =
    "Dwste mou enan moxlo arketa makru kai ena upomoxlio gia na ton topothetisw kai tha kinisw "
    "thn gh.";
// The text feeds every hop key, so one changed byte would break agreement with the nodes; this
// catches a change in length.
static_assert(kHkdfInfo.size() == 97);

// With a fixed IV the keystream depends on the key alone, so reusing an initial secret on the same
// route repeats the streams.
constexpr crypto::Array<16> kZeroIv{};

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i)
    dst[i] ^= src[i];
}

// A zero byte, then the version big-endian: 0x0103 becomes 00 01 03.
void write_version(std::uint8_t* out, std::uint16_t version) {
  out[0] = 0x00;
  out[1] = static_cast<std::uint8_t>(version >> 8);
  out[2] = static_cast<std::uint8_t>(version & 0xFF);
}

// The stream runs one slot past the 300 routing bytes. A node appends 60 zero bytes before
// decrypting, and the filler has to predict what this tail turns them into.
crypto::SecretBytes hop_keystream(const ExpandedSharedSecret& secret) {
  crypto::SecretBytes stream(kStreamLength);
  std::memset(stream.data(), 0, kStreamLength);
  crypto::aes128_ctr::apply_keystream(secret.stream_key(), kZeroIv, stream.mutable_span());
  return stream;
}

// Covers the full 300 encrypted bytes, filler included, and keeps the first 16 of the 32 HMAC
// bytes.
crypto::Array<kHeaderMacLength> header_mac(const ExpandedSharedSecret& secret,
                                           common::ByteSpan enc_routing_information) {
  crypto::Array<32> full = compute_keyed_hmac(secret.header_mac_key(), enc_routing_information);
  crypto::Array<kHeaderMacLength> mac;
  std::copy_n(full.begin(), kHeaderMacLength, mac.begin());
  return mac;
}

}  // namespace

crypto::Array<8> Delay::to_bytes() const {
  crypto::Array<8> out;
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(nanos_ >> (56 - 8 * i));
  return out;
}

ExpandedSharedSecret expand_shared_secret(crypto::FixedSpan<32> shared_secret) {
  crypto::SecretArray<kExpandedSharedSecretLength> out;
  // 288 bytes is far below the HKDF limit, so this cannot fail.
  (void)crypto::hkdf::sha256_into(out.mutable_span(), {}, shared_secret,
                                  common::as_bytes(kHkdfInfo));
  return ExpandedSharedSecret(std::move(out));
}

common::Bytes generate_pseudorandom_bytes(crypto::FixedSpan<16> key,
                                          crypto::FixedSpan<16> iv,
                                          std::size_t length) {
  return crypto::aes128_ctr::keystream(key, iv, length);
}

crypto::Array<32> compute_keyed_hmac(common::ByteSpan key, common::ByteSpan data) {
  return crypto::hmac_sha256(key, data);
}

// Hop i's secret is the X25519 result for its own key, multiplied again by the blinding factor of
// each earlier hop in route order. X25519 clamps every scalar, so the factors cannot be merged
// into one scalar first; five hops therefore take 1+2+3+4+5 = 15 multiplications.
KeyMaterial KeyMaterial::derive(std::span<const Node> route, crypto::FixedSpan<32> initial_secret) {
  KeyMaterial out;
  out.initial_shared_group_element = crypto::x25519::public_key(initial_secret);
  out.expanded_shared_secrets.reserve(route.size());
  std::vector<crypto::SecretArray<32>> blinding_factors;
  blinding_factors.reserve(route.size());
  for (std::size_t i = 0; i < route.size(); ++i) {
    crypto::SecretArray<32> s = crypto::x25519::scalarmult(initial_secret, route[i].pub_key);
    for (const auto& b : blinding_factors)
      s = crypto::x25519::scalarmult(b.span(), s.span());
    ExpandedSharedSecret expanded = expand_shared_secret(s.span());
    // Only later hops use a blinding factor, so the last one is not kept.
    if (i + 1 < route.size()) {
      blinding_factors.emplace_back(expanded.blinding_factor());
    }
    out.expanded_shared_secrets.push_back(std::move(expanded));
  }
  return out;
}

// Keeps a single running scalar, the initial secret times the earlier blinding factors, so each
// hop needs one point multiplication. Without clamping the secrets differ from those of derive,
// and the version has to select the same method on both sides.
KeyMaterial KeyMaterial::derive_legacy(std::span<const Node> route,
                                       crypto::FixedSpan<32> initial_secret) {
  KeyMaterial out;
  crypto::SecretArray<32> acc = crypto::curve25519::scalar_reduce(initial_secret);
  out.initial_shared_group_element = crypto::curve25519::montgomery_base_mul(acc.span());
  out.expanded_shared_secrets.reserve(route.size());
  for (std::size_t i = 0; i < route.size(); ++i) {
    crypto::SecretArray<32> s = crypto::curve25519::montgomery_mul(acc.span(), route[i].pub_key);
    ExpandedSharedSecret expanded = expand_shared_secret(s.span());
    if (i + 1 < route.size()) {
      // The scalar moves on only after this hop's secret is computed, because a hop is blinded by
      // the factors before it and not by its own.
      crypto::SecretArray<32> b = crypto::curve25519::scalar_reduce(expanded.blinding_factor());
      acc = crypto::curve25519::scalar_mul(acc.span(), b.span());
    }
    out.expanded_shared_secrets.push_back(std::move(expanded));
  }
  return out;
}

std::expected<BuiltHeader, Error> SphinxHeader::new_versioned(crypto::FixedSpan<32> initial_secret,
                                                              std::span<const Node> route,
                                                              std::span<const Delay> delays,
                                                              const Destination& destination,
                                                              std::uint16_t version,
                                                              crypto::Rng& rng) {
  const std::size_t n = route.size();
  // The sizes below rely on this range: n - 1 would wrap at zero hops, and a sixth hop would leave
  // no room for the final slot.
  if (n == 0 || n > MAX_PATH_LENGTH) {
    return std::unexpected(make_error(
        ErrorKind::InvalidRouting,
        fmt::format("a route must have between 1 and {} hops, got {}", MAX_PATH_LENGTH, n)));
  }
  if (delays.size() != n) {
    return std::unexpected(
        make_error(ErrorKind::InvalidRouting,
                   fmt::format("route has {} hops while there are {} delays", n, delays.size())));
  }

  KeyMaterial material = uses_legacy_key_derivation(version)
                             ? KeyMaterial::derive_legacy(route, initial_secret)
                             : KeyMaterial::derive(route, initial_secret);
  const auto& secrets = material.expanded_shared_secrets;

  std::vector<crypto::SecretBytes> streams;
  streams.reserve(n);
  for (const auto& s : secrets)
    streams.push_back(hop_keystream(s));

  // Filler: what the last 60·i bytes of hop i's routing information turn
  // into after the hops before it have each shifted in their keystream tail.
  crypto::SecretBytes filler(kSlotLength * (n - 1));
  if (!filler.empty())
    std::memset(filler.data(), 0, filler.size());
  // With three hops the filler is 120 bytes. Hop 0 XORs its stream bytes 300 to 359 into the first
  // 60, then hop 1 XORs its bytes 240 to 359 into all 120.
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const std::size_t len = kSlotLength * (j + 1);
    xor_into(filler.data(), streams[j].data() + kStreamLength - len, len);
  }

  // The final hop's slot, padded with random bytes and encrypted, then the
  // filler after it.
  crypto::Array<kRoutingInformationLength> enc{};
  // Together with the filler this fills exactly 300 bytes: three hops give 180 + 120, five give 60
  // + 240.
  const std::size_t final_len = kStreamLength - kSlotLength * n;
  enc[0] = kFinalHopFlag;
  write_version(&enc[1], version);
  std::copy(destination.address.bytes.begin(), destination.address.bytes.end(), &enc[4]);
  std::copy(destination.identifier.begin(), destination.identifier.end(), &enc[36]);
  // The padding is 128 bytes for three hops and 8 for five. Zeros here would show the final hop
  // where the padding ends, and with it the route length.
  rng.fill(common::MutableByteSpan(&enc[kFinalRoutingInformationLength],
                                   final_len - kFinalRoutingInformationLength));
  // Only this part is encrypted here. The filler already has the form in which the final hop
  // receives it, so a second XOR would spoil it.
  xor_into(enc.data(), streams[n - 1].data(), final_len);
  if (!filler.empty())
    std::memcpy(&enc[final_len], filler.data(), filler.size());
  crypto::Array<kHeaderMacLength> mac = header_mac(secrets[n - 1], enc);

  // Tests before decrementing, so j runs from n - 2 down to 0 and a single-hop route skips the
  // loop.
  for (std::size_t j = n - 1; j-- > 0;) {
    crypto::Array<kRoutingInformationLength> plain{};
    plain[0] = kForwardHopFlag;
    write_version(&plain[1], version);
    std::copy(route[j + 1].address.bytes.begin(), route[j + 1].address.bytes.end(), &plain[4]);
    // The final slot has no delay field, so the last entry of delays is required but not written.
    crypto::Array<8> delay = delays[j].to_bytes();
    std::copy(delay.begin(), delay.end(), &plain[36]);
    std::copy(mac.begin(), mac.end(), &plain[44]);
    // The last 60 bytes of the inner layer are dropped. They equal what this hop's keystream tail
    // produces from appended zeros, so the node restores them and the inner MAC still matches.
    std::copy_n(enc.begin(), kRoutingInformationLength - kSlotLength, &plain[60]);
    xor_into(plain.data(), streams[j].data(), kRoutingInformationLength);
    enc = plain;
    // The MAC is taken over the ciphertext, and the next turn embeds it in the slot of the hop
    // before.
    mac = header_mac(secrets[j], enc);
  }

  // After the loop, enc and mac belong to the first hop, matching the unblinded group element.
  SphinxHeader header;
  header.shared_secret = material.initial_shared_group_element;
  header.routing_info.enc_routing_information = enc;
  header.routing_info.integrity_mac = mac;
  return BuiltHeader(std::move(material.expanded_shared_secrets), std::move(header), version);
}

// The byte order is group element, MAC, routing information, with the MAC at offset 32 and the
// routing bytes at 48; the struct declares the last two the other way round.
crypto::Array<kHeaderLength> SphinxHeader::to_bytes() const {
  crypto::Array<kHeaderLength> out;
  auto it = std::copy(shared_secret.begin(), shared_secret.end(), out.begin());
  it = std::copy(routing_info.integrity_mac.begin(), routing_info.integrity_mac.end(), it);
  std::copy(routing_info.enc_routing_information.begin(),
            routing_info.enc_routing_information.end(), it);
  return out;
}

std::expected<SphinxHeader, Error> SphinxHeader::from_bytes(common::ByteSpan bytes) {
  if (bytes.size() != kHeaderLength) {
    return std::unexpected(make_error(
        ErrorKind::InvalidHeader,
        fmt::format("tried to recover using {} bytes, expected {}", bytes.size(), kHeaderLength)));
  }
  SphinxHeader out;
  std::copy_n(bytes.begin(), kGroupElementLength, out.shared_secret.begin());
  std::copy_n(bytes.begin() + kGroupElementLength, kHeaderMacLength,
              out.routing_info.integrity_mac.begin());
  std::copy_n(bytes.begin() + kGroupElementLength + kHeaderMacLength, kRoutingInformationLength,
              out.routing_info.enc_routing_information.begin());
  return out;
}

std::vector<PayloadKey> BuiltHeader::legacy_full_payload_keys() const {
  std::vector<PayloadKey> out;
  out.reserve(secrets_.size());
  for (const auto& s : secrets_)
    out.emplace_back(s.payload_key());
  return out;
}

// A seed is the first 16 bytes of the range that legacy_full_payload_keys returns whole, so the
// two forms overlap and the version decides which one applies.
std::vector<PayloadKeySeed> BuiltHeader::payload_key_seeds() const {
  std::vector<PayloadKeySeed> out;
  out.reserve(secrets_.size());
  for (const auto& s : secrets_)
    out.emplace_back(s.payload_key_seed());
  return out;
}

// Callable only on an expiring object, since the secrets are gone afterwards and no payload key
// can be derived from it.
SphinxHeader BuiltHeader::into_header() && {
  secrets_.clear();  // each secret wipes itself
  secrets_.shrink_to_fit();
  return std::move(header_);
}

}  // namespace tolvenmark::mixnet::sphinx
