// The loopback chain node: JSON-RPC "abci_query" answered from scripted pages.
#include "support/chain/chain_node.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "mixnet/bandwidth/chain_wire.h"

namespace tolvenmark::test::chain {
namespace {

using Json = nlohmann::ordered_json;
namespace orud = mixnet::bandwidth::orud;

// The suffix goes after the serialised JSON, so a non-empty one leaves a body that starts as valid
// JSON but is not valid as a whole. The status stays 200 either way.
http::CannedResponse json_answer(const Json& body, std::string suffix = {}) {
  return http::CannedResponse::with_body(200, "application/json", body.dump() + suffix);
}

Json rpc_result(const Json& id, Json response) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"response", std::move(response)}}}};
}

// The contract's answer is wrapped twice: its bytes become the protobuf response's data field, and
// the encoded message is put in "value" as base64. A client has to undo both layers before it
// reaches the JSON page.
Json success_response(std::string_view contract_answer) {
  orud::QuerySmartContractStateResponse r;
  r.data.assign(contract_answer.begin(), contract_answer.end());
  return Json{{"code", 0},          {"log", ""},
              {"info", ""},         {"index", "0"},
              {"key", nullptr},     {"value", common::base64_encode(r.encode())},
              {"proofOps", nullptr}, {"height", "100"},
              {"codespace", ""}};
}

// Yields nothing for unparsable text, for a non-object and for a null or missing key. A last page,
// whose key is null, therefore never leads to another one.
std::optional<std::string> next_key_of(const std::string& page) {
  Json j = Json::parse(page, nullptr, false);
  if (!j.is_object())
    return std::nullopt;
  auto it = j.find("start_next_after");
  if (it == j.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ChainNode::ChainNode() {
  // The handler captures this, so the node must stay at its address. The mutex member already
  // rules out copying and moving it.
  server_.set_handler([this](const http::RecordedRequest& r) { return answer(r); });
}

std::string ChainNode::url() const {
  return fmt::format("http://127.0.0.1:{}/", server_.port());
}

void ChainNode::set_pages(std::uint64_t epoch, std::vector<std::string> pages) {
  std::lock_guard lock(mutex_);
  pages_[epoch] = std::move(pages);
}

// With fail_from(2, Fault::kHttp500) queries 0 and 1 are answered normally and every later one
// gets a 500. A second call replaces the first, and kNone ends the failures. Requests turned away
// before they are recorded, such as another RPC method, do not advance the count.
void ChainNode::fail_from(std::size_t request, Fault fault) {
  std::lock_guard lock(mutex_);
  fail_from_ = request;
  fault_ = fault;
}

void ChainNode::set_abci_log(std::string log, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  abci_log_ = std::move(log);
  abci_code_ = code;
}

std::vector<RecordedQuery> ChainNode::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::size_t ChainNode::query_count() const {
  std::lock_guard lock(mutex_);
  return queries_.size();
}

std::optional<http::CannedResponse> ChainNode::answer(const http::RecordedRequest& request) {
  // Parsing without exceptions gives a discarded value for bad input, which is no object either,
  // so one test covers both cases.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object())
    return http::CannedResponse::with_body(400, "text/plain", "not JSON");
  Json id = body.value("id", Json(nullptr));
  if (body.value("method", "") != "abci_query")
    return json_answer(Json{{"jsonrpc", "2.0"},
                            {"id", id},
                            {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  const Json params = body.value("params", Json::object());

  RecordedQuery q;
  q.path = params.value("path", "");
  q.prove = params.value("prove", false);
  q.has_height = params.contains("height");
  // Data that is not hex or not the expected protobuf leaves contract and query empty. The query
  // is still recorded, and with no epoch read from it the answer is the empty page.
  if (auto data = common::hex_decode(params.value("data", "")))
    if (auto decoded = orud::QuerySmartContractStateRequest::decode(*data)) {
      q.contract = decoded->address;
      q.query.assign(decoded->query_data.begin(), decoded->query_data.end());
    }
  Json query = Json::parse(q.query, nullptr, false);
  if (query.is_object() && query.contains("get_verification_keys")) {
    const Json& keys = query["get_verification_keys"];
    if (keys.contains("epoch_id") && keys["epoch_id"].is_number_unsigned())
      q.epoch_id = keys["epoch_id"].get<std::uint64_t>();
    if (keys.contains("start_after") && keys["start_after"].is_string())
      q.start_after = keys["start_after"].get<std::string>();
    // True only for a "limit" that is present and null; a missing member leaves it false, so a
    // test can tell the two apart.
    q.limit_is_null = keys.contains("limit") && keys["limit"].is_null();
  }

  std::lock_guard lock(mutex_);
  // Taken before the push, so n is this query's own 0-based number, the one fail_from() counts by.
  // Count, record and fault choice share one lock, so two requests cannot get the same number.
  const std::size_t n = queries_.size();
  queries_.push_back(q);
  const Fault fault = n >= fail_from_ ? fault_ : Fault::kNone;
  switch (fault) {
    case Fault::kSilence:
      return http::CannedResponse::failing(http::Fault::kStall);
    case Fault::kHttp500:
      return http::CannedResponse::with_body(500, "text/plain", "node failure");
    case Fault::kRpcError:
      return json_answer(Json{
          {"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32603}, {"message", "Internal error"}, {"data", "catching up"}}}});
    case Fault::kAbciError:
      return json_answer(rpc_result(id, {{"code", abci_code_}, {"log", abci_log_}}));
    case Fault::kBadBase64: {
      // The rest of the answer stays that of a success, so only the decoding of "value" can fail.
      Json r = success_response("{}");
      r["value"] = "not base64!";
      return json_answer(rpc_result(id, r));
    }
    case Fault::kBadProtobuf: {
      Json r = success_response("{}");
      const std::uint8_t broken[] = {0x0A, 0x09, 'x'};  // announces 9 bytes, holds 1
      r["value"] = common::base64_encode(broken);
      return json_answer(rpc_result(id, r));
    }
    case Fault::kEmptyValue:
      return json_answer(rpc_result(id, Json::object()));
    case Fault::kEndless:
      // The key carries the query number, so it differs each time: query 0 announces "k1", query 1
      // announces "k2". A client that follows the keys never sees a null one.
      return json_answer(rpc_result(
          id, success_response(page_json({}, fmt::format("k{}", n + 1)))));
    case Fault::kRepeatedKey:
      // A first request has no key to repeat and is given "again"; the next one, asking with
      // "again", gets "again" back.
      return json_answer(
          rpc_result(id, success_response(page_json({}, q.start_after.value_or("again")))));
    // Trailing text needs the regular page too, so it leaves the switch with kNone and the suffix
    // is added at the end.
    case Fault::kTrailingText:
    case Fault::kNone:
      break;
  }

  // The answer when nothing matches: an unknown epoch, an empty page list or a key that no page
  // announced. Its null key ends the walk.
  std::string page = page_json({}, std::nullopt);
  if (q.epoch_id) {
    if (auto it = pages_.find(*q.epoch_id); it != pages_.end() && !it->second.empty()) {
      const auto& pages = it->second;
      if (!q.start_after) {
        page = pages[0];
      } else {
        // Page i is the one whose predecessor announced the key asked with. With pages announcing
        // "a", "b" and null, start_after "b" matches pages[1] and gets pages[2]. If two pages
        // announce the same key, the first match wins.
        for (std::size_t i = 1; i < pages.size(); ++i)
          if (next_key_of(pages[i - 1]) == q.start_after) {
            page = pages[i];
            break;
          }
      }
    }
  }
  return json_answer(rpc_result(id, success_response(page)),
                     fault == Fault::kTrailingText ? " trailing" : "");
}

// The share objects are pasted in as raw text, so each must already be valid JSON for the page to
// parse; broken ones can be passed on purpose. Only the key is quoted and escaped, through dump().
// No shares and the key "k1" give {"shares":[],"per_page":10,"start_next_after":"k1"}.
std::string page_json(const std::vector<std::string>& share_objects,
                      std::optional<std::string> start_next_after,
                      std::uint64_t per_page) {
  std::string shares;
  for (const auto& s : share_objects)
    shares += (shares.empty() ? "" : ",") + s;
  Json next = start_next_after ? Json(*start_next_after) : Json(nullptr);
  return fmt::format(R"({{"shares":[{}],"per_page":{},"start_next_after":{}}})", shares, per_page,
                     next.dump());
}

std::string share_json(const std::string& share,
                       const std::string& announce_address,
                       std::uint64_t node_index,
                       const std::string& owner,
                       std::uint64_t epoch_id,
                       bool verified) {
  Json j = {{"share", share},   {"announce_address", announce_address},
            {"node_index", node_index}, {"owner", owner},
            {"epoch_id", epoch_id},     {"verified", verified}};
  return j.dump();
}

}  // namespace tolvenmark::test::chain
