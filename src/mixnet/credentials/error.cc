/*
 * Builds the credentials Error values and renders them as text in two forms. Each factory sets a
 * kind and fills just the fields that kind uses: text, revision, codec or ecash, plus source where
 * the lower error is kept as a cause. message() and debug() later switch on the kind and read
 * those same fields back, so the factories and both switches must agree on where a kind's detail
 * is held. A new kind needs a case in kind_name and message(), and one in debug() if it carries
 * detail.
 */
#include "mixnet/credentials/error.h"
#include "common/debug_text.h"

#include <fmt/core.h>

#include <utility>

namespace tolvenmark::mixnet::credentials {

namespace {

// Gives the enumerator's name exactly as it is spelled in the code; debug() builds its output on
// it.
const char* kind_name(Error::Kind k) {
  using K = Error::Kind;
  switch (k) {
    case K::IOError:
      return "IOError";
    case K::RecoveryCredentialDeserializationFailure:
      return "RecoveryCredentialDeserializationFailure";
    case K::SerializationFailure:
      return "SerializationFailure";
    case K::UnsupportedSerializationRevision:
      return "UnsupportedSerializationRevision";
    case K::UnknownSerializationRevision:
      return "UnknownSerializationRevision";
    case K::NoValidatorsAvailable:
      return "NoValidatorsAvailable";
    case K::CompactEcashError:
      return "CompactEcashError";
    case K::ValidatorClientError:
      return "ValidatorClientError";
    case K::ZelAPIError:
      return "ZelAPIError";
    case K::BandwidthOverflow:
      return "BandwidthOverflow";
    case K::MissingBandwidth:
      return "MissingBandwidth";
    case K::ParsePublicKey:
      return "ParsePublicKey";
    case K::NotEnoughShares:
      return "NotEnoughShares";
    case K::SignatureAggregationError:
      return "SignatureAggregationError";
    case K::BandwidthVoucherDeserializationError:
      return "BandwidthVoucherDeserializationError";
    case K::NotABandwdithVoucher:
      return "NotABandwdithVoucher";
    case K::Secp256k1SignFailure:
      return "Secp256k1SignFailure";
    case K::CredentialShareObtainFailed:
      return "CredentialShareObtainFailed";
  }
  // Only a kind outside the enumerators gets here, since the switch returns for each named one.
  return "Unknown";
}

// An Error can be built without its codec detail, so an absent value gives an empty string instead
// of dereferencing an empty optional. The message then simply ends after its colon.
std::string codec_message(const std::optional<common::CodecError>& e) {
  return e ? e->message() : std::string();
}

std::string ecash_message(const std::optional<ecash::CompactEcashError>& e) {
  return e ? e->message() : std::string();
}

}  // namespace

Error Error::io(common::ErrorSource e) {
  // The text is copied out before `e` is moved into source on the next line; the other order would
  // read a moved-from object.
  Error out{.kind = Kind::IOError, .text = e.text()};
  out.source = std::move(e);
  return out;
}

Error Error::recovery_credential_deserialization_failure(common::CodecError e) {
  Error out{.kind = Kind::RecoveryCredentialDeserializationFailure};
  // The generic source is made from `e` first, because the next line moves `e` away. The error is
  // held twice: source serves as the cause, and codec is what message() and debug() read.
  out.source = common::ErrorSource::from(e);
  out.codec = std::move(e);
  return out;
}

Error Error::serialization_failure(common::CodecError e, std::uint8_t revision) {
  // The revision is kept beside the codec error because both texts print it.
  Error out{.kind = Kind::SerializationFailure, .revision = revision};
  out.source = common::ErrorSource::from(e);
  out.codec = std::move(e);
  return out;
}

Error Error::unsupported_serialization_revision(std::uint8_t revision) {
  return Error{.kind = Kind::UnsupportedSerializationRevision, .revision = revision};
}

Error Error::unknown_serialization_revision(std::uint8_t revision) {
  return Error{.kind = Kind::UnknownSerializationRevision, .revision = revision};
}

Error Error::compact_ecash(ecash::CompactEcashError e) {
  Error out{.kind = Kind::CompactEcashError};
  // As with the codec errors, source must be made before `e` is moved into ecash.
  out.source = common::ErrorSource::from(e);
  out.ecash = std::move(e);
  return out;
}

Error Error::validator_client(common::ErrorSource e) {
  Error out{.kind = Kind::ValidatorClientError, .text = e.text()};
  out.source = std::move(e);
  return out;
}

// Takes a bare message, so there is no lower error to keep and source is not set.
Error Error::zel_api(std::string message) {
  return Error{.kind = Kind::ZelAPIError, .text = std::move(message)};
}

Error Error::bandwidth_overflow(std::string text) {
  return Error{.kind = Kind::BandwidthOverflow, .text = std::move(text)};
}

Error Error::parse_public_key(common::ErrorSource e) {
  Error out{.kind = Kind::ParsePublicKey, .text = e.text()};
  out.source = std::move(e);
  return out;
}

Error Error::signature_aggregation(ecash::CompactEcashError e) {
  Error out{.kind = Kind::SignatureAggregationError};
  // Only the ecash field is filled here. Its text still reaches the reader through message() and
  // debug(), but source is not set, unlike in compact_ecash.
  out.ecash = std::move(e);
  return out;
}

Error Error::bandwidth_voucher_deserialization(std::string text) {
  return Error{.kind = Kind::BandwidthVoucherDeserializationError, .text = std::move(text)};
}

std::string Error::message() const {
  switch (kind) {
    case Kind::IOError:
      // The lower error's text is left out of this message; it is available from debug() and from
      // source.
      return "IO error";
    case Kind::RecoveryCredentialDeserializationFailure:
      return "failed to deserialize a recovery credential: " + codec_message(codec);
    case Kind::SerializationFailure:
      return fmt::format("failed to (de)serialize provided credential using revision {}: {}",
                         revision, codec_message(codec));
    case Kind::UnsupportedSerializationRevision:
      // Differs from the unknown revision case only in its first word; both also name the revision
      // this code currently writes as the highest supported.
      return fmt::format(
          "unsupported data serialization revision {}. the current (and max supported) version "
          "is {}",
          revision, kCurrentSerializationRevision);
    case Kind::UnknownSerializationRevision:
      return fmt::format(
          "unknown data serialization revision {}. the current (and max supported) version is {}",
          revision, kCurrentSerializationRevision);
    case Kind::NoValidatorsAvailable:
      return "Could not contact any validator";
    case Kind::CompactEcashError:
      return "Ran into a Compact ecash error - " + ecash_message(ecash);
    case Kind::ValidatorClientError:
      return "Ran into a validator client error - " + text;
    case Kind::ZelAPIError:
      return "Zel API request failed - " + text;
    case Kind::BandwidthOverflow:
      return "Bandwidth operation overflowed. " + text;
    case Kind::MissingBandwidth:
      return "There is not associated bandwidth for the given client";
    case Kind::ParsePublicKey:
      return "Could not parse the key - " + text;
    case Kind::NotEnoughShares:
      return "Could not gather enough signature shares. Try again using the recovery command";
    case Kind::SignatureAggregationError:
      // The ecash text sits in the middle, so the recovery hint still follows when that text is
      // empty.
      return "Could not aggregate signature shares - " + ecash_message(ecash) +
             ". Try again using the recovery command";
    case Kind::BandwidthVoucherDeserializationError:
      return "Could not deserialize bandwidth voucher - " + text;
    case Kind::NotABandwdithVoucher:
      return "the provided issuance data wasn't prepared for a bandwidth voucher";
    case Kind::Secp256k1SignFailure:
      return "failed to create a secp256k1 signature";
    case Kind::CredentialShareObtainFailed:
      return "failed to obtain a valid credential share";
  }
  return {};
}

std::string Error::debug() const {
  // A std::string and not a plain pointer, so that the + expressions below concatenate.
  const std::string name = kind_name(kind);
  switch (kind) {
    case Kind::IOError:
    case Kind::ValidatorClientError:
    case Kind::ZelAPIError:
    case Kind::ParsePublicKey:
    case Kind::BandwidthOverflow:
    case Kind::BandwidthVoucherDeserializationError:
      // Kinds with a single text detail print as Name("text"), with the quoting left to
      // debug_quoted.
      return name + "(" + common::debug_quoted(text) + ")";
    case Kind::RecoveryCredentialDeserializationFailure:
      // The codec error appears as its quoted message, whereas the ecash kinds below use that
      // error's own debug form.
      return name + " { source: " + common::debug_quoted(codec_message(codec)) + " }";
    case Kind::SerializationFailure:
      return fmt::format("{} {{ source: {}, revision: {} }}", name,
                         common::debug_quoted(codec_message(codec)), revision);
    case Kind::UnsupportedSerializationRevision:
    case Kind::UnknownSerializationRevision:
      // Revision 9 of an unknown format prints as UnknownSerializationRevision { revision: 9 }.
      return fmt::format("{} {{ revision: {} }}", name, revision);
    case Kind::CompactEcashError:
    case Kind::SignatureAggregationError:
      // Without an ecash detail this prints empty parentheses instead of reading an empty
      // optional.
      return name + "(" + (ecash ? ecash->debug() : std::string()) + ")";
    // Kinds without detail print their bare name. A new kind that carries detail would also land
    // here, with no compiler warning, until it gets a case above.
    default:
      return name;
  }
}

}  // namespace tolvenmark::mixnet::credentials
