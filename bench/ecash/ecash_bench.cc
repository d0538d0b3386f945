// Cost of the e-cash operations: withdrawal request, issuance verification,
// aggregation, spending and verifying payments.
#include <benchmark/benchmark.h>

#include <vector>

#include "ecash/ecash.h"
#include "support/signers/signers.h"

namespace tolvenmark::ecash {
namespace {

using test_support::signers::Federation;

// Each Setup plays a whole issuance once: the user's request, a blind signature from each signer,
// a checked partial wallet for each, then the aggregated wallet and the coin and date signatures
// that spending takes. The benchmarks borrow that state by const reference before their loops
// start, so each loop times one operation on ready inputs. The same expiry runs through request,
// signing, spending and checking, so it has to change in all of them together.
constexpr std::uint32_t kExpiry = 1773100800;

struct Setup {
  Federation federation;
  KeyPairUser keys = generate_keypair_user();
  WithdrawalRequest request;
  RequestInfo info;
  std::vector<BlindedSignature> blinded;
  std::vector<PartialWallet> partials;
  Wallet wallet;
  std::vector<AnnotatedCoinIndexSignature> coins;
  std::vector<AnnotatedExpirationDateSignature> dates;

  explicit Setup(std::size_t signers) : federation(Federation::generate(signers, signers)) {
    auto req = withdrawal_request(keys.secret_key, kExpiry, 1);
    request = req->first;
    info = req->second;
    for (std::size_t i = 0; i < signers; ++i) {
      // Element i of blinded and of partials belongs to signer i. The verification below reads
      // blinded[i] straight after this push, so the order of the two pushes matters.
      blinded.push_back(*federation.blind_sign(i, request, keys.public_key, kExpiry, 1));
      partials.push_back(*issue_verify(federation.signers()[i].vk, keys.secret_key, blinded[i],
                                       info, federation.signers()[i].index));
    }
    wallet = *aggregate_wallets(federation.master_key(), keys.secret_key, partials, info);
    coins = federation.coin_index_signatures(ecash_parameters().total_coins());
    dates = federation.expiration_date_signatures(kExpiry);
  }
};

// The first call builds both fixtures, whichever size it asks for, so even a run of only the
// three-signer benchmarks pays for ten. Any count other than 3 gets the ten-signer fixture: 5
// would measure 10.
Setup& setup(std::size_t signers) {
  static Setup three(3);
  static Setup ten(10);
  return signers == 3 ? three : ten;
}

PayInfo pay_info() {
  PayInfo p;
  // A fixed fill makes every call return equal data, so a payment made with one call can be
  // checked against another, as BM_VerifySpend does.
  p.payinfo.fill(0x42);
  return p;
}

void BM_WithdrawalRequest(benchmark::State& state) {
  const auto& s = setup(3);
  for (auto _ : state)
    benchmark::DoNotOptimize(withdrawal_request(s.keys.secret_key, kExpiry, 1));
}
BENCHMARK(BM_WithdrawalRequest)->Unit(benchmark::kMillisecond);

void BM_IssueVerify(benchmark::State& state) {
  const auto& s = setup(3);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        issue_verify(s.federation.signers()[0].vk, s.keys.secret_key, s.blinded[0], s.info, 1));
}
BENCHMARK(BM_IssueVerify)->Unit(benchmark::kMillisecond);

void BM_AggregateWallets(benchmark::State& state) {
  const auto& s = setup(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        aggregate_wallets(s.federation.master_key(), s.keys.secret_key, s.partials, s.info));
}
BENCHMARK(BM_AggregateWallets)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_Spend(benchmark::State& state) {
  const auto& s = setup(3);
  const auto k = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // The arguments are the same on each pass, with 0 fixed and only k varying between runs, so
    // iterations repeat one spend instead of working through the wallet.
    benchmark::DoNotOptimize(
        s.wallet.signatures.spend(ecash_parameters(), s.federation.master_key(), s.keys.secret_key,
                                  pay_info(), 0, k, s.dates, s.coins, kExpiry));
  }
}
BENCHMARK(BM_Spend)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_VerifySpend(benchmark::State& state) {
  const auto& s = setup(3);
  const auto k = static_cast<std::uint64_t>(state.range(0));
  // Made once ahead of the loop, so the cost of spending stays out of the verification figure.
  const Payment payment =
      *s.wallet.signatures.spend(ecash_parameters(), s.federation.master_key(), s.keys.secret_key,
                                 pay_info(), 0, k, s.dates, s.coins, kExpiry);
  for (auto _ : state)
    benchmark::DoNotOptimize(s.federation.check_spend(payment, pay_info(), kExpiry));
}
BENCHMARK(BM_VerifySpend)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_PaymentToBytes(benchmark::State& state) {
  const auto& s = setup(3);
  const Payment payment =
      *s.wallet.signatures.spend(ecash_parameters(), s.federation.master_key(), s.keys.secret_key,
                                 pay_info(), 0, 10, s.dates, s.coins, kExpiry);
  for (auto _ : state)
    benchmark::DoNotOptimize(payment.to_bytes());
}
BENCHMARK(BM_PaymentToBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvenmark::ecash
