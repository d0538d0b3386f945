// Decryption, reassembly and delivery of received payloads.
#include "mixnet/client_core/received_buffer/received_buffer.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "common/log.h"
#include "mixnet/packets/cover.h"

namespace tolvenmark::mixnet::client_core::received_buffer {

namespace log = common::log;
using packets::ReconstructedMessage;
using packets::ZelMessage;
using statistics::PacketStatisticsEvent;

namespace {

// Payload batches enter through handle_new_received, which decrypts each payload under one lock,
// feeds the fragment to the reassembler and collects the messages that became complete. After the
// lock is released, handle_reconstructed_messages splits them by kind, passes SURBs and SURB
// requests to the reply controller, and takes the lock again to deliver the rest or keep them. A
// second task serves announcements and disconnects of the receiver against the same shared state.
// The set ids of finished messages are remembered, so that late fragments of them are dropped.
constexpr runtime::Duration kStaleCheckInterval = std::chrono::seconds(10);
// Number of leading payload bytes that are looked up as a reply key digest. The same number is cut
// off before decryption, so both uses in handle_new_received have to agree.
constexpr std::size_t kReplyKeyDigestLength = 32;
constexpr const char* kClosedChannel = "sending on a closed channel";

std::size_t message_bytes(const std::vector<ReconstructedMessage>& list) {
  std::size_t n = 0;
  for (const auto& m : list)
    n += m.message.size();
  return n;
}

}  // namespace

// ---- inner state ----

ReceivedMessagesBufferInner::ReceivedMessagesBufferInner(
    std::shared_ptr<const packets::x25519::KeyPair> keypair,
    statistics::ClientStatsSender stats,
    const runtime::Clock& clock,
    ReceivedBufferLimits limits)
    : local_encryption_keypair(std::move(keypair)),
      message_receiver([c = &clock] { return c->now(); }),
      last_stale_check(clock.now()),
      stats_tx(std::move(stats)),
      clock_(&clock),
      limits_(limits) {}

std::optional<ZelMessage> ReceivedMessagesBufferInner::process_received_regular_packet(
    common::Bytes payload) {
  const std::uint64_t reported_size = payload.size();
  auto plaintext = packets::SphinxMessageReceiver::recover_plaintext_from_regular_packet(
      local_encryption_keypair->private_key(), std::move(payload));
  if (!plaintext) {
    log::warn(
        "[client_core] failed to recover fragment data: {}. The whole underlying message might be "
        "corrupted and unrecoverable!",
        plaintext.error().message());
    return std::nullopt;
  }
  return recover_from_fragment(std::move(*plaintext), reported_size);
}

// Common end of both decryption paths. It yields a message only when this fragment completes one;
// a cover packet, an unparsable fragment, a late duplicate, a failed reassembly and a still
// incomplete message give nullopt.
std::optional<ZelMessage> ReceivedMessagesBufferInner::recover_from_fragment(
    common::Bytes plaintext,
    std::uint64_t reported_size) {
  if (packets::is_cover(plaintext)) {
    log::trace("[client_core] The message was a loop cover message! Skipping it");
    stats_tx.report(
        PacketStatisticsEvent{PacketStatisticsEvent::Kind::CoverPacketReceived, reported_size});
    return std::nullopt;
  }
  stats_tx.report(
      PacketStatisticsEvent{PacketStatisticsEvent::Kind::RealPacketReceived, reported_size});

  auto fragment = packets::Fragment::try_from_bytes(plaintext);
  if (!fragment) {
    log::warn(
        "[client_core] failed to recover fragment from raw data: {}. The whole underlying message "
        "might be corrupted and unrecoverable!",
        fragment.error().message());
    return std::nullopt;
  }
  const std::int32_t set_id = fragment->header().id;
  // Without this check a retransmitted fragment of a finished message would be inserted again, and
  // a message of one fragment would then be delivered twice.
  if (was_reconstructed(set_id)) {
    log::debug(
        "[client_core] Received a chunk of already re-assembled message ({})! It probably got here "
        "because the ack got lost",
        set_id);
    return std::nullopt;
  }

  auto inserted = message_receiver.insert_new_fragment(std::move(*fragment));
  if (!inserted) {
    const auto& e = inserted.error();
    if (e.kind == packets::MessageRecoveryError::Kind::MalformedReconstruction) {
      log::error(
          "[client_core] message reconstruction failed - {}. Attempting to re-use the message "
          "sets...",
          e.message());
      // The sets of a message that could not be rebuilt are marked as finished too, so further
      // fragments with those ids are dropped by the check above. Other kinds of error leave the
      // ids unmarked.
      note_reconstructed(e.set_ids);
    } else {
      log::error("[client_core] unexpected error occurred during message reconstruction: {}",
                 e.message());
    }
    return std::nullopt;
  }
  if (!*inserted)
    return std::nullopt;
  note_reconstructed((*inserted)->set_ids);
  return std::move((*inserted)->message);
}

void ReceivedMessagesBufferInner::note_reconstructed(const std::vector<std::int32_t>& set_ids) {
  // One timestamp goes into both the map and the queue. The eviction code compares the two to tell
  // a current queue entry from one that was outdated when its id was noted again.
  const runtime::Instant now = clock_->now();
  for (std::int32_t id : set_ids) {
    auto [it, inserted] = recently_reconstructed_.insert_or_assign(id, now);
    (void)it;
    if (!inserted)
      log::error("[client_core] Reconstructed another message containing already used set id!");
    reconstructed_order_.emplace_back(id, now);
  }
  if (recently_reconstructed_.size() <= limits_.max_recently_reconstructed)
    return;
  std::size_t evicted = 0;
  // With a limit of 2 and the ids 5, 6 and 7 noted at times 1, 2 and 3, the front entry (5, 1)
  // matches the map and is erased, leaving 6 and 7. Had 5 been noted once more before 7 came, its
  // old front entry would be popped without effect and 6 would go instead.
  while (recently_reconstructed_.size() > limits_.max_recently_reconstructed &&
         !reconstructed_order_.empty()) {
    auto [id, at] = reconstructed_order_.front();
    reconstructed_order_.pop_front();
    auto it = recently_reconstructed_.find(id);
    if (it != recently_reconstructed_.end() && it->second == at) {
      recently_reconstructed_.erase(it);
      ++evicted;
    }
  }
  log::warn(
      "[client_core] too many reassembled message set ids remembered: forgot the {} oldest, so a "
      "late duplicate of those messages may be delivered again",
      evicted);
}

void ReceivedMessagesBufferInner::drop_aged_set_ids(runtime::Instant now) {
  while (!reconstructed_order_.empty() &&
         now - reconstructed_order_.front().second > limits_.reply_key_max_age) {
    auto [id, at] = reconstructed_order_.front();
    reconstructed_order_.pop_front();
    auto it = recently_reconstructed_.find(id);
    // An id noted again later has a newer time in the map, so popping its outdated queue entry
    // must not erase it.
    if (it != recently_reconstructed_.end() && it->second == at)
      recently_reconstructed_.erase(it);
  }
}

void ReceivedMessagesBufferInner::maybe_sweep_stale() {
  const runtime::Instant now = clock_->now();
  // handle_new_received calls this after each batch, so the interval keeps a busy client from
  // sweeping every time. After a sweep at second 0, a call at second 10 does nothing and a call at
  // second 11 sweeps.
  if (now - last_stale_check <= kStaleCheckInterval)
    return;
  last_stale_check = now;
  message_receiver.reconstructor().cleanup_stale_buffers();
  drop_aged_set_ids(now);
}

void ReceivedMessagesBufferInner::keep_messages(std::vector<ReconstructedMessage> list) {
  // This counter has to equal the payload bytes held in messages, so the two are changed together,
  // here and in take_messages.
  messages_bytes_ += message_bytes(list);
  if (messages.empty())
    messages = std::move(list);
  else
    std::move(list.begin(), list.end(), std::back_inserter(messages));
  if (messages_bytes_ <= limits_.max_buffered_message_bytes)
    return;
  std::size_t dropped = 0;
  // With a limit of 100 and kept sizes of 60, 30 and 40, the total is 130; dropping the 60 leaves
  // 70 and ends the loop. A single message larger than the limit is dropped itself, which leaves
  // the list empty and the counter at 0.
  while (dropped < messages.size() && messages_bytes_ > limits_.max_buffered_message_bytes)
    messages_bytes_ -= messages[dropped++].message.size();
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(dropped));
  log::warn(
      "[client_core] no receiver took the reconstructed messages and they exceed {} bytes: "
      "dropped the {} oldest",
      limits_.max_buffered_message_bytes, dropped);
}

// The counter is cleared with the list. A caller that fails to hand the messages on has to put
// them back through keep_messages, which counts them again.
std::vector<ReconstructedMessage> ReceivedMessagesBufferInner::take_messages() {
  messages_bytes_ = 0;
  return std::exchange(messages, {});
}

// ---- buffer ----

ReceivedMessagesBuffer::ReceivedMessagesBuffer(
    std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair,
    storage::SentReplyKeys reply_key_storage,
    ReplyControllerSender reply_controller_sender,
    statistics::ClientStatsSender stats_tx,
    task::ShutdownToken shutdown_token,
    const runtime::Clock& clock,
    ReceivedBufferLimits limits)
    : inner_(std::make_shared<runtime::Mutex<ReceivedMessagesBufferInner>>(
          ReceivedMessagesBufferInner(std::move(local_encryption_keypair), std::move(stats_tx),
                                      clock, limits))),
      reply_key_storage_(std::move(reply_key_storage)),
      reply_controller_sender_(std::move(reply_controller_sender)),
      shutdown_token_(std::move(shutdown_token)) {}

asio::awaitable<void> ReceivedMessagesBuffer::handle_new_received(
    std::vector<common::Bytes> batch) const {
  log::trace("[client_core] Processing {} new message that might get added to the buffer!",
             batch.size());
  std::vector<ZelMessage> completed;
  {
    // The lock is held for the whole batch and released at the end of this block, because
    // handle_reconstructed_messages acquires it itself.
    auto inner = co_await inner_->lock();
    for (auto& payload : batch) {
      std::optional<ZelMessage> message;
      std::optional<storage::UsedReplyKey> reply_key;
      // A shorter payload cannot hold a digest and goes straight to the regular path. The lookup
      // copies the prefix, so the payload is still whole if no key matches.
      if (payload.size() >= kReplyKeyDigestLength) {
        storage::KeyDigest digest;
        std::copy_n(payload.begin(), kReplyKeyDigestLength, digest.begin());
        reply_key = reply_key_storage_.try_pop(digest);
      }
      if (reply_key) {
        // For a 1000-byte payload with a matching digest, bytes 0 to 31 are cut off and the
        // remaining 968 are decrypted in place and reported as the packet size. A payload on the
        // regular path reports all 1000.
        common::Bytes fragment(payload.begin() + kReplyKeyDigestLength, payload.end());
        packets::SphinxMessageReceiver::decrypt_raw_message(fragment, reply_key->key);
        // Read into a variable first: written as an argument next to the move, the size could be
        // taken after the fragment was emptied.
        const std::uint64_t reported_size = fragment.size();
        message = inner->recover_from_fragment(std::move(fragment), reported_size);
      } else {
        message = inner->process_received_regular_packet(std::move(payload));
      }
      if (message) {
        log::debug("[client_core] received {}", message->to_string());
        completed.push_back(std::move(*message));
      }
    }
    inner->maybe_sweep_stale();
  }
  if (completed.empty())
    co_return;
  co_await handle_reconstructed_messages(std::move(completed));
}

asio::awaitable<void> ReceivedMessagesBuffer::handle_reconstructed_messages(
    std::vector<ZelMessage> completed) const {
  std::vector<common::Bytes> plain;
  std::vector<packets::RepliableMessage> repliable;
  std::vector<packets::ReplyMessage> replies;
  // Sorting by kind keeps the order of arrival only within a kind: the list below starts with
  // plain messages, then repliable ones, then replies.
  for (auto& m : completed) {
    if (const auto* p = m.as_plain())
      plain.push_back(*p);
    else if (const auto* r = m.as_repliable())
      repliable.push_back(*r);
    else if (const auto* r = m.as_reply())
      replies.push_back(*r);
  }
  completed.clear();

  std::vector<ReconstructedMessage> list;
  for (auto& bytes : plain)
    list.push_back(ReconstructedMessage{std::move(bytes), std::nullopt});
  // This call also passes SURBs to the reply controller. It happens before the delivery below, so
  // they are on their way by the time the receiver can answer.
  for (auto& m : handle_reconstructed_repliable_messages(std::move(repliable)))
    list.push_back(std::move(m));
  for (auto& m : handle_reconstructed_reply_messages(std::move(replies)))
    list.push_back(std::move(m));

  // Checking message_sender and storing the list under one lock keeps connect_sender from
  // registering a receiver in between and leaving this list behind.
  auto inner = co_await inner_->lock();
  log::debug("[client_core] Adding {} new messages to the buffer!", list.size());
  if (inner->message_sender) {
    log::trace("[client_core] Sending reconstructed messages to announced sender");
    auto sent = inner->message_sender->try_send(std::move(list));
    if (sent)
      co_return;
    log::warn(
        "[client_core] The reconstructed message receiver went offline without explicit "
        "notification (relevant error: - {})",
        kClosedChannel);
    // The dead sender is removed so that later batches go directly to the buffer. The failed send
    // gives the list back in its error, so it can be kept, subject to the byte limit.
    inner->message_sender.reset();
    inner->keep_messages(std::move(sent.error().item));
    co_return;
  }
  log::trace("[client_core] No sender available - buffering reconstructed messages");
  inner->keep_messages(std::move(list));
}

std::vector<ReconstructedMessage> ReceivedMessagesBuffer::handle_reconstructed_repliable_messages(
    std::vector<packets::RepliableMessage> messages) const {
  using Kind = packets::RepliableMessageContent::Kind;
  std::vector<ReconstructedMessage> out;
  for (auto& m : messages) {
    const auto tag = m.sender_tag;
    auto& content = m.content;
    auto surbs = std::move(content.reply_surbs);
    const std::size_t surb_count = surbs.size();
    bool from_surb_request = false;
    switch (content.kind) {
      case Kind::DataV1:
      case Kind::DataV2:
        log::trace(
            "[client_core] received message that also contained additional {} reply surbs from {}!",
            surb_count, tag.to_base58_string());
        out.push_back(ReconstructedMessage{std::move(content.message), tag});
        break;
      case Kind::AdditionalSurbsV1:
      case Kind::AdditionalSurbsV2:
        log::trace("[client_core] received additional {} reply surbs from {}!", surb_count,
                   tag.to_base58_string());
        // Marks the SURBs as the answer to a request of ours; the reply controller then lowers its
        // count of SURBs still expected. SURBs that merely accompany data leave that count alone.
        from_surb_request = true;
        break;
      case Kind::HeartbeatV1:
      case Kind::HeartbeatV2:
        log::error(
            "[client_core] received a repliable heartbeat message - we don't know how to handle it "
            "yet (and we won't know until future PRs)");
        break;
    }
    if (surbs.empty())
      continue;
    auto sent = reply_controller_sender_.send_additional_surbs(tag, std::move(surbs),
                                                              from_surb_request);
    // During shutdown the controller may already be gone, so a failed send is logged only while
    // the token is not cancelled.
    if (!sent && !shutdown_token_.is_cancelled())
      log::error("[client_core] {}", sent.error().message());
  }
  return out;
}

std::vector<ReconstructedMessage> ReceivedMessagesBuffer::handle_reconstructed_reply_messages(
    std::vector<packets::ReplyMessage> messages) const {
  std::vector<ReconstructedMessage> out;
  for (auto& m : messages) {
    // Data goes out with no sender tag. Any other kind is handled as a request for more SURBs,
    // which cannot be served without a recipient.
    if (m.kind == packets::ReplyMessage::Kind::Data) {
      out.push_back(ReconstructedMessage{std::move(m.message), std::nullopt});
      continue;
    }
    if (!m.recipient)
      continue;
    log::debug("[client_core] received request for {} additional reply SURBs from {}", m.amount,
               m.recipient->to_string());
    auto sent = reply_controller_sender_.send_additional_surbs_request(
        std::make_unique<packets::Recipient>(*m.recipient), m.amount);
    if (!sent && !shutdown_token_.is_cancelled())
      log::error("[client_core] {}", sent.error().message());
  }
  return out;
}

asio::awaitable<void> ReceivedMessagesBuffer::connect_sender(
    ReconstructedMessagesSender sender) const {
  auto inner = co_await inner_->lock();
  if (inner->message_sender) {
    // A receiver that is gone no longer counts as registered: the facade may
    // announce a new one before any delivery noticed the old one left.
    if (!inner->message_sender->is_closed()) {
      log::error("[client_core] trying overwrite an existing sender!");
      co_return;
    }
    inner->message_sender.reset();
  }
  // Kept messages are sent before the sender is stored, all under the lock, so the new receiver
  // gets them ahead of anything completed later.
  auto pending = inner->take_messages();
  if (!pending.empty()) {
    auto sent = sender.try_send(std::move(pending));
    if (!sent) {
      log::error("[client_core] The sender channel we just received is already invalidated - {}",
                 kClosedChannel);
      // Since take_messages reset the byte count, the messages go back through keep_messages. The
      // sender is not stored, so the next announcement can try again.
      inner->keep_messages(std::move(sent.error().item));
      co_return;
    }
  }
  inner->message_sender.emplace(std::move(sender));
}

asio::awaitable<void> ReceivedMessagesBuffer::disconnect_sender() const {
  auto inner = co_await inner_->lock();
  if (!inner->message_sender) {
    log::error("[client_core] trying to disconnect non-existent sender!");
    co_return;
  }
  inner->message_sender.reset();
}

// ---- tasks ----

asio::awaitable<void> FragmentedMessageReceiver::run(FragmentedMessageReceiver self) {
  // self is taken by value, so the coroutine frame owns the object for as long as the task runs.
  log::debug("[client_core] Started FragmentedMessageReceiver with graceful shutdown support");
  for (;;) {
    auto ready = co_await runtime::select_biased(self.shutdown_token_.cancelled_event(),
                                                 self.mixnet_packet_receiver_.recv_event());
    if (ready.index() == 0) {
      log::trace("[client_core] FragmentedMessageReceiver: Received shutdown");
      break;
    }
    auto& batch = std::get<1>(ready);
    if (!batch) {
      log::trace("[client_core] FragmentedMessageReceiver: Stopping since channel closed");
      co_await self.shutdown_token_.cancelled();
      break;
    }
    std::vector<common::Bytes> items = std::move(*batch);
    co_await self.buffer_.handle_new_received(std::move(items));
  }
  log::debug("[client_core] FragmentedMessageReceiver: Exiting");
}

// An alternative other than an announcement is treated as a disconnect, so a new kind of request
// needs its own branch before the else.
asio::awaitable<void> RequestReceiver::handle_message(ReceivedBufferMessage message) const {
  if (auto* a = std::get_if<ReceivedBufferMessage::ReceiverAnnouncement>(&message.value)) {
    ReconstructedMessagesSender sender = std::move(a->sender);
    co_await buffer_.connect_sender(std::move(sender));
  } else {
    co_await buffer_.disconnect_sender();
  }
}

asio::awaitable<void> RequestReceiver::run(RequestReceiver self) {
  log::debug("[client_core] Started RequestReceiver with graceful shutdown support");
  for (;;) {
    auto ready = co_await runtime::select_biased(self.shutdown_token_.cancelled_event(),
                                                 self.query_receiver_.recv_event());
    if (ready.index() == 0) {
      log::trace("[client_core] RequestReceiver: Received shutdown");
      break;
    }
    auto& request = std::get<1>(ready);
    if (!request) {
      log::trace("[client_core] RequestReceiver: Stopping since channel closed");
      co_await self.shutdown_token_.cancelled();
      break;
    }
    ReceivedBufferMessage item = std::move(*request);
    co_await self.handle_message(std::move(item));
  }
  log::debug("[client_core] RequestReceiver: Exiting");
}

ReceivedMessagesBufferController ReceivedMessagesBufferController::create(
    std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair,
    ReceivedBufferRequestReceiver query_receiver,
    MixnetMessageReceiver mixnet_packet_receiver,
    storage::SentReplyKeys reply_key_storage,
    ReplyControllerSender reply_controller_sender,
    statistics::ClientStatsSender stats_tx,
    task::ShutdownToken shutdown_token,
    const runtime::Clock& clock,
    ReceivedBufferLimits limits) {
  // The two tasks below get copies of this buffer that share one locked state. The clock is held
  // by pointer inside, so it must outlive both tasks.
  ReceivedMessagesBuffer buffer(std::move(local_encryption_keypair), std::move(reply_key_storage),
                                std::move(reply_controller_sender), std::move(stats_tx),
                                shutdown_token, clock, limits);
  return ReceivedMessagesBufferController{
      FragmentedMessageReceiver(buffer, std::move(mixnet_packet_receiver), shutdown_token),
      RequestReceiver(buffer, std::move(query_receiver), shutdown_token)};
}

void start_received_messages_buffer_controller(
    std::shared_ptr<const packets::x25519::KeyPair> local_encryption_keypair,
    ReceivedBufferRequestReceiver query_receiver,
    MixnetMessageReceiver mixnet_packet_receiver,
    storage::SentReplyKeys reply_key_storage,
    ReplyControllerSender reply_controller_sender,
    statistics::ClientStatsSender stats_tx,
    const task::ShutdownTracker& shutdown_tracker,
    ReceivedBufferLimits limits,
    const runtime::Clock& clock) {
  log::info("[client_core] Starting received messages buffer controller...");
  auto controller = ReceivedMessagesBufferController::create(
      std::move(local_encryption_keypair), std::move(query_receiver),
      std::move(mixnet_packet_receiver), std::move(reply_key_storage),
      std::move(reply_controller_sender), std::move(stats_tx),
      shutdown_tracker.clone_shutdown_token(), clock, limits);
  shutdown_tracker.try_spawn_named(
      FragmentedMessageReceiver::run(std::move(controller.fragmented_message_receiver)),
      "ReceivedMessagesBufferController::FragmentedMessageReceiver");
  shutdown_tracker.try_spawn_named(RequestReceiver::run(std::move(controller.request_receiver)),
                                   "ReceivedMessagesBufferController::RequestReceiver");
}

}  // namespace tolvenmark::mixnet::client_core::received_buffer
