// E-cash records as peers and files send them: the federation's replies (keys,
// blinded signatures, spend verdicts), the records' JSON (object or array
// form) and the signer APIs' little-endian binary form. A record that reads
// writes back to text that reads to the same record. The first byte picks
// the reader.
#include "credit/federation.h"
#include "ecash/ecash.h"
#include "ecash/records.h"
#include "fuzz_input.h"

using namespace tolvenmark;

namespace {

// parse → write → parse gives the same text again.
template <typename T>
void round_trip(std::string_view text) {
  auto value = ecash::from_json_text<T>(text);
  if (!value)
    return;
  const std::string written = ecash::to_json_text(*value);
  auto again = ecash::from_json_text<T>(written);
  if (!again || ecash::to_json_text(*again) != written)
    fuzz::fail();
  if constexpr (std::equality_comparable<T>) {
    if (!(*again == *value))
      fuzz::fail();
  }
}

template <typename T>
void list_of(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (doc)
    (void)ecash::list_from_json<T>(doc->root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte();
  std::string_view text = in.text_rest();
  common::ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  switch (pick % 16) {
    case 0: {
      auto response = credit::fed_response_from_text(text);
      if (response)
        if (auto* w = std::get_if<credit::fed::WithdrawResponse>(&*response))
          round_trip<ecash::BlindedSignature>(ecash::to_json_text(w->blinded));
      break;
    }
    case 1: {
      auto reply = credit::Json::parse(text, nullptr, false);
      if (!reply.is_discarded())
        (void)credit::read_fed_reply(reply);
      break;
    }
    case 2: round_trip<ecash::Signature>(text); break;
    case 3: round_trip<ecash::BlindedSignature>(text); break;
    case 4: round_trip<ecash::VerificationKeyAuth>(text); break;
    case 5: round_trip<ecash::SecretKeyUser>(text); break;
    case 6: round_trip<ecash::PublicKeyUser>(text); break;
    case 7: round_trip<ecash::KeyPairUser>(text); break;
    case 8: round_trip<ecash::WalletSignatures>(text); break;
    case 9: round_trip<ecash::Wallet>(text); break;
    case 10: list_of<ecash::AnnotatedCoinIndexSignature>(text); break;
    case 11: list_of<ecash::AnnotatedExpirationDateSignature>(text); break;
    case 12: (void)ecash::verification_key_from_binary_le(bytes); break;
    case 13: (void)ecash::signature_from_binary_le(bytes); break;
    case 14: (void)ecash::annotated_coin_index_signature_from_binary_le(bytes); break;
    default: (void)ecash::annotated_expiration_date_signature_from_binary_le(bytes); break;
  }
  return 0;
}
