// The message handler: sizes, pads and splits what the client sends, turns
// every fragment into a packet with its SURB-ack over a fresh route, files the
// keys of the reply SURBs it generates, registers pending acknowledgements and
// hands the packets to the out-queue. Cloned into every task that sends; the
// clones share channels, stores and the route nonce.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/client_core/real_messages_control/action_controller.h"
#include "mixnet/client_core/real_messages_control/out_queue.h"
#include "mixnet/client_core/sending_records.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/message.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/preparer.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reply.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/lane.h"
#include "mixnet/task/shutdown.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {

// Every reply-SURB request and reply-SURB retransmission may be sent this many
// times again.
inline constexpr std::uint32_t kSurbRequestMaxRetransmissions = 10;

struct MessageHandlerConfig {
  std::shared_ptr<const packets::AckKey> ack_key;
  // Where acknowledgements and replies through our SURBs come back.
  packets::Recipient sender_address;
  std::chrono::nanoseconds average_packet_delay = std::chrono::milliseconds(15);
  std::chrono::nanoseconds average_ack_delay = std::chrono::milliseconds(15);
  bool deterministic_route_selection = false;
  bool disable_mix_hops = false;
  // Legacy packets and SURBs, content version 1. The real-traffic set-up
  // always leaves it off.
  bool use_legacy_sphinx_format = false;
  packets::PacketSize primary_packet_size = packets::PacketSize::Regular;
  std::optional<packets::PacketSize> secondary_packet_size = std::nullopt;
};

struct PreparationError {
  // Declared in this order.
  enum class Kind {
    TopologyError,
    NoFragments,
    MessageTooLongForSingleSurb,
    NotEnoughSurbs,
    // The prepared packets were dropped instead of queued (closed channel,
    // or shutdown while waiting for room).
    OutQueueClosed,
  };

  Kind kind;
  std::optional<packets::ZelTopologyError> topology = std::nullopt;  // TopologyError
  std::size_t fragments = 0;                                         // MessageTooLongForSingleSurb
  std::size_t available = 0;                                         // NotEnoughSurbs
  std::size_t required = 0;                                          // NotEnoughSurbs

  static PreparationError of(Kind kind) { return PreparationError{kind}; }
  static PreparationError from(packets::ZelTopologyError e) {
    return PreparationError{Kind::TopologyError, std::move(e)};
  }

  std::string message() const;
};

// A preparation error with the reply SURBs that were handed in and not spent.
struct SurbWrappedPreparationError {
  PreparationError source;
  std::optional<std::vector<storage::RetrievedReplySurb>> returned_surbs = std::nullopt;

  SurbWrappedPreparationError(PreparationError e)  // NOLINT: converts like `From`
      : source(std::move(e)) {}
  SurbWrappedPreparationError(PreparationError e, std::vector<storage::RetrievedReplySurb> surbs)
      : source(std::move(e)), returned_surbs(std::move(surbs)) {}

  // "Failed to prepare packets - {}. {} reply surbs will be returned".
  std::string message() const;
  // Puts the unspent SURBs back for `target`, then yields the cause.
  PreparationError return_unused_surbs(const storage::ReceivedReplySurbsMap& surb_storage,
                                       const packets::AnonymousSenderTag& target) &&;
};

// One fragment of a reply with its message's retransmission limit.
struct FragmentWithMaxRetransmissions {
  packets::Fragment fragment;
  std::optional<std::uint32_t> max_retransmissions = std::nullopt;
};

class MessageHandler {
 public:
  template <typename T>
  using Result = std::expected<T, PreparationError>;
  template <typename T>
  using SurbResult = std::expected<T, SurbWrappedPreparationError>;
  using Lane = task::TransmissionLane;

  // Draws the route nonce from `rng`, which must outlive every clone and is
  // used for set ids, sender tags, routes and SURBs. Clones in tasks on
  // several threads share it, so it must be safe to share (the OS source is).
  MessageHandler(MessageHandlerConfig config,
                 ActionSender action_sender,
                 BatchRealMessageSender real_message_sender,
                 topology_control::TopologyAccessor topology_access,
                 storage::SentReplyKeys reply_key_storage,
                 storage::UsedSenderTags tag_storage,
                 task::ShutdownToken shutdown,
                 crypto::Rng& rng = crypto::os_rng());

  MessageHandler(const MessageHandler&) = default;
  MessageHandler(MessageHandler&&) noexcept = default;
  MessageHandler& operator=(const MessageHandler&) = delete;
  MessageHandler& operator=(MessageHandler&&) = delete;

  const MessageHandlerConfig& config() const { return config_; }
  const topology_control::TopologyAccessor& topology_access() const { return topology_access_; }
  std::int32_t route_nonce() const { return preparer_.route_nonce(); }

  // Plain operations; none waits.
  packets::PacketSize optimal_packet_size(const packets::ZelMessage& message) const;
  std::vector<packets::Fragment> split_reply_message(common::Bytes message);
  packets::AnonymousSenderTag get_or_create_sender_tag(const packets::Recipient& recipient);
  void insert_pending_acks(std::vector<PendingAcknowledgement> pending_acks) const;
  void update_ack_delay(packets::FragmentIdentifier id, std::uint64_t new_delay) const;
  // Forgets fragments whose packets will never leave.
  void remove_pending_acks(const std::vector<packets::FragmentIdentifier>& ids) const;

  // Waits for room in the out-queue or for shutdown, shutdown first. True
  // when the channel took the batch; false when it was dropped (shutdown, or
  // the out-queue is gone).
  boost::asio::awaitable<bool> forward_messages(std::vector<RealMessage> messages, Lane lane) const;

  boost::asio::awaitable<Result<std::vector<packets::ReplySurbWithKeyRotation>>>
  generate_reply_surbs(std::size_t amount);

  // All fragments of the message are queued, or none.
  boost::asio::awaitable<Result<void>> try_split_and_send_non_reply_message(
      packets::ZelMessage message,
      packets::Recipient recipient,
      Lane lane,
      packets::PacketType packet_type,
      std::optional<std::uint32_t> max_retransmissions);
  boost::asio::awaitable<Result<void>> try_send_plain_message(
      packets::Recipient recipient,
      common::Bytes message,
      Lane lane,
      packets::PacketType packet_type,
      std::optional<std::uint32_t> max_retransmissions);
  // The SURBs' reply keys are filed only once the packets were queued.
  boost::asio::awaitable<SurbResult<void>> try_send_message_with_reply_surbs(
      packets::Recipient recipient,
      common::Bytes message,
      std::uint32_t num_reply_surbs,
      Lane lane,
      packets::PacketType packet_type,
      std::optional<std::uint32_t> max_retransmissions);
  // No acknowledgement is expected for ready-made packets.
  boost::asio::awaitable<void> send_premade_mix_packets(std::vector<packets::MixPacket> packets,
                                                        Lane lane) const;

  boost::asio::awaitable<Result<packets::PreparedFragment>> try_prepare_single_chunk_for_sending(
      packets::Recipient recipient,
      packets::Fragment chunk,
      packets::PacketType packet_type);
  boost::asio::awaitable<Result<void>> try_send_additional_reply_surbs(
      packets::Recipient recipient,
      std::uint32_t amount,
      packets::PacketType packet_type);

  boost::asio::awaitable<SurbResult<void>> try_request_additional_reply_surbs(
      packets::AnonymousSenderTag from,
      storage::RetrievedReplySurb reply_surb,
      std::uint32_t amount);
  boost::asio::awaitable<SurbResult<void>> try_send_single_surb_message(
      packets::AnonymousSenderTag target,
      packets::ReplyMessage message,
      storage::RetrievedReplySurb reply_surb,
      bool is_extra_surb_request);

  // One SURB per fragment; pairing stops at the shorter list.
  boost::asio::awaitable<SurbResult<std::vector<packets::PreparedFragment>>>
  prepare_reply_chunks_for_sending(std::vector<packets::Fragment> fragments,
                                   std::vector<storage::RetrievedReplySurb> reply_surbs);
  boost::asio::awaitable<SurbResult<packets::PreparedFragment>>
  try_prepare_single_reply_chunk_for_sending(storage::RetrievedReplySurb reply_surb,
                                             packets::Fragment chunk);
  // One Insert for every fragment, then one batch per distinct lane.
  boost::asio::awaitable<SurbResult<void>> try_send_reply_chunks(
      packets::AnonymousSenderTag target,
      std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>> fragments,
      std::vector<storage::RetrievedReplySurb> reply_surbs);
  boost::asio::awaitable<SurbResult<void>> try_send_reply_chunks_on_lane(
      packets::AnonymousSenderTag target,
      std::vector<FragmentWithMaxRetransmissions> fragments,
      std::vector<storage::RetrievedReplySurb> reply_surbs,
      Lane lane);
  // Updates each fragment's delay, then queues them as one batch. A dropped
  // batch removes its fragments, as nothing would ever time them out.
  boost::asio::awaitable<Result<void>> send_retransmission_reply_chunks(
      std::vector<packets::PreparedFragment> prepared_fragments,
      Lane lane) const;

 private:
  std::vector<packets::Fragment> pad_and_split(packets::ZelMessage message,
                                               packets::PacketSize packet_size);
  // Queues the batch after its fragments were inserted; on a drop removes
  // them again and reports OutQueueClosed.
  boost::asio::awaitable<Result<void>> forward_inserted(std::vector<RealMessage> messages,
                                                        Lane lane) const;
  void send_action(Action action, const char* what) const;

  MessageHandlerConfig config_;
  crypto::Rng* rng_;
  packets::MessagePreparer preparer_;
  ActionSender action_sender_;
  BatchRealMessageSender real_message_sender_;
  topology_control::TopologyAccessor topology_access_;
  storage::SentReplyKeys reply_key_storage_;
  storage::UsedSenderTags tag_storage_;
  task::ShutdownToken shutdown_;
};

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
