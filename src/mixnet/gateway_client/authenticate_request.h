// The v2 authentication request: the client's address sealed under the shared
// key, with the client identity's signature over the request's fixed fields.
#pragma once

#include <cstdint>
#include <expected>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/gateway_requests/error.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "mixnet/gateway_requests/text.h"
#include "mixnet/packets/keys.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::gateway_client {

inline constexpr std::size_t kAuthenticateSignedTextLength = 101;

// version (1) | identity (32) | address ciphertext | nonce (12) | timestamp (8, big-endian).
common::Bytes authenticate_signed_text(const gateway_requests::AuthenticateRequestContent& content);

// AuthenticateRequest::new: a fresh nonce, the current UTC second.
std::expected<gateway_requests::AuthenticateRequest, gateway_requests::GatewayRequestsError>
new_authenticate_request(std::uint8_t protocol_version,
                         const gateway_requests::SharedSymmetricKey& shared_key,
                         const packets::ed25519::KeyPair& identity,
                         const runtime::Clock& clock = runtime::Clock::system(),
                         crypto::Rng& nonce_rng = crypto::thread_rng());

// ClientControlRequest::new_authenticate_v2.
std::expected<gateway_requests::ClientControlRequest, gateway_requests::GatewayRequestsError>
new_authenticate_v2(const gateway_requests::SharedSymmetricKey& shared_key,
                    const packets::ed25519::KeyPair& identity,
                    std::uint8_t protocol_version,
                    const runtime::Clock& clock = runtime::Clock::system(),
                    crypto::Rng& nonce_rng = crypto::thread_rng());

}  // namespace tolvenmark::mixnet::gateway_client
