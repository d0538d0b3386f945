// The reply controller's sender side: answers requests for more of our SURBs
// from recipients we wrote to anonymously, within a budget per recipient, and
// purges reply keys that were never used.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <unordered_map>

#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/replies/config.h"
#include "mixnet/client_core/replies/surb_rules.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/storage/reply_storage.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::replies {

// A request costs the requester one of our SURBs and earns it up to 500, so
// each recipient may draw only this many SURBs at once, refilled over time.
inline constexpr double kSurbRequestBudget = 2000;
inline constexpr double kSurbRequestRefillPerSecond = 20;
inline constexpr std::uint32_t kSurbBatchSize = 100;

class SenderReplyController {
 public:
  SenderReplyController(ReplyControllerConfig config,
                        real_messages_control::MessageHandler message_handler,
                        storage::UsedSenderTags tag_storage,
                        storage::SentReplyKeys reply_key_storage,
                        const runtime::Clock& clock = runtime::Clock::system());

  boost::asio::awaitable<void> handle_surb_request(packets::Recipient recipient,
                                                   std::uint32_t amount);
  // Purges reply keys filed more than the maximum age before `now`.
  void inspect_and_clear_stale_data(runtime::UtcTime now);

 private:
  struct RecipientKey {
    crypto::Array<packets::kRecipientLength> bytes;
    friend bool operator==(const RecipientKey&, const RecipientKey&) = default;
  };
  struct RecipientKeyHash {
    std::size_t operator()(const RecipientKey& k) const noexcept {
      return storage::internal::ArrayHash()(k.bytes);
    }
  };

  ReplyControllerConfig config_;
  real_messages_control::MessageHandler message_handler_;
  storage::UsedSenderTags tag_storage_;
  storage::SentReplyKeys reply_key_storage_;
  const runtime::Clock* clock_;
  std::unordered_map<RecipientKey, TokenBucket, RecipientKeyHash> budgets_;
};

}  // namespace tolvenmark::mixnet::client_core::replies
