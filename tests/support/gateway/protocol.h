// The gateway's side of the protocol for the loopback gateway: the
// registration handshake (with fault scripts), answers to control requests,
// and the frames and texts a gateway pushes. Parsed and built here from the
// protocol's description, with the crypto primitives directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway/gateway.h"

namespace tolvenmark::test::gateway {

enum class HandshakeScript {
  kNormal,
  kRemoteError,        // answers the initialisation with "handshakeError"
  kWrongLength96,      // an ephemeral key and 64 bytes
  kWrongLength100,     // 100 bytes, version 9
  kBadSignature,       // the gateway signs the keys in the client's order
  kCorruptCiphertext,  // the signature ciphertext does not decrypt
  kInterleaved,        // a binary frame and an unparsable text before each answer
  kSilent,             // never answers the initialisation
};

struct HandshakeOptions {
  HandshakeScript script = HandshakeScript::kNormal;
  // The version in the gateway's material message; none leaves the field out.
  std::optional<int> version = 6;
  // The completion payload.
  Bytes completion = {1};
  // Texts sent right after the completion (the registration answer).
  std::vector<std::string> then;
};

// What the gateway checked of one "authenticateV2" request.
struct AuthenticationRecord {
  int protocol_version = -1;
  std::array<std::uint8_t, 32> client_identity{};
  std::uint64_t timestamp = 0;
  bool signature_valid = false;
  // The address opened under the gateway's key and named the client's identity.
  bool address_valid = false;
};

// What the gateway learnt from one handshake.
struct HandshakeRecord {
  int initialisation_version = -1;
  int material_version = -1;  // -1: the client never sent its material
  bool client_signature_valid = false;
  std::array<std::uint8_t, 32> client_identity{};
  std::optional<std::array<std::uint8_t, 32>> shared_key;
  std::vector<std::string> errors_received;  // "handshakeError" messages from the client
};

class GatewayProtocol {
 public:
  // The gateway's Ed25519 identity from a fixed seed.
  explicit GatewayProtocol(std::array<std::uint8_t, 32> identity_seed);

  std::array<std::uint8_t, 32> identity_public_key() const;
  void set_handshake(HandshakeOptions options);
  // Answers to control requests by their "type"; each is a list of texts
  // sent in order (so receipts can come before the answer).
  void answer(std::string request_type, std::vector<std::string> texts);
  // Binary frames sent before the texts of an answer.
  void frames_before_answer(std::vector<Bytes> frames);
  // The key "authenticateV2" requests are checked under (else the last handshake's).
  void set_shared_key(std::array<std::uint8_t, 32> key);

  // Installs this protocol as the double's handler.
  void attach(GatewayDouble& gateway);
  void on_frame(Session& session, const Frame& frame);

  std::vector<HandshakeRecord> handshakes() const;
  // The key of the last completed handshake.
  std::optional<std::array<std::uint8_t, 32>> shared_key() const;
  // Control requests received, as their texts.
  std::vector<std::string> requests() const;
  std::vector<AuthenticationRecord> authentications() const;

  // --- what a gateway pushes, built independently of the client ---
  // kind 1 | flag 1 | nonce | AES-256-GCM-SIV(plaintext) with the tag.
  static Bytes encrypted_frame(const std::array<std::uint8_t, 32>& key, const Bytes& plaintext);
  // A plain frame (flag 0), which a client must refuse.
  static Bytes plain_frame(const Bytes& payload);
  static std::string send_receipt(std::int64_t remaining, std::optional<bool> upgrade_mode = {});
  static std::string error_text(const std::string& message);
  static std::string out_of_bandwidth(std::int64_t required, std::int64_t available);
  static std::string ticket_replay();
  // "encryptedResponse" with {ack: {}} inside ("ForgetMeAck" or "RememberMeAck").
  static std::string encrypted_ack(const std::array<std::uint8_t, 32>& key, const std::string& ack);
  static std::string supported_protocol(int version);
  static std::string bandwidth(std::int64_t available, std::optional<bool> upgrade_mode = {});
  // "authenticate"; no version leaves the field out.
  static std::string authenticate_answer(std::optional<int> protocol_version,
                                         bool status,
                                         std::int64_t bandwidth_remaining,
                                         bool upgrade_mode = false);
  static std::string register_answer(bool status, bool upgrade_mode = false);

 private:
  struct Pending;
  void on_handshake(Session& session, int version, const Bytes& data);
  void check_authentication(const std::string& text);

  std::array<std::uint8_t, 32> seed_;
  mutable std::mutex mutex_;
  HandshakeOptions handshake_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::vector<Bytes> frames_before_;
  std::vector<HandshakeRecord> records_;
  std::vector<std::string> requests_;
  std::optional<std::array<std::uint8_t, 32>> auth_key_;
  std::vector<AuthenticationRecord> authentications_;
  // The handshake in progress on each session, by session index.
  std::map<std::size_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace tolvenmark::test::gateway
