// The reply controller's task loop. Requests are taken and not yet acted on.
#include "mixnet/client_core/replies/reply_controller.h"

#include <utility>

#include "common/log.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::client_core::replies {

namespace log = common::log;

ReplyController::ReplyController(ReplyControllerConfig config,
                                 real_messages_control::MessageHandler sender_side_handler,
                                 storage::UsedSenderTags tag_storage,
                                 storage::SentReplyKeys reply_key_storage,
                                 storage::ReceivedReplySurbsMap received_reply_surbs,
                                 real_messages_control::MessageHandler receiver_side_handler,
                                 runtime::Receiver<ReplyControllerMessage> request_receiver)
    : config_(std::move(config)),
      sender_side_handler_(std::move(sender_side_handler)),
      tag_storage_(std::move(tag_storage)),
      reply_key_storage_(std::move(reply_key_storage)),
      received_reply_surbs_(std::move(received_reply_surbs)),
      receiver_side_handler_(std::move(receiver_side_handler)),
      request_receiver_(std::move(request_receiver)) {}

boost::asio::awaitable<void> ReplyController::run(ReplyController self,
                                                  task::ShutdownToken shutdown) {
  log::debug("[client_core] Started ReplyController with graceful shutdown support");
  for (;;) {
    auto cancelled = shutdown.cancelled_event();
    auto request = self.request_receiver_.recv_event();
    auto ready = co_await runtime::select_biased(std::move(cancelled), std::move(request));
    if (ready.index() == 0) {
      log::trace("[client_core] ReplyController: Received shutdown");
      break;
    }
    if (!std::get<1>(ready)) {
      log::trace("[client_core] ReplyController: Stopping since channel closed");
      break;
    }
  }
  log::debug("[client_core] ReplyController: Exiting");
}

}  // namespace tolvenmark::mixnet::client_core::replies
