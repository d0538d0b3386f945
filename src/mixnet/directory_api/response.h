// Reading directory API responses: the rate-limit challenge, media types, body
// text in its declared charset, and the typed pipeline that turns a response
// into a record (JSON or the little-endian compact binary form, chosen by the
// response's Content-Type).
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "mixnet/directory_api/error.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/directory_api/span.h"

namespace tolvenmark::mixnet::directory_api {

// The binary format's wire name: the subtype of "application/bincode".
inline constexpr std::string_view kBinaryWireName = "bincode";

// A record the pipeline can produce: it reads itself from a JSON value and from
// the compact binary form.
template <typename T>
concept ResponseRecord = requires(common::JsonView v, common::CodecReader& r) {
  { T::from_json(v) } -> std::same_as<std::expected<T, common::JsonError>>;
  { T::from_codec(r) } -> std::same_as<common::CodecResult<T>>;
};

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case, without a "+suffix"
  std::optional<std::string> suffix;
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  std::string text;                                         // as received

  std::optional<std::string_view> param(std::string_view name) const;
};

// The Content-Type as a media type; none when it is missing, not visible ASCII or
// not "type/subtype" with optional parameters.
std::optional<MediaType> try_get_mime_type(const HeaderMap& headers);
// The body in the Content-Type's charset (UTF-8 by default or for an unknown
// label), a byte-order mark winning over the label; malformed bytes become U+FFFD.
std::string decode_as_text(common::ByteSpan body, const HeaderMap& headers);

// Status 403, "x-vercel-mitigated" exactly "challenge" and a text/html body.
bool is_http_rate_limit_err(const Response& response);

// The compact binary options of response bodies.
struct BincodeOptions {
  common::ByteOrder order = common::ByteOrder::kLittle;
  common::Leftover leftover = common::Leftover::kRefuse;
};
inline BincodeOptions make_bincode_serializer() {
  return {};
}

inline constexpr std::string_view kRateLimitChallengeText =
    "received vercel rate limit challenge response";

namespace internal {

// Steps of parse_response before decoding: the empty-body check, the status
// classes and the body read. A success gives the headers and body of a 2xx.
struct SuccessBody {
  HeaderMap headers;
  common::Bytes body;
};
std::expected<SuccessBody, HttpClientError> classify_response(Response response, bool accept_empty);

// Which reader decode_raw_response takes (logging the choice).
enum class BodyFormat { kJson, kBinary };
BodyFormat choose_format(const HeaderMap& headers);

}  // namespace internal

template <ResponseRecord T>
std::expected<T, HttpClientError> decode_as_json(const HeaderMap& headers, common::Bytes body) {
  common::JsonReadOptions options;
  options.duplicate_keys = common::DuplicateKeys::kRecord;
  auto doc = common::JsonDocument::parse(common::ByteSpan(body), options);
  if (!doc)
    return std::unexpected(HttpClientError::response_decode_failure(doc.error().message(),
                                                                    decode_as_text(body, headers)));
  auto record = T::from_json(doc->root());
  if (!record)
    return std::unexpected(HttpClientError::response_decode_failure(record.error().message(),
                                                                    decode_as_text(body, headers)));
  return std::move(*record);
}

template <ResponseRecord T>
std::expected<T, HttpClientError> decode_as_binary(const HeaderMap& headers, common::Bytes body) {
  const BincodeOptions options = make_bincode_serializer();
  auto record = common::decode(common::ByteSpan(body), options.order, options.leftover,
                               [](common::CodecReader& r) { return T::from_codec(r); });
  if (!record)
    return std::unexpected(HttpClientError::response_decode_failure(record.error().message(),
                                                                    decode_as_text(body, headers)));
  return std::move(*record);
}

template <ResponseRecord T>
std::expected<T, HttpClientError> decode_raw_response(const HeaderMap& headers,
                                                      common::Bytes body) {
  if (internal::choose_format(headers) == internal::BodyFormat::kBinary)
    return decode_as_binary<T>(headers, std::move(body));
  return decode_as_json<T>(headers, std::move(body));
}

// The response as a record, or the error its status, body or decoding gives;
// inside the span "parse_response", a child of `parent` when one is given.
template <ResponseRecord T>
std::expected<T, HttpClientError> parse_response(Response response,
                                                 bool accept_empty,
                                                 const DebugSpan* parent = nullptr) {
  const DebugSpan span(DebugSpan::kHttpTarget, "parse_response", {}, parent);
  auto body = internal::classify_response(std::move(response), accept_empty);
  if (!body)
    return std::unexpected(std::move(body.error()));
  return decode_raw_response<T>(body->headers, std::move(body->body));
}

}  // namespace tolvenmark::mixnet::directory_api
