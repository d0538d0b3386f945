// Readers of the signer-data envelopes.
#include "mixnet/directory_api/models/signer_data.h"

#include "ecash/records.h"
#include "mixnet/directory_api/models/internal/fields.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::CodecReader;
using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;
namespace in = internal;

// Reads the signer-data envelopes from JSON or the compact binary form and leaves the e-cash
// values inside to the ecash readers. In JSON a record is opened with its key list, the fields are
// taken by index, and the result is built only after finish() has succeeded. In binary the same
// fields follow one another in declaration order, and the first failed read ends the call with its
// error. The two templates here give the ecash JSON readers the one-argument shape that
// FieldReader is handed, for a single value and for a list.
template <typename T>
std::expected<T, JsonError> ecash_json(JsonView v) {
  return ecash::from_json<T>(v);
}

template <typename T>
std::expected<std::vector<T>, JsonError> ecash_list(JsonView v) {
  return ecash::list_from_json<T>(v);
}

}  // namespace

std::expected<VerificationKeyResponse, JsonError> VerificationKeyResponse::from_json(JsonView v) {
  auto rec =
      JsonRecord::open(v, {{"key"}}, RecordForm::kObjectOrArray, "struct VerificationKeyResponse");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  // Index 0 refers to the only entry of the key list. The template argument is spelled out because
  // the value type can't be deduced from a JsonView.
  auto key = f.required(0, ecash_json<ecash::VerificationKeyAuth>);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return VerificationKeyResponse{std::move(*key)};
}

common::CodecResult<VerificationKeyResponse> VerificationKeyResponse::from_codec(CodecReader& r) {
  // No length or tag is read ahead of the key, so adding a second field to this record would
  // change its wire form.
  auto key = ecash::read_verification_key(r);
  if (!key)
    return std::unexpected(std::move(key.error()));
  return VerificationKeyResponse{std::move(*key)};
}

std::expected<AggregatedCoinIndicesSignatureResponse, JsonError>
AggregatedCoinIndicesSignatureResponse::from_json(JsonView v) {
  auto rec = JsonRecord::open(v, {{"epoch_id"}, {"signatures"}}, RecordForm::kObjectOrArray,
                              "struct AggregatedCoinIndicesSignatureResponse");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  // Read as 64 bits, unlike the u32 epoch of the rewarded set; narrowing it would refuse or cut
  // large signing epochs.
  auto epoch = f.required(0, in::u64);
  auto sigs = f.required(1, ecash_list<ecash::AnnotatedCoinIndexSignature>);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return AggregatedCoinIndicesSignatureResponse{*epoch, std::move(*sigs)};
}

common::CodecResult<AggregatedCoinIndicesSignatureResponse>
AggregatedCoinIndicesSignatureResponse::from_codec(CodecReader& r) {
  auto epoch = r.read_u64();
  if (!epoch)
    return std::unexpected(std::move(epoch.error()));
  // The epoch has to be consumed first: the sequence starts right behind it, and nothing in the
  // positional form names the fields.
  auto sigs = common::read_sequence(r, ecash::read_annotated_coin_index_signature);
  if (!sigs)
    return std::unexpected(std::move(sigs.error()));
  return AggregatedCoinIndicesSignatureResponse{*epoch, std::move(*sigs)};
}

std::expected<AggregatedExpirationDateSignatureResponse, JsonError>
AggregatedExpirationDateSignatureResponse::from_json(JsonView v) {
  auto rec = JsonRecord::open(v, {{"epoch_id"}, {"expiration_date"}, {"signatures"}},
                              RecordForm::kObjectOrArray,
                              "struct AggregatedExpirationDateSignatureResponse");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto epoch = f.required(0, in::u64);
  // Goes through the strict date parser, so "2024-02-30" or a date with a time behind it fails the
  // whole record and gets no fallback value.
  auto date = f.required(1, calendar_date_from_json);
  auto sigs = f.required(2, ecash_list<ecash::AnnotatedExpirationDateSignature>);
  // `epoch`, `date` and `sigs` may hold errors until this check has passed, so they are
  // dereferenced only below it.
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return AggregatedExpirationDateSignatureResponse{*epoch, *date, std::move(*sigs)};
}

common::CodecResult<AggregatedExpirationDateSignatureResponse>
AggregatedExpirationDateSignatureResponse::from_codec(CodecReader& r) {
  auto epoch = r.read_u64();
  if (!epoch)
    return std::unexpected(std::move(epoch.error()));
  // The date is a string in the binary form too, parsed by the same rules as in JSON; an
  // impossible date becomes a codec error.
  auto date = read_calendar_date(r);
  if (!date)
    return std::unexpected(std::move(date.error()));
  auto sigs = common::read_sequence(r, ecash::read_annotated_expiration_date_signature);
  if (!sigs)
    return std::unexpected(std::move(sigs.error()));
  return AggregatedExpirationDateSignatureResponse{*epoch, *date, std::move(*sigs)};
}

}  // namespace tolvenmark::mixnet::directory_api::models
