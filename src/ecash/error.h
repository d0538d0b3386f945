// CompactEcashError: the one error type of the e-cash scheme, with its fixed
// texts (they reach the user through the purse and the bandwidth credentials).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base58.h"
#include "common/codec.h"
#include "common/error.h"

namespace tolvenmark::ecash {

struct CompactEcashError {
  enum class Kind {
    ExpirationDateSignatureVerification,
    ExpirationDateSignatureValidity,
    AggregationEmptySet,
    AggregationDuplicateIndices,
    AggregationVerification,
    IdentitySignature,
    AggregationSizeMismatch,
    IdentityCommitmentHash,
    WithdrawalRequestVerification,
    KeygenParameters,
    KeyTooShort,
    InterpolationSetSize,
    IssuanceVerification,
    SpendExceedsAllowance,
    SpendSignaturesValidity,
    SpendSignaturesVerification,
    SpendDuplicateSerialNumber,
    SpendDateTooLate,
    SpendDateTooEarly,
    SpendZKProofVerification,
    MalformedString,
    CoinIndicesSignatureVerification,
    DeserializationFailure,
    BinaryDeserialisationFailure,
    DeserializationMinLength,
    DeserializationLengthMismatch,
    DeserializationInvalidLength,
    ScalarDeserializationFailure,
    G1ProjectiveDeserializationFailure,
    G2ProjectiveDeserializationFailure,
    VerificationKeyTooShort,
    InsufficientNumberOfIndexSignatures,
    InsufficientNumberOfExpirationSignatures,
    UnluckiestError,
    // A stored wallet size of zero: returned instead of stopping the process.
    ZeroTotalCoins,
  };

  Kind kind;
  // SpendExceedsAllowance.
  std::uint64_t spending = 0;
  std::uint64_t remaining = 0;
  // DeserializationMinLength, DeserializationLengthMismatch, DeserializationInvalidLength.
  std::size_t min = 0;
  std::size_t expected = 0;
  std::size_t actual = 0;
  std::size_t target = 0;
  std::size_t modulus_target = 0;
  std::size_t modulus = 0;
  // DeserializationFailure, DeserializationInvalidLength (`object`);
  // BinaryDeserialisationFailure, DeserializationLengthMismatch (`type_name`).
  std::string object{};
  std::string type_name{};
  // MalformedString: the base58 decoder's fault.
  common::Base58Error base58 = common::Base58Error::kInvalidCharacter;
  // MalformedString and BinaryDeserialisationFailure only.
  std::optional<common::ErrorSource> source{};

  static CompactEcashError of(Kind kind) { return CompactEcashError{.kind = kind}; }
  static CompactEcashError spend_exceeds_allowance(std::uint64_t spending, std::uint64_t remaining);
  static CompactEcashError malformed_string(common::Base58Error e);
  static CompactEcashError deserialization_failure(std::string object);
  static CompactEcashError binary_deserialisation_failure(std::string type_name,
                                                          const common::CodecError& e);
  static CompactEcashError deserialization_min_length(std::size_t min, std::size_t actual);
  static CompactEcashError deserialization_length_mismatch(std::string type_name,
                                                           std::size_t expected,
                                                           std::size_t actual);
  static CompactEcashError deserialization_invalid_length(std::size_t actual,
                                                          std::size_t target,
                                                          std::size_t modulus_target,
                                                          std::size_t modulus,
                                                          std::string object);

  // The fixed text of the kind, with its values filled in.
  std::string message() const;
  // The variant name and, for variants with fields, the fields in braces.
  std::string debug() const;
};

}  // namespace tolvenmark::ecash
