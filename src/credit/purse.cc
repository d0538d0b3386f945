// The purse's stored text, its spend, and the readings over stored texts.
#include "credit/purse.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/json_reader.h"
#include "credit/coconut.h"
#include "credit/pending_withdrawal.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit {
namespace {

using common::JsonError;
using common::JsonView;

// Stores a ticket book as JSON, spends from it, and works out which stored books can be used at a
// given server and what they are worth. Most readings follow one path: restore the text, ask
// remaining_coins for the tickets left, and let purse_serves decide whether the server fits. A
// text that cannot be restored is skipped there, so one bad book does not hide the others. Tickets
// become units through saturating_units, and the sums use saturating_add.
template <typename T>
using Read = std::expected<T, JsonError>;

// Stops at the first field that is missing or malformed. Only the server may be absent, and such a
// book is later accepted at any server by purse_serves.
Read<Purse> purse_from_json(JsonView v) {
  if (!v.is_object())
    return std::unexpected(v.invalid_type("struct Purse"));
  // The numbers given to require and optional below are positions in this list, so names and
  // numbers must change together.
  auto rec = common::JsonRecord::open(v,
                                      {{"wallet"}, {"user"}, {"vk"}, {"coin_sigs"}, {"date_sigs"},
                                       {"total_coins"}, {"expiration_date"}, {"server"}},
                                      common::RecordForm::kObjectOnly, "struct Purse");
  if (!rec)
    return std::unexpected(rec.error());
  Purse p;
// Expands to several statements and declares two names, so each use needs a fresh name and cannot
// be the body of an if without braces. The value is a reference into the stored result, which is
// why it can be moved from afterwards.
#define PURSE_TRY(out, expr)                     \
  auto out##_read = (expr);                      \
  if (!out##_read)                               \
    return std::unexpected(out##_read.error());  \
  auto& out = *out##_read
  PURSE_TRY(w_v, rec->require(0));
  PURSE_TRY(w, ecash::from_json<ecash::Wallet>(w_v));
  p.wallet = std::move(w);
  PURSE_TRY(u_v, rec->require(1));
  PURSE_TRY(u, ecash::from_json<ecash::KeyPairUser>(u_v));
  p.user = std::move(u);
  PURSE_TRY(vk_v, rec->require(2));
  PURSE_TRY(vk, ecash::from_json<ecash::VerificationKeyAuth>(vk_v));
  p.vk = std::move(vk);
  PURSE_TRY(coins_v, rec->require(3));
  PURSE_TRY(coins, ecash::list_from_json<ecash::Signature>(coins_v));
  p.coin_sigs = std::move(coins);
  PURSE_TRY(dates_v, rec->require(4));
  PURSE_TRY(dates, ecash::list_from_json<ecash::Signature>(dates_v));
  p.date_sigs = std::move(dates);
  PURSE_TRY(total_v, rec->require(5));
  PURSE_TRY(total, total_v.as_u64());
  p.total_coins = total;
  PURSE_TRY(expiry_v, rec->require(6));
  PURSE_TRY(expiry, expiry_v.as_u32());
  p.expiration_date = expiry;
#undef PURSE_TRY
  auto server = rec->optional(7);
  if (!server)
    return std::unexpected(server.error());
  if (*server) {
    auto s = (*server)->as_string();
    if (!s)
      return std::unexpected(s.error());
    p.server = std::string(*s);
  }
  return p;
}

// Compares before adding, since the sum itself could wrap. With a five below the maximum and b at
// 10, 10 is more than the 5 left, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Tests against the quotient because the product could already have wrapped. A count equal to the
// quotient still fits and is multiplied normally.
std::uint64_t saturating_units(std::uint64_t tickets) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return tickets > kMax / kUnitsPerTicket ? kMax : tickets * kUnitsPerTicket;
}

bool contains(std::span<const std::string> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The server is written only when known, which restore reads back as none. The JSON library throws
// when asked to dump text that is not valid UTF-8, and the catch turns that into an error value.
std::expected<std::string, std::string> Purse::persist() const {
  try {
    ecash::Json j = ecash::Json::object();
    j["wallet"] = ecash::to_json(wallet);
    j["user"] = ecash::to_json(user);
    j["vk"] = ecash::to_json(vk);
    j["coin_sigs"] = ecash::to_json(std::span<const ecash::Signature>(coin_sigs));
    j["date_sigs"] = ecash::to_json(std::span<const ecash::Signature>(date_sigs));
    j["total_coins"] = total_coins;
    j["expiration_date"] = expiration_date;
    if (server)
      j["server"] = *server;
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A fully spent book restores without error, so callers that need tickets must also check
// remaining_coins.
std::expected<Purse, std::string> Purse::restore(std::string_view text) {
  auto doc = common::JsonDocument::parse(
      text, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
  if (!doc)
    return std::unexpected(doc.error().message());
  auto p = purse_from_json(doc->root());
  if (!p)
    return std::unexpected(p.error().message());
  return std::move(*p);
}

// Subtracts the spent counter from the book's size. A size of 50 with a counter of 12 leaves 38,
// and a counter at or above the size gives 0, as the unsigned subtraction would wrap.
std::uint64_t Purse::remaining_coins() const {
  // The counter is the last 8 bytes, big-endian, of the wallet's encoding.
  const auto bytes = wallet.to_bytes();
  // Each step shifts the earlier bytes up and adds the next, so final bytes 1 and 2 after zeros
  // give 258. The encoding must have at least 8 bytes for the start index to be valid.
  std::uint64_t spent = 0;
  for (std::size_t i = bytes.size() - 8; i < bytes.size(); ++i)
    spent = (spent << 8) | bytes[i];
  return spent >= total_coins ? 0 : total_coins - spent;
}

std::expected<ecash::Payment, std::string> Purse::spend(std::uint64_t k,
                                                        const ecash::PayInfo& pay_info,
                                                        std::uint32_t spend_date) {
  // A stored size of 0 never came from a withdrawal; the scheme refuses it.
  auto params = ecash::Parameters::create(total_coins);
  if (!params)
    return std::unexpected(params.error().message());
  // The date signatures go before the coin signatures. Both hold the same element type, so a swap
  // may well compile unnoticed.
  return coconut::spend(wallet, *params, vk, user.secret_key, pay_info, k, date_sigs, coin_sigs,
                        spend_date);
}

// Returns the book's public key as its stored text, or none when the shape does not fit. Each
// record may be an object with names or an array by position: {"public_key": {"pk": "abc"}} and
// ["s", ["abc"]] both give abc.
std::optional<std::string> book_identity(std::string_view text) {
  // The JSON alone: decoding every curve point of the book would cost more
  // than this comparison is worth.
  auto j = common::read_json(text);
  if (!j || !j->is_object())
    return std::nullopt;
  std::optional<std::string> out;
  auto user = j->find("user");
  const nlohmann::ordered_json* pk = nullptr;
  // contains is asked first because operator[] on a non-const object would insert a missing key.
  if (user != j->end() && user->is_object() && user->contains("public_key"))
    pk = &(*user)["public_key"];
  else if (user != j->end() && user->is_array() && user->size() == 2)
    pk = &(*user)[1];
  if (pk != nullptr && pk->is_object() && pk->contains("pk"))
    pk = &(*pk)["pk"];
  else if (pk != nullptr && pk->is_array() && pk->size() == 1)
    pk = &(*pk)[0];
  // pk points into j, so the text has to be copied out before the wipe below clears it.
  if (pk != nullptr && pk->is_string())
    out = pk->get<std::string>();
  wallet::wipe_json_texts(*j);  // the book's secret key and signatures
  return out;
}

// Counts books of all servers; held_for is the reading limited to one.
std::uint64_t held_in_purses(std::span<const std::string> purses) {
  std::uint64_t sum = 0;
  for (const std::string& text : purses) {
    auto purse = Purse::restore(text);
    if (!purse)
      continue;
    // A figure for display: saturate rather than wrap on absurd counts.
    sum = saturating_add(sum, saturating_units(purse->remaining_coins()));
  }
  return sum;
}

// The alternates form one group whose members accept each other's books. With alternates A and B,
// a book from A serves B, while a book from C serves only C.
bool purse_serves(const std::optional<std::string>& recorded,
                  std::string_view server,
                  std::span<const std::string> alternates) {
  if (!recorded || *recorded == server)
    return true;
  return contains(alternates, *recorded) && contains(alternates, server);
}

// pending_redeem_serves is true only when a pending spend exists, so reading its coins after that
// check is valid.
std::uint64_t held_for(const wallet::Wallet& w, std::string_view server) {
  std::uint64_t sum = 0;
  for (const std::string& text : w.coconut_purses) {
    auto purse = Purse::restore(text);
    if (purse && purse_serves(purse->server, server, w.server_alternates))
      sum = saturating_add(sum, saturating_units(purse->remaining_coins()));
  }
  // The next redemption re-sends a pending one before it spends a book.
  if (pending_redeem_serves(w, server))
    sum = saturating_add(sum, saturating_units(w.pending_spend->coins));
  return sum;
}

std::vector<HeldElsewhere> held_elsewhere(const wallet::Wallet& w, std::string_view server) {
  std::vector<HeldElsewhere> out;
  // Once purse_serves has returned false, recorded must hold a value, because a book without a
  // server serves everywhere. Reading *recorded before that check would be invalid.
  auto add = [&](const std::optional<std::string>& recorded, std::uint64_t tickets) {
    if (tickets == 0 || purse_serves(recorded, server, w.server_alternates))
      return;
    // Merges by exact server name, keeping the order in which servers first appear.
    auto at = std::find_if(out.begin(), out.end(),
                           [&](const HeldElsewhere& h) { return h.server == *recorded; });
    if (at == out.end())
      at = out.insert(out.end(), HeldElsewhere{*recorded, 0});
    at->held = saturating_add(at->held, saturating_units(tickets));
  };
  for (const std::string& text : w.coconut_purses)
    if (auto purse = Purse::restore(text))
      add(purse->server, purse->remaining_coins());
  if (holds_pending_redeem(w))
    add(w.pending_spend->server, w.pending_spend->coins);
  // A withdrawal is finished only at its own server; a refused one is named
  // by the collect instead.
  for (const std::string& text : w.pending_withdrawals)
    if (auto record = summarize_withdrawal(text); record && !record->refused)
      add(record->server, record->total_coins);
  return out;
}

// The index refers to the full list, including skipped entries: after an unreadable book and a
// spent one, the third is returned with index 2.
std::optional<FundedPurse> first_funded_purse(std::span<const std::string> purses) {
  for (std::size_t i = 0; i < purses.size(); ++i) {
    auto purse = Purse::restore(purses[i]);
    if (purse && purse->remaining_coins() > 0)
      return FundedPurse{i, purses[i], std::move(*purse)};
  }
  return std::nullopt;
}

// List order decides: a book with no recorded server or from an alternate is taken ahead of a
// later exact match.
std::optional<FundedPurse> first_funded_purse_for(const wallet::Wallet& w,
                                                  std::string_view server) {
  for (std::size_t i = 0; i < w.coconut_purses.size(); ++i) {
    auto purse = Purse::restore(w.coconut_purses[i]);
    if (purse && purse->remaining_coins() > 0 &&
        purse_serves(purse->server, server, w.server_alternates))
      return FundedPurse{i, w.coconut_purses[i], std::move(*purse)};
  }
  return std::nullopt;
}

// Restores books until one fits, so the cost grows with the unusable books at the front of the
// list.
bool holds_purse_for(const wallet::Wallet& w, std::string_view server) {
  return first_funded_purse_for(w, server).has_value();
}

// A pending spend of another kind does not count. Callers read pending_spend without a further
// check once this returns true.
bool holds_pending_redeem(const wallet::Wallet& w) {
  return w.pending_spend && w.pending_spend->kind == "redeem";
}

bool pending_redeem_serves(const wallet::Wallet& w, std::string_view server) {
  return holds_pending_redeem(w) &&
         purse_serves(w.pending_spend->server, server, w.server_alternates);
}

}  // namespace tolvenmark::credit
