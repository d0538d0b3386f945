// Requests to the local chat server as the client builds them, signed by
// keys the tests make from a fill byte.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "common/base64.h"
#include "common/hex.h"
#include "crypto/ed25519.h"
#include "crypto/sha2.h"
#include "support/chat_server/chat_server.h"

namespace tolvenmark::localnet::test_requests {

using testing::Json;

// An Ed25519 key as the server meets it: SPKI PEM text and signatures.
struct Key {
  explicit Key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    signing = crypto::ed25519::SigningKey::from_seed(seed);
    const std::uint8_t prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    common::Bytes der(std::begin(prefix), std::end(prefix));
    der.insert(der.end(), signing->public_key().begin(), signing->public_key().end());
    pem = "-----BEGIN PUBLIC KEY-----\n" + common::base64_encode(der) +
          "\n-----END PUBLIC KEY-----\n";
    id = testing::pem_id(pem);
  }
  std::string sign(const std::string& text) const {
    return common::base64_encode(signing->sign(common::as_bytes(text)));
  }
  std::optional<crypto::ed25519::SigningKey> signing;
  std::string pem, id;
};

inline std::string sha256_hex(const std::string& text) {
  return common::hex_encode(crypto::sha256(common::as_bytes(text)));
}

// A paid chat request of `session` for `counter`, without "app".
inline Json paid_chat(const Key& session,
                      std::uint64_t counter,
                      const std::string& model,
                      const Json& messages) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = messages;
  body["maxTokens"] = nullptr;
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "chat";
  r["id"] = fmt::format("chat-{}", counter);
  r["model"] = model;
  r["messages"] = messages;
  r["stream"] = false;
  r["sessionId"] = session.id;
  r["counter"] = counter;
  r["sig"] = session.sign(fmt::format("{}:{}:{}", session.id, counter, sha256_hex(body.dump())));
  r["publicKey"] = session.pem;
  r["chunkedImages"] = true;
  return r;
}

// A signed share request of `account` for the withdrawal (user_pk, req).
inline Json withdraw(const Key& account, const Json& user_pk, const Json& req, int nonce) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "coconut";
  r["id"] = fmt::format("w-{}", nonce);
  r["fed"] = Json{{"Withdraw", Json{{"user_pk", user_pk}, {"req", req}}}};
  r["publicKey"] = account.pem;
  r["nonce"] = std::to_string(nonce);
  r["sig"] = account.sign(account.id + ":withdraw:coconut:" + std::to_string(nonce));
  return r;
}

// A signed "entitlement" request of `account`.
inline Json entitlement_request(const Key& account, const std::string& nonce) {
  return Json{{"v", 1},
              {"kind", "entitlement"},
              {"id", "e-" + nonce},
              {"publicKey", account.pem},
              {"nonce", nonce},
              {"sig", account.sign(account.id + ":entitlement:" + nonce)}};
}

// An invoice.create of `account` for `usd` dollars, without "app".
inline Json invoice(const Key& account,
                    std::uint64_t usd,
                    const std::string& method,
                    const std::string& nonce,
                    bool testnet = false) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "invoice.create";
  r["id"] = "i-" + nonce;
  r["publicKey"] = account.pem;
  r["usd"] = usd;
  r["method"] = method;
  r["nonce"] = nonce;
  r["sig"] = account.sign(fmt::format("{}:invoice:{}:{}", account.id, usd, nonce));
  if (testnet)
    r["testnet"] = true;
  return r;
}

// `request` handed to `server` as the client sends it ("app" last), and its
// one reply; null when the server answers otherwise.
inline Json ask(testing::ChatServer& server, Json request) {
  request["app"] = "localnet-test";
  const std::string text = request.dump();
  auto out = server.handle(common::as_bytes(text));
  if (out.size() != 1 || out[0].batch.size() != 1)
    return Json();
  return Json::parse(out[0].batch[0].begin(), out[0].batch[0].end());
}

}  // namespace tolvenmark::localnet::test_requests
