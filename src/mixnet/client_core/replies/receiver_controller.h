// The reply controller's receiver side: replies to anonymous senders through
// the SURBs they gave us, the backlog per sender while SURBs are short, the
// requests for more, and the clearing of SURBs a key rotation made useless.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/replies/config.h"
#include "mixnet/client_core/replies/sender_data.h"
#include "mixnet/client_core/sending_records.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/packets/reply.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/lane.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::replies {

namespace asio = boost::asio;

// One alternative of SurbRefreshState. Being the variant's first type, it is what a default-built
// state holds, with rotation 0. Equality includes the rotation, so Waiting{5} and Waiting{6} are
// different states.
struct Waiting {
  std::uint32_t last_seen_rotation = 0;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
// Carries no rotation number, so two Scheduled values are always equal; a move to this state drops
// the number that Waiting held.
struct Scheduled {
  friend bool operator==(const Scheduled&, const Scheduled&) = default;
};
using SurbRefreshState = std::variant<Waiting, Scheduled>;

// Keeps its per-sender state in maps keyed by the sender's tag. The coroutine methods take their
// arguments by value, because a reference parameter could dangle once the coroutine suspends; the
// plain helpers finish before they return and can take tags by const reference. Nothing here
// locks, so calls must not overlap; ReplyController::run ensures that by awaiting one call before
// it starts the next.
class ReceiverReplyController {
 public:
  using Lane = task::TransmissionLane;
  using PreparationError = real_messages_control::PreparationError;

  // `rng` (optional) serves the pending queues' lane choice.
  ReceiverReplyController(ReplyControllerConfig config,
                          storage::ReceivedReplySurbsMap received_reply_surbs,
                          real_messages_control::MessageHandler message_handler,
                          const runtime::Clock& clock = runtime::Clock::system(),
                          crypto::Rng* rng = nullptr);

  asio::awaitable<void> handle_send_reply(packets::AnonymousSenderTag recipient_tag,
                                          common::Bytes data,
                                          Lane lane,
                                          std::optional<std::uint32_t> max_retransmissions);
  // The acknowledgement arrives as a weak pointer, so it may have expired by the time this runs
  // and must be locked before use.
  asio::awaitable<void> handle_reply_retransmission(
      packets::AnonymousSenderTag recipient_tag,
      std::weak_ptr<PendingAcknowledgement> timed_out_ack,
      bool extra_surb_request);
  asio::awaitable<void> handle_received_surbs(packets::AnonymousSenderTag sender_tag,
                                              std::vector<packets::ReplySurbWithKeyRotation> surbs,
                                              bool from_surb_request);

  asio::awaitable<void> try_clear_pending_retransmission(packets::AnonymousSenderTag tag);
  asio::awaitable<void> try_clear_pending_queue(packets::AnonymousSenderTag tag);

  bool should_request_more_surbs(const packets::AnonymousSenderTag& tag) const;
  // A failed preparation comes back as the error value, which the caller has to inspect. The
  // queue-clearing variant below returns nothing, so its callers get no such result.
  asio::awaitable<std::expected<void, PreparationError>> request_additional_reply_surbs(
      packets::AnonymousSenderTag tag,
      std::uint32_t amount);
  asio::awaitable<void> request_reply_surbs_for_queue_clearing(packets::AnonymousSenderTag tag);

  // The 5 s check of senders with queued replies.
  asio::awaitable<void> inspect_stale_pending_data();
  // The key-rotation check.
  asio::awaitable<void> check_surb_refresh();
  asio::awaitable<void> inspect_and_clear_stale_data(runtime::UtcTime now);

  // Hands out a mutable reference, not a copy, so changes made through it reach the stored entry;
  // do not keep it past an erase of that entry.
  SenderData& get_or_create_surb_sender(const packets::AnonymousSenderTag& tag);
  // One lane applies to the whole batch, unlike re_insert_pending_replies, where each fragment
  // brings its own.
  void insert_pending_replies(const packets::AnonymousSenderTag& tag,
                              std::vector<FragmentWithMaxRetransmissions> fragments,
                              const Lane& lane);
  void re_insert_pending_replies(const packets::AnonymousSenderTag& tag,
                                 std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>> items);
  // The result has the same element type that re_insert_pending_replies takes, so a popped batch
  // that could not be sent can go back with each fragment still on its lane. Test the optional
  // before reading the vector.
  std::optional<std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>>>
  pop_at_most_pending_replies(const packets::AnonymousSenderTag& tag, std::size_t n);
  void buffer_pending_ack(const packets::AnonymousSenderTag& tag,
                          std::shared_ptr<PendingAcknowledgement> ack,
                          std::weak_ptr<PendingAcknowledgement> weak_ack);
  void re_insert_pending_retransmission(const packets::AnonymousSenderTag& tag,
                                        std::vector<std::shared_ptr<PendingAcknowledgement>> acks);

  const SurbRefreshState& surb_refresh_state() const { return surb_refresh_state_; }
  const std::unordered_map<packets::AnonymousSenderTag, SenderData>& sender_data() const {
    return sender_data_;
  }
  // Gives write access to the live map. Erasing an entry invalidates references to that entry,
  // while a rehash on insert invalidates iterators but leaves references intact.
  std::unordered_map<packets::AnonymousSenderTag, SenderData>& sender_data() {
    return sender_data_;
  }
  const std::unordered_map<packets::AnonymousSenderTag, runtime::UtcTime>&
  missing_surbs_warned_at() const {
    return missing_surbs_warned_at_;
  }

 private:
  std::size_t spare_surbs(const packets::AnonymousSenderTag& tag) const;

  SurbRefreshState surb_refresh_state_;
  ReplyControllerConfig config_;
  real_messages_control::MessageHandler message_handler_;
  topology_control::TopologyAccessor topology_access_;
  std::unordered_map<packets::AnonymousSenderTag, SenderData> sender_data_;
  std::unordered_map<packets::AnonymousSenderTag, runtime::UtcTime> missing_surbs_warned_at_;
  storage::ReceivedReplySurbsMap received_reply_surbs_;
  // Not owned: the clock passed to the constructor must outlive this object. A pointer also
  // survives a move of the controller, since it refers to something outside it.
  const runtime::Clock* clock_;
  // Not owned, and null when the constructor's default is used, so check it before dereferencing.
  crypto::Rng* rng_;
};

}  // namespace tolvenmark::mixnet::client_core::replies
