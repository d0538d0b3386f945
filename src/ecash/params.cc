// Group parameters, wallet size and random scalars.
#include "ecash/params.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "crypto/bls12_381/hash_to_curve.h"
#include "crypto/rng.h"

namespace tolvenmark::ecash {

// Builds the public constants that the scheme computes with, draws random scalars and wipes secret
// ones. The gammas and delta are hashed from fixed labels, so separate processes derive the same
// points. The shared parameter objects are built on first call and then only read, while the G2
// table cache changes and is guarded by a mutex.
void wipe(Scalar& s) {
  common::secure_wipe(&s, sizeof s);
}

void wipe(std::vector<Scalar>& v) {
  // Covers capacity, not size, because slots past the end may still hold scalars removed earlier.
  if (v.capacity() != 0)
    common::secure_wipe(v.data(), v.capacity() * sizeof(Scalar));
  v.clear();
}

G1 hash_g1(common::ByteSpan message) {
  return crypto::bls12_381::hash_to_g1(message, common::as_bytes(kHashG1Dst));
}

namespace {

std::vector<G1> make_gammas(std::size_t attributes) {
  if (attributes == 0) {
    std::fputs("assertion failed: attributes > 0\n", stderr);
    std::abort();
  }
  std::vector<G1> gammas;
  gammas.reserve(attributes);
  // Labels count from 1 while the vector counts from 0, so gammas_[1] is the hash of "gamma2".
  for (std::size_t i = 1; i <= attributes; ++i) {
    const std::string message = "gamma" + std::to_string(i);
    gammas.push_back(hash_g1(common::as_bytes(message)));
  }
  return gammas;
}

}  // namespace

// Members initialise in declaration order, so the points must stay declared before the tables and
// bytes built from them.
GroupParameters::GroupParameters(std::size_t attributes)
    : gammas_(make_gammas(attributes)),
      delta_(hash_g1(common::as_bytes("delta"))),
      g1_(G1::generator()),
      g2_(G2::generator()),
      g2_prepared_(G2::generator()),
      g1_table_(g1_),
      gamma1_table_(gammas_.size() > 1 ? gammas_[1] : G1::identity()),
      delta_table_(delta_),
      g2_table_(g2_),
      g1_bytes_(g1_.to_compressed()),
      g2_bytes_(g2_.to_compressed()) {
  gammas_bytes_.reserve(gammas_.size() * 48);
  for (const G1& g : gammas_)
    common::append(gammas_bytes_, g.to_compressed());
}

std::optional<G1> GroupParameters::gamma_idx(std::size_t i) const {
  if (i >= gammas_.size())
    return std::nullopt;
  return gammas_[i];
}

Scalar GroupParameters::random_scalar() {
  // Reducing 64 bytes rather than 32 makes the bias from the 255-bit modulus negligible.
  std::array<std::uint8_t, 64> wide;
  crypto::thread_rng().fill(wide);
  const Scalar s = Scalar::from_bytes_wide(wide);
  common::secure_wipe(wide.data(), wide.size());
  return s;
}

std::vector<Scalar> GroupParameters::n_random_scalars(std::size_t n) {
  std::vector<Scalar> out;
  // Reserving first keeps vector growth from leaving scalars behind in freed buffers.
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(random_scalar());
  return out;
}

const GroupParameters& ecash_group_parameters() {
  static const GroupParameters params(kAttributes);
  return params;
}

std::shared_ptr<const G2FixedBase> g2_table_for(const G2& point) {
  // Room for the three key points a spend multiplies, plus one; shared by
  // every thread, since the tables never change once built.
  constexpr std::size_t kSlots = 4;
  static std::mutex mutex;
  static std::shared_ptr<const G2FixedBase> slots[kSlots];
  static std::size_t next = 0;
  {
    const std::lock_guard lock(mutex);
    for (const auto& slot : slots)
      if (slot && slot->point() == point)
        return slot;
  }
  // Built outside the lock; two threads may build the same table once each.
  auto table = std::make_shared<const G2FixedBase>(point);
  const std::lock_guard lock(mutex);
  // Slots are replaced in rotation: a fifth table evicts the first, yet callers holding the old
  // one keep it alive through their shared_ptr.
  slots[next] = table;
  next = (next + 1) % kSlots;
  return table;
}

std::expected<Parameters, CompactEcashError> Parameters::create(std::uint64_t total_coins) {
  if (total_coins == 0)
    return std::unexpected(CompactEcashError::of(CompactEcashError::Kind::ZeroTotalCoins));
  return Parameters(total_coins);
}

const Parameters& ecash_parameters() {
  static const Parameters params = *Parameters::create(kDefaultTotalCoins);
  return params;
}

}  // namespace tolvenmark::ecash
