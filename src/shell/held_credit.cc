// Held credit and the first funded purse.
#include "shell/held_credit.h"

#include <limits>

#include "shell/paths.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

class NoPurseReader final : public PurseReader {
 public:
  std::expected<std::unique_ptr<Purse>, std::string> restore(std::string_view) const override {
    return std::unexpected(std::string("e-cash purses are not supported in this build"));
  }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_units(std::uint64_t tickets) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return tickets > kMax / kUnitsPerTicket ? kMax : tickets * kUnitsPerTicket;
}

}  // namespace

std::shared_ptr<const PurseReader> no_purse_reader() {
  static const auto reader = std::make_shared<const NoPurseReader>();
  return reader;
}

std::uint64_t held_in_purses(std::span<const std::string> purses, const PurseReader& reader) {
  std::uint64_t sum = 0;
  for (const std::string& text : purses) {
    auto purse = reader.restore(text);
    if (!purse || !*purse)
      continue;
    // A figure for display: saturate rather than wrap on absurd counts.
    sum = saturating_add(sum, saturating_units((*purse)->remaining_coins()));
  }
  return sum;
}

std::uint64_t coconut_held_kelvo(const App& app, const PurseReader& reader) {
  auto dir = data_dir(app);
  if (!dir)
    return 0;
  return held_in_purses(wallet::load(*dir).coconut_purses, reader);
}

std::optional<std::pair<std::size_t, std::unique_ptr<Purse>>> first_funded_purse(
    std::span<const std::string> purses,
    const PurseReader& reader) {
  for (std::size_t i = 0; i < purses.size(); ++i) {
    auto purse = reader.restore(purses[i]);
    if (!purse || !*purse)
      continue;
    if ((*purse)->remaining_coins() > 0)
      return std::pair{i, std::move(*purse)};
  }
  return std::nullopt;
}

}  // namespace tolvenmark::shell
