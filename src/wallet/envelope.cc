/*
 * Turns secret text into the JSON envelope and back. On the way in, a parsed object goes through
 * read_envelope, which copies its members as text, and then through decrypt, which decodes the
 * base64, opens the ciphertext and checks the result for UTF-8. On the way out, encrypt draws a
 * nonce, seals and writes the JSON text directly. JSON failures can be reduced to fixed phrases
 * for logging.
 */
#include "wallet/envelope.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "common/base64.h"
#include "crypto/aes.h"
#include "crypto/rng.h"
#include "wallet/server_choice.h"

namespace tolvenmark::wallet {
namespace {

using Json = nlohmann::ordered_json;


}  // namespace

std::expected<EncEnvelope, common::JsonError> read_envelope(common::JsonView value) {
  // The position in this list is the index passed to require below: 0 is v, 1 is alg, 2 is nonce
  // and 3 is ct. The order here and in `texts` must change together.
  auto record = common::JsonRecord::open(value, {{"v"}, {"alg"}, {"nonce"}, {"ct"}},
                                         common::RecordForm::kObjectOnly, "struct EncEnvelope");
  if (!record)
    return std::unexpected(record.error());
  EncEnvelope out;
  auto v = record->require(0);
  if (!v)
    return std::unexpected(v.error());
  auto vv = v->as_u32();
  if (!vv)
    return std::unexpected(vv.error());
  out.v = *vv;
  // Index i fills texts[i - 1], so alg at 1 goes to slot 0 and ct at 3 goes to slot 2.
  std::string* texts[] = {&out.alg, &out.nonce, &out.ct};
  for (std::size_t i = 1; i < 4; ++i) {
    auto member = record->require(i);
    if (!member)
      return std::unexpected(member.error());
    auto text = member->as_string();
    if (!text)
      return std::unexpected(text.error());
    *texts[i - 1] = std::string(*text);
  }
  return out;
}

bool looks_sealed(const Json& value) {
  if (!value.is_object())
    return false;
  // The type test must come before get_ref, which requires the value to hold a string.
  auto it = value.find("alg");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == kEnvelopeAlg;
}

std::expected<std::string, WalletError> encrypt(const Key& key, common::ByteSpan plaintext) {
  // AES-GCM loses its protection if a nonce repeats under one key, so a new one is drawn for every
  // call, even for the same plaintext.
  auto nonce = crypto::random_array<crypto::kAesGcmNonceLength>(crypto::os_rng());
  common::Bytes sealed;
  // An exception from the cipher becomes an error value here, so callers have one failure path for
  // sealing.
  try {
    sealed = crypto::aes256_gcm::seal(key.span(), nonce, plaintext);
  } catch (...) {
    return std::unexpected(WalletError{WalletError::Kind::kEncryptionFailed});
  }
  // The tag is appended to the ciphertext: 100 bytes of plaintext must give 100 + kAesTagLength
  // bytes.
  if (sealed.size() != plaintext.size() + crypto::kAesTagLength)
    return std::unexpected(WalletError{WalletError::Kind::kEncryptionFailed});
  // Written by hand: the member order and the compact form are the format.
  std::string out = R"({"v":1,"alg":"aes-256-gcm","nonce":")";
  // Base64 text holds no quotes or backslashes, so it needs no JSON escaping. The 12 nonce bytes
  // become 16 characters.
  out += common::base64_encode(nonce);
  out += R"(","ct":")";
  out += common::base64_encode(sealed);
  out += R"("})";
  return out;
}

std::expected<SecretText, WalletError> decrypt(const Key& key, const EncEnvelope& envelope) {
  auto nonce = common::base64_decode(trim_white_space(envelope.nonce));
  if (!nonce)
    return std::unexpected(
        WalletError{WalletError::Kind::kDecode, std::string(common::message(nonce.error()))});
  auto ct = common::base64_decode(trim_white_space(envelope.ct));
  if (!ct)
    return std::unexpected(
        WalletError{WalletError::Kind::kDecode, std::string(common::message(ct.error()))});
  // The fixed-size span below is built from a bare pointer, so the length must be proved first.
  if (nonce->size() != crypto::kAesGcmNonceLength)
    return std::unexpected(WalletError{WalletError::Kind::kBadNonce});
  auto plain = crypto::aes256_gcm::open(
      key.span(), crypto::FixedSpan<12>(nonce->data(), crypto::kAesGcmNonceLength), *ct);
  if (!plain)
    return std::unexpected(WalletError{WalletError::Kind::kDecryptionFailed});
  // The plaintext exists twice for a moment; the decoded buffer is wiped at once, and the string's
  // buffer passes into SecretText, which wipes it on every return, the UTF-8 failure included.
  std::string text = common::to_string(*plain);
  common::secure_wipe(plain->data(), plain->size());
  SecretText out = SecretText::adopt(std::move(text));
  if (!common::is_utf8(out.bytes()))
    return std::unexpected(
        WalletError{WalletError::Kind::kDecode, "the decrypted text is not valid UTF-8"});
  return out;
}

std::string failure_kind(const common::JsonError& e) {
  using K = common::JsonError::Kind;
  // There is no default label, so a compiler can warn when a new kind is not handled; a value
  // outside the enum falls through to the last return.
  switch (e.kind) {
    case K::kSyntax:
      return "not JSON";
    case K::kUnexpectedEnd:
      return "JSON text ends early";
    case K::kTrailingCharacters:
      return "trailing characters after the JSON value";
    case K::kNumberOutOfRange:
      return "number out of range";
    case K::kDepthLimit:
      return "nested too deeply";
    case K::kDuplicateField:
      return "a member is given twice";
    case K::kInvalidType:
      return "a member has the wrong type";
    case K::kInvalidValue:
      return "a member has an invalid value";
    case K::kInvalidLength:
      return "a list has the wrong length";
    case K::kMissingField:
      return "missing field `" + e.field + "`";
    case K::kUnknownVariant:
      return "unknown variant";
    case K::kCustom:
      return "invalid record";
  }
  return "unreadable";
}

}  // namespace tolvenmark::wallet
