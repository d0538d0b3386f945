/*
 * Reads a gateway socket in a task of its own while the client keeps the write side.
 * split_and_listen_for_mixnet_messages divides the stream, returns a handle with the writer and
 * two one-shot channels, and spawns a loop that waits for shutdown, a stop request or a batch of
 * reads. ListenerState handles each batch: binary frames are decrypted and routed together, texts
 * update the bandwidth figures or report a gateway failure. A stop request sends the reader back
 * through the handle and a failure sends the error; shutdown ends the task without sending either.
 */
#include "mixnet/gateway_client/listener.h"

#include "common/byte_size.h"
#include "common/log.h"
#include "mixnet/gateway_requests/binary.h"
#include "mixnet/gateway_requests/text.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::gateway_client {

namespace log = common::log;
using gateway_requests::BinaryResponse;
using gateway_requests::SensitiveServerResponse;
using gateway_requests::ServerResponse;
using gateway_requests::SimpleGatewayRequestsError;
using K = GatewayClientError::Kind;

// Compared with the available amount in an out-of-bandwidth error, which carries no upgrade mode
// flag of its own. Below this value the mode is taken to be off.
constexpr std::int64_t kUpgradeModeThreshold = 40'000'000;

std::optional<common::Bytes> try_decrypt_binary_message(common::ByteSpan frame,
                                                        const SharedSymmetricKey& key) {
  auto r = BinaryResponse::try_from_encrypted_tagged_bytes(frame, key);
  if (!r) {
    log::warn("[gateway_client] message received from the gateway was malformed! - {}",
              r.error().message());
    return std::nullopt;
  }
  return std::move(*r).into_payload();
}

// Only a gateway error other than running out of bandwidth is returned as a failure, which ends
// the listener. Unreadable, undecryptable and unexpected texts are logged and count as handled, so
// reading goes on.
std::expected<void, GatewayClientError> ListenerState::handle_text_message(
    const std::string& text) {
  auto parsed = ServerResponse::try_from(text);
  if (!parsed) {
    // One unreadable text must not stop everything behind it from being read.
    log::error("[gateway_client] could not parse a text message from the gateway; skipping it: {}",
               parsed.error().message());
    return {};
  }
  ServerResponse& response = *parsed;
  switch (response.kind()) {
    case ServerResponse::Kind::EncryptedResponse: {
      const auto* e = response.as<ServerResponse::EncryptedResponse>();
      // The acknowledgements change no state here, so a response that fails to decrypt is only
      // logged.
      auto inner = SensitiveServerResponse::decrypt(e->ciphertext, e->nonce, *shared_key);
      if (!inner) {
        log::error("[gateway_client] failed to handle encrypted response: {}",
                   inner.error().message());
      } else if (inner->kind == SensitiveServerResponse::Kind::ForgetMeAck) {
        log::info("[gateway_client] received forget me acknowledgement");
      } else {
        log::info("[gateway_client] received remember me acknowledgement");
      }
      return {};
    }
    case ServerResponse::Kind::Send: {
      const auto* s = response.as<gateway_requests::SendResponse>();
      bandwidth.update_and_maybe_log(s->remaining_bandwidth, s->upgrade_mode);
      return {};
    }
    case ServerResponse::Kind::Error: {
      const auto& message = response.as<ServerResponse::Error>()->message;
      log::error("[gateway_client] [1] gateway failure: {}", message);
      return std::unexpected(GatewayClientError::gateway_error(message));
    }
    case ServerResponse::Kind::TypedError: {
      const auto& err = response.as<ServerResponse::TypedError>()->error;
      // Running out of bandwidth leaves the connection usable: the balance is corrected to the
      // gateway's figure and the listener carries on.
      if (err.kind == SimpleGatewayRequestsError::Kind::OutOfBandwidth) {
        log::warn(
            "[gateway_client] run out of bandwidth when attempting to send the message! we got {} "
            "available, but needed at least {} to send the previous message",
            common::format_byte_size(static_cast<double>(err.available)),
            common::format_byte_size(static_cast<double>(err.required)));
        // With this much left the flag is not known, so the line says "unknown".
        std::optional<bool> upgrade_mode;
        // With 39,999,999 available the flag is false; with 40,000,000 it stays empty.
        if (err.available < kUpgradeModeThreshold)
          upgrade_mode = false;
        bandwidth.log_bandwidth(bandwidth.update(err.available), upgrade_mode);
        return {};
      }
      log::error("[gateway_client] [2] gateway failure: {}", err.message());
      return std::unexpected(GatewayClientError::typed_gateway_error(err));
    }
    default:
      log::warn("[gateway_client] received illegal message of type '{}' in an authenticated client",
                response.name());
      return {};
  }
}

std::expected<void, GatewayClientError> ListenerState::handle_socket_messages(
    std::vector<WsRead> batch) {
  // An empty read is the end of the stream. Alone in the batch, it means there is nothing left to
  // process, so it becomes an error.
  if (batch.size() == 1 && !batch.front())
    return std::unexpected(GatewayClientError::of(K::ConnectionAbruptlyClosed));
  std::vector<std::expected<WsMessage, WsError>> results;
  results.reserve(batch.size());
  // In a longer batch the empty reads are left out, so what was read along with them is still
  // handled. Two messages followed by an empty read give two results.
  for (auto& r : batch)
    if (r)
      results.push_back(std::move(*r));
  auto messages = cleanup_socket_messages(std::move(results));
  if (!messages)
    return std::unexpected(std::move(messages.error()));

  // Payloads are collected over the whole batch and routed in one call, so the router can send
  // each kind as one group instead of one send per frame.
  std::vector<common::Bytes> plaintexts;
  for (auto& m : *messages) {
    switch (m.kind) {
      case WsMessageKind::kBinary: {
        auto plaintext = try_decrypt_binary_message(m.data, *shared_key);
        if (!plaintext) {
          // Skipped, not fatal: the rest of the batch and the socket stay readable.
          log::error("[gateway_client] failed to decrypt and verify received message!");
          continue;
        }
        plaintexts.push_back(std::move(*plaintext));
        break;
      }
      case WsMessageKind::kText: {
        log::trace(
            "[gateway_client] received a text message - probably a response to some previous "
            "query! - {}",
            m.text);
        // A gateway failure leaves the function here, and run passes the error on through the
        // hand-back channel.
        if (auto r = handle_text_message(m.text); !r)
          return r;
        break;
      }
      default:
        log::debug(
            "[gateway_client] received websocket message that's neither 'Binary' nor 'Text'. "
            "it's going to get ignored");
        break;
    }
  }
  if (plaintexts.empty())
    return {};
  return router.route_received(std::move(plaintexts));
}

namespace {

// Everything the loop uses, owned by the task itself, so that it does not depend on the caller of
// split_and_listen_for_mixnet_messages staying alive.
struct ListenerTask {
  ListenerState state;
  WsReader reader;
  runtime::OneshotSender<HandBack> hand_back;
  runtime::OneshotReceiver<std::monostate> stop;
  task::ShutdownToken shutdown;

  // Static, with the owner passed by value: the coroutine frame keeps its own shared_ptr, so the
  // state lives as long as the loop does, even across suspensions.
  static asio::awaitable<void> run(std::shared_ptr<ListenerTask> self) {
    std::optional<HandBack> outcome;
    while (!outcome) {
      // The index of the result follows the argument order: 0 is shutdown, 1 the stop request, 2 a
      // batch of reads.
      auto r = co_await runtime::select_biased(self->shutdown.cancelled_event(),
                                               self->stop.recv_event(),
                                               self->reader.batch_event(kListenerBatch));
      // Nothing is handed back on shutdown: the reader is destroyed with the task.
      if (r.index() == 0) {
        log::trace("[gateway_client] GatewayClient listener: Received shutdown");
        log::debug("[gateway_client] GatewayClient listener: Exiting");
        co_return;
      }
      if (r.index() == 1) {
        log::debug("[gateway_client] received request to return the split ws stream");
        // The reader is moved out here, so the loop must not go round again and wait on it.
        outcome.emplace(std::move(self->reader));
        break;
      }
      // Success leaves outcome empty and the loop reads the next batch. An error fills it, which
      // ends the loop and drops the reader with the task.
      if (auto handled = self->state.handle_socket_messages(std::move(std::get<2>(r))); !handled)
        outcome.emplace(std::unexpected(std::move(handled.error())));
    }
    // A closed channel means the handle's receiver is gone, so there is no one to give the outcome
    // to and no reason to warn.
    if (self->hand_back.is_closed())
      co_return;
    if (!std::move(self->hand_back).send(std::move(*outcome)))
      log::warn("[gateway_client] failed to return the split stream back on the oneshot channel");
  }
};

}  // namespace

PartiallyDelegatedHandle PartiallyDelegatedHandle::split_and_listen_for_mixnet_messages(
    const asio::any_io_executor& ex,
    WsStream stream,
    PacketRouter packet_router,
    SharedKey shared_key,
    ClientBandwidth bandwidth,
    task::ShutdownToken shutdown_token) {
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  auto [back_tx, back_rx] = runtime::oneshot<HandBack>();
  // Taken before the split, which consumes the stream. The handle carries the number so that it
  // stays at hand while the stream is divided.
  const int fd = stream.fd();
  auto [reader, writer] = std::move(stream).split();
  // Each one-shot channel is shared out between the two sides: the task gets the sender of the
  // hand-back and the receiver of the stop request, the handle gets the opposite ends.
  auto task = std::make_shared<ListenerTask>(ListenerTask{
      ListenerState{std::move(packet_router), std::move(shared_key), std::move(bandwidth)},
      std::move(reader), std::move(back_tx), std::move(stop_rx), std::move(shutdown_token)});
  runtime::spawn(ex, ListenerTask::run(std::move(task)));
  return PartiallyDelegatedHandle{std::move(writer), fd, std::move(back_rx), std::move(stop_tx)};
}

}  // namespace tolvenmark::mixnet::gateway_client
