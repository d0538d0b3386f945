// The request channel into the reply controller: its messages, the cloneable
// sending handle and the handle's errors, which hand the message back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "mixnet/client_core/sending_records.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reply.h"
#include "mixnet/task/lane.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::client_core {

// Carries four kinds of request to the reply controller over one unbounded channel. Each public
// send method of ReplyControllerSender wraps its arguments in one alternative of the message
// variant and hands it, with the matching error kind, to a common private send. If the channel
// refuses the message, it is moved into the returned error, so the caller can recover what it gave
// up. Success means only that the request was queued, not that the controller has acted on it.
struct ReplyControllerMessage {
  // A reply fragment to this tag was not acknowledged in time. The reference
  // does not keep the acknowledgement alive.
  struct RetransmissionData {
    packets::AnonymousSenderTag recipient_tag;
    // May expire while the message is queued, so it has to be locked and checked before use.
    std::weak_ptr<PendingAcknowledgement> timed_out_ack;
    bool extra_surb_request;
  };
  struct SendReply {
    packets::AnonymousSenderTag recipient_tag;
    common::Bytes message;
    task::TransmissionLane lane;
    std::optional<std::uint32_t> max_retransmissions;
  };
  // SURBs an anonymous sender gave us; `from_surb_request` when they answer ours.
  struct AdditionalSurbs {
    packets::AnonymousSenderTag sender_tag;
    std::vector<packets::ReplySurbWithKeyRotation> surbs;
    bool from_surb_request;
  };
  // A recipient we wrote to anonymously asks for `amount` more SURBs.
  struct AdditionalSurbsRequest {
    // The unique pointer makes the whole message move-only, which is why it is moved at every
    // step. It also keeps the address itself out of the variant, whose size follows its largest
    // alternative.
    std::unique_ptr<packets::Recipient> recipient;
    std::uint32_t amount;
  };

  // A new alternative also needs an error kind, its text and a send method below.
  std::variant<RetransmissionData, SendReply, AdditionalSurbs, AdditionalSurbsRequest> value;
};

// Owns the unsent request, so discarding the error also destroys the reply or SURBs inside it.
struct ReplyControllerSenderError {
  // Declared in this order.
  enum class Kind {
    RetransmissionDataSendFailure,
    ReplySendFailure,
    AdditionalSurbsSendFailure,
    AdditionalSurbsRequestSendFailure,
  };

  Kind kind;
  runtime::SendError<ReplyControllerMessage> send_error;  // holds the unsent message

  // Built from the kind alone, so the text carries no tag, address or message content.
  std::string message() const {
    // Without a default case, compilers can warn when a new kind has no text here.
    switch (kind) {
      case Kind::RetransmissionDataSendFailure:
        return "failed to send retransmission data to reply controller";
      case Kind::ReplySendFailure:
        return "failed to send reply to reply controller";
      case Kind::AdditionalSurbsSendFailure:
        return "failed to send additional surbs to reply controller";
      case Kind::AdditionalSurbsRequestSendFailure:
        return "failed to send additional surbs request to reply controller";
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return {};
  }
};

// Clones feed the one channel; a send never waits and fails only once the
// controller's receiving end is gone.
class ReplyControllerSender {
 public:
  using Result = std::expected<void, ReplyControllerSenderError>;

  explicit ReplyControllerSender(runtime::Sender<ReplyControllerMessage> tx)
      : tx_(std::move(tx)) {}

  // The tag is copied and the weak reference moved; neither extends the life of the
  // acknowledgement.
  Result send_retransmission_data(packets::AnonymousSenderTag recipient_tag,
                                  std::weak_ptr<PendingAcknowledgement> timed_out_ack,
                                  bool extra_surb_request) const {
    return send(ReplyControllerSenderError::Kind::RetransmissionDataSendFailure,
                ReplyControllerMessage::RetransmissionData{recipient_tag, std::move(timed_out_ack),
                                                           extra_surb_request});
  }
  // The bytes are moved into the request, so after a failure they are in the error's message, not
  // with the caller.
  Result send_reply(packets::AnonymousSenderTag recipient_tag,
                    common::Bytes message,
                    task::TransmissionLane lane,
                    std::optional<std::uint32_t> max_retransmissions) const {
    return send(ReplyControllerSenderError::Kind::ReplySendFailure,
                ReplyControllerMessage::SendReply{recipient_tag, std::move(message), lane,
                                                  max_retransmissions});
  }
  // Takes over the SURBs without copying them; a failed send returns them inside the error.
  Result send_additional_surbs(packets::AnonymousSenderTag sender_tag,
                               std::vector<packets::ReplySurbWithKeyRotation> surbs,
                               bool from_surb_request) const {
    return send(ReplyControllerSenderError::Kind::AdditionalSurbsSendFailure,
                ReplyControllerMessage::AdditionalSurbs{sender_tag, std::move(surbs),
                                                        from_surb_request});
  }
  // Passes the amount on unchanged; the cap and the budget are applied later, in
  // SenderReplyController::handle_surb_request.
  Result send_additional_surbs_request(std::unique_ptr<packets::Recipient> recipient,
                                       std::uint32_t amount) const {
    return send(ReplyControllerSenderError::Kind::AdditionalSurbsRequestSendFailure,
                ReplyControllerMessage::AdditionalSurbsRequest{std::move(recipient), amount});
  }

 private:
  // The type of `request` selects the variant alternative. Nothing ties `kind` to that type, so
  // each caller must pass a matching pair or the error will name the wrong request.
  template <typename V>
  Result send(ReplyControllerSenderError::Kind kind, V request) const {
    auto sent = tx_.try_send(ReplyControllerMessage{std::move(request)});
    // The request was moved into try_send, so the error's item is where it must be fetched from.
    if (!sent)
      return std::unexpected(ReplyControllerSenderError{
          kind, runtime::SendError<ReplyControllerMessage>{std::move(sent.error().item)}});
    return {};
  }

  runtime::Sender<ReplyControllerMessage> tx_;
};

// Creates both ends together, so the returned sender and receiver belong to the same channel.
inline std::pair<ReplyControllerSender, runtime::Receiver<ReplyControllerMessage>>
new_control_channels() {
  auto [tx, rx] = runtime::unbounded_channel<ReplyControllerMessage>();
  // The bindings are named variables, so without the moves the pair would try to copy both ends.
  return {ReplyControllerSender(std::move(tx)), std::move(rx)};
}

}  // namespace tolvenmark::mixnet::client_core
