// Texts of the e-cash errors, word for word as the callers show them.
#include "ecash/error.h"

#include <fmt/format.h>

namespace tolvenmark::ecash {

namespace {

// Turns a CompactEcashError into text in two forms: message() gives the sentence shown to people,
// debug() gives the variant name with its field values. The factory functions set a kind together
// with the values that its texts read later. Both text functions switch on kind and look only at
// the fields belonging to it, so fields of other kinds are not printed. Changing kind after
// construction would therefore pair a text with values that were never set for it.
const char* kind_name(CompactEcashError::Kind kind) {
  using K = CompactEcashError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added to the enum but not here. The strings copy the enumerators letter for letter,
  // including the mixed Deserialization and Deserialisation spellings.
  switch (kind) {
    case K::ExpirationDateSignatureVerification:
      return "ExpirationDateSignatureVerification";
    case K::ExpirationDateSignatureValidity:
      return "ExpirationDateSignatureValidity";
    case K::AggregationEmptySet:
      return "AggregationEmptySet";
    case K::AggregationDuplicateIndices:
      return "AggregationDuplicateIndices";
    case K::AggregationVerification:
      return "AggregationVerification";
    case K::IdentitySignature:
      return "IdentitySignature";
    case K::AggregationSizeMismatch:
      return "AggregationSizeMismatch";
    case K::IdentityCommitmentHash:
      return "IdentityCommitmentHash";
    case K::WithdrawalRequestVerification:
      return "WithdrawalRequestVerification";
    case K::KeygenParameters:
      return "KeygenParameters";
    case K::KeyTooShort:
      return "KeyTooShort";
    case K::InterpolationSetSize:
      return "InterpolationSetSize";
    case K::IssuanceVerification:
      return "IssuanceVerification";
    case K::SpendExceedsAllowance:
      return "SpendExceedsAllowance";
    case K::SpendSignaturesValidity:
      return "SpendSignaturesValidity";
    case K::SpendSignaturesVerification:
      return "SpendSignaturesVerification";
    case K::SpendDuplicateSerialNumber:
      return "SpendDuplicateSerialNumber";
    case K::SpendDateTooLate:
      return "SpendDateTooLate";
    case K::SpendDateTooEarly:
      return "SpendDateTooEarly";
    case K::SpendZKProofVerification:
      return "SpendZKProofVerification";
    case K::MalformedString:
      return "MalformedString";
    case K::CoinIndicesSignatureVerification:
      return "CoinIndicesSignatureVerification";
    case K::DeserializationFailure:
      return "DeserializationFailure";
    case K::BinaryDeserialisationFailure:
      return "BinaryDeserialisationFailure";
    case K::DeserializationMinLength:
      return "DeserializationMinLength";
    case K::DeserializationLengthMismatch:
      return "DeserializationLengthMismatch";
    case K::DeserializationInvalidLength:
      return "DeserializationInvalidLength";
    case K::ScalarDeserializationFailure:
      return "ScalarDeserializationFailure";
    case K::G1ProjectiveDeserializationFailure:
      return "G1ProjectiveDeserializationFailure";
    case K::G2ProjectiveDeserializationFailure:
      return "G2ProjectiveDeserializationFailure";
    case K::VerificationKeyTooShort:
      return "VerificationKeyTooShort";
    case K::InsufficientNumberOfIndexSignatures:
      return "InsufficientNumberOfIndexSignatures";
    case K::InsufficientNumberOfExpirationSignatures:
      return "InsufficientNumberOfExpirationSignatures";
    case K::UnluckiestError:
      return "UnluckiestError";
    case K::ZeroTotalCoins:
      return "ZeroTotalCoins";
  }
  // Reached only when kind holds a number outside the enumerators, as a cast could produce.
  return "Unknown";
}

// Gives the enumerator's name without its k prefix, for debug(); the readable sentence comes from
// common::message instead.
const char* base58_name(common::Base58Error e) {
  switch (e) {
    case common::Base58Error::kInvalidCharacter:
      return "InvalidCharacter";
  }
  return "Unknown";
}

}  // namespace

// Stores both amounts and leaves the comparison to the caller. With spending 60 and remaining 50,
// message() ends in "Spending : 60, available : 50".
CompactEcashError CompactEcashError::spend_exceeds_allowance(std::uint64_t spending,
                                                             std::uint64_t remaining) {
  // Designated initialisers must follow the declaration order of the struct's fields, and fields
  // left out take their default member values. Reordering the struct means reordering the lists in
  // these factories too.
  return {.kind = Kind::SpendExceedsAllowance, .spending = spending, .remaining = remaining};
}

// Keeps the decoder's fault twice: as the enum value that message() and debug() read, and as text
// in source for code that inspects the cause. VerificationKeyAuth::try_from_bs58 uses it to pass
// on a failed decode.
CompactEcashError CompactEcashError::malformed_string(common::Base58Error e) {
  return {.kind = Kind::MalformedString,
          .base58 = e,
          .source = common::ErrorSource(std::string(common::message(e)))};
}

// The name lands right after "failed to deserialize a", so it has to read as a singular noun.
CompactEcashError CompactEcashError::deserialization_failure(std::string object) {
  return {.kind = Kind::DeserializationFailure, .object = std::move(object)};
}

// Only the codec error's message goes into source. Other details that e may carry are dropped
// here, so a caller needing them must look before converting.
CompactEcashError CompactEcashError::binary_deserialisation_failure(std::string type_name,
                                                                    const common::CodecError& e) {
  return {.kind = Kind::BinaryDeserialisationFailure,
          .type_name = std::move(type_name),
          .source = common::ErrorSource(e.message())};
}

CompactEcashError CompactEcashError::deserialization_min_length(std::size_t min,
                                                                std::size_t actual) {
  return {.kind = Kind::DeserializationMinLength, .min = min, .actual = actual};
}

// The caller decides which side counts as expected. When a verification key is parsed, expected is
// the beta count stored in the header and actual is the count worked out from the length, so a
// header of 3 over two pairs gives expected 3, actual 2.
CompactEcashError CompactEcashError::deserialization_length_mismatch(std::string type_name,
                                                                     std::size_t expected,
                                                                     std::size_t actual) {
  return {.kind = Kind::DeserializationLengthMismatch,
          .expected = expected,
          .actual = actual,
          .type_name = std::move(type_name)};
}

// Four sizes in a row share one type, so a swapped pair compiles silently. modulus_target is the
// part of the length tested against modulus, with a fixed header already taken off: a 250-byte
// verification key gives actual 250, target 248, modulus_target 146, modulus 144.
CompactEcashError CompactEcashError::deserialization_invalid_length(std::size_t actual,
                                                                    std::size_t target,
                                                                    std::size_t modulus_target,
                                                                    std::size_t modulus,
                                                                    std::string object) {
  return {.kind = Kind::DeserializationInvalidLength,
          .actual = actual,
          .target = target,
          .modulus_target = modulus_target,
          .modulus = modulus,
          .object = std::move(object)};
}

// Builds a fresh string on each call and changes nothing. The cases that call fmt::format depend
// on a factory having set their fields, since of() leaves zeros and empty strings.
std::string CompactEcashError::message() const {
  switch (kind) {
    case Kind::ExpirationDateSignatureVerification:
      return "failed to verify expiration date signatures";
    case Kind::ExpirationDateSignatureValidity:
      return "failed to validate expiration date signatures";
    case Kind::AggregationEmptySet:
      return "empty set for aggregation";
    case Kind::AggregationDuplicateIndices:
      return "duplicate indices for aggregation";
    case Kind::AggregationVerification:
      return "aggregation verification error";
    case Kind::IdentitySignature:
      return "the provided signature is at infinity";
    case Kind::AggregationSizeMismatch:
      return "different element size for aggregation";
    case Kind::IdentityCommitmentHash:
      return "the provided commitment hash is at infinity";
    case Kind::WithdrawalRequestVerification:
      return "withdrawal request failed to verify";
    case Kind::KeygenParameters:
      return "invalid key generation parameters";
    case Kind::KeyTooShort:
      return "signing authority's key is too short";
    case Kind::InterpolationSetSize:
      return "empty/incomplete set of coordinates for interpolation";
    case Kind::IssuanceVerification:
      return "issuance verification failed";
    case Kind::SpendExceedsAllowance:
      return fmt::format(
          "trying to spend more than what's available. Spending : {}, available : {}", spending,
          remaining);
    case Kind::SpendSignaturesValidity:
      return "signature failed validity check";
    case Kind::SpendSignaturesVerification:
      return "signature failed verification check";
    case Kind::SpendDuplicateSerialNumber:
      return "duplicate serial number in the payment";
    case Kind::SpendDateTooLate:
      return "given spend date is too late";
    case Kind::SpendDateTooEarly:
      return "given spend date is too early";
    case Kind::SpendZKProofVerification:
      return "ZK proof failed to verify";
    case Kind::MalformedString:
      // Reads the enum value rather than source, so the text is complete even when no source was
      // attached.
      return fmt::format("could not decode base 58 string - {}", common::message(base58));
    case Kind::CoinIndicesSignatureVerification:
      return "failed to verify coin indices signatures";
    case Kind::DeserializationFailure:
      return fmt::format("failed to deserialize a {}", object);
    case Kind::BinaryDeserialisationFailure:
      // An error made with of() has no source; the empty string then stands in, so the optional is
      // not dereferenced while empty.
      return fmt::format("failed to deserialise {}: {}", type_name,
                         source ? source->text() : std::string());
    case Kind::DeserializationMinLength:
      return fmt::format("deserialization error, expected at least {} bytes, got {}", min, actual);
    case Kind::DeserializationLengthMismatch:
      return fmt::format("{} deserialization error, expected {} bytes, got {}", type_name, expected,
                         actual);
    case Kind::DeserializationInvalidLength:
      return fmt::format(
          "tried to deserialize {} with bytes of invalid length. Expected {} < {} or {} % {} == 0",
          object, actual, target, modulus_target, modulus);
    case Kind::ScalarDeserializationFailure:
      return "failed to deserialize scalar from the received bytes - it might not have been "
             "canonically encoded";
    case Kind::G1ProjectiveDeserializationFailure:
      return "failed to deserialize G1Projective point from the received bytes - it might not "
             "have been canonically encoded";
    case Kind::G2ProjectiveDeserializationFailure:
      return "failed to deserialize G2Projective point from the received bytes - it might not "
             "have been canonically encoded";
    case Kind::VerificationKeyTooShort:
      return "verification key is invalid for this operation";
    case Kind::InsufficientNumberOfIndexSignatures:
      return "did not provide the sufficient number of coin index signatures";
    case Kind::InsufficientNumberOfExpirationSignatures:
      return "did not provide the sufficient number of expiration date signatures";
    case Kind::UnluckiestError:
      return "you're one of the most unluck person on your planet and your wallet cannot "
             "complete this payment";
    case Kind::ZeroTotalCoins:
      return "assertion failed: total_coins > 0";
  }
  // Keeps the function returning a string for a kind value outside the enumerators.
  return "unknown e-cash error";
}

std::string CompactEcashError::debug() const {
  const std::string name = kind_name(kind);
  switch (kind) {
    case Kind::SpendExceedsAllowance:
      // Doubled braces are fmt's escape for a literal brace, so 60 against 50 prints
      // SpendExceedsAllowance { spending: 60, remaining: 50 }.
      return fmt::format("{} {{ spending: {}, remaining: {} }}", name, spending, remaining);
    case Kind::MalformedString:
      return fmt::format("{}({})", name, base58_name(base58));
    case Kind::DeserializationFailure:
      return fmt::format("{} {{ object: \"{}\" }}", name, object);
    case Kind::BinaryDeserialisationFailure:
      return fmt::format("{} {{ type_name: \"{}\", source: \"{}\" }}", name, type_name,
                         source ? source->text() : std::string());
    case Kind::DeserializationMinLength:
      return fmt::format("{} {{ min: {}, actual: {} }}", name, min, actual);
    case Kind::DeserializationLengthMismatch:
      return fmt::format("{} {{ type_name: \"{}\", expected: {}, actual: {} }}", name, type_name,
                         expected, actual);
    case Kind::DeserializationInvalidLength:
      return fmt::format(
          "{} {{ actual: {}, target: {}, modulus_target: {}, modulus: {}, object: \"{}\" }}", name,
          actual, target, modulus_target, modulus, object);
    // Kinds without fields print as their bare name. A new kind that carries values needs its own
    // case above, because default would drop them and also silence the unhandled-enumerator
    // warning.
    default:
      return name;
  }
}

}  // namespace tolvenmark::ecash
