// A ticket provider for the gateway client's tests: answers from a script and
// records every call, so a test can see which ticket was asked for and which
// one was given back. Header-only: it needs nothing but the interface.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mixnet/bandwidth/requests.h"

namespace tolvenmark::test_support::bandwidth {

namespace mb = mixnet::bandwidth;

class RecordingTicketProvider final : public mb::BandwidthTicketProvider {
 public:
  struct TicketCall {
    mb::TicketType ticket_type;
    mb::GatewayId gateway_id;
    std::uint32_t tickets_to_spend;
    ecash::OffsetDateTime spend_time;
  };
  // Shared with the test, which keeps it after the provider moved into a client.
  struct Script {
    // What each ticket request gets; nothing: no ticket available.
    std::optional<mb::BandwidthControllerError> ticket_error;
    std::optional<mb::PreparedCredential> ticket;
    std::optional<mb::BandwidthControllerError> revert_error;
    std::vector<TicketCall> ticket_calls;
    std::vector<mb::PreparedCredentialMetadata> reverts;
    std::size_t closes = 0;
  };

  explicit RecordingTicketProvider(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  boost::asio::awaitable<mb::ControllerResult<std::optional<mb::PreparedCredential>>>
  get_ecash_ticket(mb::TicketType ticket_type,
                   mb::GatewayId gateway_id,
                   std::uint32_t tickets_to_spend,
                   ecash::OffsetDateTime spend_time) const override {
    script_->ticket_calls.push_back(TicketCall{ticket_type, gateway_id, tickets_to_spend, spend_time});
    if (script_->ticket_error)
      co_return std::unexpected(*script_->ticket_error);
    co_return script_->ticket;
  }

  boost::asio::awaitable<mb::ControllerResult<std::optional<std::string>>> get_upgrade_mode_token()
      const override {
    co_return std::optional<std::string>{};
  }

  boost::asio::awaitable<mb::ControllerResult<bool>> attempt_revert_spending(
      mb::PreparedCredentialMetadata metadata) const override {
    script_->reverts.push_back(metadata);
    if (script_->revert_error)
      co_return std::unexpected(*script_->revert_error);
    co_return true;
  }

  boost::asio::awaitable<void> close() const override {
    ++script_->closes;
    co_return;
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace tolvenmark::test_support::bandwidth
