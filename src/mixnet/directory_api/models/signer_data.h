// The envelopes in which signer APIs publish their aggregated e-cash data: the
// master verification key of an epoch and the coin-index and expiration-date
// signatures. The e-cash values inside are read by the e-cash records' own readers.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "common/codec.h"
#include "common/json_reader.h"
#include "ecash/keys.h"
#include "ecash/wallet.h"
#include "mixnet/directory_api/models/time.h"

namespace tolvenmark::mixnet::directory_api::models {

struct VerificationKeyResponse {
  ecash::VerificationKeyAuth key;

  static std::expected<VerificationKeyResponse, common::JsonError> from_json(common::JsonView v);
  // Exactly the key's binary form.
  static common::CodecResult<VerificationKeyResponse> from_codec(common::CodecReader& r);
  friend bool operator==(const VerificationKeyResponse&, const VerificationKeyResponse&) = default;
};

// Lists are kept as they came; nothing checks them against the epoch asked for.
struct AggregatedCoinIndicesSignatureResponse {
  std::uint64_t epoch_id = 0;  // signing epochs are 64-bit
  std::vector<ecash::AnnotatedCoinIndexSignature> signatures;

  static std::expected<AggregatedCoinIndicesSignatureResponse, common::JsonError> from_json(
      common::JsonView v);
  static common::CodecResult<AggregatedCoinIndicesSignatureResponse> from_codec(
      common::CodecReader& r);
  friend bool operator==(const AggregatedCoinIndicesSignatureResponse&,
                         const AggregatedCoinIndicesSignatureResponse&) = default;
};

struct AggregatedExpirationDateSignatureResponse {
  std::uint64_t epoch_id = 0;
  CalendarDate expiration_date;  // "[year]-[month]-[day]" exactly
  std::vector<ecash::AnnotatedExpirationDateSignature> signatures;

  static std::expected<AggregatedExpirationDateSignatureResponse, common::JsonError> from_json(
      common::JsonView v);
  static common::CodecResult<AggregatedExpirationDateSignatureResponse> from_codec(
      common::CodecReader& r);
  friend bool operator==(const AggregatedExpirationDateSignatureResponse&,
                         const AggregatedExpirationDateSignatureResponse&) = default;
};

}  // namespace tolvenmark::mixnet::directory_api::models
