// Many requests in flight at once: all are sent before the first wait, the
// replies are collected by "id" in short waits, and the unanswered ones are
// sent again after a quiet spell, all under one hold of the client slot.
#include <algorithm>
#include <map>
#include <utility>

#include "transport/transport.h"
#include "transport/wait_batch.h"

namespace tolvenmark::transport {
namespace {

namespace asio = boost::asio;

std::string send_failed(const std::string& text) {
  return "mixnet send failed: " + text + " — reconnecting on the next attempt";
}

}  // namespace

asio::awaitable<std::expected<ReplyMap, std::string>> Transport::collect_replies(
    std::string server,
    std::vector<Json> requests,
    std::uint64_t deadline_ms,
    std::uint32_t surbs,
    OnReply on_reply) {
  co_return co_await collect_replies_inner(std::move(server), std::move(requests), deadline_ms,
                                           surbs, std::move(on_reply));
}

asio::awaitable<std::expected<void, std::string>> Transport::fire_and_collect(
    std::string server,
    std::vector<Json> requests,
    std::uint64_t deadline_ms,
    std::uint32_t surbs,
    OnReceived on_received) {
  // Adapts the per-reply callback to a counter: replies with a missing, negative or fractional
  // "received" are still collected but not reported.
  OnReply on_reply = [on_received = std::move(on_received)](const Json& reply) {
    if (!reply.is_object() || !on_received)
      return;
    auto it = reply.find("received");
    if (it != reply.end() && it->is_number_unsigned())
      on_received(it->get<std::uint64_t>());
  };
  auto done = co_await collect_replies(std::move(server), std::move(requests), deadline_ms, surbs,
                                       std::move(on_reply));
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<ReplyMap, std::string>> Transport::collect_replies_inner(
    std::string server,
    std::vector<Json> requests,
    std::uint64_t deadline_ms,
    std::uint32_t surbs,
    OnReply on_reply) {
  auto connected = co_await ensure_connected();
  if (!connected)
    co_return std::unexpected(std::move(connected.error()));
  // The address is parsed only after connecting, so a connection error is reported ahead of a bad
  // address.
  auto recipient = mixnet::packets::Recipient::try_from_base58_string(server);
  if (!recipient)
    co_return std::unexpected("bad server address: " + recipient.error().message());

  auto slot = co_await client_.lock();
  // The client may have gone between `ensure_connected` and taking the lock, so the slot is
  // checked again under the lock.
  if (!*slot)
    co_return std::unexpected(std::string(kNotConnected));
  MixnetClient& client = **slot;
  std::unique_ptr<MixnetClientSender> handle = client.split_sender();
  // Without a split sender the client itself sends. `sender` may refer to `*handle`, so it must
  // not be used after `handle.reset()`; `send_one` resets the handle only on outcomes that end the
  // exchange.
  MixnetMessageSender& sender = handle ? static_cast<MixnetMessageSender&>(*handle)
                                       : static_cast<MixnetMessageSender&>(client);

  // Request id → the stamped bytes, kept for resending until answered.
  std::map<std::string, std::string> outstanding;
  ReplyMap results;

  const auto reply_time = std::chrono::milliseconds(std::min(deadline_ms, kLongestDeadlineMs));
  // The sends of the first pass share one deadline counted from the first.
  const runtime::Instant send_deadline = clock_->now() + reply_time;
  // Until the client takes a first message, nothing of the exchange has left.
  bool any_left = false;
  // None once the client took the message, else the exchange's error.
  auto send_one = [&](const std::string& bytes,
                      runtime::Instant until) -> asio::awaitable<std::optional<std::string>> {
    common::Bytes message(bytes.begin(), bytes.end());
    SendOutcome sent =
        co_await send_within(sender, *recipient, std::move(message), surbs, cancel_, *clock_, until);
    // A send that was cancelled or timed out may still have been taken, and an earlier message may
    // have left; either one selects the error that does not claim nothing was sent.
    const bool left = any_left || sent.taken;
    switch (sent.kind) {
      case SendOutcome::Kind::kTaken:
        any_left = true;
        co_return std::nullopt;
      case SendOutcome::Kind::kCancelled:
        co_return std::string(left ? kExchangeCancelled : kCancelledUnsent);
      case SendOutcome::Kind::kTimedOut:
        // The split sender is released before the client it came from is discarded.
        handle.reset();
        discard_client(slot);
        co_return std::string(left ? kUploadTimedOut : kUnsentInTime);
      case SendOutcome::Kind::kRefused:
        break;
    }
    handle.reset();
    discard_client(slot);
    co_return send_failed(sent.error);
  };

  for (const Json& request : requests) {
    auto bytes = stamp_app(request);
    if (!bytes)
      co_return std::unexpected(std::move(bytes.error()));
    auto failed = co_await send_one(*bytes, send_deadline);
    if (failed)
      co_return std::unexpected(std::move(*failed));
    // A request without a string "id" is sent once but not tracked: its reply is neither awaited
    // nor reported, and it is not resent.
    if (!request.is_object())
      continue;
    auto id = request.find("id");
    // Two requests with id "a" are both sent, but the later bytes replace the earlier ones and the
    // first reply to "a" settles both.
    if (id != request.end() && id->is_string())
      outstanding[id->get<std::string>()] = std::move(*bytes);  // a repeated id: one entry
  }
  requests.clear();

  // The reply time starts anew after the last send: a `deadline_ms` of 30000, if under the cap,
  // allows 30 s for the sends and another 30 s for replies and resends.
  const runtime::Instant deadline = clock_->now() + reply_time;
  runtime::Instant last_progress = clock_->now();
  unsigned resends = 0;

  for (;;) {
    // Also ends the exchange at once, with an empty map, when there were no requests or none had a
    // string id.
    if (outstanding.empty())
      co_return results;
    const runtime::Instant now = clock_->now();
    // Running out of time fails the whole exchange: replies already in `results` are not returned,
    // and the caller has seen them only through `on_reply`.
    if (now >= deadline) {
      handle.reset();
      discard_client(slot);
      co_return std::unexpected(std::string(kUploadTimedOut));
    }
    // The short slice wakes the loop even when nothing arrives, so that the quiet-time check below
    // gets its turn; it never reaches past the deadline.
    const runtime::Instant until = std::min(now + kReplyWaitSlice, deadline);
    WaitOutcome got = co_await wait_batch(client, cancel_, *clock_, until);
    if (got.kind == WaitOutcome::Kind::kCancelled)
      co_return std::unexpected(std::string(kExchangeCancelled));
    if (got.kind == WaitOutcome::Kind::kBatch) {
      if (!got.batch) {
        handle.reset();
        discard_client(slot);
        co_return std::unexpected(std::string(kStreamEnded));
      }
      for (const ReconstructedMessage& m : *got.batch) {
        auto read = internal::read_reply(m.message);
        if (!read)
          continue;
        auto& [id, reply] = *read;
        // Erasing first makes each id count once, so a second answer caused by a resend is dropped
        // here.
        if (outstanding.erase(id) == 0)
          continue;  // foreign, already answered or never tracked
        auto err = reply.find("error");
        // One rejected request ends the exchange for all of them. A string "error" is enough here,
        // whatever "kind" says, unlike in `reply_for`.
        if (err != reply.end() && err->is_string())
          co_return std::unexpected(std::string(kRequestRejected) + err->get<std::string>());
        // Must run before the reply is moved into `results`.
        if (on_reply)
          on_reply(reply);
        results[id] = std::move(reply);
        last_progress = clock_->now();
      }
    }
    // Only a matched reply or a finished resend pass restarts the quiet time; foreign messages do
    // not. After the last allowed pass the loop just waits for the deadline.
    if (!outstanding.empty() && clock_->now() - last_progress >= kResendQuietTime &&
        resends < kMaxResendPasses) {
      // No replies are read during the pass, so `outstanding` does not change under the iteration.
      // The same stamped bytes go out again, ids included.
      for (const auto& [id, bytes] : outstanding) {
        auto failed = co_await send_one(bytes, deadline);
        if (failed)
          co_return std::unexpected(std::move(*failed));
      }
      ++resends;
      last_progress = clock_->now();
    }
  }
}

}  // namespace tolvenmark::transport
