// A chain node on loopback for the operator-chain client: JSON-RPC "abci_query"
// over HTTP, answering the key-generation contract's "get_verification_keys" from
// scripted pages, recording every query, and failing on request in the ways a
// real node or contract can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http/http_server.h"

namespace tolvenmark::test::chain {

enum class Fault {
  kNone,
  kAbciError,     // non-zero code with `abci_log`
  kRpcError,      // a JSON-RPC "error" member
  kHttp500,       // HTTP 500
  kBadBase64,     // "value" is no base64
  kBadProtobuf,   // "value" is no protobuf response
  kEmptyValue,    // code 0 and no value at all
  kTrailingText,  // text after the JSON-RPC answer
  kEndless,       // every page announces a fresh further page
  kRepeatedKey,   // the continuation key repeats the one asked with
  kSilence,       // never answers
};

// One query as the node decoded it.
struct RecordedQuery {
  std::string path;
  bool prove = false;
  bool has_height = false;
  std::string contract;  // protobuf field 1
  std::string query;     // protobuf field 2, the contract query JSON
  std::optional<std::string> start_after;  // of a get_verification_keys query
  std::optional<std::uint64_t> epoch_id;
  bool limit_is_null = false;
};

class ChainNode {
 public:
  ChainNode();

  // "http://127.0.0.1:<port>/"
  std::string url() const;

  // The contract answers of one epoch, in page order: request n (0-based) of a
  // walk gets page n, found by its "start_after" (null for page 0, else the
  // previous page's "start_next_after").
  void set_pages(std::uint64_t epoch, std::vector<std::string> pages);
  // Requests from the n-th on (0-based, counted over the node's life) fail so.
  void fail_from(std::size_t request, Fault fault);
  void set_abci_log(std::string log, std::uint32_t code = 5);

  std::vector<RecordedQuery> queries() const;
  std::size_t query_count() const;

  // The raw HTTP requests (method, target, headers, body).
  std::vector<http::RecordedRequest> http_requests() const { return server_.requests(); }

 private:
  std::optional<http::CannedResponse> answer(const http::RecordedRequest& request);

  http::HttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::vector<std::string>> pages_;
  std::size_t fail_from_ = 0;
  Fault fault_ = Fault::kNone;
  std::string abci_log_ = "contract failed";
  std::uint32_t abci_code_ = 5;
  std::vector<RecordedQuery> queries_;
};

// A page of the share list: {"shares":[...],"per_page":N,"start_next_after":K|null}.
std::string page_json(const std::vector<std::string>& share_objects,
                      std::optional<std::string> start_next_after,
                      std::uint64_t per_page = 10);
// One share object.
std::string share_json(const std::string& share,
                       const std::string& announce_address,
                       std::uint64_t node_index,
                       const std::string& owner,
                       std::uint64_t epoch_id,
                       bool verified = true);

}  // namespace tolvenmark::test::chain
