// Scripted fetchers for the bandwidth controller: set answers or errors per
// operation, gate answers until the test releases them, count calls.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "mixnet/bandwidth/credential_fetcher.h"
#include "runtime/sync.h"

namespace tolvenmark::test_support::bandwidth {

using mixnet::bandwidth::AggregatedCoinIndicesSignatures;
using mixnet::bandwidth::AggregatedExpirationDateSignatures;
using mixnet::bandwidth::EpochVerificationKey;
using mixnet::bandwidth::FetcherError;
using mixnet::bandwidth::FetcherErrorKind;
using mixnet::bandwidth::FetcherErrorPtr;
using mixnet::bandwidth::FetchResult;
using mixnet::bandwidth::ZelCredential;

class ScriptedFetcherError final : public FetcherError {
 public:
  explicit ScriptedFetcherError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return "ScriptedFetcherError(\"" + text_ + "\")"; }
  FetcherErrorKind kind() const override { return FetcherErrorKind::kUpstream; }

 private:
  std::string text_;
};

FetcherErrorPtr fetcher_error(std::string text);

// Answers with the set records; an operation whose record is unset fails with
// `error` (or "not scripted").
class ScriptedPublicDataFetcher : public mixnet::bandwidth::CredentialPublicDataFetcher {
 public:
  boost::asio::awaitable<FetchResult<EpochVerificationKey>> fetch_master_verification_key(
      std::uint64_t epoch_id) const override;
  boost::asio::awaitable<FetchResult<AggregatedCoinIndicesSignatures>> fetch_coin_index_signatures(
      std::uint64_t epoch_id) const override;
  boost::asio::awaitable<FetchResult<AggregatedExpirationDateSignatures>>
  fetch_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                   std::uint64_t epoch_id) const override;

  struct Script {
    std::optional<EpochVerificationKey> key = {};
    std::optional<AggregatedCoinIndicesSignatures> coins = {};
    std::optional<AggregatedExpirationDateSignatures> dates = {};
    FetcherErrorPtr error = {};
    // Every answer waits for a release() first.
    bool gated = false;
  };
  ScriptedPublicDataFetcher() : gate_(0) {}
  void release(std::size_t n = 1) const { gate_.add_permits(n); }
  void set(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  int key_calls() const { return count(0); }
  int coin_calls() const { return count(1); }
  int date_calls() const { return count(2); }

 private:
  int count(int i) const {
    std::lock_guard lock(mutex_);
    return calls_[i];
  }
  boost::asio::awaitable<void> pass_gate() const;

  mutable std::mutex mutex_;
  Script script_;
  mutable int calls_[3] = {0, 0, 0};
  runtime::Semaphore gate_;
};

// Each fetch_credentials takes the next scripted answer (an empty list when
// none is left). A gated answer waits until release() lets one through; a
// fetch that never ends is a gated answer never released.
class ScriptedCredentialFetcher final : public mixnet::bandwidth::CredentialFetcher {
 public:
  struct Answer {
    std::variant<std::vector<ZelCredential>, FetcherErrorPtr> value;
    bool gated = false;
    // The fetch throws instead of answering: its task ends without an outcome.
    bool throws = false;
  };

  ScriptedCredentialFetcher() : gate_(0) {}

  boost::asio::awaitable<FetchResult<EpochVerificationKey>> fetch_master_verification_key(
      std::uint64_t epoch_id) const override {
    return data.fetch_master_verification_key(epoch_id);
  }
  boost::asio::awaitable<FetchResult<AggregatedCoinIndicesSignatures>> fetch_coin_index_signatures(
      std::uint64_t epoch_id) const override {
    return data.fetch_coin_index_signatures(epoch_id);
  }
  boost::asio::awaitable<FetchResult<AggregatedExpirationDateSignatures>>
  fetch_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                   std::uint64_t epoch_id) const override {
    return data.fetch_expiration_date_signatures(expiration_date, epoch_id);
  }
  boost::asio::awaitable<FetchResult<std::vector<ZelCredential>>> fetch_credentials(
      mixnet::credentials::TicketType ticket_type) const override;
  boost::asio::awaitable<void> shutdown() const override;

  // The next answer for fetches of `type`.
  void push(mixnet::credentials::TicketType type, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[type.to_repr()].push_back(std::move(answer));
  }
  void release(std::size_t n = 1) const { gate_.add_permits(n); }
  int fetch_calls() const {
    std::lock_guard lock(mutex_);
    return fetch_calls_;
  }
  int shutdown_calls() const {
    std::lock_guard lock(mutex_);
    return shutdown_calls_;
  }
  // Fetches that stopped while waiting at the gate.
  int abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  std::vector<mixnet::credentials::TicketType> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  ScriptedPublicDataFetcher data;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::uint8_t, std::deque<Answer>> answers_;
  mutable int fetch_calls_ = 0;
  mutable int shutdown_calls_ = 0;
  mutable int abandoned_ = 0;
  mutable std::vector<mixnet::credentials::TicketType> requested_;
  runtime::Semaphore gate_;
};

}  // namespace tolvenmark::test_support::bandwidth
