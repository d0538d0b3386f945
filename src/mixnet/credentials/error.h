// The error of the ticket-book code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"
#include "common/error.h"
#include "ecash/error.h"

namespace tolvenmark::mixnet::credentials {

inline constexpr std::uint8_t kCurrentSerializationRevision = 1;

struct Error {
  enum class Kind {
    IOError,
    RecoveryCredentialDeserializationFailure,
    SerializationFailure,
    UnsupportedSerializationRevision,
    UnknownSerializationRevision,
    NoValidatorsAvailable,
    CompactEcashError,
    ValidatorClientError,
    ZelAPIError,
    BandwidthOverflow,
    MissingBandwidth,
    ParsePublicKey,
    NotEnoughShares,
    SignatureAggregationError,
    BandwidthVoucherDeserializationError,
    NotABandwdithVoucher,
    Secp256k1SignFailure,
    CredentialShareObtainFailed,
  };

  Kind kind;
  // The *Revision variants and SerializationFailure.
  std::uint8_t revision = 0;
  // BandwidthOverflow, BandwidthVoucherDeserializationError; the wrapped error's
  // message for IOError, ValidatorClientError, ZelAPIError and ParsePublicKey.
  std::string text = {};
  // RecoveryCredentialDeserializationFailure and SerializationFailure.
  std::optional<common::CodecError> codec = {};
  // CompactEcashError and SignatureAggregationError.
  std::optional<ecash::CompactEcashError> ecash = {};
  // Present for IOError, RecoveryCredentialDeserializationFailure,
  // SerializationFailure, CompactEcashError, ValidatorClientError, ParsePublicKey.
  std::optional<common::ErrorSource> source = {};

  static Error of(Kind kind) { return Error{.kind = kind}; }
  static Error io(common::ErrorSource e);
  static Error recovery_credential_deserialization_failure(common::CodecError e);
  static Error serialization_failure(common::CodecError e,
                                     std::uint8_t revision = kCurrentSerializationRevision);
  static Error unsupported_serialization_revision(std::uint8_t revision);
  static Error unknown_serialization_revision(std::uint8_t revision);
  static Error compact_ecash(ecash::CompactEcashError e);
  static Error validator_client(common::ErrorSource e);
  static Error zel_api(std::string message);
  static Error bandwidth_overflow(std::string text);
  static Error parse_public_key(common::ErrorSource e);
  static Error signature_aggregation(ecash::CompactEcashError e);
  static Error bandwidth_voucher_deserialization(std::string text);

  std::string message() const;
  // The variant name with its data: positional in parentheses, named in braces.
  std::string debug() const;
};

}  // namespace tolvenmark::mixnet::credentials
