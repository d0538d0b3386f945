// The messages exchanged with the server's federation of e-cash signers,
// carried in "fed" of chat-server requests and replies of kind "coconut",
// and the one call that sends a request and decodes the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_reader.h"
#include "ecash/keys.h"
#include "ecash/wallet.h"
#include "ecash/withdrawal.h"

namespace tolvenmark::account {
struct Account;
}
namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::credit {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kFedDeadlineMs = 120'000;
inline constexpr std::uint32_t kFedKeysSurbs = 64;  // every signer key and signature list
inline constexpr std::uint32_t kFedSurbs = 8;
inline constexpr std::string_view kNoFed = "no fed in reply";
inline constexpr std::string_view kBadFed = "bad fed response: ";
inline constexpr std::string_view kWithdrawPurpose = "withdraw:coconut";

namespace fed {
struct KeysRequest {};
struct WithdrawRequest {
  ecash::PublicKeyUser user_pk;
  ecash::WithdrawalRequest req;
};
struct SpendRequest {
  ecash::Payment payment;
  std::vector<std::uint8_t> pay_info;
  std::uint32_t spend_date = 0;
};

struct KeysResponse {
  ecash::VerificationKeyAuth vk;
  std::vector<ecash::VerificationKeyAuth> auth_vks;
  std::vector<std::uint64_t> indices;
  std::vector<ecash::Signature> coin_sigs;
  std::vector<ecash::Signature> date_sigs;
  std::uint32_t expiration_date = 0;
  std::uint64_t total_coins = 0;
};
struct WithdrawResponse {
  ecash::BlindedSignature blinded;
};
struct SpendResponse {
  bool accepted = false;
  std::string verdict;
};
struct ErrorResponse {
  std::string message;
};
}  // namespace fed

using FedRequest = std::variant<fed::KeysRequest, fed::WithdrawRequest, fed::SpendRequest>;
using FedResponse =
    std::variant<fed::KeysResponse, fed::WithdrawResponse, fed::SpendResponse, fed::ErrorResponse>;

// Externally tagged: "Keys", {"Withdraw": {...}}, {"Spend": {...}}.
Json to_json(const FedRequest& request);

// One member named after its variant; unknown members of the variant are
// skipped, every field is required and none may repeat.
std::expected<FedResponse, common::JsonError> fed_response_from_json(common::JsonView value);
std::expected<FedResponse, common::JsonError> fed_response_from_text(std::string_view text);

// Steps shared by both request shapes: "no fed in reply", or
// "bad fed response: {}" with the decoder's text.
std::expected<FedResponse, std::string> read_fed_reply(const Json& reply);
// The same from the reply's text as it came: a member given twice anywhere in
// "fed" is refused, which a reply already parsed into Json no longer shows.
std::expected<FedResponse, std::string> read_fed_reply_text(std::string_view reply);

// {"v", "kind": "coconut", "id", "fed"}.
Json coconut_request(const FedRequest& request, std::string id);
// The withdrawal's per-signer request: the plain one plus "publicKey",
// "nonce" and the account's signature over "withdraw:coconut" and the nonce.
Json signed_coconut_request(const account::Account& account,
                            const FedRequest& request,
                            std::string id,
                            std::string nonce);

// Sends one "coconut" request (plain or signed) with the federation's
// deadline and reads "fed" from the reply's text; a transport failure is its
// text unchanged.
boost::asio::awaitable<std::expected<FedResponse, std::string>> fed_exchange(
    transport::Transport& transport,
    std::string server,
    Json message,
    std::uint32_t surbs);

// Sends one request; an Error response is a value, a transport failure its
// text unchanged.
boost::asio::awaitable<std::expected<FedResponse, std::string>> fed_call(
    transport::Transport& transport,
    std::string server,
    FedRequest request);

}  // namespace tolvenmark::credit
