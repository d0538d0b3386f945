// The error texts, debug forms and sources of CompactEcashError.
#include <gtest/gtest.h>

#include "ecash/error.h"

namespace tolvenmark::ecash {
namespace {

using E = CompactEcashError;
using K = E::Kind;

// Pins the complete text of each listed error, down to spelling and spacing, so a change of
// wording in the error code must be made here as well. Kinds without data are built with of; those
// that carry numbers, names or an inner error have their own builder functions.
TEST(CompactEcashErrorTest, Texts) {
  // The arguments in one case differ from each other, so that a swap shows up in the text: 3 and 2
  // must appear as spending 3 and available 2. In the invalid length case 300 and 248 stand around
  // the "<" and 196 and 144 around the "%", while the type name is passed last but printed early.
  // For a binary failure, the part after the colon describes the codec error inside.
  const std::pair<E, const char*> cases[] = {
      {E::of(K::ExpirationDateSignatureVerification),
       "failed to verify expiration date signatures"},
      {E::of(K::ExpirationDateSignatureValidity), "failed to validate expiration date signatures"},
      {E::of(K::AggregationEmptySet), "empty set for aggregation"},
      {E::of(K::AggregationDuplicateIndices), "duplicate indices for aggregation"},
      {E::of(K::AggregationVerification), "aggregation verification error"},
      {E::of(K::IdentitySignature), "the provided signature is at infinity"},
      {E::of(K::AggregationSizeMismatch), "different element size for aggregation"},
      {E::of(K::IdentityCommitmentHash), "the provided commitment hash is at infinity"},
      {E::of(K::WithdrawalRequestVerification), "withdrawal request failed to verify"},
      {E::of(K::KeygenParameters), "invalid key generation parameters"},
      {E::of(K::KeyTooShort), "signing authority's key is too short"},
      {E::of(K::InterpolationSetSize), "empty/incomplete set of coordinates for interpolation"},
      {E::of(K::IssuanceVerification), "issuance verification failed"},
      {E::spend_exceeds_allowance(3, 2),
       "trying to spend more than what's available. Spending : 3, available : 2"},
      {E::of(K::SpendSignaturesValidity), "signature failed validity check"},
      {E::of(K::SpendSignaturesVerification), "signature failed verification check"},
      {E::of(K::SpendDuplicateSerialNumber), "duplicate serial number in the payment"},
      {E::of(K::SpendDateTooLate), "given spend date is too late"},
      {E::of(K::SpendDateTooEarly), "given spend date is too early"},
      {E::of(K::SpendZKProofVerification), "ZK proof failed to verify"},
      {E::malformed_string(common::Base58Error::kInvalidCharacter),
       "could not decode base 58 string - provided string contained invalid character"},
      {E::of(K::CoinIndicesSignatureVerification), "failed to verify coin indices signatures"},
      {E::deserialization_failure("Signature"), "failed to deserialize a Signature"},
      {E::binary_deserialisation_failure(
           "Payment", common::CodecError{.kind = common::CodecError::Kind::kUnexpectedEnd}),
       "failed to deserialise Payment: unexpected end of input"},
      {E::deserialization_min_length(8, 3),
       "deserialization error, expected at least 8 bytes, got 3"},
      {E::deserialization_length_mismatch("Verification_key betas", 2, 1),
       "Verification_key betas deserialization error, expected 2 bytes, got 1"},
      {E::deserialization_invalid_length(300, 248, 196, 144, "verification key"),
       "tried to deserialize verification key with bytes of invalid length. Expected 300 < 248 "
       "or 196 % 144 == 0"},
      {E::of(K::ScalarDeserializationFailure),
       "failed to deserialize scalar from the received bytes - it might not have been "
       "canonically encoded"},
      {E::of(K::G1ProjectiveDeserializationFailure),
       "failed to deserialize G1Projective point from the received bytes - it might not have "
       "been canonically encoded"},
      {E::of(K::G2ProjectiveDeserializationFailure),
       "failed to deserialize G2Projective point from the received bytes - it might not have "
       "been canonically encoded"},
      {E::of(K::VerificationKeyTooShort), "verification key is invalid for this operation"},
      {E::of(K::InsufficientNumberOfIndexSignatures),
       "did not provide the sufficient number of coin index signatures"},
      {E::of(K::InsufficientNumberOfExpirationSignatures),
       "did not provide the sufficient number of expiration date signatures"},
      {E::of(K::UnluckiestError),
       "you're one of the most unluck person on your planet and your wallet cannot complete this "
       "payment"},
      {E::of(K::ZeroTotalCoins), "assertion failed: total_coins > 0"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every text that differs.
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.message(), text);
}

// The debug form is built from the names of the kind and its fields and is separate from the
// message: the same number is "available" in the text above and "remaining" here.
TEST(CompactEcashErrorTest, DebugFormsAndSources) {
  EXPECT_EQ(E::spend_exceeds_allowance(3, 2).debug(),
            "SpendExceedsAllowance { spending: 3, remaining: 2 }");
  // A kind without data prints as its name alone, with no braces.
  EXPECT_EQ(E::of(K::UnluckiestError).debug(), "UnluckiestError");
  // An inner error is shown in parentheses by its own name, without the k of the C++ constant.
  EXPECT_EQ(E::malformed_string(common::Base58Error::kInvalidCharacter).debug(),
            "MalformedString(InvalidCharacter)");
  // Text fields are printed in double quotes and numbers bare, in the order in which the builder
  // takes them.
  EXPECT_EQ(E::deserialization_length_mismatch("Verification_key betas", 2, 1).debug(),
            "DeserializationLengthMismatch { type_name: \"Verification_key betas\", expected: 2, "
            "actual: 1 }");

  EXPECT_TRUE(E::malformed_string(common::Base58Error::kInvalidCharacter).source.has_value());
  const auto binary = E::binary_deserialisation_failure(
      "Signature", common::CodecError{.kind = common::CodecError::Kind::kTrailingBytes});
  // This has to be an ASSERT, since the next check dereferences source, which must not happen on
  // an empty optional.
  ASSERT_TRUE(binary.source.has_value());
  // The expected text is taken from the codec error itself, so the test checks that the source
  // passes it on unchanged and does not depend on its wording.
  EXPECT_EQ(binary.source->text(),
            common::CodecError{.kind = common::CodecError::Kind::kTrailingBytes}.message());
  // Errors built with of wrap no other error, so their source must be empty. These three kinds
  // stand as samples.
  for (K kind : {K::IssuanceVerification, K::SpendDateTooLate, K::DeserializationFailure})
    EXPECT_FALSE(E::of(kind).source.has_value());
}

}  // namespace
}  // namespace tolvenmark::ecash
