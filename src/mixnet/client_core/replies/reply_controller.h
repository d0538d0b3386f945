// The reply controller task: replies to anonymous senders through their
// SURBs, the supply of those SURBs, and the answers to requests for ours. It
// works through two copies of the message handler, one per side.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/replies/config.h"
#include "mixnet/client_core/replies/receiver_controller.h"
#include "mixnet/client_core/replies/sender_controller.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/shutdown.h"
#include "mixnet/topology/key_rotation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::replies {

inline constexpr runtime::Duration kPendingCheckInterval = std::chrono::seconds(5);

class ReplyController {
 public:
  // The sender side gets its own handler copy with the tag and key stores;
  // the receiver side the SURB store and the original handler. `clock` gives
  // both timers and every time stamp; `rng` the pending queues' lane choice.
  ReplyController(ReplyControllerConfig config,
                  real_messages_control::MessageHandler sender_side_handler,
                  storage::UsedSenderTags tag_storage,
                  storage::SentReplyKeys reply_key_storage,
                  storage::ReceivedReplySurbsMap received_reply_surbs,
                  real_messages_control::MessageHandler receiver_side_handler,
                  runtime::Receiver<ReplyControllerMessage> request_receiver,
                  runtime::Clock& clock = runtime::Clock::system(),
                  crypto::Rng* rng = nullptr);
  ReplyController(ReplyController&&) noexcept = default;

  // The task body; consumes the controller. Ends at shutdown or once every
  // request sender is gone.
  static boost::asio::awaitable<void> run(ReplyController self, task::ShutdownToken shutdown);

  boost::asio::awaitable<void> handle_request(ReplyControllerMessage request);
  boost::asio::awaitable<void> remove_stale_storage();

  ReceiverReplyController& receiver_controller() { return receiver_controller_; }
  SenderReplyController& sender_controller() { return sender_controller_; }

 private:
  ReplyControllerConfig config_;
  ReceiverReplyController receiver_controller_;
  SenderReplyController sender_controller_;
  runtime::Receiver<ReplyControllerMessage> request_receiver_;
  runtime::Clock* clock_;
};

}  // namespace tolvenmark::mixnet::client_core::replies
