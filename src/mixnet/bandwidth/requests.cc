// The request exchange of the ticket-provider handle.
#include "mixnet/bandwidth/requests.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

namespace tolvenmark::mixnet::bandwidth {
namespace {

// Turns a provider's ticket, token and revert calls into messages to the controller, each followed
// by a wait for the reply. The sender's methods copy their channel end into a free coroutine,
// which opens a Span for logging and passes a small builder to exchange. There a one-shot reply
// channel is made, its sending end travels inside the request, and the receiving end is awaited.
// Controller errors pass through unchanged, while a failed send or an empty reply becomes
// ChannelClosed. BoxedTicketProvider just forwards to the provider it owns.
constexpr const char* kSenderTag = "[zel_bandwidth_controller::requests::sender]";
using Request = BandwidthControllerRequest;

BandwidthControllerError channel_closed() {
  return BandwidthControllerError::of(BandwidthControllerError::Kind::ChannelClosed);
}

std::string datetime_debug(const ecash::OffsetDateTime& t) {
  // floor rounds toward the past, so the fraction left over is never negative, even for times
  // before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.local);
  const auto nanos = (t.local - secs).count();
  const auto off = t.offset.count();
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, because dividing a negative offset would put a minus into the
  // separate fields. An offset of -5400 seconds gives a = 5400 and prints as -01:30:00.
  const auto a = off < 0 ? -off : off;
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{} {}{:02}:{:02}:{:02}",
                     std::chrono::sys_seconds(secs.time_since_epoch()), nanos, sign, a / 3600,
                     (a / 60) % 60, a % 60);
}

// The span of one request operation: a debug record as it starts and as it ends.
class Span {
 public:
  Span(const char* name, std::string fields) : name_(name), fields_(std::move(fields)) {
    common::log::debug("{} {}{{{}}}: enter", kSenderTag, name_, fields_);
  }
  // Runs when the owning coroutine finishes or its frame is destroyed, so an operation dropped
  // while waiting still logs its exit.
  ~Span() { common::log::debug("{} {}{{{}}}: exit", kSenderTag, name_, fields_); }

 private:
  // The text is not copied and must outlive the span; the callers here pass string literals.
  const char* name_;
  std::string fields_;
};

// Sends `request` built around a fresh reply handle and waits for the answer.
template <typename T, typename Build>
boost::asio::awaitable<ControllerResult<T>> exchange(RequestChannelSender sender, Build build) {
  auto [reply, rx] = return_channel<T>();
  // The reply handle moves into the request, leaving this coroutine with rx alone. A request that
  // was not accepted has nobody to answer it, so this returns before the wait.
  if (!sender.try_send(build(std::move(reply))))
    co_return std::unexpected(channel_closed());
  auto answer = co_await rx.recv();
  // answer has two layers: the outer one is empty when no result arrived, and the inner one is the
  // controller's own result, value or error, which is passed on as it is.
  if (!answer)
    co_return std::unexpected(channel_closed());
  co_return std::move(*answer);
}

// Callable that exchange runs once with the new reply handle. It holds its arguments by value, so
// they stay alive with the operation.
struct BuildGetEcashTicket {
  TicketType ticket_type;
  GatewayId gateway_id;
  std::uint32_t tickets_to_spend;
  ecash::OffsetDateTime spend_time;
  Request operator()(ReturnSender<std::optional<PreparedCredential>> reply) {
    return Request{Request::GetEcashTicket{ticket_type, gateway_id, tickets_to_spend, spend_time,
                                           std::move(reply)}};
  }
};
struct BuildGetUpgradeModeToken {
  Request operator()(ReturnSender<std::optional<std::string>> reply) {
    return Request{Request::GetUpgradeModeToken{std::move(reply)}};
  }
};
struct BuildAttemptRevert {
  PreparedCredentialMetadata metadata;
  Request operator()(ReturnSender<bool> reply) {
    return Request{Request::AttemptRevertTicketUsage{metadata, std::move(reply)}};
  }
};

boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>> get_ecash_ticket_on(
    RequestChannelSender sender,
    TicketType ticket_type,
    GatewayId gateway_id,
    std::uint32_t tickets_to_spend,
    ecash::OffsetDateTime spend_time) {
  Span span("get_ecash_ticket",
            fmt::format("ticket_type={} gateway_id={} tickets_to_spend={} spend_time={}",
                        ticket_type.debug_name(), gateway_id.debug_string(), tickets_to_spend,
                        datetime_debug(spend_time)));
  // Awaiting here, instead of returning the inner awaitable, keeps span alive until the reply is
  // in, so enter and exit bracket the whole wait.
  co_return co_await exchange<std::optional<PreparedCredential>>(
      std::move(sender),
      BuildGetEcashTicket{ticket_type, gateway_id, tickets_to_spend, spend_time});
}

boost::asio::awaitable<ControllerResult<std::optional<std::string>>> get_upgrade_mode_token_on(
    RequestChannelSender sender) {
  Span span("get_upgrade_mode_token", "");
  co_return co_await exchange<std::optional<std::string>>(std::move(sender),
                                                          BuildGetUpgradeModeToken{});
}

boost::asio::awaitable<ControllerResult<bool>> attempt_revert_spending_on(
    RequestChannelSender sender,
    PreparedCredentialMetadata metadata) {
  Span span("attempt_revert_spending", "metadata=" + metadata.debug());
  co_return co_await exchange<bool>(std::move(sender), BuildAttemptRevert{metadata});
}

}  // namespace

std::string PreparedCredentialMetadata::debug() const {
  return fmt::format(
      "PreparedCredentialMetadata {{ ticketbook_id: {}, tickets_withdrawn: {}, used_tickets: {} }}",
      ticketbook_id, tickets_withdrawn, used_tickets);
}

// The sender is copied into each operation, so the handle may go first.
boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>>
BandwidthControllerRequestSender::get_ecash_ticket(TicketType ticket_type,
                                                   GatewayId gateway_id,
                                                   std::uint32_t tickets_to_spend,
                                                   ecash::OffsetDateTime spend_time) const {
  // This must stay a plain function: as a coroutine it would keep only the this pointer and read
  // sender_ when first awaited, perhaps after the handle is gone.
  return get_ecash_ticket_on(sender_, ticket_type, gateway_id, tickets_to_spend, spend_time);
}

boost::asio::awaitable<ControllerResult<std::optional<std::string>>>
BandwidthControllerRequestSender::get_upgrade_mode_token() const {
  return get_upgrade_mode_token_on(sender_);
}

boost::asio::awaitable<ControllerResult<bool>>
BandwidthControllerRequestSender::attempt_revert_spending(
    PreparedCredentialMetadata metadata) const {
  return attempt_revert_spending_on(sender_, metadata);
}

boost::asio::awaitable<void> BandwidthControllerRequestSender::close() const {
  co_return;
}

boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>>
BoxedTicketProvider::get_ecash_ticket(TicketType ticket_type,
                                      GatewayId gateway_id,
                                      std::uint32_t tickets_to_spend,
                                      ecash::OffsetDateTime spend_time) const {
  // Returns the inner provider's awaitable without wrapping it, so how long the provider must live
  // is decided by the inner one. inner_ is dereferenced without a test and must not be null.
  return inner_->get_ecash_ticket(ticket_type, gateway_id, tickets_to_spend, spend_time);
}

boost::asio::awaitable<ControllerResult<std::optional<std::string>>>
BoxedTicketProvider::get_upgrade_mode_token() const {
  return inner_->get_upgrade_mode_token();
}

boost::asio::awaitable<ControllerResult<bool>> BoxedTicketProvider::attempt_revert_spending(
    PreparedCredentialMetadata metadata) const {
  return inner_->attempt_revert_spending(metadata);
}

boost::asio::awaitable<void> BoxedTicketProvider::close() const {
  return inner_->close();
}

}  // namespace tolvenmark::mixnet::bandwidth
