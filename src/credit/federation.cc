// Federation messages in JSON, and fed_call.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/federation.h"

#include <utility>

#include "account/account.h"
#include "common/rand_hex.h"
#include "ecash/records.h"
#include "transport/transport.h"

namespace tolvenmark::credit {
namespace {

using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;

// Turns federation requests into JSON and the server's replies into typed values. fed_call builds
// a plain message and passes it to fed_exchange, which sends it and gives the reply's text to
// read_fed_reply_text; from there fed_response_from_json picks the variant, and that variant's
// reader takes its fields one by one. Decoding errors travel as JsonError and become prefixed
// texts only in the two read_fed_reply functions. The server's own Error variant is a decoded
// value, so callers must look for it among the successes.
template <typename T>
using Read = std::expected<T, JsonError>;

constexpr std::string_view kVariants = "one of `Keys`, `Withdraw`, `Spend`, `Error`";

// The position of a field in `fields` is the number that require() takes later. Anything but an
// object is refused first, with `what` as the expected type in the message.
Read<JsonRecord> open(JsonView v, std::initializer_list<common::JsonField> fields,
                      std::string_view what) {
  if (!v.is_object())
    return std::unexpected(v.invalid_type(what));
  return JsonRecord::open(v, fields, RecordForm::kObjectOnly, what);
}

// One element that is not an unsigned 64-bit number fails the whole list; an empty array gives an
// empty vector.
Read<std::vector<std::uint64_t>> u64_list(JsonView v) {
  if (!v.is_array())
    return std::unexpected(v.invalid_type("a sequence"));
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto n = v.element(i).as_u64();
    if (!n)
      return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

// Unwraps a Read<T> into `out`, or returns its error from the caller.
#define FED_TRY(out, expr)                    \
  auto out##_read = (expr);                   \
  if (!out##_read)                            \
    return std::unexpected(out##_read.error()); \
  auto& out = *out##_read

// The numbers given to require() follow the order of the names in the list below: 0 is "vk", 6 is
// "total_coins". A name put in the middle shifts all the numbers after it. Fields are read in that
// order and the first failure returns, so a partly filled response never leaves this function.
Read<FedResponse> keys_response(JsonView v) {
  auto rec = open(v,
                  {{"vk"}, {"auth_vks"}, {"indices"}, {"coin_sigs"}, {"date_sigs"},
                   {"expiration_date"}, {"total_coins"}},
                  "struct variant FedResponse::Keys");
  if (!rec)
    return std::unexpected(rec.error());
  fed::KeysResponse k;
  FED_TRY(vk_v, rec->require(0));
  FED_TRY(vk, ecash::from_json<ecash::VerificationKeyAuth>(vk_v));
  k.vk = std::move(vk);
  FED_TRY(auth_v, rec->require(1));
  FED_TRY(auth, ecash::list_from_json<ecash::VerificationKeyAuth>(auth_v));
  k.auth_vks = std::move(auth);
  FED_TRY(indices_v, rec->require(2));
  FED_TRY(indices, u64_list(indices_v));
  k.indices = std::move(indices);
  FED_TRY(coin_v, rec->require(3));
  FED_TRY(coin, ecash::list_from_json<ecash::Signature>(coin_v));
  k.coin_sigs = std::move(coin);
  FED_TRY(date_v, rec->require(4));
  FED_TRY(date, ecash::list_from_json<ecash::Signature>(date_v));
  k.date_sigs = std::move(date);
  FED_TRY(expiry_v, rec->require(5));
  FED_TRY(expiry, expiry_v.as_u32());
  k.expiration_date = expiry;
  FED_TRY(total_v, rec->require(6));
  FED_TRY(total, total_v.as_u64());
  k.total_coins = total;
  return FedResponse(std::move(k));
}

Read<FedResponse> withdraw_response(JsonView v) {
  auto rec = open(v, {{"blinded"}}, "struct variant FedResponse::Withdraw");
  if (!rec)
    return std::unexpected(rec.error());
  FED_TRY(blinded_v, rec->require(0));
  FED_TRY(blinded, ecash::from_json<ecash::BlindedSignature>(blinded_v));
  return FedResponse(fed::WithdrawResponse{std::move(blinded)});
}

Read<FedResponse> spend_response(JsonView v) {
  auto rec = open(v, {{"accepted"}, {"verdict"}}, "struct variant FedResponse::Spend");
  if (!rec)
    return std::unexpected(rec.error());
  FED_TRY(accepted_v, rec->require(0));
  FED_TRY(accepted, accepted_v.as_bool());
  FED_TRY(verdict_v, rec->require(1));
  FED_TRY(verdict, verdict_v.as_string());
  // The verdict is copied into a string of its own, so the response does not lean on the parsed
  // document.
  return FedResponse(fed::SpendResponse{accepted, std::string(verdict)});
}

Read<FedResponse> error_response(JsonView v) {
  auto rec = open(v, {{"message"}}, "struct variant FedResponse::Error");
  if (!rec)
    return std::unexpected(rec.error());
  FED_TRY(message_v, rec->require(0));
  FED_TRY(message, message_v.as_string());
  return FedResponse(fed::ErrorResponse{std::string(message)});
}

#undef FED_TRY

// Visitor with one overload for each alternative of FedRequest; an alternative added without an
// overload here stops to_json from compiling.
struct RequestJson {
  Json operator()(const fed::KeysRequest&) const { return "Keys"; }
  Json operator()(const fed::WithdrawRequest& w) const {
    Json fields = Json::object();
    fields["user_pk"] = ecash::to_json(w.user_pk);
    fields["req"] = ecash::to_json(w.req);
    // The JSON library reads a braced list of one text and value pair as an object with that
    // single member, which gives the external tag.
    return Json{{"Withdraw", std::move(fields)}};
  }
  Json operator()(const fed::SpendRequest& s) const {
    Json fields = Json::object();
    fields["payment"] = ecash::to_json(s.payment);
    // The bytes go out as an array of numbers, not as text: the bytes 1 and 255 become [1,255].
    Json bytes = Json::array();
    for (std::uint8_t b : s.pay_info)
      bytes.push_back(b);
    fields["pay_info"] = std::move(bytes);
    fields["spend_date"] = s.spend_date;
    return Json{{"Spend", std::move(fields)}};
  }
};

}  // namespace

Json to_json(const FedRequest& request) {
  return std::visit(RequestJson{}, request);
}

// The checks build on each other: an object, then exactly one member, then no recorded repeat. The
// size alone would miss a repeat, because {"Spend": ..., "Spend": ...} still counts as one member.
std::expected<FedResponse, JsonError> fed_response_from_json(JsonView value) {
  if (!value.is_object())
    return std::unexpected(value.invalid_type("externally tagged enum FedResponse"));
  if (value.size() != 1)
    return std::unexpected(value.custom("expected an object with exactly one variant of "
                                        "enum FedResponse"));
  // The first member is kept by the reader; a repeat of it is a second variant.
  if (!value.duplicate_keys().empty())
    return std::unexpected(value.custom("expected an object with exactly one variant of "
                                        "enum FedResponse"));
  // begin() may be read without a further test because the size was found to be 1 above.
  const std::string name = value.json().begin().key();
  JsonView inner = *value.member(name);
  if (name == "Keys")
    return keys_response(inner);
  if (name == "Withdraw")
    return withdraw_response(inner);
  if (name == "Spend")
    return spend_response(inner);
  if (name == "Error")
    return error_response(inner);
  return std::unexpected(value.unknown_variant(name, kVariants));
}

std::expected<FedResponse, JsonError> fed_response_from_text(std::string_view text) {
  // Repeats have to be recorded while parsing, or the duplicate check in fed_response_from_json
  // would have nothing to look at.
  auto doc = common::JsonDocument::parse(
      text, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  return fed_response_from_json(doc->root());
}

// The two kinds of failure stay apart by their start: kNoFed when there is no "fed" to read,
// kBadFed and the decoder's text when there is one that does not decode. The resume of withdrawals
// in payments.cc tests for these prefixes, so they must stay at the front.
std::expected<FedResponse, std::string> read_fed_reply(const Json& reply) {
  if (!reply.is_object())
    return std::unexpected(std::string(kNoFed));
  auto it = reply.find("fed");
  if (it == reply.end())
    return std::unexpected(std::string(kNoFed));
  // Read again from its text so that the strict reader sees the positions.
  auto decoded = fed_response_from_text(it->dump());
  if (!decoded)
    return std::unexpected(std::string(kBadFed) + decoded.error().message());
  return std::move(*decoded);
}

// Text that is not JSON at all counts as kBadFed, while valid JSON without an object at the root
// or without "fed" is kNoFed.
std::expected<FedResponse, std::string> read_fed_reply_text(std::string_view reply) {
  auto doc = common::JsonDocument::parse(
      reply, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
  if (!doc)
    return std::unexpected(std::string(kBadFed) + doc.error().message());
  const JsonView root = doc->root();
  if (!root.is_object())
    return std::unexpected(std::string(kNoFed));
  auto fed = root.member("fed");
  if (!fed)
    return std::unexpected(std::string(kNoFed));
  // Of the root's members only a repeated "fed" is refused, since the lookup above would otherwise
  // settle on one of the two silently; repeats of other root members are let through.
  for (const common::JsonDuplicateKey& d : root.duplicate_keys())
    if (d.key == "fed") {
      JsonError e = root.error(JsonError::Kind::kDuplicateField);
      e.field = d.key;
      return std::unexpected(std::string(kBadFed) + e.message());
    }
  auto decoded = fed_response_from_json(*fed);
  if (!decoded)
    return std::unexpected(std::string(kBadFed) + decoded.error().message());
  return std::move(*decoded);
}

Json coconut_request(const FedRequest& request, std::string id) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "coconut";
  r["id"] = std::move(id);
  r["fed"] = to_json(request);
  return r;
}

Json signed_coconut_request(const account::Account& account,
                            const FedRequest& request,
                            std::string id,
                            std::string nonce) {
  // The signature is made first because it needs the nonce, which is moved into the message
  // further down.
  std::string sig = account.sign(kWithdrawPurpose, nonce);
  Json r = coconut_request(request, std::move(id));
  r["publicKey"] = account.public_key_pem;
  r["nonce"] = std::move(nonce);
  r["sig"] = std::move(sig);
  return r;
}

// Takes a finished message, so the plain and the signed request share one way to the server. The
// reply object only tells whether the round trip worked; what gets decoded is the raw `text`.
boost::asio::awaitable<std::expected<FedResponse, std::string>> fed_exchange(
    transport::Transport& transport,
    std::string server,
    Json message,
    std::uint32_t surbs) {
  std::string text;
  transport::Reply reply = co_await transport.round_trip_text(
      std::move(server), std::move(message), kFedDeadlineMs, surbs, text);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  co_return read_fed_reply_text(text);
}

boost::asio::awaitable<std::expected<FedResponse, std::string>> fed_call(
    transport::Transport& transport,
    std::string server,
    FedRequest request) {
  // The keys answer carries whole lists of keys and signatures, so its request gets 64 where the
  // others get 8.
  const std::uint32_t surbs =
      std::holds_alternative<fed::KeysRequest>(request) ? kFedKeysSurbs : kFedSurbs;
  Json message = coconut_request(request, common::rand_hex(16));
  co_return co_await fed_exchange(transport, std::move(server), std::move(message), surbs);
}

}  // namespace tolvenmark::credit
