/*
 * Withdraws one wallet from a generated signer federation on first use and keeps it for the life
 * of the process. Books, master key and signatures are all drawn from that wallet and federation,
 * so they belong together. The epoch a caller passes is only attached to the result; it changes no
 * signature.
 */
#include "support/bandwidth/books.h"

#include <stdexcept>

namespace tolvenmark::test_support::bandwidth {
namespace {
void require(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(what);
}
}  // namespace

const IssuedWallet& issued_wallet() {
  // If a step throws, the static stays uninitialised and the next call starts the withdrawal
  // again.
  static const IssuedWallet w = [] {
    auto federation = signers::Federation::generate(2, 3);
    auto keys = ecash::generate_keypair_user();
    const std::uint8_t t_type = TicketType(TicketType::V1MixnetEntry).to_repr();
    auto req = ecash::withdrawal_request(keys.secret_key, kExpiry, t_type);
    require(req.has_value(), "withdrawal request");
    std::vector<ecash::PartialWallet> partials;
    // Stops at the threshold, and checks each share against its own signer's key and index before
    // aggregation.
    for (std::size_t i = 0; i < federation.threshold(); ++i) {
      auto blinded = federation.blind_sign(i, req->first, keys.public_key, kExpiry, t_type);
      require(blinded.has_value(), "blind signature");
      auto partial = ecash::issue_verify(federation.signers()[i].vk, keys.secret_key, *blinded,
                                         req->second, federation.signers()[i].index);
      require(partial.has_value(), "partial wallet");
      partials.push_back(*partial);
    }
    auto wallet =
        ecash::aggregate_wallets(federation.master_key(), keys.secret_key, partials, req->second);
    require(wallet.has_value(), "wallet aggregation");
    // The federation is moved only now because the aggregation above still reads its master key.
    return IssuedWallet{std::move(federation), keys, *wallet};
  }();
  return w;
}

IssuedTicketBook book(std::uint64_t spent,
                      std::chrono::year_month_day expiry,
                      TicketType type,
                      std::uint64_t epoch) {
  const auto& w = issued_wallet();
  return IssuedTicketBook(w.wallet.signatures, spent, epoch, w.keys.secret_key, expiry, type);
}

mixnet::bandwidth::EpochVerificationKey master_key(std::uint64_t epoch) {
  return {epoch, issued_wallet().federation.master_key()};
}

mixnet::bandwidth::AggregatedCoinIndicesSignatures coin_signatures(std::uint64_t epoch) {
  static const auto sigs =
      issued_wallet().federation.coin_index_signatures(ecash::ecash_parameters().total_coins());
  return {epoch, sigs};
}

mixnet::bandwidth::AggregatedExpirationDateSignatures expiration_signatures(
    std::uint64_t epoch,
    std::chrono::year_month_day date) {
  // Signed for kExpiry once, whatever `date` is; the argument only labels the returned record.
  static const auto sigs = issued_wallet().federation.expiration_date_signatures(kExpiry);
  return {epoch, date, sigs};
}

}  // namespace tolvenmark::test_support::bandwidth
