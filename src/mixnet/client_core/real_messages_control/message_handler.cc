// Message preparation: size choice, splitting, packet building under one
// topology read permit per call, and the hand-over to the out-queue.
#include "mixnet/client_core/real_messages_control/message_handler.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/log.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {
namespace {

namespace log = common::log;
using packets::PacketSize;
using packets::PacketType;
using packets::ZelMessage;

// The current list encoding counts SURBs in 16 bits.
constexpr std::size_t kMaxSurbsPerMessage = 0xFFFF;

// Gathers what `remove_pending_acks` needs if the out-queue refuses the batch. Call it before the
// messages are moved away. Packets without an identifier, such as premade ones, are skipped, so
// the result can be shorter than the input.
std::vector<packets::FragmentIdentifier> identifiers_of(const std::vector<RealMessage>& messages) {
  std::vector<packets::FragmentIdentifier> ids;
  ids.reserve(messages.size());
  for (const RealMessage& m : messages)
    if (m.fragment_id)
      ids.push_back(*m.fragment_id);
  return ids;
}

// The permit's topology, checked for a way back to us; the recipient's
// gateway shows up later as a route error of the packet itself.
std::expected<const packets::ZelRouteProvider*, PreparationError> valid_topology(
    const topology_control::TopologyReadPermit& permit,
    const packets::Recipient& own_address) {
  auto topology = permit.try_get_valid_topology_ref(own_address);
  if (!topology) {
    log::warn("[client_core] Could not process the packet - the network topology is invalid - {}",
              topology.error().message());
    return std::unexpected(PreparationError::from(std::move(topology.error())));
  }
  // The pointer is borrowed from the topology behind the permit, so callers keep the permit in
  // scope for as long as they use it.
  return *topology;
}

}  // namespace

// Each kind reads only its own fields: `fragments` for a message too long, `available` and
// `required` for the SURB count. A TopologyError without a stored cause gives an empty text.
std::string PreparationError::message() const {
  switch (kind) {
    case Kind::TopologyError:
      return topology ? topology->message() : std::string();
    case Kind::NoFragments:
      return "message wasn't split into any fragments!";
    case Kind::MessageTooLongForSingleSurb:
      return fmt::format("message too long for a single SURB, splitting into {} fragments.",
                         fragments);
    case Kind::NotEnoughSurbs:
      return fmt::format("not enough reply SURBs to send the message, available: {} required: {}.",
                         available, required);
    case Kind::OutQueueClosed:
      return "the out-queue did not take the prepared packets";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return {};
}

// Without a list of returned SURBs the count reads 0, the same as with an empty one.
std::string SurbWrappedPreparationError::message() const {
  return fmt::format("Failed to prepare packets - {}. {} reply surbs will be returned",
                     source.message(), returned_surbs ? returned_surbs->size() : 0);
}

// Callable on an rvalue only, because it empties the error: the unspent SURBs go back to storage
// under `target` and the bare cause is handed on. SURBs still inside the error when it is dropped
// are lost with it.
PreparationError SurbWrappedPreparationError::return_unused_surbs(
    const storage::ReceivedReplySurbsMap& surb_storage,
    const packets::AnonymousSenderTag& target) && {
  if (returned_surbs)
    surb_storage.re_insert_reply_surbs(target, std::move(*returned_surbs));
  return std::move(source);
}

// `preparer_` reads `config_`, not the parameter, which has been moved from by then; `config_`
// therefore has to stay declared before `preparer_` in the class. The generator is held by pointer
// and must outlive the handler.
MessageHandler::MessageHandler(MessageHandlerConfig config,
                               ActionSender action_sender,
                               BatchRealMessageSender real_message_sender,
                               topology_control::TopologyAccessor topology_access,
                               storage::SentReplyKeys reply_key_storage,
                               storage::UsedSenderTags tag_storage,
                               task::ShutdownToken shutdown,
                               crypto::Rng& rng)
    : config_(std::move(config)),
      rng_(&rng),
      preparer_(rng,
                config_.sender_address,
                packets::MessagePreparerConfig{config_.average_packet_delay,
                                               config_.average_ack_delay,
                                               config_.deterministic_route_selection,
                                               config_.use_legacy_sphinx_format,
                                               config_.disable_mix_hops}),
      action_sender_(std::move(action_sender)),
      real_message_sender_(std::move(real_message_sender)),
      topology_access_(std::move(topology_access)),
      reply_key_storage_(std::move(reply_key_storage)),
      tag_storage_(std::move(tag_storage)),
      shutdown_(std::move(shutdown)) {}

// Picks the size that needs fewer packets. If a message takes 3 primary packets or 1 secondary,
// secondary wins; if it takes 1 of either, primary does. Without a configured secondary size
// nothing is compared.
PacketSize MessageHandler::optimal_packet_size(const ZelMessage& message) const {
  if (!config_.secondary_packet_size) {
    log::trace("[client_core] only primary packet size is available");
    return config_.primary_packet_size;
  }
  const std::uint64_t primary = message.required_packets(config_.primary_packet_size);
  const std::uint64_t secondary = message.required_packets(*config_.secondary_packet_size);
  log::trace(
      "[client_core] This message would require: {} primary packets or {} secondary packets...",
      primary, secondary);
  // A tie keeps the primary size.
  if (primary > secondary) {
    log::trace("[client_core] so choosing secondary for this message");
    return *config_.secondary_packet_size;
  }
  log::trace("[client_core] so choosing primary for this message");
  return config_.primary_packet_size;
}

// Pads first and splits second, both with the same `room`, so the padded length is a whole number
// of packets and the last fragment is as full as the others. A different room in either step would
// break that. The message is consumed.
std::vector<packets::Fragment> MessageHandler::pad_and_split(ZelMessage message,
                                                             PacketSize packet_size) {
  const std::uint64_t room = ZelMessage::available_sphinx_plaintext_per_packet(packet_size);
  packets::PaddedMessage padded = std::move(message).pad_to_full_packet_lengths(room);
  return std::move(padded).split_into_fragments(*rng_, room);
}

// Only splits: nothing is registered with the action controller or sent. The size is chosen on the
// wrapped reply rather than on the raw bytes, since the wrapped form is what has to fit into the
// packets.
std::vector<packets::Fragment> MessageHandler::split_reply_message(common::Bytes message) {
  ZelMessage reply = ZelMessage::reply(packets::ReplyMessage::new_data_message(std::move(message)));
  const PacketSize size = optimal_packet_size(reply);
  log::trace("[client_core] Using {} packets for {}", size.to_string(), reply.to_string());
  return pad_and_split(std::move(reply), size);
}

// One tag per recipient, made at first use and reused afterwards, so that the recipient sees all
// our anonymous messages under the same tag. A tag stays stored even if the message it was made
// for fails later on.
packets::AnonymousSenderTag MessageHandler::get_or_create_sender_tag(
    const packets::Recipient& recipient) {
  if (auto existing = tag_storage_.try_get_existing(recipient)) {
    log::trace("[client_core] we already had sender tag for {}", recipient.to_string());
    return *existing;
  }
  log::debug("[client_core] creating new sender tag for {}", recipient.to_string());
  auto tag = packets::AnonymousSenderTag::new_random(*rng_);
  // Stored before it is returned, so the next lookup for this recipient finds it instead of
  // drawing a second tag.
  tag_storage_.insert_new(recipient, tag);
  log::info("[client_core] using {} for all anonymous messages sent to {}",
            tag.to_base58_string(), recipient.to_string());
  return tag;
}

// Posts without waiting and without telling the caller of a failure. `what` serves only as the
// label in the log line.
void MessageHandler::send_action(Action action, const char* what) const {
  if (action_sender_.try_send(std::move(action)))
    return;
  // During shutdown the controller may stop before this handler does, so a closed channel is
  // expected then and stays silent.
  if (!shutdown_.is_cancelled())
    log::error("[client_core] Failed to send {} action to the controller: {}", what,
               "channel closed");
}

// The whole batch travels as one action. Inserts, updates and removals share one channel, so an
// insert sent first is handled before a later removal of the same fragment.
void MessageHandler::insert_pending_acks(std::vector<PendingAcknowledgement> pending_acks) const {
  send_action(Action::new_insert(std::move(pending_acks)), "insert");
}

// On the controller's side this replaces the record, with the new delay and one more
// retransmission counted, but starts no timer; that takes a StartTimer action.
void MessageHandler::update_ack_delay(packets::FragmentIdentifier id,
                                      std::uint64_t new_delay) const {
  send_action(Action::new_update_pending_ack(id, new_delay), "update");
}

// One action per fragment. An identifier the controller no longer holds costs only a debug line
// there, so a fragment acknowledged in the meantime does no harm.
void MessageHandler::remove_pending_acks(
    const std::vector<packets::FragmentIdentifier>& ids) const {
  for (const auto& id : ids)
    send_action(Action::new_remove(id), "remove");
}

// Returns true once the out-queue has taken the whole batch, and false on shutdown or a closed
// channel. On false the messages are destroyed with this coroutine, so a caller that registered
// them must have kept their identifiers.
boost::asio::awaitable<bool> MessageHandler::forward_messages(std::vector<RealMessage> messages,
                                                              Lane lane) const {
  // Room is reserved before the batch moves, so a send racing shutdown
  // either goes out whole or stays here.
  auto cancelled = shutdown_.cancelled_event();
  auto room = real_message_sender_.reserve_event();
  // This is where a sender waits while the out-queue is full. The shutdown event is listed first,
  // so it wins when both are ready.
  auto ready = co_await runtime::select_biased(std::move(cancelled), std::move(room));
  if (ready.index() == 0) {
    log::trace("[client_core] received shutdown while attempting to forward mixnet messages");
    co_return false;
  }
  auto& permit = std::get<1>(ready);
  // An empty permit means the receiving end is gone. Shutdown was ruled out above, hence the error
  // level.
  if (!permit) {
    log::error(
        "[client_core] failed to forward mixnet messages due to closed channel (outside of "
        "shutdown!)");
    co_return false;
  }
  // One reserved place carries the whole batch, however many packets it holds.
  std::move(*permit).send(RealMessageBatch{std::move(messages), lane});
  co_return true;
}

// For batches whose fragments already have entries at the action controller: it forwards them and
// takes the entries back if the out-queue refuses. Callers must therefore insert or update before
// calling, otherwise the removals could overtake the insert and leave the entries behind.
boost::asio::awaitable<MessageHandler::Result<void>> MessageHandler::forward_inserted(
    std::vector<RealMessage> messages,
    Lane lane) const {
  // Taken before the move below empties `messages`.
  std::vector<packets::FragmentIdentifier> ids = identifiers_of(messages);
  const bool taken = co_await forward_messages(std::move(messages), lane);
  if (!taken) {
    // Packets that do not leave start no timer, so without this their entries would stay pending
    // with nothing to expire them.
    remove_pending_acks(ids);
    co_return std::unexpected(PreparationError::of(PreparationError::Kind::OutQueueClosed));
  }
  co_return Result<void>{};
}

// Builds SURBs leading back to our own address. The matching encryption keys are not stored here;
// callers copy them out of the SURBs and store them after a successful send.
boost::asio::awaitable<MessageHandler::Result<std::vector<packets::ReplySurbWithKeyRotation>>>
MessageHandler::generate_reply_surbs(std::size_t amount) {
  // Held until the function returns, as the preparer reads the topology through it. Callers that
  // go on to send take a second permit, so the topology may have changed between the two.
  topology_control::TopologyReadPermit permit = co_await topology_access_.get_read_permit();
  auto topology = valid_topology(permit, config_.sender_address);
  if (!topology)
    co_return std::unexpected(std::move(topology.error()));
  auto surbs =
      preparer_.generate_reply_surbs(config_.use_legacy_sphinx_format, amount, **topology);
  if (!surbs)
    co_return std::unexpected(PreparationError::from(std::move(surbs.error())));
  co_return std::move(*surbs);
}

// The common path of plain, repliable and SURB-carrying messages: pick a size, split, build every
// packet, register the fragments, forward the batch. Nothing is registered until all packets are
// built, so the early returns inside the block need no clean-up.
boost::asio::awaitable<MessageHandler::Result<void>>
MessageHandler::try_split_and_send_non_reply_message(
    ZelMessage message,
    packets::Recipient recipient,
    Lane lane,
    PacketType packet_type,
    std::optional<std::uint32_t> max_retransmissions) {
  log::debug("[client_core] Sending non-reply message with packet type {}",
             packet_type.to_string());
  // Declared outside the block so that they outlive the permit, which ends with it.
  std::vector<RealMessage> real_messages;
  std::vector<PendingAcknowledgement> pending_acks;
  {
    topology_control::TopologyReadPermit permit = co_await topology_access_.get_read_permit();
    auto topology = valid_topology(permit, config_.sender_address);
    if (!topology)
      co_return std::unexpected(std::move(topology.error()));

    // Outfox has one fixed size here, so the configured primary and secondary sizes play no part
    // for it.
    const PacketSize packet_size =
        packet_type == PacketType::Outfox ? PacketSize(PacketSize::OutfoxRegular)
                                          : optimal_packet_size(message);
    log::trace("[client_core] Using {} packets for {}", packet_size.to_string(),
               message.to_string());
    // Consumes the message; its description for the log has to be taken before this line.
    std::vector<packets::Fragment> fragments = pad_and_split(std::move(message), packet_size);
    log::debug("[client_core] Splitting message into {} fragments", fragments.size());
    if (fragments.empty())
      co_return std::unexpected(PreparationError::of(PreparationError::Kind::NoFragments));

    // One recipient object shared by the records of all fragments, in place of a copy in each.
    auto shared_recipient = std::make_shared<const packets::Recipient>(recipient);
    real_messages.reserve(fragments.size());
    pending_acks.reserve(fragments.size());
    // Results come back by position: `built[i]` belongs to `fragments[i]`. The fragments are only
    // read here and must stay intact until the loop moves them into their records.
    auto built = preparer_.prepare_chunks_for_sending(
        fragments, **topology, *config_.ack_key, config_.sender_address, recipient, packet_type);
    // With 3 fragments of which the second fails, the first is already in both lists, yet
    // returning drops them: the controller hears of none and nothing is sent.
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      auto& prepared = built[i];
      // One failure drops the whole message: a partial one cannot be rebuilt.
      if (!prepared)
        co_return std::unexpected(PreparationError::from(std::move(prepared.error())));
      real_messages.push_back(RealMessage{std::move(prepared->mix_packet),
                                          prepared->fragment_identifier});
      // The record keeps the fragment itself, so that it can be packed again later, and the
      // packet's total delay in nanoseconds, from which the controller computes the
      // acknowledgement timeout.
      pending_acks.push_back(PendingAcknowledgement::new_known(
          std::move(fragments[i]), prepared->total_delay.to_nanos(), shared_recipient,
          max_retransmissions));
    }
  }  // the permit goes before anything waits on the out-queue

  // Registered before the packets can reach the out-queue, so every sent
  // notification finds its entry.
  insert_pending_acks(std::move(pending_acks));
  co_return co_await forward_inserted(std::move(real_messages), lane);
}

// Takes no sender tag and adds no reply SURBs, so its errors come unwrapped, with nothing to give
// back.
boost::asio::awaitable<MessageHandler::Result<void>> MessageHandler::try_send_plain_message(
    packets::Recipient recipient,
    common::Bytes message,
    Lane lane,
    PacketType packet_type,
    std::optional<std::uint32_t> max_retransmissions) {
  ZelMessage plain = ZelMessage::plain(std::move(message));
  co_return co_await try_split_and_send_non_reply_message(std::move(plain), recipient, lane,
                                                          packet_type, max_retransmissions);
}

// Bundles fresh reply SURBs with the data under our sender tag for this recipient. The errors
// carry no returned SURBs: the ones involved are our own new ones, not SURBs received from the
// other side.
boost::asio::awaitable<MessageHandler::SurbResult<void>>
MessageHandler::try_send_message_with_reply_surbs(packets::Recipient recipient,
                                                  common::Bytes message,
                                                  std::uint32_t num_reply_surbs,
                                                  Lane lane,
                                                  PacketType packet_type,
                                                  std::optional<std::uint32_t> max_retransmissions) {
  log::debug("[client_core] Sending message with reply SURBs with packet type {}",
             packet_type.to_string());
  const packets::AnonymousSenderTag sender_tag = get_or_create_sender_tag(recipient);
  auto surbs = co_await generate_reply_surbs(num_reply_surbs);
  if (!surbs)
    co_return std::unexpected(SurbWrappedPreparationError(std::move(surbs.error())));

  // The keys have to be copied now, because the SURBs are moved into the message content below.
  std::vector<packets::SurbEncryptionKey> reply_keys;
  reply_keys.reserve(surbs->size());
  for (const auto& surb : *surbs)
    reply_keys.push_back(surb.encryption_key());

  auto content = packets::RepliableMessageContent::data(std::move(message), std::move(*surbs));
  // The content is refused when the SURB list exceeds what its encoding can count. The error
  // reuses the NotEnoughSurbs kind with the limit as `available`: a request for 70000 reads
  // "available: 65535 required: 70000".
  if (!content) {
    PreparationError too_many = PreparationError::of(PreparationError::Kind::NotEnoughSurbs);
    too_many.available = kMaxSurbsPerMessage;
    too_many.required = num_reply_surbs;
    co_return std::unexpected(SurbWrappedPreparationError(std::move(too_many)));
  }
  ZelMessage repliable =
      ZelMessage::repliable(packets::RepliableMessage{sender_tag, std::move(*content)});
  // Waits for the out-queue as well, so success means that the batch was taken, not that it has
  // been delivered or acknowledged.
  auto sent = co_await try_split_and_send_non_reply_message(std::move(repliable), recipient, lane,
                                                            packet_type, max_retransmissions);
  if (!sent)
    co_return std::unexpected(SurbWrappedPreparationError(std::move(sent.error())));

  log::trace("[client_core] storing {} reply keys", reply_keys.size());
  // Reached only after the out-queue took the message; a failed send has returned above and its
  // keys are dropped with the local vector. With zero SURBs requested there is nothing to store.
  if (!reply_keys.empty())
    reply_key_storage_.insert_multiple(std::move(reply_keys));
  co_return SurbResult<void>{};
}

// The packets carry no fragment identifier, so they get no acknowledgement record, no timer and no
// retransmission. The caller is not told whether they went out.
boost::asio::awaitable<void> MessageHandler::send_premade_mix_packets(
    std::vector<packets::MixPacket> packets,
    Lane lane) const {
  // An empty batch would otherwise wait for a place in the out-queue and use it up for nothing.
  if (packets.empty())
    co_return;
  std::vector<RealMessage> messages;
  messages.reserve(packets.size());
  for (packets::MixPacket& packet : packets)
    messages.push_back(RealMessage{std::move(packet), std::nullopt});
  // Nothing was registered for them, so a drop needs no clean-up.
  co_await forward_messages(std::move(messages), lane);
}

// Builds the packet and stops there: it is neither registered nor forwarded. The caller receives
// the packet with its identifier and total delay and has to hand both on, for instance through
// `send_retransmission_reply_chunks`.
boost::asio::awaitable<MessageHandler::Result<packets::PreparedFragment>>
MessageHandler::try_prepare_single_chunk_for_sending(packets::Recipient recipient,
                                                     packets::Fragment chunk,
                                                     PacketType packet_type) {
  log::debug("[client_core] Sending single chunk with packet type {}", packet_type.to_string());
  // Can be held to the end because nothing below waits on the out-queue.
  topology_control::TopologyReadPermit permit = co_await topology_access_.get_read_permit();
  auto topology = valid_topology(permit, config_.sender_address);
  if (!topology)
    co_return std::unexpected(std::move(topology.error()));
  auto prepared = preparer_.prepare_chunk_for_sending(chunk, **topology, *config_.ack_key,
                                                      config_.sender_address, recipient,
                                                      packet_type);
  if (!prepared)
    co_return std::unexpected(PreparationError::from(std::move(prepared.error())));
  co_return std::move(*prepared);
}

// The same steps as a message with reply SURBs, but without application data, on a lane of its own
// and with no retransmission maximum passed. The same sender tag is used, so the recipient can add
// the SURBs to those it already has from us.
boost::asio::awaitable<MessageHandler::Result<void>>
MessageHandler::try_send_additional_reply_surbs(packets::Recipient recipient,
                                                std::uint32_t amount,
                                                PacketType packet_type) {
  log::debug("[client_core] Sending additional reply SURBs with packet type {}",
             packet_type.to_string());
  const packets::AnonymousSenderTag sender_tag = get_or_create_sender_tag(recipient);
  auto surbs = co_await generate_reply_surbs(amount);
  if (!surbs)
    co_return std::unexpected(std::move(surbs.error()));

  // Copied before the SURBs are moved into the content.
  std::vector<packets::SurbEncryptionKey> reply_keys;
  reply_keys.reserve(surbs->size());
  for (const auto& surb : *surbs)
    reply_keys.push_back(surb.encryption_key());

  auto content = packets::RepliableMessageContent::additional_surbs(std::move(*surbs));
  // Same limit and same use of the error fields as for a message with data.
  if (!content) {
    PreparationError too_many = PreparationError::of(PreparationError::Kind::NotEnoughSurbs);
    too_many.available = kMaxSurbsPerMessage;
    too_many.required = amount;
    co_return std::unexpected(std::move(too_many));
  }
  ZelMessage repliable =
      ZelMessage::repliable(packets::RepliableMessage{sender_tag, std::move(*content)});
  auto sent = co_await try_split_and_send_non_reply_message(
      std::move(repliable), recipient, Lane::AdditionalReplySurbs(), packet_type, std::nullopt);
  if (!sent)
    co_return std::unexpected(std::move(sent.error()));

  log::trace("[client_core] storing {} reply keys", reply_keys.size());
  // Stored after a successful send only, as in `try_send_message_with_reply_surbs`.
  if (!reply_keys.empty())
    reply_key_storage_.insert_multiple(std::move(reply_keys));
  co_return Result<void>{};
}

// Spends one SURB to ask for `amount` more. The request contains our own address. The final `true`
// marks the pending record as a SURB request and selects the request lane.
boost::asio::awaitable<MessageHandler::SurbResult<void>>
MessageHandler::try_request_additional_reply_surbs(packets::AnonymousSenderTag from,
                                                   storage::RetrievedReplySurb reply_surb,
                                                   std::uint32_t amount) {
  log::debug("[client_core] requesting {} reply SURBs from {}", amount, from.to_base58_string());
  packets::ReplyMessage request =
      packets::ReplyMessage::new_surb_request_message(config_.sender_address, amount);
  co_return co_await try_send_single_surb_message(from, std::move(request), std::move(reply_surb),
                                                  true);
}

// Sends a reply that must fit into one packet, since there is just one SURB to carry it. Failures
// before the SURB is used give it back in the error; once a packet build has been attempted it is
// spent, and later errors return none.
boost::asio::awaitable<MessageHandler::SurbResult<void>>
MessageHandler::try_send_single_surb_message(packets::AnonymousSenderTag target,
                                             packets::ReplyMessage message,
                                             storage::RetrievedReplySurb reply_surb,
                                             bool is_extra_surb_request) {
  ZelMessage reply = ZelMessage::reply(std::move(message));
  const PacketSize size = optimal_packet_size(reply);
  log::trace("[client_core] Using {} packets for {}", size.to_string(), reply.to_string());
  std::vector<packets::Fragment> fragments = pad_and_split(std::move(reply), size);

  if (fragments.empty()) {
    log::error(
        "[client_core] CRITICAL FAILURE: our split message didn't result in any sendable "
        "fragments");
    std::vector<storage::RetrievedReplySurb> unused;
    unused.push_back(std::move(reply_surb));
    co_return std::unexpected(SurbWrappedPreparationError(
        PreparationError::of(PreparationError::Kind::NoFragments), std::move(unused)));
  }
  // A message that splits into 3 fragments is refused with `fragments` set to 3 and the untouched
  // SURB returned; no part of it is sent.
  if (fragments.size() > 1) {
    PreparationError too_long =
        PreparationError::of(PreparationError::Kind::MessageTooLongForSingleSurb);
    too_long.fragments = fragments.size();
    std::vector<storage::RetrievedReplySurb> unused;
    unused.push_back(std::move(reply_surb));
    co_return std::unexpected(SurbWrappedPreparationError(std::move(too_long), std::move(unused)));
  }

  packets::Fragment chunk = std::move(fragments.front());
  // The chunk is passed as a copy, since the original goes into the pending record below.
  auto prepared = co_await try_prepare_single_reply_chunk_for_sending(std::move(reply_surb), chunk);
  if (!prepared)
    co_return std::unexpected(std::move(prepared.error()));

  std::vector<RealMessage> messages;
  messages.push_back(RealMessage{std::move(prepared->mix_packet), prepared->fragment_identifier});
  std::vector<PendingAcknowledgement> pending;
  pending.push_back(PendingAcknowledgement::new_anonymous(
      std::move(chunk), prepared->total_delay.to_nanos(), target, is_extra_surb_request,
      kSurbRequestMaxRetransmissions));
  // Must come before the forwarding: the controller ignores a StartTimer for an unknown fragment,
  // which would then be left without a timeout.
  insert_pending_acks(std::move(pending));

  const Lane lane = is_extra_surb_request ? Lane::ReplySurbRequest() : Lane::General();
  // The SURB is part of the built packet by now, so a refusal here has none to return.
  auto forwarded = co_await forward_inserted(std::move(messages), lane);
  if (!forwarded)
    co_return std::unexpected(SurbWrappedPreparationError(std::move(forwarded.error())));
  co_return SurbResult<void>{};
}

// Pairs fragment i with SURB i and builds one packet for each pair. The results keep the order of
// the fragments, which `try_send_reply_chunks` relies on to match them up again by index. Nothing
// is registered or sent here.
boost::asio::awaitable<MessageHandler::SurbResult<std::vector<packets::PreparedFragment>>>
MessageHandler::prepare_reply_chunks_for_sending(
    std::vector<packets::Fragment> fragments,
    std::vector<storage::RetrievedReplySurb> reply_surbs) {
  topology_control::TopologyReadPermit permit = co_await topology_access_.get_read_permit();
  auto topology = valid_topology(permit, config_.sender_address);
  // No SURB has been touched yet, so all of them go back.
  if (!topology)
    co_return std::unexpected(
        SurbWrappedPreparationError(std::move(topology.error()), std::move(reply_surbs)));

  // The shorter list sets the count: 5 fragments with 3 SURBs give 3 packets and no error. Callers
  // need at least one SURB per fragment for everything to be prepared.
  const std::size_t pairs = std::min(fragments.size(), reply_surbs.size());
  std::vector<packets::PreparedFragment> prepared_fragments;
  prepared_fragments.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    // Turning the retrieved SURB into a usable one consumes it; from here on this one cannot be
    // returned.
    packets::ReplySurbWithKeyRotation surb = std::move(reply_surbs[i]).into_reply_surb();
    auto prepared = preparer_.prepare_reply_chunk_for_sending(
        fragments[i], **topology, *config_.ack_key, std::move(surb), config_.sender_address,
        PacketType::Mix);
    if (!prepared) {
      // The SURBs not reached yet are still good.
      std::vector<storage::RetrievedReplySurb> unused;
      // With 4 pairs and a failure at i = 1, SURBs 2 and 3 are returned. SURB 0 went into a packet
      // that is now dropped, and SURB 1 into the failed build.
      for (std::size_t j = i + 1; j < pairs; ++j)
        unused.push_back(std::move(reply_surbs[j]));
      co_return std::unexpected(SurbWrappedPreparationError(
          PreparationError::from(std::move(prepared.error())), std::move(unused)));
    }
    prepared_fragments.push_back(std::move(*prepared));
  }
  co_return std::move(prepared_fragments);
}

// The counterpart of `prepare_reply_chunks_for_sending` for one fragment and one SURB. The
// topology is checked before the SURB is opened, so an invalid topology still returns it.
boost::asio::awaitable<MessageHandler::SurbResult<packets::PreparedFragment>>
MessageHandler::try_prepare_single_reply_chunk_for_sending(storage::RetrievedReplySurb reply_surb,
                                                           packets::Fragment chunk) {
  topology_control::TopologyReadPermit permit = co_await topology_access_.get_read_permit();
  auto topology = valid_topology(permit, config_.sender_address);
  if (!topology) {
    std::vector<storage::RetrievedReplySurb> unused;
    unused.push_back(std::move(reply_surb));
    co_return std::unexpected(
        SurbWrappedPreparationError(std::move(topology.error()), std::move(unused)));
  }
  packets::ReplySurbWithKeyRotation surb = std::move(reply_surb).into_reply_surb();
  auto prepared = preparer_.prepare_reply_chunk_for_sending(
      chunk, **topology, *config_.ack_key, std::move(surb), config_.sender_address,
      PacketType::Mix);
  // A failed build has spent the SURB.
  if (!prepared)
    co_return std::unexpected(
        SurbWrappedPreparationError(PreparationError::from(std::move(prepared.error()))));
  co_return std::move(*prepared);
}

// Prepares all fragments, registers them in one go, then forwards one batch per lane. An error
// does not mean that nothing left: batches taken before the refused one stay on their way and stay
// registered.
boost::asio::awaitable<MessageHandler::SurbResult<void>> MessageHandler::try_send_reply_chunks(
    packets::AnonymousSenderTag target,
    std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>> fragments,
    std::vector<storage::RetrievedReplySurb> reply_surbs) {
  // The preparation consumes its fragments, while the originals are still needed for the pending
  // records.
  std::vector<packets::Fragment> copies;
  copies.reserve(fragments.size());
  for (const auto& entry : fragments)
    copies.push_back(entry.second.fragment);
  auto prepared = co_await prepare_reply_chunks_for_sending(std::move(copies),
                                                            std::move(reply_surbs));
  if (!prepared)
    co_return std::unexpected(std::move(prepared.error()));

  // One batch per distinct lane, in the order the lanes first appear.
  std::vector<std::pair<Lane, std::vector<RealMessage>>> batches;
  std::vector<PendingAcknowledgement> pending_acks;
  // The preparation may return fewer packets than there are fragments; taking the smaller count
  // keeps the index within both lists.
  const std::size_t pairs = std::min(fragments.size(), prepared->size());
  pending_acks.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    auto& [lane, fragment] = fragments[i];
    packets::PreparedFragment& packet = (*prepared)[i];
    // A linear search over the lanes seen so far. Fragments 0, 1 and 2 on lanes A, B and A give
    // two batches: A with 0 and 2, then B with 1.
    auto batch = std::find_if(batches.begin(), batches.end(),
                              [&](const auto& b) { return b.first == lane; });
    if (batch == batches.end())
      batch = batches.insert(batches.end(), {lane, {}});
    batch->second.push_back(RealMessage{std::move(packet.mix_packet), packet.fragment_identifier});
    pending_acks.push_back(PendingAcknowledgement::new_anonymous(
        std::move(fragment.fragment), packet.total_delay.to_nanos(), target, false,
        fragment.max_retransmissions));
  }
  // All lanes are registered before the first batch is forwarded, so whichever packet leaves first
  // finds its entry. In return, a refusal below has to take back the later batches too.
  insert_pending_acks(std::move(pending_acks));

  for (std::size_t b = 0; b < batches.size(); ++b) {
    // Collected before the batch is moved into the call; afterwards its messages are gone.
    std::vector<packets::FragmentIdentifier> ids = identifiers_of(batches[b].second);
    const bool taken = co_await forward_messages(std::move(batches[b].second), batches[b].first);
    if (taken)
      continue;
    // Once one batch is refused the rest would be too (shutdown, or the
    // out-queue gone): none of them leaves.
    for (std::size_t rest = b + 1; rest < batches.size(); ++rest) {
      auto more = identifiers_of(batches[rest].second);
      ids.insert(ids.end(), more.begin(), more.end());
    }
    // Of 3 batches with the second refused, the entries of the second and third are removed, while
    // those of the first remain, as its packets may still be acknowledged.
    remove_pending_acks(ids);
    co_return std::unexpected(SurbWrappedPreparationError(
        PreparationError::of(PreparationError::Kind::OutQueueClosed)));
  }
  co_return SurbResult<void>{};
}

// Gives every fragment the same lane, so the general version builds a single batch that takes one
// place in the out-queue.
boost::asio::awaitable<MessageHandler::SurbResult<void>>
MessageHandler::try_send_reply_chunks_on_lane(packets::AnonymousSenderTag target,
                                              std::vector<FragmentWithMaxRetransmissions> fragments,
                                              std::vector<storage::RetrievedReplySurb> reply_surbs,
                                              Lane lane) {
  std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>> on_lane;
  on_lane.reserve(fragments.size());
  for (FragmentWithMaxRetransmissions& fragment : fragments)
    on_lane.emplace_back(lane, std::move(fragment));
  co_return co_await try_send_reply_chunks(target, std::move(on_lane), std::move(reply_surbs));
}

// For fragments that already have an entry at the controller: each entry is updated rather than
// inserted, as an insert would be logged as a duplicate and would replace the record.
boost::asio::awaitable<MessageHandler::Result<void>>
MessageHandler::send_retransmission_reply_chunks(
    std::vector<packets::PreparedFragment> prepared_fragments,
    Lane lane) const {
  // Nothing to send counts as success and skips the wait for the out-queue.
  if (prepared_fragments.empty())
    co_return Result<void>{};
  std::vector<RealMessage> messages;
  messages.reserve(prepared_fragments.size());
  for (packets::PreparedFragment& prepared : prepared_fragments) {
    // Sent ahead of the packets, so that the timer started when a packet leaves is computed from
    // the new packet's delay and not from the previous one's.
    update_ack_delay(prepared.fragment_identifier, prepared.total_delay.to_nanos());
    messages.push_back(RealMessage{std::move(prepared.mix_packet), prepared.fragment_identifier});
  }
  // If the out-queue refuses the batch, the existing entries are removed, which gives these
  // fragments up: no timer or retransmission remains for them.
  co_return co_await forward_inserted(std::move(messages), lane);
}

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
