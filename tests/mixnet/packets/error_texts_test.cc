// Every error text of the packet formats in one table. Behaviour that raises
// them is tested beside each format; this pins the wording peers and logs see.
#include <gtest/gtest.h>

#include "mixnet/packets/packets.h"
#include "mixnet/sphinx/sphinx.h"

namespace tolvenmark::mixnet {
namespace {

// Errors are built directly from a kind and positional fields, or through helpers such as
// len_mismatch, so no packet code has to fail first. Fields a kind does not use are given as 0 or
// {} just to reach a later one: {UnknownPacketSize, 0, {}, 465} sets the fourth field, and 465 is
// the number in the text. Reordering or inserting fields in these structs therefore shifts the
// values in the rows, and may still compile.
TEST(ErrorTextsTest, Table) {
  using packets::Ed25519RecoveryError;
  using packets::InvalidPacketSize;
  using packets::KeyRecoveryError;
  using packets::RecipientFormattingError;
  using packets::ZelNodeRoutingAddressError;
  using sphinx::ErrorKind;
  using sphinx::OutfoxError;
  using sphinx::ZelPacketError;
  using EK = Ed25519RecoveryError::Kind;
  using XK = KeyRecoveryError::Kind;
  using RK = RecipientFormattingError::Kind;
  using AK = ZelNodeRoutingAddressError::Kind;
  using OK = OutfoxError::Kind;
  // Stands in for the cause reported by a base58 decoder. The malformed key and signature rows
  // share it, and each must append its text after " - ". It is used by several rows, so none of
  // them may move from it.
  common::ErrorSource src("bad char");

  // The first string of a row is what the error produces and the second is the wording expected.
  // Both are owned strings, so they outlive the temporary errors they come from. Comparison is
  // byte for byte, down to the trailing space after "some text". Optional detail changes the
  // shape: InvalidSURB alone ends at "failure", while with "detail" it gains a colon and that
  // word. In the IPv6 row, 6 selects the variant named, 10 is the length received and 19 the
  // length required. Where debug_string is called, the kind's name and its fields appear instead
  // of the sentence.
  const std::pair<std::string, std::string> rows[] = {
      // Sizes, types, rotations.
      {InvalidPacketSize{InvalidPacketSize::Kind::UnknownPacketTag, 0}.message(),
       "0 is not a valid packet size tag"},
      {InvalidPacketSize{InvalidPacketSize::Kind::UnknownExtendedPacketVariant, 0, "huge"}
           .message(),
       "huge is not a valid extended packet size variant"},
      {InvalidPacketSize{InvalidPacketSize::Kind::UnknownPacketSize, 0, {}, 465}.message(),
       "465 does not correspond with any known packet size"},
      {InvalidPacketSize{InvalidPacketSize::Kind::UnknownPacketTag, 9}.debug_string(),
       "UnknownPacketTag { received: 9 }"},
      {packets::InvalidPacketType{1}.message(), "1 is not a valid packet type tag"},
      {packets::InvalidSphinxKeyRotation{3}.message(),
       "3 is not a valid encoding of a sphinx key rotation"},
      // Keys.
      {Ed25519RecoveryError{EK::MalformedBytes, "signature error"}.message(), "signature error"},
      {Ed25519RecoveryError{EK::BytesLengthError}.message(), "could not convert slice to array"},
      {Ed25519RecoveryError{EK::MalformedPublicKeyString, {}, src}.message(),
       "the base58 representation of the public key was malformed - bad char"},
      {Ed25519RecoveryError{EK::MalformedPrivateKeyString, {}, src}.message(),
       "the base58 representation of the private key was malformed - bad char"},
      {Ed25519RecoveryError{EK::MalformedSignatureString, {}, src}.message(),
       "the base58 representation of the signature was malformed - bad char"},
      {KeyRecoveryError{XK::InvalidSizePublicKey, 31, 32}.message(),
       "received public key of invalid size. Got: 31, expected: 32"},
      {KeyRecoveryError{XK::InvalidSizePrivateKey, 31, 32}.message(),
       "received private key of invalid size. Got: 31, expected: 32"},
      {KeyRecoveryError{XK::MalformedPublicKeyString, 0, 0, src}.message(),
       "the base58 representation of the public key was malformed - bad char"},
      {KeyRecoveryError{XK::MalformedPrivateKeyString, 0, 0, src}.message(),
       "the base58 representation of the private key was malformed - bad char"},
      {KeyRecoveryError{XK::IncompatiblePSQPrivateKey}.message(),
       "the x25519 private key could not be converted to its PSQ representation"},
      // Addresses.
      {RecipientFormattingError{RK::MalformedText, "some text"}.message(),
       "recipient is malformed - some text "},
      {RecipientFormattingError{RK::MalformedIdentityKey, "inner"}.message(),
       "recipient's identity key is malformed: inner"},
      {RecipientFormattingError{RK::MalformedEncryptionKey, "inner"}.message(),
       "recipient's encryption key is malformed: inner"},
      {RecipientFormattingError{RK::MalformedGatewayKey, "inner"}.message(),
       "recipient gateway's identity key is malformed: inner"},
      {ZelNodeRoutingAddressError{AK::NoBytesProvided}.message(),
       "Attempted to deserialize ZelNodeRoutingAddress without providing any bytes"},
      {ZelNodeRoutingAddressError{AK::TooFewBytesProvided, 6, 10, 19}.message(),
       "Provided insufficient amount of few bytes to deserialize a valid ZelNodeRoutingAddress "
       "for IPv6 variant. Received 10 and required 19"},
      {ZelNodeRoutingAddressError{AK::InvalidIpVersion, 0, 5}.message(),
       "5 is not a valid version of the Internet Protocol (IP). Expected either '4' or '6'"},
      {ZelNodeRoutingAddressError{AK::TooSmallBytesRepresentation, 0, 0, 40}.message(),
       "Could not serialize ZelNodeRoutingAddress into NodeAddressBytes as that requires using "
       "at least 40 bytes and only 32 are available"},
      // Sphinx.
      {sphinx::Error{ErrorKind::InvalidPacket}.message(), "packet processing failure"},
      {sphinx::Error{ErrorKind::InvalidHeader}.message(), "header processing failure"},
      {sphinx::Error{ErrorKind::InvalidPayload}.message(), "payload processing failure"},
      {sphinx::Error{ErrorKind::InvalidSURB}.message(), "SURB processing failure"},
      {sphinx::Error{ErrorKind::InvalidRouting}.message(),
       "routing information processing failure"},
      {sphinx::Error{ErrorKind::InvalidSURB, "detail"}.message(),
       "SURB processing failure: detail"},
      {sphinx::Error{ErrorKind::InvalidSURB, "detail"}.debug_string(),
       "InvalidSURB { message: \"detail\" }"},
      // Outfox.
      {OutfoxError::len_mismatch(3, 4).message(), "Lengths mismatch, expected: 3, got: 4"},
      {OutfoxError{OK::ChaCha20InvalidLength}.message(), "Invalid Length"},
      {OutfoxError{OK::ChaCha20Poly1305Error, 0, 0, "aead::Error"}.message(),
       "ChaCha20Poly1305 - aead::Error"},
      {OutfoxError{OK::InvalidKeyLength}.message(), "Key length must be 32 bytes"},
      {OutfoxError{OK::InvalidMessageLength}.message(),
       "Message length must be greater then 48 bytes"},
      {OutfoxError{OK::TryFromSlice}.message(), "could not convert slice to array"},
      {OutfoxError{OK::InvalidHeaderLength, 0, 5}.message(), "Header length must be 6, got 5"},
      {OutfoxError{OK::InvalidMagicBytes, 0, 0, {}, {1, 2, 3}}.message(),
       "Invalid magic bytes, expected: [111, 102, 120], got: [1, 2, 3]"},
      // Built packets.
      {ZelPacketError::from(sphinx::Error{ErrorKind::InvalidPayload, "x"}).message(),
       "Sphinx error: payload processing failure: x"},
      {ZelPacketError::from(OutfoxError{OK::InvalidKeyLength}).message(),
       "Outfox error: Key length must be 32 bytes"},
      {ZelPacketError::from_slice().message(), "could not convert slice to array"},
  };
  // EXPECT rather than ASSERT lets the loop run on after a mismatch, so one run lists all rows
  // whose wording has changed. A failure prints both texts, which is enough to find the row.
  for (const auto& [got, want] : rows)
    EXPECT_EQ(got, want);

  // Each packet error carries what it wraps as its cause.
  auto wrapped = ZelPacketError::from(sphinx::Error{ErrorKind::InvalidHeader});
  // The source is optional, so it must be known to hold a value before the next line dereferences
  // it; ASSERT ends the test otherwise.
  ASSERT_TRUE(wrapped.source.has_value());
  // The cause keeps the inner text alone. The prefix "Sphinx error: " belongs to the wrapper's own
  // message, so a log that prints the message and then its cause shows the prefix once.
  EXPECT_EQ(wrapped.source->text(), "header processing failure");
}

}  // namespace
}  // namespace tolvenmark::mixnet
