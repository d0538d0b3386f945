// The reply controller task: replies to anonymous senders through their
// SURBs, the supply of those SURBs, and the answers to requests for ours. It
// works through two copies of the message handler, one per side.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/shutdown.h"
#include "mixnet/topology/key_rotation.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::client_core::replies {

struct ReplyControllerConfig {
  // The reply-SURB group of the client's tuning, copied unchanged.
  sdk::ReplySurbs reply_surbs;
  // The network's epoch schedule as fetched at start-up.
  topology::KeyRotationConfig key_rotation;
};

class ReplyController {
 public:
  // The sender side gets its own handler copy with the tag and key stores;
  // the receiver side the SURB store and the original handler.
  ReplyController(ReplyControllerConfig config,
                  real_messages_control::MessageHandler sender_side_handler,
                  storage::UsedSenderTags tag_storage,
                  storage::SentReplyKeys reply_key_storage,
                  storage::ReceivedReplySurbsMap received_reply_surbs,
                  real_messages_control::MessageHandler receiver_side_handler,
                  runtime::Receiver<ReplyControllerMessage> request_receiver);
  ReplyController(ReplyController&&) noexcept = default;

  // The task body; consumes the controller. Ends at shutdown or once every
  // request sender is gone.
  static boost::asio::awaitable<void> run(ReplyController self, task::ShutdownToken shutdown);

 private:
  ReplyControllerConfig config_;
  real_messages_control::MessageHandler sender_side_handler_;
  storage::UsedSenderTags tag_storage_;
  storage::SentReplyKeys reply_key_storage_;
  storage::ReceivedReplySurbsMap received_reply_surbs_;
  real_messages_control::MessageHandler receiver_side_handler_;
  runtime::Receiver<ReplyControllerMessage> request_receiver_;
};

}  // namespace tolvenmark::mixnet::client_core::replies
