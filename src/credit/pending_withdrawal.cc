// The pending withdrawal's stored text.
#include "credit/pending_withdrawal.h"

#include <utility>

#include "common/bytes.h"
#include "common/hex.h"
#include "crypto/sha2.h"
#include "ecash/records.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit {
namespace {

using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;
// Turns a withdrawal that still lacks shares into one JSON text and back, and reads a short
// summary from that text. persist and restore are a pair: the field names written by one are the
// names the other opens its record with, so a change to either needs the same change in the other.
// The readers here pass JsonError upwards, and restore turns it into plain text at the end.
// restore and summarize_withdrawal both work on a parsed document whose texts are wiped on the way
// out.
template <typename T>
using Read = std::expected<T, JsonError>;

// Applies one to each element in order. The first element that fails makes the whole list fail,
// and an empty array gives an empty vector.
template <typename T, typename F>
Read<std::vector<T>> seq(JsonView v, F one) {
  if (!v.is_array())
    return std::unexpected(v.invalid_type("a sequence"));
  std::vector<T> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = one(v.element(i));
    if (!item)
      return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads field `i` of `rec` with `read` into `dst`, or returns the error.
#define READ_FIELD(dst, rec, i, read)                    \
  do {                                                   \
    auto view_ = (rec).require(i);                       \
    if (!view_)                                          \
      return std::unexpected(std::move(view_.error()));  \
    auto value_ = read(*view_);                          \
    if (!value_)                                         \
      return std::unexpected(std::move(value_.error())); \
    dst = std::move(*value_);                            \
  } while (0)

// The document's copies of a record's secrets go with it.
struct WipedOnExit {
  // A reference, so the guard must be declared after the document and in the same scope or a
  // narrower one: locals are destroyed in reverse order, and the wipe needs the document alive.
  // Both users keep the document in a non-const local, which the const_cast relies on.
  const common::JsonDocument& doc;
  ~WipedOnExit() { wallet::wipe_json_texts(const_cast<Json&>(doc.value())); }
};

// The decoder accepts several kinds of response. A well-formed one that is not a key set is still
// an error here.
Read<fed::KeysResponse> keys_from_json(JsonView v) {
  auto decoded = fed_response_from_json(v);
  if (!decoded)
    return std::unexpected(std::move(decoded.error()));
  if (!std::holds_alternative<fed::KeysResponse>(*decoded))
    return std::unexpected(v.custom("not a key set"));
  return std::get<fed::KeysResponse>(std::move(*decoded));
}

// Copies the text out, so the result does not depend on a document that is about to be wiped.
Read<std::string> text_of(JsonView v) {
  auto s = v.as_string();
  if (!s)
    return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

// A null element becomes an empty slot instead of being dropped, because a share's position names
// its signer. For example, [null, share, null] gives three slots with the second filled.
Read<std::vector<std::optional<ecash::BlindedSignature>>> shares_from_json(JsonView v) {
  auto one = [](JsonView e) -> Read<std::optional<ecash::BlindedSignature>> {
    if (e.is_null())
      return std::optional<ecash::BlindedSignature>();
    auto s = ecash::from_json<ecash::BlindedSignature>(e);
    if (!s)
      return std::unexpected(std::move(s.error()));
    return std::optional<ecash::BlindedSignature>(std::move(*s));
  };
  return seq<std::optional<ecash::BlindedSignature>>(v, one);
}

}  // namespace

Json keys_to_json(const fed::KeysResponse& k) {
  Json body = Json::object();
  body["vk"] = ecash::to_json(k.vk);
  body["auth_vks"] = ecash::to_json(std::span<const ecash::VerificationKeyAuth>(k.auth_vks));
  body["indices"] = k.indices;
  body["coin_sigs"] = ecash::to_json(std::span<const ecash::Signature>(k.coin_sigs));
  body["date_sigs"] = ecash::to_json(std::span<const ecash::Signature>(k.date_sigs));
  body["expiration_date"] = k.expiration_date;
  body["total_coins"] = k.total_coins;
  // The nested braces make an object with the one member "Keys", not an array. keys_from_json and
  // summarize_withdrawal both depend on this wrapper.
  return Json{{"Keys", std::move(body)}};
}

std::size_t PendingWithdrawal::missing() const {
  std::size_t n = 0;
  for (const auto& s : shares)
    n += s ? 0 : 1;
  return n;
}

// Hashes the request alone, so arriving shares or a refusal leave the value unchanged. A change in
// the request's JSON encoding would change it for withdrawals already stored.
std::string PendingWithdrawal::fingerprint() const {
  const std::string text = ecash::to_json_text(request);
  const auto digest = crypto::sha256(common::as_bytes(text));
  return common::hex_encode(common::ByteSpan(digest.data(), 8));
}

std::expected<std::string, std::string> PendingWithdrawal::persist() const {
  try {
    Json j = Json::object();
    j["server"] = server;
    j["keys"] = keys_to_json(keys);
    j["user"] = ecash::to_json(user);
    j["req"] = ecash::to_json(request);
    j["info"] = ecash::to_json(info);
    Json list = Json::array();
    for (const auto& s : shares)
      list.push_back(s ? ecash::to_json(*s) : Json(nullptr));
    j["shares"] = std::move(list);
    j["refused"] = refused ? Json(*refused) : Json(nullptr);
    if (no_retry)
      j["no_retry"] = true;
    // The text must be taken before the wipe, which clears the strings in j. The returned text
    // still carries the secrets, so the caller has to look after it.
    std::string text = ecash::to_json_text(j);
    // Every text at any depth: the secret key and the openings sit in nested records.
    wallet::wipe_json_texts(j);
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<PendingWithdrawal, std::string> PendingWithdrawal::restore(std::string_view text) {
  auto fail = [](const JsonError& e) { return std::unexpected(e.message()); };
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return fail(doc.error());
  // Placed before any field is read, so the document is wiped on success and on each failure
  // below.
  const WipedOnExit wiped{*doc};
  auto read = [&doc]() -> Read<PendingWithdrawal> {
    // The order of the names fixes the positions passed to require and optional below. Insert a
    // name in the middle and the later numbers must move too.
    auto rec = JsonRecord::open(
        doc->root(),
        {{"server"}, {"keys"}, {"user"}, {"req"}, {"info"}, {"shares"}, {"refused"}, {"no_retry"}},
        RecordForm::kObjectOnly, "struct PendingWithdrawal");
    if (!rec)
      return std::unexpected(std::move(rec.error()));
    PendingWithdrawal p;
    READ_FIELD(p.server, *rec, 0, text_of);
    READ_FIELD(p.keys, *rec, 1, keys_from_json);
    READ_FIELD(p.user, *rec, 2, ecash::from_json<ecash::KeyPairUser>);
    READ_FIELD(p.request, *rec, 3, ecash::from_json<ecash::WithdrawalRequest>);
    READ_FIELD(p.info, *rec, 4, ecash::from_json<ecash::RequestInfo>);
    READ_FIELD(p.shares, *rec, 5, shares_from_json);
    // Two layers: the outer one reports a read error, the inner one is empty when there is no
    // value, which leaves p.refused unset.
    auto refused = rec->optional(6);
    if (!refused)
      return std::unexpected(std::move(refused.error()));
    if (*refused) {
      auto t = text_of(**refused);
      if (!t)
        return std::unexpected(std::move(t.error()));
      p.refused = std::move(*t);
    }
    auto no_retry = rec->optional(7);
    if (!no_retry)
      return std::unexpected(std::move(no_retry.error()));
    if (*no_retry) {
      auto b = (*no_retry)->as_bool();
      if (!b)
        return std::unexpected(std::move(b.error()));
      p.no_retry = *b;
    }
    // Shares and signer keys are matched by position, so five keys with four slots cannot be
    // paired and the record is refused.
    if (p.shares.size() != p.keys.auth_vks.size())
      return std::unexpected(doc->root().custom("one share slot per signer key expected"));
    return p;
  };
  auto p = read();
  if (!p)
    return fail(p.error());
  return std::move(*p);
}

// Looks up only the members it needs and decodes no keys, so it can succeed on a text that restore
// would refuse. A missing or wrongly typed server, total or share list gives no summary.
std::optional<WithdrawalSummary> summarize_withdrawal(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::nullopt;
  const WipedOnExit wiped{*doc};
  const JsonView root = doc->root();
  auto server = root.member("server");
  auto keys = root.member("keys");
  auto body = keys ? keys->member("Keys") : std::nullopt;
  auto total = body ? body->member("total_coins") : std::nullopt;
  auto shares = root.member("shares");
  if (!server || !total || !shares || !shares->is_array())
    return std::nullopt;
  auto name = server->as_string();
  auto coins = total->as_u64();
  if (!name || !coins)
    return std::nullopt;
  WithdrawalSummary out{std::string(*name), *coins};
  // Counts the filled slots, the opposite of missing(): two shares and one null give 2.
  for (std::size_t i = 0; i < shares->size(); ++i)
    out.shares_held += shares->element(i).is_null() ? 0 : 1;
  // An absent member and a null one both mean not refused.
  auto refused = root.member("refused");
  out.refused = refused && !refused->is_null();
  return out;
}

}  // namespace tolvenmark::credit
