// Real ticket books for bandwidth tests: one wallet withdrawn from the signer
// federation double (pairings are slow, so once per binary), and the signer
// data its spends need.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "ecash/ecash.h"
#include "mixnet/bandwidth/fetcher.h"
#include "mixnet/credentials/ticket_book.h"
#include "runtime/clock.h"
#include "support/signers/signers.h"

namespace tolvenmark::test_support::bandwidth {

using mixnet::credentials::IssuedTicketBook;
using mixnet::credentials::TicketType;

// The wallet's expiration day, 2023-11-20, and a moment six days before it at
// which its tickets can be spent (the virtual clock's default start).
inline constexpr std::uint32_t kExpiry = 1700438400;
inline constexpr std::chrono::year_month_day kExpiryDate{
    std::chrono::year(2023), std::chrono::November, std::chrono::day(20)};
inline constexpr std::int64_t kSpendMoment = 1'700'000'000;
inline constexpr std::uint64_t kEpoch = 7;

struct IssuedWallet {
  signers::Federation federation;
  ecash::KeyPairUser keys;
  ecash::Wallet wallet;
};

const IssuedWallet& issued_wallet();

// A book of the wallet; only a V1MixnetEntry book dated kExpiryDate spends.
IssuedTicketBook book(std::uint64_t spent = 0,
                      std::chrono::year_month_day expiry = kExpiryDate,
                      TicketType type = TicketType::V1MixnetEntry,
                      std::uint64_t epoch = kEpoch);

mixnet::bandwidth::EpochVerificationKey master_key(std::uint64_t epoch = kEpoch);
mixnet::bandwidth::AggregatedCoinIndicesSignatures coin_signatures(std::uint64_t epoch = kEpoch);
mixnet::bandwidth::AggregatedExpirationDateSignatures expiration_signatures(
    std::uint64_t epoch = kEpoch,
    std::chrono::year_month_day date = kExpiryDate);

}  // namespace tolvenmark::test_support::bandwidth
