// The receiving end of the client core: payload batches from the gateway are
// decrypted, reassembled into messages and handed to the one registered
// receiver, or kept until one registers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "mixnet/client_core/client_io.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/message.h"
#include "mixnet/packets/receiver.h"
#include "mixnet/statistics/events.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::client_core::received_buffer {

namespace asio = boost::asio;

using MixnetMessageReceiver = runtime::Receiver<std::vector<common::Bytes>>;
using ReceivedBufferRequestReceiver = runtime::Receiver<ReceivedBufferMessage>;

// What peers can make the buffer keep is bounded by these.
struct ReceivedBufferLimits {
  // Set ids of finished messages are remembered this long: our reply keys are
  // purged by then, so no late duplicate can still come through our SURBs.
  runtime::Duration reply_key_max_age = std::chrono::hours(24);
  std::size_t max_recently_reconstructed = std::size_t{1} << 20;
  // Message bytes kept while no receiver is registered.
  std::size_t max_buffered_message_bytes = std::size_t{64} << 20;
};

// The state behind the buffer's lock.
class ReceivedMessagesBufferInner {
 public:
  ReceivedMessagesBufferInner(std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair,
                              statistics::ClientStatsSender stats_tx,
                              const runtime::Clock& clock,
                              ReceivedBufferLimits limits);

  std::optional<packets::ZelMessage> process_received_regular_packet(common::Bytes payload);
  std::optional<packets::ZelMessage> recover_from_fragment(common::Bytes plaintext,
                                                           std::uint64_t reported_size);
  // Sweeps partial messages (and aged set ids) when more than 10 s passed
  // since the last sweep.
  void maybe_sweep_stale();

  // Remembers the set ids of a finished (or failed) message.
  void note_reconstructed(const std::vector<std::int32_t>& set_ids);
  bool was_reconstructed(std::int32_t set_id) const {
    return recently_reconstructed_.contains(set_id);
  }
  std::size_t recently_reconstructed_len() const { return recently_reconstructed_.size(); }

  // Appends to `messages`, dropping the oldest beyond the byte bound.
  void keep_messages(std::vector<packets::ReconstructedMessage> list);
  std::size_t kept_message_bytes() const { return messages_bytes_; }
  // Takes the kept messages out, leaving none.
  std::vector<packets::ReconstructedMessage> take_messages();

  std::vector<packets::ReconstructedMessage> messages;
  std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair;
  packets::SphinxMessageReceiver message_receiver;
  std::optional<ReconstructedMessagesSender> message_sender;
  runtime::Instant last_stale_check;
  statistics::ClientStatsSender stats_tx;

 private:
  void drop_aged_set_ids(runtime::Instant now);

  const runtime::Clock* clock_;
  ReceivedBufferLimits limits_;
  // Set id -> when it was added; the queue holds the order of addition and
  // may hold outdated entries for ids added again later.
  std::unordered_map<std::int32_t, runtime::Instant> recently_reconstructed_;
  std::deque<std::pair<std::int32_t, runtime::Instant>> reconstructed_order_;
  std::size_t messages_bytes_ = 0;
};

// Shared by both tasks; copies share the state.
class ReceivedMessagesBuffer {
 public:
  ReceivedMessagesBuffer(std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair,
                         storage::SentReplyKeys reply_key_storage,
                         ReplyControllerSender reply_controller_sender,
                         statistics::ClientStatsSender stats_tx,
                         task::ShutdownToken shutdown_token,
                         const runtime::Clock& clock = runtime::Clock::system(),
                         ReceivedBufferLimits limits = {});

  asio::awaitable<void> handle_new_received(std::vector<common::Bytes> batch) const;
  asio::awaitable<void> handle_reconstructed_messages(
      std::vector<packets::ZelMessage> completed) const;
  std::vector<packets::ReconstructedMessage> handle_reconstructed_repliable_messages(
      std::vector<packets::RepliableMessage> messages) const;
  std::vector<packets::ReconstructedMessage> handle_reconstructed_reply_messages(
      std::vector<packets::ReplyMessage> messages) const;

  asio::awaitable<void> connect_sender(ReconstructedMessagesSender sender) const;
  asio::awaitable<void> disconnect_sender() const;

  // The inner state, locked; for inspection.
  asio::awaitable<runtime::MutexGuard<ReceivedMessagesBufferInner>> lock_inner() const {
    return inner_->lock();
  }

 private:
  std::shared_ptr<runtime::Mutex<ReceivedMessagesBufferInner>> inner_;
  storage::SentReplyKeys reply_key_storage_;
  ReplyControllerSender reply_controller_sender_;
  task::ShutdownToken shutdown_token_;
};

class FragmentedMessageReceiver {
 public:
  FragmentedMessageReceiver(ReceivedMessagesBuffer buffer,
                            MixnetMessageReceiver mixnet_packet_receiver,
                            task::ShutdownToken shutdown_token)
      : buffer_(std::move(buffer)),
        mixnet_packet_receiver_(std::move(mixnet_packet_receiver)),
        shutdown_token_(std::move(shutdown_token)) {}

  // Ends only through the token, also after the channel closed.
  static asio::awaitable<void> run(FragmentedMessageReceiver self);

 private:
  ReceivedMessagesBuffer buffer_;
  MixnetMessageReceiver mixnet_packet_receiver_;
  task::ShutdownToken shutdown_token_;
};

class RequestReceiver {
 public:
  RequestReceiver(ReceivedMessagesBuffer buffer,
                  ReceivedBufferRequestReceiver query_receiver,
                  task::ShutdownToken shutdown_token)
      : buffer_(std::move(buffer)),
        query_receiver_(std::move(query_receiver)),
        shutdown_token_(std::move(shutdown_token)) {}

  static asio::awaitable<void> run(RequestReceiver self);
  asio::awaitable<void> handle_message(ReceivedBufferMessage message) const;

 private:
  ReceivedMessagesBuffer buffer_;
  ReceivedBufferRequestReceiver query_receiver_;
  task::ShutdownToken shutdown_token_;
};

struct ReceivedMessagesBufferController {
  static ReceivedMessagesBufferController create(
      std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair,
      ReceivedBufferRequestReceiver query_receiver,
      MixnetMessageReceiver mixnet_packet_receiver,
      storage::SentReplyKeys reply_key_storage,
      ReplyControllerSender reply_controller_sender,
      statistics::ClientStatsSender stats_tx,
      task::ShutdownToken shutdown_token,
      const runtime::Clock& clock = runtime::Clock::system(),
      ReceivedBufferLimits limits = {});

  FragmentedMessageReceiver fragmented_message_receiver;
  RequestReceiver request_receiver;
};

// Spawns both tasks under their names; their handles are not kept.
void start_received_messages_buffer_controller(
    std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair,
    ReceivedBufferRequestReceiver query_receiver,
    MixnetMessageReceiver mixnet_packet_receiver,
    storage::SentReplyKeys reply_key_storage,
    ReplyControllerSender reply_controller_sender,
    statistics::ClientStatsSender stats_tx,
    const task::ShutdownTracker& shutdown_tracker,
    ReceivedBufferLimits limits = {},
    const runtime::Clock& clock = runtime::Clock::system());

}  // namespace tolvenmark::mixnet::client_core::received_buffer
