// The payment side of the chat-server double.
#include "support/chat_server/federation_side.h"

#include <stdexcept>

#include "common/hex.h"
#include "crypto/sha2.h"
#include "ecash/records.h"
#include "support/signers/json_records.h"

namespace tolvenmark::testing {
namespace {

// An ordinary "no" to a request that passed its checks. It is built here rather than with
// check_failure, so it is not reported to the server's refusal sink.
Json refusal(std::string text) {
  return Json{{"kind", "error"}, {"error", std::move(text)}};
}

// The error in the federation's own shape, {"fed": {"Error": {"message": ...}}}, where refusal()
// answers with a top-level "error" kind.
Json fed_error(std::string message) {
  return Json{{"fed", Json{{"Error", Json{{"message", std::move(message)}}}}}};
}

// A missing member and one that is not a text both read as empty, so callers can pass client input
// straight to the signature check without testing types first.
std::string text_of(const Json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string hex_sha256(std::string_view text) {
  return common::hex_encode(crypto::sha256(common::as_bytes(text)));
}

}  // namespace

// Registers three handlers on the server and keeps the ticket side here: entitlement is spent on
// withdrawals in coconut(), and redeem() turns a verified payment into session credit. Session
// balances stay in the server, the rest in this object under mutex_. The handlers capture this, so
// the object must outlive every request the server handles. With a seed the keys are derived from
// it, otherwise they are generated anew.
FederationSide::FederationSide(ChatServer& server, Options options)
    : server_(server),
      options_(options),
      federation_(options.seed ? test_support::signers::Federation::from_seed(*options.seed,
                                                                              options.threshold,
                                                                              options.signers)
                               : test_support::signers::Federation::generate(options.threshold,
                                                                             options.signers)) {
  server_.on("coconut", [this](const Json& r) { return coconut(r); });
  server_.on("redeem", [this](const Json& r) { return redeem(r); });
  server_.on("entitlement", [this](const Json& r) {
    // The signed text is the account id, ":entitlement:" and the nonce. A withdrawal signs
    // ":withdraw:coconut:" in that place, so a signature made for one kind does not verify for the
    // other.
    const std::string pem = text_of(r, "publicKey");
    if (key_order(r) != "v,kind,id,publicKey,nonce,sig,app" ||
        !signature_valid(pem, pem_id(pem) + ":entitlement:" + text_of(r, "nonce"),
                         text_of(r, "sig")))
      return check_failure("bad account signature");
    std::lock_guard l(mutex_);
    auto it = entitlement_.find(pem_id(pem));
    // An account without an entry has zero; the other methods drop or skip zero figures rather
    // than store them.
    return Json{{"entitlement", it == entitlement_.end() ? 0 : it->second}};
  });
}

void FederationSide::rotate_keys() {
  std::lock_guard l(mutex_);
  federation_ = test_support::signers::Federation::generate(options_.threshold, options_.signers);
  server_.books_changed();
}

// Applies to books begun from now on. A withdrawal already under way keeps the expiration date
// stored when it began, so its shares all carry one date.
void FederationSide::set_book(std::uint64_t total_coins, std::uint32_t expiration_date) {
  std::lock_guard l(mutex_);
  options_.total_coins = total_coins;
  options_.expiration_date = expiration_date;
}

// Shortens only the list of coin signatures in the "Keys" reply; "total_coins" there and the price
// of a book stay as they were.
void FederationSide::limit_coin_signatures(std::optional<std::uint64_t> count) {
  std::lock_guard l(mutex_);
  coin_limit_ = count;
}

// Replaces the announced indices alone, so they can disagree with the signers' keys sent beside
// them; none goes back to the real ones.
void FederationSide::announce_indices(std::optional<std::vector<std::uint64_t>> indices) {
  std::lock_guard l(mutex_);
  indices_ = std::move(indices);
}

void FederationSide::hide_signers(bool hide) {
  std::lock_guard l(mutex_);
  hide_signers_ = hide;
}

// Balances belong to the server's sessions, so this needs no lock of its own and touches no state
// here.
void FederationSide::set_balance(const std::string& session_id, std::uint64_t kelvo) {
  server_.set_session_balance(session_id, kelvo);
}

void FederationSide::set_entitlement(const std::string& account, std::uint64_t kelvo) {
  std::lock_guard l(mutex_);
  if (kelvo == 0)
    entitlement_.erase(account);
  else
    entitlement_[account] = kelvo;
  server_.books_changed();
}

void FederationSide::credit_entitlement(const std::string& account, std::uint64_t kelvo) {
  std::lock_guard l(mutex_);
  if (kelvo > 0)
    entitlement_[account] += kelvo;
  server_.books_changed();
}

std::uint64_t FederationSide::entitlement(const std::string& account) const {
  std::lock_guard l(mutex_);
  auto it = entitlement_.find(account);
  return it == entitlement_.end() ? 0 : it->second;
}

void FederationSide::bad_share_at(std::optional<std::size_t> position) {
  std::lock_guard l(mutex_);
  bad_share_ = position;
}

void FederationSide::keys_error(std::optional<std::string> message) {
  std::lock_guard l(mutex_);
  keys_error_ = std::move(message);
}

// The position counts signers from 0 within one withdrawal, not requests overall. It stays set
// until changed, so the same position keeps failing.
void FederationSide::withdraw_error_at(std::optional<std::size_t> position, std::string message) {
  std::lock_guard l(mutex_);
  withdraw_error_at_ = position;
  withdraw_error_ = std::move(message);
}

// Unlike the error position, this one is cleared when it is reached, so it loses one reply.
void FederationSide::drop_withdraw_at(std::optional<std::size_t> position) {
  std::lock_guard l(mutex_);
  drop_withdraw_at_ = position;
}

void FederationSide::reject_next_redeem(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  reject_redeem_ = std::move(text);
}

std::uint64_t FederationSide::balance(const std::string& session_id) const {
  return server_.session_balance(session_id);
}

int FederationSide::keys_requests() const {
  std::lock_guard l(mutex_);
  return keys_requests_;
}

int FederationSide::redeems_credited() const {
  std::lock_guard l(mutex_);
  return redeems_credited_;
}

// Takes no lock itself: coconut() already holds mutex_ when it calls this.
Json FederationSide::keys_reply() const {
  Json auth = Json::array();
  Json indices = Json::array();
  for (const auto& s : federation_.signers()) {
    // Leaves both "auth_vks" and "indices" empty, while the master key and the signatures are
    // still sent.
    if (hide_signers_)
      break;
    auth.push_back(ecash::to_json(s.vk));
    indices.push_back(s.index);
  }
  // The limit can only lower the count: with 50 coins, a limit of 10 sends 10 signatures and a
  // limit of 80 sends 50.
  std::uint64_t coins = options_.total_coins;
  if (coin_limit_ && *coin_limit_ < coins)
    coins = *coin_limit_;
  Json coin_sigs = Json::array();
  for (const auto& s : federation_.coin_index_signatures(coins))
    coin_sigs.push_back(ecash::to_json(s.signature));
  Json date_sigs = Json::array();
  for (const auto& s : federation_.expiration_date_signatures(options_.expiration_date))
    date_sigs.push_back(ecash::to_json(s.signature));
  Json body = Json::object();
  body["vk"] = ecash::to_json(federation_.master_key());
  body["auth_vks"] = std::move(auth);
  body["indices"] = indices_ ? Json(*indices_) : std::move(indices);
  body["coin_sigs"] = std::move(coin_sigs);
  body["date_sigs"] = std::move(date_sigs);
  body["expiration_date"] = options_.expiration_date;
  body["total_coins"] = options_.total_coins;
  return Json{{"fed", Json{{"Keys", std::move(body)}}}};
}

// Serves both federation requests: "Keys" is a bare text and needs no signature, "Withdraw" is an
// object signed by the account. One call hands out one signer's share, so a client repeats the
// same withdrawal to collect them all.
Json FederationSide::coconut(const Json& r) {
  std::lock_guard l(mutex_);
  const Json& fed = r.contains("fed") ? r["fed"] : Json();
  if (fed == "Keys") {
    // Counted before the error is considered, so keys_requests() includes the requests answered
    // with keys_error_.
    ++keys_requests_;
    if (keys_error_)
      return fed_error(*keys_error_);
    return keys_reply();
  }
  if (!fed.is_object() || !fed.contains("Withdraw"))
    return check_failure("unsupported federation request");
  const std::string pem = text_of(r, "publicKey");
  if (key_order(r) != "v,kind,id,fed,publicKey,nonce,sig,app" ||
      !signature_valid(pem, pem_id(pem) + ":withdraw:coconut:" + text_of(r, "nonce"),
                       text_of(r, "sig")))
    return check_failure("bad account signature");
  const Json& w = fed["Withdraw"];
  // The ecash readers take values of a common::JsonDocument, so the member is written out and
  // parsed again.
  auto doc = common::JsonDocument::parse(w.dump());
  if (!doc)
    return check_failure("bad withdrawal");
  auto pk_v = doc->root().member("user_pk");
  auto req_v = doc->root().member("req");
  if (!pk_v || !req_v)
    return check_failure("bad withdrawal");
  auto pk = ecash::from_json<ecash::PublicKeyUser>(*pk_v);
  auto req = ecash::from_json<ecash::WithdrawalRequest>(*req_v);
  if (!pk || !req)
    return check_failure("bad withdrawal");
  // The withdrawal is the account's, so another account cannot take its shares.
  const std::string account = pem_id(pem);
  // The digest is what makes a repeated request the same withdrawal. The nonce and signature are
  // left out, so a client may sign each request afresh and still continue the book it has paid
  // for.
  const std::string key = hex_sha256(account + ":" + w["user_pk"].dump() + ":" + w["req"].dump());
  const std::size_t signers = federation_.signers().size();
  if (signers == 0)
    return fed_error("no such signer");
  auto found = withdrawals_.find(key);
  if (found == withdrawals_.end()) {
    // A book is charged when its withdrawal begins, once, whole, and only
    // for a request the signers would sign, against the asking account's
    // own entitlement.
    const std::uint64_t value = options_.total_coins * 1000;
    auto left = entitlement_.find(account);
    if (left == entitlement_.end() || left->second < value)
      return refusal("not enough entitlement for a ticket book");
    // A trial signature by the first signer, its result thrown away: a request that cannot be
    // signed returns here before anything is charged or stored.
    if (auto checked = federation_.blind_sign(0, *req, *pk, options_.expiration_date, 1);
        !checked)
      return fed_error(checked.error().message());
    // With 50 coins a book costs 50 * 1000 = 50000. An account holding 120000 is left with 70000,
    // then 20000, and a third book is refused. An account that reaches exactly 0 loses its entry.
    if ((left->second -= value) == 0)
      entitlement_.erase(left);
    found = withdrawals_.emplace(key, Withdrawal{next_withdrawal_++, options_.expiration_date, 0, {}})
                .first;
    // The entry just added has the latest seq, so it is the last to be forgotten, and erasing
    // others from a std::map leaves found valid.
    forget_old_withdrawals();
    server_.books_changed();
  }
  Withdrawal& withdrawal = found->second;
  // With 3 signers, requests 0, 1 and 2 go to positions 0, 1 and 2, and request 3 returns to
  // position 0, where the kept share is sent again.
  const std::size_t at = withdrawal.requests % signers;
  // Returns before the request is counted, so the next try meets the same position. The book is
  // already paid for by then, and trying again does not charge it twice.
  if (withdraw_error_at_ && *withdraw_error_at_ == at)
    return fed_error(withdraw_error_);
  // Shares are made in order, one per counted request, so a missing share is always the next to
  // append and its index equals at.
  if (at >= withdrawal.shares.size()) {
    auto share = federation_.blind_sign(at, *req, *pk, withdrawal.expiration_date, 1);
    if (!share)
      return fed_error(share.error().message());
    ecash::BlindedSignature blinded = *share;
    // The altered share is the one kept, so later rounds send the same bad share even after
    // bad_share_ is cleared.
    if (bad_share_ && *bad_share_ == at)
      blinded.c = blinded.c + blinded.h;  // no longer this signer's signature
    withdrawal.shares.push_back(ecash::to_json(blinded));
  }
  // Counted only once the share exists. The count is part of the saved books, so the change is
  // marked even when the share was an old one.
  ++withdrawal.requests;
  server_.books_changed();
  if (drop_withdraw_at_ && *drop_withdraw_at_ == at) {
    // The request is already counted here, so the next one for this withdrawal moves on to the
    // following signer.
    drop_withdraw_at_.reset();
    server_.drop_after("coconut", 1);
  }
  return Json{{"fed", Json{{"Withdraw", Json{{"blinded", withdrawal.shares[at]}}}}}};
}

// Drops the withdrawals that began first. The map is ordered by digest, not by age, so each pass
// searches for the lowest seq. The caller holds mutex_.
void FederationSide::forget_old_withdrawals() {
  while (withdrawals_.size() > kKeptWithdrawals) {
    auto oldest = withdrawals_.begin();
    for (auto it = withdrawals_.begin(); it != withdrawals_.end(); ++it)
      if (it->second.seq < oldest->second.seq)
        oldest = it;
    withdrawals_.erase(oldest);
  }
}

// What must survive a restart: money, withdrawals in progress and payments already taken. The test
// modes, the request counters and the federation's keys are not included.
Json FederationSide::books_state() const {
  std::lock_guard l(mutex_);
  Json withdrawals = Json::array();
  for (const auto& [id, w] : withdrawals_)
    withdrawals.push_back(Json{{"id", id},
                               {"seq", w.seq},
                               {"expirationDate", w.expiration_date},
                               {"requests", w.requests},
                               {"shares", w.shares}});
  Json spent = Json::array();
  // Serial numbers are raw bytes held in a string, and JSON text must be valid UTF-8, hence the
  // hex.
  for (const auto& serial : federation_.spent())
    spent.push_back(common::hex_encode(common::as_bytes(serial)));
  return Json{{"entitlement", Json(entitlement_)},
              {"nextWithdrawal", next_withdrawal_},
              {"withdrawals", std::move(withdrawals)},
              {"credited", Json(credited_)},
              {"spentSerials", std::move(spent)}};
}

// Reads everything into local values first and assigns the members only at the end, so a malformed
// state throws std::runtime_error with the current books untouched.
void FederationSide::restore_books(const Json& state, const Owners& owners) {
  auto saved = state.find("entitlement");
  if (saved == state.end())
    throw std::runtime_error("no \"entitlement\"");
  std::map<std::string, std::uint64_t> entitlement;
  // A single number is a total not divided by account; it is accepted only when owners is given to
  // turn it into figures per account.
  if (saved->is_number_unsigned() && owners)
    entitlement = owners(saved->get<std::uint64_t>());
  else if (saved->is_object())
    for (const auto& [account, kelvo] : saved->items()) {
      if (!kelvo.is_number_unsigned())
        throw std::runtime_error("an account's \"entitlement\" is not an unsigned number");
      if (kelvo.get<std::uint64_t>() > 0)
        entitlement[account] = kelvo.get<std::uint64_t>();
    }
  else
    throw std::runtime_error("\"entitlement\" is not by account");
  std::map<std::string, Withdrawal> withdrawals;
  for (const Json& w : saved_array(state, "withdrawals")) {
    Withdrawal withdrawal{saved_unsigned(w, "seq"),
                          static_cast<std::uint32_t>(saved_unsigned(w, "expirationDate")),
                          saved_unsigned(w, "requests"),
                          {}};
    for (const Json& share : saved_array(w, "shares")) {
      if (!share.is_object())
        throw std::runtime_error("a share is not an object");
      withdrawal.shares.push_back(share);
    }
    withdrawals[saved_text(w, "id")] = std::move(withdrawal);
  }
  std::set<std::string> credited;
  for (const Json& c : saved_array(state, "credited")) {
    if (!c.is_string())
      throw std::runtime_error("a credited payment is not a text");
    credited.insert(c.get<std::string>());
  }
  std::set<std::string> spent;
  for (const Json& serial : saved_array(state, "spentSerials")) {
    if (!serial.is_string())
      throw std::runtime_error("a spent serial number is not a text");
    auto bytes = common::hex_decode(serial.get<std::string>());
    if (!bytes)
      throw std::runtime_error("a spent serial number is not hex");
    spent.emplace(bytes->begin(), bytes->end());
  }
  // The last read that can throw for a malformed state, so it comes before the lock and the first
  // assignment. Restoring the counter keeps new withdrawals later in seq than the saved ones.
  const std::uint64_t next = saved_unsigned(state, "nextWithdrawal");
  std::lock_guard l(mutex_);
  entitlement_ = std::move(entitlement);
  next_withdrawal_ = next;
  withdrawals_ = std::move(withdrawals);
  credited_ = std::move(credited);
  federation_.restore_spent(std::move(spent));
}

std::size_t FederationSide::withdrawals() const {
  std::lock_guard l(mutex_);
  return withdrawals_.size();
}

// Credits a payment once and answers with the session's balance. Repeats are recognised before
// verification, so a client that lost the reply can send the same payment again.
Json FederationSide::redeem(const Json& r) {
  std::lock_guard l(mutex_);
  // This check also guarantees that "payment", "pay_info" and "spend_date" exist, which the
  // lookups below rely on.
  if (key_order(r) != "v,kind,id,sessionId,payment,pay_info,spend_date,app")
    return check_failure("bad redeem request");
  if (reject_redeem_) {
    // Used up by one request. It comes before the test for a repeat, so even a payment already
    // credited is refused once, and nothing is recorded.
    std::string text = std::move(*reject_redeem_);
    reject_redeem_.reset();
    return refusal(std::move(text));
  }
  const std::string session = text_of(r, "sessionId");
  // The session is not part of the digest: the same payment sent under another session earns no
  // second credit and is answered with that other session's balance.
  const std::string key =
      hex_sha256(r["payment"].dump() + r["pay_info"].dump() + r["spend_date"].dump());
  // The balance the session holds now, paid turns taken off: the figure its
  // next turn starts from.
  if (credited_.contains(key))
    return Json{{"balance", server_.session_balance(session)}};
  auto doc = common::JsonDocument::parse(r["payment"].dump());
  if (!doc)
    return check_failure("invalid payment: unreadable");
  auto payment = test_support::signers::payment_from_json(doc->root());
  if (!payment || !r["pay_info"].is_array() || r["pay_info"].size() != ecash::kPayInfoSize ||
      !r["spend_date"].is_number_unsigned())
    return check_failure("invalid payment: malformed");
  ecash::PayInfo pay_info;
  for (std::size_t i = 0; i < ecash::kPayInfoSize; ++i)
    pay_info.payinfo[i] = r["pay_info"][i].get<std::uint8_t>();
  auto ok = federation_.verify_spend(*payment, pay_info, r["spend_date"].get<std::uint32_t>());
  if (!ok)
    return check_failure("invalid payment: " + ok.error().message());
  // Recorded only after verification, so a payment that failed is checked afresh when sent again.
  credited_.insert(key);
  ++redeems_credited_;
  // The same rate as for a book, 1000 per coin: a payment with a spend value of 5 adds 5000.
  server_.credit_session(session, payment->spend_value * 1000);
  server_.books_changed();
  return Json{{"balance", server_.session_balance(session)}};
}

}  // namespace tolvenmark::testing
