// The records' JSON forms (compact text or an in-memory value to embed) and the
// binary readers of the records that signer APIs send. Group values travel as
// lower-case hex of their compressed or canonical bytes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/json_reader.h"
#include "ecash/error.h"
#include "ecash/keys.h"
#include "ecash/wallet.h"
#include "ecash/withdrawal.h"

namespace tolvenmark::ecash {

using Json = nlohmann::ordered_json;

// Writers: every field, always, in declaration order.
Json to_json(const Signature& v);
Json to_json(const BlindedSignature& v);
Json to_json(const VerificationKeyAuth& v);
Json to_json(const SecretKeyUser& v);
Json to_json(const PublicKeyUser& v);
Json to_json(const KeyPairUser& v);
Json to_json(const WalletSignatures& v);
Json to_json(const Wallet& v);
Json to_json(const Payment& v);
Json to_json(const SpendProof& v);
Json to_json(const WithdrawalRequest& v);
Json to_json(const WithdrawalReqProof& v);
// Holds the withdrawal's secret openings: kept sealed, never logged.
Json to_json(const RequestInfo& v);
// JSON arrays of records (the purse's signature lists, the federation's key lists).
Json to_json(std::span<const Signature> list);
Json to_json(std::span<const VerificationKeyAuth> list);

// Compact text (no whitespace) of to_json.
std::string to_json_text(const Json& value);
std::string to_json_text(const Signature& v);
std::string to_json_text(const BlindedSignature& v);
std::string to_json_text(const VerificationKeyAuth& v);
std::string to_json_text(const SecretKeyUser& v);
std::string to_json_text(const PublicKeyUser& v);
std::string to_json_text(const KeyPairUser& v);
std::string to_json_text(const WalletSignatures& v);
std::string to_json_text(const Wallet& v);
std::string to_json_text(const Payment& v);
std::string to_json_text(const SpendProof& v);
std::string to_json_text(const WithdrawalRequest& v);
std::string to_json_text(const WithdrawalReqProof& v);

// Readers: an object (keys in any order, unknown keys skipped, repeated fields
// refused) or an array of the field values in order.
template <typename T>
std::expected<T, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<Signature, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<BlindedSignature, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<VerificationKeyAuth, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<SecretKeyUser, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<PublicKeyUser, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<KeyPairUser, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<WalletSignatures, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<Wallet, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<AnnotatedCoinIndexSignature, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<AnnotatedExpirationDateSignature, common::JsonError> from_json(
    common::JsonView value);
template <>
std::expected<WithdrawalReqProof, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<WithdrawalRequest, common::JsonError> from_json(common::JsonView value);
template <>
std::expected<RequestInfo, common::JsonError> from_json(common::JsonView value);

// A JSON array of records.
template <typename T>
std::expected<std::vector<T>, common::JsonError> list_from_json(common::JsonView value) {
  if (!value.is_array())
    return std::unexpected(value.invalid_type("a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = from_json<T>(value.element(i));
    if (!item)
      return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Parses one JSON document (duplicate keys judged per record) and reads T from it.
template <typename T>
std::expected<T, common::JsonError> from_json_text(std::string_view text) {
  auto doc = common::JsonDocument::parse(
      text, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  return from_json<T>(doc->root());
}

// Binary readers, for embedding in larger records.
common::CodecResult<VerificationKeyAuth> read_verification_key(common::CodecReader& r);
common::CodecResult<AnnotatedCoinIndexSignature> read_annotated_coin_index_signature(
    common::CodecReader& r);
common::CodecResult<AnnotatedExpirationDateSignature> read_annotated_expiration_date_signature(
    common::CodecReader& r);
void write_verification_key(common::CodecWriter& w, const VerificationKeyAuth& vk);
// The user secret inside issued ticket books: its scalar (length 32, then the bytes).
void write_secret_key_user(common::CodecWriter& w, const SecretKeyUser& sk);
common::CodecResult<SecretKeyUser> read_secret_key_user(common::CodecReader& r);
void write_annotated_coin_index_signature(common::CodecWriter& w,
                                          const AnnotatedCoinIndexSignature& s);
void write_annotated_expiration_date_signature(common::CodecWriter& w,
                                               const AnnotatedExpirationDateSignature& s);

// One whole record in the little-endian encoding of the signer APIs.
std::expected<VerificationKeyAuth, CompactEcashError> verification_key_from_binary_le(
    common::ByteSpan bytes);
std::expected<Signature, CompactEcashError> signature_from_binary_le(common::ByteSpan bytes);
std::expected<AnnotatedCoinIndexSignature, CompactEcashError>
annotated_coin_index_signature_from_binary_le(common::ByteSpan bytes);
std::expected<AnnotatedExpirationDateSignature, CompactEcashError>
annotated_expiration_date_signature_from_binary_le(common::ByteSpan bytes);

namespace internal {
// The group-value readers behind from_json, for readers of records the client
// only writes (the signer double reads requests and payments with them).
std::expected<G1, common::JsonError> g1_from_json(common::JsonView v);
std::expected<G2, common::JsonError> g2_from_json(common::JsonView v);
std::expected<Scalar, common::JsonError> scalar_from_json(common::JsonView v);
}  // namespace internal

}  // namespace tolvenmark::ecash
