// Fragments of a padded message, their 7- or 10-byte headers, the identifier
// that acknowledgements carry, and the split of a message into linked sets of
// at most 255 fragments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "crypto/secret.h"

namespace tolvenmark::mixnet::packets {

// Declares the fragment format and the arithmetic that plans a split. A sender calls
// split_into_sets and serialises each Fragment with into_bytes; a receiver rebuilds them with
// try_from_bytes and can name each one by its FragmentIdentifier. Failures on input come back as
// ChunkingError in std::expected. The functions that take plaintext_per_packet depend on the same
// value being used throughout one split.
inline constexpr std::size_t kUnlinkedFragmentHeaderLength = 7;
// Four bytes of id, one of total, one of current and four of link; the unlinked form has a single
// zero byte in place of the link.
inline constexpr std::size_t kLinkedFragmentHeaderLength = 10;
inline constexpr std::size_t kFragmentIdentifierLength = 5;
// Positions fit in one byte and start at 1, which leaves 255 usable values.
inline constexpr std::size_t kMaxFragmentsPerSet = 255;

// The kind decides which of the other fields mean anything: the length kinds and
// TooShortFragmentHeader fill received and expected, while MalformedHeaderError fills none.
struct ChunkingError {
  // Declared in this order.
  enum class Kind {
    InvalidPayloadLengthError,
    TooLongPayloadLengthError,
    MalformedHeaderError,
    TooShortFragmentHeader,
    MalformedFragmentIdentifier,
  };

  Kind kind;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;            // also "expected at most"
  std::int32_t received_identifier = 0;  // MalformedFragmentIdentifier

  std::string message() const;
  friend bool operator==(const ChunkingError&, const ChunkingError&) = default;
};

// A plain value that can hold contradictions; a default one fails is_valid because its id is 0.
// Fragment's factories check it before keeping it.
struct FragmentHeader {
  std::int32_t id = 0;
  std::uint8_t total_fragments = 0;
  std::uint8_t current_fragment = 0;
  // Id of the set before this one, present only on fragment 1. At most one of the two links may be
  // set.
  std::optional<std::int32_t> previous_fragments_set_id;
  // Id of the set after this one, present only on fragment 255 of 255.
  std::optional<std::int32_t> next_fragments_set_id;

  // 7 bytes, or 10 when a link is present.
  common::Bytes to_bytes() const;
  // id × total × current as a wrapping signed 32-bit product.
  std::int32_t seed() const;
  bool is_valid() const;
  friend bool operator==(const FragmentHeader&, const FragmentHeader&) = default;
};

std::ostream& operator<<(std::ostream& os, const FragmentHeader& header);

// Names one fragment by set and position. Generated set ids and fragment positions both start at
// 1, so no fragment shares the all-zero cover identifier.
struct FragmentIdentifier {
  std::int32_t set_id = 0;
  std::uint8_t fragment_index = 0;

  crypto::Array<kFragmentIdentifierLength> to_bytes() const;
  static std::expected<FragmentIdentifier, ChunkingError> try_from_bytes(common::ByteSpan bytes);
  // "{set_id} @ {index}".
  std::string to_string() const;

  friend bool operator==(const FragmentIdentifier&, const FragmentIdentifier&) = default;
  // Orders by set id first and then by index, following the order of the fields.
  friend auto operator<=>(const FragmentIdentifier&, const FragmentIdentifier&) = default;
};

// Cover packets and their acknowledgements: set 0, index 0.
inline constexpr FragmentIdentifier kCoverFragmentIdentifier{0, 0};

std::ostream& operator<<(std::ostream& os, const FragmentIdentifier& id);

// The constructor is private, so a Fragment comes from try_new or try_from_bytes and its header is
// valid. Only try_new also ties the payload length to the packet size.
class Fragment {
 public:
  // `plaintext_per_packet` (p) fixes the payload lengths that are allowed.
  static std::expected<Fragment, ChunkingError> try_new(common::ByteSpan payload,
                                                        std::int32_t id,
                                                        std::uint8_t total_fragments,
                                                        std::uint8_t current_fragment,
                                                        std::optional<std::int32_t> previous,
                                                        std::optional<std::int32_t> next,
                                                        std::uint64_t plaintext_per_packet);
  // The payload is everything after the header, of any length.
  static std::expected<Fragment, ChunkingError> try_from_bytes(common::ByteSpan bytes);

  common::Bytes into_bytes() const;
  std::size_t serialized_size() const;
  // The reference, like that of payload(), lasts only as long as the fragment.
  const FragmentHeader& header() const { return header_; }
  const common::Bytes& payload() const { return payload_; }
  FragmentIdentifier fragment_identifier() const {
    return FragmentIdentifier{header_.id, header_.current_fragment};
  }

  friend bool operator==(const Fragment&, const Fragment&) = default;

 private:
  Fragment(FragmentHeader header, common::Bytes payload)
      : header_(std::move(header)), payload_(std::move(payload)) {}
  FragmentHeader header_;
  common::Bytes payload_;
};

std::ostream& operator<<(std::ostream& os, const Fragment& fragment);

// 255p − 1788 and 255p − 1791.
std::uint64_t max_one_way_linked_set_payload_length(std::uint64_t plaintext_per_packet);
// For a set with a neighbour on each side; the one-way form is for the first and last set of a
// chain.
std::uint64_t two_way_linked_set_payload_length(std::uint64_t plaintext_per_packet);
std::uint64_t max_unlinked_set_payload_length(std::uint64_t plaintext_per_packet);

// leftover is the unused payload space of the last fragment, in bytes.
struct RequiredFragments {
  std::uint64_t fragments = 0;
  std::uint64_t leftover = 0;
  friend bool operator==(const RequiredFragments&, const RequiredFragments&) = default;
};

// Aborts, like number_of_required_fragments, when plaintext_per_packet is 10 or less, as no
// payload would fit beside a linked header.
std::uint64_t total_number_of_sets(std::uint64_t message_len, std::uint64_t plaintext_per_packet);
RequiredFragments number_of_required_fragments(std::uint64_t message_len,
                                               std::uint64_t plaintext_per_packet);

// 1 to 2^31 − 1.
std::int32_t generate_set_id(crypto::Rng& rng);

// Builds a single set; split_into_sets is the entry point that picks ids, links and slice lengths
// that fit together.
std::vector<Fragment> prepare_fragment_set(common::ByteSpan message,
                                           std::int32_t id,
                                           std::optional<std::int32_t> previous,
                                           std::optional<std::int32_t> next,
                                           std::uint64_t plaintext_per_packet);

// Neighbouring sets always get distinct ids.
std::vector<std::vector<Fragment>> split_into_sets(crypto::Rng& rng,
                                                   common::ByteSpan message,
                                                   std::uint64_t plaintext_per_packet);

}  // namespace tolvenmark::mixnet::packets
