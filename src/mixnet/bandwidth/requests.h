// The controller's request channel: the ten requests, the handle that sends the
// three a ticket holder needs, and the ticket-provider interface it implements.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ecash/wallet.h"
#include "mixnet/bandwidth/credential_fetcher.h"
#include "mixnet/bandwidth/return_sender.h"
#include "mixnet/bandwidth/ticketbooks.h"
#include "mixnet/packets/keys.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::bandwidth {

using GatewayId = packets::ed25519::PublicKey;

struct BandwidthControllerRequest {
  struct GetEcashTicket {
    TicketType ticket_type;
    GatewayId gateway_id;
    std::uint32_t tickets_to_spend;
    ecash::OffsetDateTime spend_time;
    ReturnSender<std::optional<PreparedCredential>> return_sender;
  };
  struct GetUpgradeModeToken {
    ReturnSender<std::optional<std::string>> return_sender;
  };
  struct AttemptRevertTicketUsage {
    PreparedCredentialMetadata metadata;
    ReturnSender<bool> return_sender;
  };
  struct SetCredentialFetcher {
    std::shared_ptr<const CredentialFetcher> fetcher;  // empty: none
    ReturnSender<void> return_sender;
  };
  struct SetCredentialPublicDataFetcher {
    std::shared_ptr<const CredentialPublicDataFetcher> fetcher;  // empty: none
    ReturnSender<void> return_sender;
  };
  struct Reset {
    ReturnSender<void> return_sender;
  };
  struct ClearEmergencyCredentials {
    ReturnSender<void> return_sender;
  };
  struct GetAvailableTicketbooks {
    ReturnSender<AvailableTicketbooks> return_sender;
  };
  struct Restock {
    std::vector<TicketType> ticket_types;
    ReturnSender<void> return_sender;
  };
  struct WaitForTicketbooks {
    std::vector<TicketType> ticket_types;
    ReturnSender<void> return_sender;
  };

  std::variant<GetEcashTicket,
               GetUpgradeModeToken,
               AttemptRevertTicketUsage,
               SetCredentialFetcher,
               SetCredentialPublicDataFetcher,
               Reset,
               ClearEmergencyCredentials,
               GetAvailableTicketbooks,
               Restock,
               WaitForTicketbooks>
      value;
};

// The gateway client's source of tickets. Shared between tasks; the provider
// must outlive every operation it started.
class BandwidthTicketProvider {
 public:
  virtual ~BandwidthTicketProvider() = default;
  // A ticket, nothing when no usable book holds that many, or an error.
  virtual boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>>
  get_ecash_ticket(TicketType ticket_type,
                   GatewayId gateway_id,
                   std::uint32_t tickets_to_spend,
                   ecash::OffsetDateTime spend_time) const = 0;
  virtual boost::asio::awaitable<ControllerResult<std::optional<std::string>>>
  get_upgrade_mode_token() const = 0;
  // True when the withdrawal was undone.
  virtual boost::asio::awaitable<ControllerResult<bool>> attempt_revert_spending(
      PreparedCredentialMetadata metadata) const = 0;
  virtual boost::asio::awaitable<void> close() const = 0;
};

// An owning pointer to a provider is itself a provider: it forwards everything.
class BoxedTicketProvider final : public BandwidthTicketProvider {
 public:
  explicit BoxedTicketProvider(std::unique_ptr<BandwidthTicketProvider> inner)
      : inner_(std::move(inner)) {}

  boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>> get_ecash_ticket(
      TicketType ticket_type,
      GatewayId gateway_id,
      std::uint32_t tickets_to_spend,
      ecash::OffsetDateTime spend_time) const override;
  boost::asio::awaitable<ControllerResult<std::optional<std::string>>> get_upgrade_mode_token()
      const override;
  boost::asio::awaitable<ControllerResult<bool>> attempt_revert_spending(
      PreparedCredentialMetadata metadata) const override;
  boost::asio::awaitable<void> close() const override;

 private:
  std::unique_ptr<BandwidthTicketProvider> inner_;
};

using RequestChannelSender = runtime::Sender<BandwidthControllerRequest>;

// Sends requests to the controller task and waits for its reply; no time-out,
// since the controller is a local task: a caller bounds its wait by dropping
// the operation.
class BandwidthControllerRequestSender final : public BandwidthTicketProvider {
 public:
  explicit BandwidthControllerRequestSender(RequestChannelSender sender)
      : sender_(std::move(sender)) {}

  boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>> get_ecash_ticket(
      TicketType ticket_type,
      GatewayId gateway_id,
      std::uint32_t tickets_to_spend,
      ecash::OffsetDateTime spend_time) const override;
  boost::asio::awaitable<ControllerResult<std::optional<std::string>>> get_upgrade_mode_token()
      const override;
  boost::asio::awaitable<ControllerResult<bool>> attempt_revert_spending(
      PreparedCredentialMetadata metadata) const override;
  // Completes at once; the handle stays usable.
  boost::asio::awaitable<void> close() const override;

  const RequestChannelSender& inner() const { return sender_; }

 private:
  RequestChannelSender sender_;
};

}  // namespace tolvenmark::mixnet::bandwidth
