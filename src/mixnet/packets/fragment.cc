// Fragment headers, their byte forms and the split of messages into sets.
#include "mixnet/packets/fragment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/core.h>
#include <fmt/ostream.h>

#include "common/log.h"

namespace tolvenmark::mixnet::packets {
namespace {

// Cuts a message into numbered fragments that fill fixed-size packets, and turns fragments and
// their identifiers into bytes and back. split_into_sets counts the sets, draws their ids and
// hands each slice to prepare_fragment_set, which builds the fragments through Fragment::try_new;
// Fragment::try_from_bytes goes the other way. The length arithmetic, the splitter and try_new
// share the parameter p, the bytes one packet has for header plus payload, and must agree on it,
// since a wrong slice length aborts the process. The top bit in kFlag marks ids and links in the
// header bytes, leaving 31 bits for the value.
constexpr std::uint32_t kFlag = 0x80000000u;

// Used where the set arithmetic has been broken by the calling code; malformed bytes are reported
// as a ChunkingError instead.
[[noreturn]] void internal_error(const char* what) {
  common::log::error("{}", what);
  std::abort();
}

// Big-endian, so a flagged value has its flag in the first byte written: 0x80000001 becomes 80 00
// 00 01.
void put_u32(common::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads four bytes without a length check, so callers compare the size first.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

ChunkingError malformed() {
  return ChunkingError{ChunkingError::Kind::MalformedHeaderError};
}

std::string optional_text(const std::optional<std::int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Every class that carries data leaves far more room than a linked header;
// a smaller room would make the set arithmetic divide by zero or wrap.
void check_room(std::uint64_t p) {
  if (p <= kLinkedFragmentHeaderLength)
    internal_error("fragment room smaller than a fragment header");
}

// p must be at least the header length, or the unsigned difference wraps to a huge room.
std::uint64_t unlinked_payload(std::uint64_t p) {
  return p - kUnlinkedFragmentHeaderLength;
}
std::uint64_t linked_payload(std::uint64_t p) {
  return p - kLinkedFragmentHeaderLength;
}

// Adding the remainder test avoids (a + b - 1) / b, whose sum could wrap for large a. b must not
// be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

std::string ChunkingError::message() const {
  switch (kind) {
    case Kind::InvalidPayloadLengthError:
      return fmt::format("Received payload is too long. Got {}, expected {}", received, expected);
    case Kind::TooLongPayloadLengthError:
      return fmt::format("Received payload is too long. Got {}, expected at most {}", received,
                         expected);
    case Kind::MalformedHeaderError:
      return "Provided header was malformed or contained self-contradicting fields";
    case Kind::TooShortFragmentHeader:
      return fmt::format(
          "Received too few bytes to deserialize fragment header. Got {}, expected {}", received,
          expected);
    case Kind::MalformedFragmentIdentifier:
      return fmt::format("Received fragment identifier ({}) is not a valid value!",
                         received_identifier);
  }
  return {};
}

common::Bytes FragmentHeader::to_bytes() const {
  common::Bytes out;
  out.reserve(kLinkedFragmentHeaderLength);
  // The id is stored with its top bit set, and try_from_bytes refuses a header without it.
  put_u32(out, static_cast<std::uint32_t>(id) | kFlag);
  out.push_back(total_fragments);
  out.push_back(current_fragment);
  std::optional<std::int32_t> link =
      previous_fragments_set_id ? previous_fragments_set_id : next_fragments_set_id;
  // The byte after the two counters tells the forms apart. A link carries the flag, so its first
  // byte is at least 0x80, while an unlinked header has a single 0 there. With both links set only
  // the previous one would be written, a state is_valid refuses.
  if (link)
    put_u32(out, static_cast<std::uint32_t>(*link) | kFlag);
  else
    out.push_back(0);
  return out;
}

// Wraps modulo 2^32: id 0x40000000 with total 2 and current 1 gives 0x80000000, which is returned
// as INT32_MIN.
std::int32_t FragmentHeader::seed() const {
  // Unsigned arithmetic wraps without undefined behaviour; the bits are the
  // same as those of the wrapping signed product.
  std::uint32_t product = static_cast<std::uint32_t>(id) * std::uint32_t{total_fragments} *
                          std::uint32_t{current_fragment};
  return static_cast<std::int32_t>(product);
}

// Both ways of making a Fragment pass through this check. Fragments count from 1, and a zero id is
// refused because set 0 belongs to cover packets.
bool FragmentHeader::is_valid() const {
  if (id <= 0 || current_fragment == 0 || total_fragments == 0 ||
      current_fragment > total_fragments)
    return false;
  // The header has space for one link, so a set linked both ways carries its two links on
  // different fragments.
  if (previous_fragments_set_id && next_fragments_set_id)
    return false;
  if (previous_fragments_set_id) {
    std::int32_t link = *previous_fragments_set_id;
    // A link back sits on the first fragment of a set, and a set may not name itself as its
    // neighbour.
    if (link <= 0 || link == id || current_fragment != 1)
      return false;
  }
  if (next_fragments_set_id) {
    std::int32_t link = *next_fragments_set_id;
    // A link forward sits on fragment 255 of 255: a set has a successor only when it is full.
    if (link <= 0 || link == id || current_fragment != kMaxFragmentsPerSet ||
        total_fragments != kMaxFragmentsPerSet)
      return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const FragmentHeader& h) {
  return os << fmt::format(
             "FragmentHeader {{ id: {}, total_fragments: {}, current_fragment: {}, "
             "previous_fragments_set_id: {}, next_fragments_set_id: {} }}",
             h.id, h.total_fragments, h.current_fragment,
             optional_text(h.previous_fragments_set_id), optional_text(h.next_fragments_set_id));
}

// The set id goes out without the flag bit, unlike in a fragment header, so the cover identifier
// is five zero bytes.
crypto::Array<kFragmentIdentifierLength> FragmentIdentifier::to_bytes() const {
  auto v = static_cast<std::uint32_t>(set_id);
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), fragment_index};
}

std::expected<FragmentIdentifier, ChunkingError> FragmentIdentifier::try_from_bytes(
    common::ByteSpan bytes) {
  // The caller hands over exactly five bytes; a shorter input cannot name a
  // fragment, and is refused rather than read past its end.
  if (bytes.size() < kFragmentIdentifierLength)
    return std::unexpected(ChunkingError{ChunkingError::Kind::TooShortFragmentHeader, bytes.size(),
                                         kFragmentIdentifierLength});
  auto set_id = static_cast<std::int32_t>(get_u32(bytes.data()));
  // A set top bit reads as a negative id and is refused. Zero is accepted, because cover
  // acknowledgements use it, and the index is not checked.
  if (set_id < 0) {
    ChunkingError e{ChunkingError::Kind::MalformedFragmentIdentifier};
    e.received_identifier = set_id;
    return std::unexpected(e);
  }
  return FragmentIdentifier{set_id, bytes[4]};
}

std::string FragmentIdentifier::to_string() const {
  return fmt::format("{} @ {}", set_id, fragment_index);
}

std::ostream& operator<<(std::ostream& os, const FragmentIdentifier& id) {
  return os << id.to_string();
}

// Checks the header first, then the payload length against p, and copies the payload only when
// both hold. With p = 100 an unlinked fragment has room for 93 bytes and a linked one for 90.
std::expected<Fragment, ChunkingError> Fragment::try_new(common::ByteSpan payload,
                                                         std::int32_t id,
                                                         std::uint8_t total_fragments,
                                                         std::uint8_t current_fragment,
                                                         std::optional<std::int32_t> previous,
                                                         std::optional<std::int32_t> next,
                                                         std::uint64_t p) {
  FragmentHeader header{id, total_fragments, current_fragment, previous, next};
  if (!header.is_valid())
    return std::unexpected(malformed());
  const std::uint64_t len = payload.size();
  const std::uint64_t e = unlinked_payload(p);
  const std::uint64_t g = linked_payload(p);
  auto exact = [&](std::uint64_t want) -> std::optional<ChunkingError> {
    if (len != want)
      return ChunkingError{ChunkingError::Kind::InvalidPayloadLengthError, len, want};
    return std::nullopt;
  };
  auto at_most = [&](std::uint64_t limit) -> std::optional<ChunkingError> {
    if (len > limit)
      return ChunkingError{ChunkingError::Kind::TooLongPayloadLengthError, len, limit};
    return std::nullopt;
  };
  std::optional<ChunkingError> error;
  // Only the final fragment of a set may be short; the others must fill their room exactly. A
  // fragment with a previous link is the final one only when its set has a single fragment, and
  // one with a next link must be full because the message goes on in the next set.
  if (previous)
    error = total_fragments > 1 ? exact(g) : at_most(g);
  else if (next)
    error = exact(g);
  else if (current_fragment == total_fragments)
    error = at_most(e);
  else
    error = exact(e);
  if (error)
    return std::unexpected(*error);
  return Fragment(header, common::Bytes(payload.begin(), payload.end()));
}

// Reads the layout written by FragmentHeader::to_bytes. The size is checked before each part is
// read, first for 7 bytes and then for 10 if a link follows. No p is known here, so payload
// lengths are not compared with a packet size.
std::expected<Fragment, ChunkingError> Fragment::try_from_bytes(common::ByteSpan bytes) {
  if (bytes.size() < kUnlinkedFragmentHeaderLength)
    return std::unexpected(ChunkingError{ChunkingError::Kind::TooShortFragmentHeader, bytes.size(),
                                         kUnlinkedFragmentHeaderLength});
  std::uint32_t raw_id = get_u32(bytes.data());
  if ((raw_id & kFlag) == 0)
    return std::unexpected(malformed());
  FragmentHeader header;
  header.id = static_cast<std::int32_t>(raw_id & ~kFlag);
  header.total_fragments = bytes[4];
  header.current_fragment = bytes[5];
  if (header.current_fragment == 0 || header.current_fragment > header.total_fragments)
    return std::unexpected(malformed());
  std::size_t header_length = kUnlinkedFragmentHeaderLength;
  // This byte is the first of the link as well as the marker, so the link is read from offset 6
  // and not from 7. Values 0x01 to 0x7f enter the branch and then fail the flag test.
  if (bytes[6] != 0) {
    if (bytes.size() < kLinkedFragmentHeaderLength)
      return std::unexpected(ChunkingError{ChunkingError::Kind::TooShortFragmentHeader,
                                           bytes.size(), kLinkedFragmentHeaderLength});
    std::uint32_t raw_link = get_u32(bytes.data() + 6);
    if ((raw_link & kFlag) == 0)
      return std::unexpected(malformed());
    auto link = static_cast<std::int32_t>(raw_link & ~kFlag);
    // The bytes do not say which way a link points; the position decides. Fragment 1 links back,
    // fragment 255 of 255 links forward, and a link elsewhere is malformed.
    if (header.current_fragment == 1)
      header.previous_fragments_set_id = link;
    else if (header.current_fragment == kMaxFragmentsPerSet &&
             header.total_fragments == kMaxFragmentsPerSet)
      header.next_fragments_set_id = link;
    else
      return std::unexpected(malformed());
    header_length = kLinkedFragmentHeaderLength;
  }
  // Catches what the field tests above let through: a zero id, a zero link, or a link equal to the
  // set's own id.
  if (!header.is_valid())
    return std::unexpected(malformed());
  return Fragment(header, common::Bytes(bytes.begin() + header_length, bytes.end()));
}

common::Bytes Fragment::into_bytes() const {
  common::Bytes out = header_.to_bytes();
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

// Equals into_bytes().size() without building the bytes.
std::size_t Fragment::serialized_size() const {
  bool linked = header_.previous_fragments_set_id || header_.next_fragments_set_id;
  return (linked ? kLinkedFragmentHeaderLength : kUnlinkedFragmentHeaderLength) + payload_.size();
}

std::ostream& operator<<(std::ostream& os, const Fragment& f) {
  os << "Fragment { header: " << f.header() << ", payload length: " << f.payload().size() << " }";
  return os;
}

// All 255 fragments carry a 7-byte header: 255 * (p - 7) = 255p - 1785.
std::uint64_t max_unlinked_set_payload_length(std::uint64_t p) {
  return 255 * p - 1785;
}
// One fragment carries a 10-byte header, so three bytes fewer than an unlinked set.
std::uint64_t max_one_way_linked_set_payload_length(std::uint64_t p) {
  return 255 * p - 1788;
}
// The first and last fragments both carry 10-byte headers, which costs six bytes against an
// unlinked set.
std::uint64_t two_way_linked_set_payload_length(std::uint64_t p) {
  return 255 * p - 1791;
}

// A message too long for one unlinked set becomes a chain: two end sets with one link each and as
// many doubly linked sets between them as needed. With p = 100 the limits are 23715 for one set
// and 47424 for two; 50000 bytes leave 2576, which fit in one inner set of 23709, so the answer is
// 3.
std::uint64_t total_number_of_sets(std::uint64_t m, std::uint64_t p) {
  check_room(p);
  if (m <= max_unlinked_set_payload_length(p))
    return 1;
  const std::uint64_t two = 2 * max_one_way_linked_set_payload_length(p);
  if (m <= two)
    return 2;
  double extra = std::ceil(static_cast<double>(m - two) /
                           static_cast<double>(two_way_linked_set_payload_length(p)));
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // Converting a double outside the range of uint64_t is undefined, so the quotient is capped
  // before the cast, and adding the two end sets saturates as well.
  std::uint64_t inner =
      extra >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(extra);
  return inner > std::numeric_limits<std::uint64_t>::max() - 2
             ? std::numeric_limits<std::uint64_t>::max()
             : 2 + inner;
}

// Counts fragments without building them, and gives the bytes left unused in the last one. An
// empty message counts as one fragment with all of its room left over.
RequiredFragments number_of_required_fragments(std::uint64_t m, std::uint64_t p) {
  check_room(p);
  const std::uint64_t e = unlinked_payload(p);
  const std::uint64_t g = linked_payload(p);
  const std::uint64_t c = total_number_of_sets(m, p);
  if (c == 1) {
    std::uint64_t n = std::max<std::uint64_t>(1, ceil_div(m, e));
    return {n, n * e - m};
  }
  // Each set before the last is full, so r is what the last set holds. With p = 100 and m = 24000
  // there are two sets, full is 23712 and r is 288.
  const std::uint64_t full =
      max_one_way_linked_set_payload_length(p) + (c - 2) * two_way_linked_set_payload_length(p);
  const std::uint64_t r = m - full;
  if (r <= g)
    return {255 * (c - 1) + 1, g - r};
  // The first fragment of the last set takes g bytes and the rest take e each. Continuing the
  // example, 288 - 90 = 198 needs three fragments of 93, so last is 4, the total 259 and the
  // leftover 81. The outer modulo turns a leftover of e into 0 when the final fragment is exactly
  // full.
  const std::uint64_t last = 1 + ceil_div(r - g, e);
  return {255 * (c - 1) + last, (e - (r - g) % e) % e};
}

std::int32_t generate_set_id(crypto::Rng& rng) {
  for (;;) {
    std::uint32_t draw = rng.next_u32();
    // Skips 0 and 0x80000000, the two draws whose low 31 bits are zero. Each remaining id comes
    // from exactly two draws, itself and its negative, so folding the sign favours no id.
    if ((draw & ~kFlag) == 0)
      continue;
    auto value = static_cast<std::int32_t>(draw);
    // INT32_MIN is excluded above, so the negation cannot overflow.
    return value < 0 ? -value : value;
  }
}

// Cuts one set's slice into fragments, all with the same id and total. The slice must suit the
// links: with a next link it has to fill all 255 fragments exactly, or try_new refuses one and the
// process aborts. An empty unlinked message gives an empty vector.
std::vector<Fragment> prepare_fragment_set(common::ByteSpan message,
                                           std::int32_t id,
                                           std::optional<std::int32_t> previous,
                                           std::optional<std::int32_t> next,
                                           std::uint64_t p) {
  check_room(p);
  const std::uint64_t e = unlinked_payload(p);
  const std::uint64_t g = linked_payload(p);
  const std::uint64_t d = message.size();
  std::uint64_t n;
  if (!previous && !next)
    n = static_cast<std::uint64_t>(std::ceil(static_cast<double>(d) / static_cast<double>(e)));
  else if (next)
    n = kMaxFragmentsPerSet;
  else
    n = 1 + ceil_div(d > g ? d - g : 0, e);
  // This bound also keeps the later casts of n and i to one byte from losing bits.
  if (n > kMaxFragmentsPerSet)
    internal_error("message would produce too many fragments!");

  std::vector<Fragment> out;
  out.reserve(n);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 1; i <= n; ++i) {
    // The room chosen here must match the length rule in try_new for the same position, with the
    // links passed on only at the first and the 255th fragment.
    std::uint64_t room = e;
    if (i == 1 && previous)
      room = g;
    else if (i == kMaxFragmentsPerSet && next)
      room = g;
    std::uint64_t take = std::min(room, d - offset);
    auto fragment =
        Fragment::try_new(message.subspan(offset, take), id, static_cast<std::uint8_t>(n),
                          static_cast<std::uint8_t>(i), i == 1 ? previous : std::nullopt,
                          i == kMaxFragmentsPerSet ? next : std::nullopt, p);
    if (!fragment)
      internal_error("a fragment of a set could not be made");
    out.push_back(std::move(*fragment));
    offset += take;
  }
  return out;
}

// Splits a whole message into a chain in which each set names its neighbours. With p = 100, 50000
// bytes become sets of 23712, 23709 and 2579 bytes.
std::vector<std::vector<Fragment>> split_into_sets(crypto::Rng& rng,
                                                   common::ByteSpan message,
                                                   std::uint64_t p) {
  const std::uint64_t c = total_number_of_sets(message.size(), p);
  std::vector<std::vector<Fragment>> sets;
  if (c == 1) {
    sets.push_back(
        prepare_fragment_set(message, generate_set_id(rng), std::nullopt, std::nullopt, p));
    return sets;
  }
  // Equal ids in one chain would make a link point at its own set, or let
  // reassembly mix two sets up: every id of a chain is distinct.
  std::vector<std::int32_t> ids;
  ids.reserve(c);
  std::unordered_set<std::int32_t> seen;
  // All ids are drawn before any set is built, because a set needs the id of its successor. A
  // repeated id is dropped and drawn again.
  while (ids.size() < c) {
    std::int32_t id = generate_set_id(rng);
    if (seen.insert(id).second)
      ids.push_back(id);
  }
  sets.reserve(c);
  const std::uint64_t one_way = max_one_way_linked_set_payload_length(p);
  const std::uint64_t two_way = two_way_linked_set_payload_length(p);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < c; ++i) {
    const bool last = i + 1 == c;
    // End sets have one neighbour and so one long header; inner sets have two. The last set takes
    // what remains, which may be less than its room.
    std::uint64_t room = (i == 0 || last) ? one_way : two_way;
    std::uint64_t take = std::min<std::uint64_t>(room, message.size() - offset);
    std::optional<std::int32_t> previous = i == 0 ? std::nullopt : std::optional(ids[i - 1]);
    std::optional<std::int32_t> next = last ? std::nullopt : std::optional(ids[i + 1]);
    sets.push_back(prepare_fragment_set(message.subspan(offset, take), ids[i], previous, next, p));
    offset += take;
  }
  return sets;
}

}  // namespace tolvenmark::mixnet::packets
