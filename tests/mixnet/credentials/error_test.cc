/*
 * Pins down what credential errors look like from outside: the sentence given by message(), the
 * structured form given by debug(), and whether an underlying error is kept as source. Each table
 * row builds an error through its factory and states all three expectations, and one loop compares
 * them.
 */
#include "mixnet/credentials/error.h"

#include <gtest/gtest.h>

namespace tolvenmark::mixnet::credentials {
namespace {

TEST(CredentialsError, MessagesDebugFormsAndSources) {
  // Its text must appear inside both forms of the serialization error, next to the revision number
  // 1, which the factory fills in by itself.
  const common::CodecError trailing{.kind = common::CodecError::Kind::kTrailingBytes};
  // The expected strings are assembled from this error's own message and debug form, so its
  // wording is not fixed here. It goes into two rows: as a compact ecash error it is kept as
  // source, as an aggregation failure it is only quoted in the text.
  const auto allowance = ecash::CompactEcashError::spend_exceeds_allowance(1, 0);
  struct Case {
    Error error;
    std::string message;
    std::string debug;
    bool has_source;
  };
  const Case cases[] = {
      {Error::io(common::ErrorSource("disk gone")), "IO error", "IOError(\"disk gone\")", true},
      {Error::serialization_failure(trailing),
       "failed to (de)serialize provided credential using revision 1: Slice had bytes remaining "
       "after deserialization",
       "SerializationFailure { source: \"Slice had bytes remaining after deserialization\", "
       "revision: 1 }",
       true},
      {Error::unsupported_serialization_revision(7),
       "unsupported data serialization revision 7. the current (and max supported) version is 1",
       "UnsupportedSerializationRevision { revision: 7 }", false},
      {Error::unknown_serialization_revision(9),
       "unknown data serialization revision 9. the current (and max supported) version is 1",
       "UnknownSerializationRevision { revision: 9 }", false},
      {Error::of(Error::Kind::NoValidatorsAvailable), "Could not contact any validator",
       "NoValidatorsAvailable", false},
      {Error::compact_ecash(allowance), "Ran into a Compact ecash error - " + allowance.message(),
       "CompactEcashError(" + allowance.debug() + ")", true},
      {Error::zel_api("boom"), "Zel API request failed - boom", "ZelAPIError(\"boom\")", false},
      {Error::bandwidth_overflow("x"), "Bandwidth operation overflowed. x",
       "BandwidthOverflow(\"x\")", false},
      {Error::signature_aggregation(allowance),
       "Could not aggregate signature shares - " + allowance.message() +
           ". Try again using the recovery command",
       "SignatureAggregationError(" + allowance.debug() + ")", false},
      {Error::of(Error::Kind::NotABandwdithVoucher),
       "the provided issuance data wasn't prepared for a bandwidth voucher", "NotABandwdithVoucher",
       false},
      {Error::of(Error::Kind::CredentialShareObtainFailed),
       "failed to obtain a valid credential share", "CredentialShareObtainFailed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The debug form labels a failure, since the row could not be told from two booleans.
    EXPECT_EQ(c.error.source.has_value(), c.has_source) << c.debug;
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::credentials
