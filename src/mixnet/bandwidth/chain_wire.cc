// Hand-written protobuf for the two smart-query messages and the JSON-RPC
// exchange of "abci_query".
#include "mixnet/bandwidth/chain_wire.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace tolvenmark::mixnet::bandwidth::orud {
namespace {

using DK = ProtobufDecodeError::Kind;

// The caller passes only the detail; the shared prefix is added here, and the kind lets code
// branch without reading the text.
ProtobufDecodeError decode_error(DK kind, std::string_view what) {
  return ProtobufDecodeError{kind, fmt::format("failed to decode Protobuf message: {}", what)};
}

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last.
// For 300 the loop writes 0xAC and leaves 2, which goes out as 0x02. Zero skips the loop and still
// takes one byte.
void put_varint(common::Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes key, length and raw bytes. An empty value writes nothing, and the decoders read an absent
// field as empty, so it survives the round trip.
void put_bytes_field(common::Bytes& out, std::uint32_t field, common::ByteSpan bytes) {
  if (bytes.empty())
    return;
  // The field number sits above the three wire-type bits: field 1 gives 0x0A, field 2 gives 0x12.
  // Widening before the shift keeps the top bits of a large field number.
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A forward cursor over borrowed bytes, which must outlive it and the spans it hands out. The
// position never passes the end, because varint() and take() check before they advance. It is not
// put back after an error, so a decoder has to stop at the first one.
class Reader {
 public:
  explicit Reader(common::ByteSpan bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }

  std::expected<std::uint64_t, ProtobufDecodeError> varint() {
    std::uint64_t v = 0;
    // Nine groups of seven bits give 63, so a 64-bit value needs at most ten bytes.
    for (int i = 0; i < 10; ++i) {
      if (pos_ == bytes_.size())
        return std::unexpected(decode_error(DK::kTruncated, "buffer underflow"));
      std::uint8_t b = bytes_[pos_++];
      // The tenth byte may carry only the 64th bit.
      if (i == 9 && b > 1)
        return std::unexpected(decode_error(DK::kInvalidVarint, "invalid varint"));
      // Byte i lands at bit 7 * i. Reading 0xAC 0x02 gives 44 + (2 << 7) = 300.
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80))
        return v;
    }
    return std::unexpected(decode_error(DK::kInvalidVarint, "invalid varint"));
  }

  std::expected<common::ByteSpan, ProtobufDecodeError> take(std::uint64_t n) {
    // The length comes from the wire and may be close to 2^64, so it is compared with what is
    // left; adding it to the position could wrap round. With 10 bytes and position 4, 6 passes and
    // 7 fails. Zero gives an empty span.
    if (n > bytes_.size() - pos_)
      return std::unexpected(decode_error(DK::kTruncated, "buffer underflow"));
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  struct Key {
    std::uint32_t field;
    std::uint32_t wire_type;
  };
  // Splits a key into field number and wire type: 0x12 is 18, so the wire type is 18 & 7 = 2 and
  // the field is 18 >> 3 = 2.
  std::expected<Key, ProtobufDecodeError> key() {
    auto k = varint();
    if (!k)
      return std::unexpected(k.error());
    // Keys are 32-bit values; without this check the narrowing below could turn an oversized key
    // into a declared field.
    if (*k > 0xFFFFFFFFull)
      return std::unexpected(decode_error(DK::kInvalidVarint, fmt::format("invalid key value: {}", *k)));
    std::uint32_t wire = static_cast<std::uint32_t>(*k & 7);
    std::uint32_t field = static_cast<std::uint32_t>(*k >> 3);
    if (field == 0)
      return std::unexpected(decode_error(DK::kInvalidVarint, "invalid tag value: 0"));
    return Key{field, wire};
  }

  // Skips one value of a field this message does not declare.
  std::expected<void, ProtobufDecodeError> skip(std::uint32_t wire_type) {
    // Each case must consume exactly one value, or the next key() would start in the middle of
    // data. Types without a case, such as the group markers 3 and 4, end the decode.
    switch (wire_type) {
      case 0: {
        auto v = varint();
        if (!v)
          return std::unexpected(v.error());
        return {};
      }
      case 1: {
        auto s = take(8);
        if (!s)
          return std::unexpected(s.error());
        return {};
      }
      case 2: {
        auto n = varint();
        if (!n)
          return std::unexpected(n.error());
        auto s = take(*n);
        if (!s)
          return std::unexpected(s.error());
        return {};
      }
      case 5: {
        auto s = take(4);
        if (!s)
          return std::unexpected(s.error());
        return {};
      }
      default:
        return std::unexpected(decode_error(
            DK::kInvalidWireType, fmt::format("invalid wire type value: {}", wire_type)));
    }
  }

  // A length-delimited value of a declared field.
  std::expected<common::ByteSpan, ProtobufDecodeError> length_delimited(std::uint32_t wire_type,
                                                                       std::string_view field) {
    // Checked before the length is read, since the bytes of another wire type would otherwise be
    // taken for a length.
    if (wire_type != 2)
      return std::unexpected(decode_error(
          DK::kInvalidWireType,
          fmt::format("{}: invalid wire type: {} (expected 2)", field, wire_type)));
    auto n = varint();
    if (!n)
      return std::unexpected(n.error());
    return take(*n);
  }

 private:
  common::ByteSpan bytes_;
  std::size_t pos_ = 0;
};

// Node-reported errors and malformed answers both get kResponse, so only the text tells them
// apart.
ChainRpcError response_error(std::string text) {
  return ChainRpcError{ChainRpcError::Kind::kResponse, std::move(text)};
}

}  // namespace

common::Bytes QuerySmartContractStateRequest::encode() const {
  common::Bytes out;
  // The 8 spare bytes cover two one-byte keys and two lengths of up to three bytes, enough for
  // 2097151 bytes per field. Longer input only costs a reallocation.
  out.reserve(address.size() + query_data.size() + 8);
  put_bytes_field(out, 1, common::as_bytes(address));
  put_bytes_field(out, 2, query_data);
  return out;
}

std::expected<QuerySmartContractStateRequest, ProtobufDecodeError>
QuerySmartContractStateRequest::decode(common::ByteSpan bytes) {
  // Fields may come in any order. An absent one stays empty, a repeated one replaces the earlier
  // value, and empty input decodes to an empty request.
  QuerySmartContractStateRequest out;
  Reader r(bytes);
  while (!r.done()) {
    auto key = r.key();
    if (!key)
      return std::unexpected(key.error());
    if (key->field == 1 || key->field == 2) {
      auto value = r.length_delimited(key->wire_type,
                                      key->field == 1 ? "QuerySmartContractStateRequest.address"
                                                      : "QuerySmartContractStateRequest.query_data");
      if (!value)
        return std::unexpected(value.error());
      if (key->field == 1) {
        // Only the address is a protobuf string and must be UTF-8; query_data is a bytes field and
        // is taken as it is.
        if (!common::is_utf8(*value))
          return std::unexpected(
              decode_error(DK::kInvalidUtf8, "QuerySmartContractStateRequest.address: invalid "
                                             "string value: data is not UTF-8 encoded"));
        out.address.assign(value->begin(), value->end());
      } else {
        out.query_data.assign(value->begin(), value->end());
      }
      continue;
    }
    if (auto s = r.skip(key->wire_type); !s)
      return std::unexpected(s.error());
  }
  return out;
}

common::Bytes QuerySmartContractStateResponse::encode() const {
  common::Bytes out;
  put_bytes_field(out, 1, data);
  return out;
}

std::expected<QuerySmartContractStateResponse, ProtobufDecodeError>
QuerySmartContractStateResponse::decode(common::ByteSpan bytes) {
  QuerySmartContractStateResponse out;
  Reader r(bytes);
  while (!r.done()) {
    auto key = r.key();
    if (!key)
      return std::unexpected(key.error());
    if (key->field == 1) {
      // The payload is a bytes field, so neither its encoding nor its JSON is checked here.
      auto value = r.length_delimited(key->wire_type, "QuerySmartContractStateResponse.data");
      if (!value)
        return std::unexpected(value.error());
      out.data.assign(value->begin(), value->end());
      continue;
    }
    if (auto s = r.skip(key->wire_type); !s)
      return std::unexpected(s.error());
  }
  return out;
}

std::string abci_query_request(std::uint64_t id,
                               std::string_view path,
                               common::ByteSpan data,
                               std::optional<std::uint64_t> height,
                               bool prove) {
  // The ordered type keeps the members in insertion order. The query bytes travel as hex, while
  // the answer's value comes back as base64.
  nlohmann::ordered_json params = {{"path", path}, {"data", common::hex_encode(data)}};
  // The height is sent as a decimal string, the form Tendermint's JSON uses for 64-bit integers.
  if (height)
    params["height"] = std::to_string(*height);
  params["prove"] = prove;
  nlohmann::ordered_json body = {
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "abci_query"}, {"params", std::move(params)}};
  return body.dump();
}

std::expected<AbciQueryResult, ChainRpcError> read_abci_query_answer(std::string_view body,
                                                                     std::uint64_t id) {
  auto doc = common::JsonDocument::parse(body);
  if (!doc)
    return std::unexpected(response_error("unreadable JSON-RPC answer: " + doc.error().message()));
  common::JsonView root = doc->root();
  if (!root.is_object())
    return std::unexpected(response_error("unreadable JSON-RPC answer: not a JSON object"));
  // An answer without an id is accepted; one that has an id must match the request, even if it
  // carries an error.
  if (auto answer_id = root.member("id")) {
    auto n = answer_id->as_u64();
    if (!n || *n != id)
      return std::unexpected(
          response_error("unreadable JSON-RPC answer: it answers another request id"));
  }
  // A null error counts as none, so such an answer goes on to its result.
  if (auto error = root.member("error"); error && !error->is_null()) {
    const auto& e = error->json();
    std::string text = "the chain node returned a JSON-RPC error";
    // Each part is added only if it has the expected type. Code -32603, message "Internal error"
    // and data "x" end the text with "error -32603: Internal error (x)".
    if (e.is_object()) {
      if (auto c = e.find("code"); c != e.end() && c->is_number_integer())
        text += fmt::format(" {}", c->get<std::int64_t>());
      if (auto m = e.find("message"); m != e.end() && m->is_string())
        text += ": " + m->get<std::string>();
      if (auto d = e.find("data"); d != e.end() && d->is_string())
        text += " (" + d->get<std::string>() + ")";
    }
    return std::unexpected(response_error(std::move(text)));
  }
  auto result = root.member("result");
  if (!result || !result->is_object())
    return std::unexpected(response_error("unreadable JSON-RPC answer: no \"result\" object"));
  auto response = result->member("response");
  if (!response || !response->is_object())
    return std::unexpected(
        response_error("unreadable JSON-RPC answer: no \"result\".\"response\" object"));

  AbciQueryResult out;
  // A nonzero code is not an error here: it is returned with the log, and the caller must test it.
  if (auto code = response->member("code"); code && !code->is_null()) {
    auto v = code->as_u32();
    if (!v)
      return std::unexpected(
          response_error("unreadable JSON-RPC answer: \"code\": " + v.error().message()));
    out.code = *v;
  }
  if (auto log = response->member("log"); log && !log->is_null()) {
    auto v = log->as_string();
    if (!v)
      return std::unexpected(
          response_error("unreadable JSON-RPC answer: \"log\": " + v.error().message()));
    out.log = std::string(*v);
  }
  if (auto value = response->member("value"); value && !value->is_null()) {
    auto text = value->as_string();
    if (!text)
      return std::unexpected(
          response_error("unreadable JSON-RPC answer: \"value\": " + text.error().message()));
    // The decoded bytes are handed on as they are; unpacking the protobuf response in them is a
    // separate step.
    auto bytes = common::base64_decode(*text);
    if (!bytes)
      return std::unexpected(response_error(fmt::format(
          "unreadable JSON-RPC answer: \"value\" is not base64: {}", common::message(bytes.error()))));
    out.value = std::move(*bytes);
  }
  return out;
}

}  // namespace tolvenmark::mixnet::bandwidth::orud
