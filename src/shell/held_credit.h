// How much e-cash the wallet holds, and which stored purse to spend first.
// The purse itself belongs to the payment code; the shell sees it only
// through the small interface below, which that code implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.h"

namespace tolvenmark::shell {

// Credit units per unspent e-cash ticket.
inline constexpr std::uint64_t kUnitsPerTicket = 1000;

// One withdrawn ticket book, restored from the wallet.
class Purse {
 public:
  virtual ~Purse() = default;
  // Total tickets minus those spent; 0 when more were spent than issued.
  virtual std::uint64_t remaining_coins() const = 0;
};

// Restores purses from the JSON text stored in the wallet's coconut_purses.
class PurseReader {
 public:
  virtual ~PurseReader() = default;
  virtual std::expected<std::unique_ptr<Purse>, std::string> restore(
      std::string_view text) const = 0;
};

// A reader for builds without the payment code: every text is unreadable,
// so nothing counts as held.
std::shared_ptr<const PurseReader> no_purse_reader();

// The held credit in these stored purse texts; unreadable texts count 0.
std::uint64_t held_in_purses(std::span<const std::string> purses, const PurseReader& reader);

// The held credit in the application's wallet; purses that cannot be
// restored count 0, and an unavailable data directory gives 0.
std::uint64_t coconut_held_kelvo(const App& app, const PurseReader& reader);

// The first purse, in list order, with a remaining ticket, and its index.
std::optional<std::pair<std::size_t, std::unique_ptr<Purse>>> first_funded_purse(
    std::span<const std::string> purses,
    const PurseReader& reader);

}  // namespace tolvenmark::shell
