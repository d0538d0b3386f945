// The loopback signer credential API.
#include "support/signers/signer_api.h"

#include <nlohmann/json.hpp>

#include "ecash/records.h"

namespace tolvenmark::test_support::signers {
namespace {

using Json = nlohmann::ordered_json;
namespace th = test::http;

// ordered_json keeps keys in the order they were inserted, so the body text follows the order
// written at each call.
th::CannedResponse json(const Json& body) {
  return th::CannedResponse::with_body(200, "application/json", body.dump());
}

}  // namespace

SignerApi::SignerApi(PublishedData data, unsigned status) {
  // No route is registered in this case, so requests get the fallback whatever their path, for
  // example a 503 with a plain text body when `status` is 503.
  if (status != 200) {
    server_.set_fallback(th::CannedResponse::with_body(status, "text/plain", "signer failure"));
    return;
  }
  server_.route("/v1/ecash/master-verification-key",
                json(Json{{"key", ecash::to_json(data.master_key)}}));
  // Starts as an array so that an empty list goes out as [] and not as null.
  Json coins = Json::array();
  for (const auto& s : data.coin_signatures)
    coins.push_back(Json{{"signature", ecash::to_json(s.signature)}, {"index", s.index}});
  server_.route("/v1/ecash/aggregated-coin-indices-signatures",
                json(Json{{"epoch_id", data.epoch_id}, {"signatures", coins}}));
  Json dates = Json::array();
  for (const auto& s : data.expiration_signatures)
    dates.push_back(Json{{"signature", ecash::to_json(s.signature)},
                         {"expiration_timestamp", s.expiration_timestamp},
                         {"spending_timestamp", s.spending_timestamp}});
  server_.route("/v1/ecash/aggregated-expiration-date-signatures",
                json(Json{{"epoch_id", data.epoch_id},
                          {"expiration_date", data.expiration_date},
                          {"signatures", dates}}));
}

// The host is fixed to loopback but the port is read from the server, so callers should not assume
// a number.
std::string SignerApi::url() const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
}

std::vector<std::string> SignerApi::targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests())
    out.push_back(r.target);
  return out;
}

}  // namespace tolvenmark::test_support::signers
