// The session.status exchange.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "chat/session_status.h"

#include <utility>

#include "account/account.h"
#include "chat/price_check.h"
#include "common/rand_hex.h"
#include "transport/transport.h"

namespace tolvenmark::chat {

// Asks the server for a session's standing: session_status_request builds the signed request, and
// session_status sends it, waits for the reply and reads two figures from it. A failed round trip
// is passed on as its error text, while an answer of the wrong shape still succeeds, with zeros.
nlohmann::ordered_json session_status_request(const account::SessionKeys& keys) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "session.status";
  r["id"] = common::rand_hex(16);
  r["sessionId"] = keys.session_id;
  r["sig"] = keys.sign(0, "status");
  return r;
}

// `transport` and `keys` are held by reference, so both must stay alive until the awaiting caller
// has its result.
boost::asio::awaitable<std::expected<SessionStatus, std::string>> session_status(
    transport::Transport& transport,
    std::string server,
    const account::SessionKeys& keys) {
  Json request = session_status_request(keys);
  transport::Reply reply = co_await transport.round_trip(std::move(server), std::move(request),
                                                         kStatusDeadlineMs, kStatusSurbs);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  // A reply that is not an object takes end() here, which makes `given` false.
  auto balance = reply->is_object() ? reply->find("balance") : reply->end();
  const bool given = balance != reply->end() && balance->is_number_unsigned();
  co_return SessionStatus{unsigned_or_zero(*reply, "balance"), unsigned_or_zero(*reply, "counter"),
                          given};
}

}  // namespace tolvenmark::chat
