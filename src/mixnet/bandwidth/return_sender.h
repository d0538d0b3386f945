// The reply handle every controller request carries, and the prepared ticket
// the gateway client receives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "mixnet/bandwidth/error.h"
#include "mixnet/credentials/ticket_book.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::bandwidth {

template <typename T>
using ControllerResult = std::expected<T, BandwidthControllerError>;

// What undoing a withdrawal needs.
struct PreparedCredentialMetadata {
  std::int64_t ticketbook_id = 0;
  std::uint32_t tickets_withdrawn = 0;
  // The book's spent count right after this withdrawal.
  std::uint32_t used_tickets = 0;

  bool operator==(const PreparedCredentialMetadata&) const = default;
  std::string debug() const;
};

struct PreparedCredential {
  credentials::CredentialSpendingData data;
  PreparedCredentialMetadata metadata;
};

template <typename T>
class ReturnSender {
 public:
  explicit ReturnSender(runtime::OneshotSender<ControllerResult<T>> tx) : tx_(std::move(tx)) {}
  ReturnSender(ReturnSender&&) noexcept = default;
  ReturnSender& operator=(ReturnSender&&) noexcept = default;

  // Delivers the result. When the requester has gone, warns and hands the
  // undelivered result back, so a prepared ticket can be returned to its book.
  std::optional<ControllerResult<T>> send(ControllerResult<T> result) && {
    auto sent = std::move(tx_).send(std::move(result));
    if (sent)
      return std::nullopt;
    common::log::warn(
        "[zel_bandwidth_controller::requests] Failed to send response, receiver is gone already");
    return std::move(sent.error());
  }

 private:
  runtime::OneshotSender<ControllerResult<T>> tx_;
};

// A reply handle and the requester's end of it.
template <typename T>
std::pair<ReturnSender<T>, runtime::OneshotReceiver<ControllerResult<T>>> return_channel() {
  auto [tx, rx] = runtime::oneshot<ControllerResult<T>>();
  return {ReturnSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace tolvenmark::mixnet::bandwidth
