// The chat-server double's invoice book.
#include "support/chat_server/invoices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/bech32.h"
#include "crypto/sha2.h"

namespace tolvenmark::testing {
namespace {

// Made-up prices near real ones, so that an invoice reads as it would on a
// deployment: 1 BTC at $100,000 and 1 ZEL at $0.05.
constexpr std::uint64_t kSatoshiPerUsd = 1'000;
// At $0.05 a dollar buys 20 ZEL, which is 20'000'000 units of 10^-6. This goes with the 6 decimals
// payment_option() gives to decimal(); change one and the other must follow.
constexpr std::uint64_t kMicroZelPerUsd = 20'000'000;
// The chain the server watches for ZEL payments makes a block every six
// seconds, counted from a fixed start.
constexpr std::chrono::milliseconds kBlockTime{6000};
// Only report() uses this, to work out a block height from the clock, so no block counter has to
// be kept or saved.
constexpr std::chrono::sys_seconds kChainStart{std::chrono::seconds(1'700'000'000)};

// `units` of 10^-decimals as a decimal text without trailing zeros.
std::string decimal(std::uint64_t units, int decimals) {
  // The scale is 10^decimals, and it splits the units into a whole part and a remainder. A $25
  // invoice is 25'000 satoshi: with 8 decimals the remainder is "00025000", trimmed to "00025",
  // and the text is "0.00025".
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i)
    scale *= 10;
  // The padding keeps the leading zeros of the fraction; without it 25'000 satoshi would read as
  // 0.25.
  std::string fraction = fmt::format("{:0{}}", units % scale, decimals);
  while (!fraction.empty() && fraction.back() == '0')
    fraction.pop_back();
  const std::string whole = fmt::format("{}", units / scale);
  // A whole amount loses its point as well: $5 is 100'000'000 micro-units of ZEL and reads "100".
  return fraction.empty() ? whole : whole + "." + fraction;
}

// A well-formed bech32 address of 20 bytes derived from `label`: a version 0
// witness program for a Bitcoin address, the bare bytes for a chain account.
std::string address(std::string_view hrp, bool witness, std::string_view label) {
  // The address depends on nothing but its arguments, so the same label gives the same address in
  // every run.
  const auto digest = crypto::sha256(common::as_bytes(label));
  std::vector<std::uint8_t> data;
  // The witness version is a 5-bit group of its own, so it goes in front of the regrouped bytes
  // and not through convert_bits().
  if (witness)
    data.push_back(0);
  // The first 20 of the digest's 32 bytes are 160 bits, which make exactly 32 groups of 5 with
  // nothing left to pad.
  const auto groups = common::convert_bits(std::span(digest.data(), 20), 8, 5, true);
  data.insert(data.end(), groups->begin(), groups->end());
  return *common::bech32_encode(hrp, data);
}

// The one way to pay an invoice: ZEL to the server's account with the
// invoice's memo when the page asked for "oru" (a test-network purchase is
// paid so by the faucet), else Bitcoin to an address of the invoice's own.
Json payment_option(const std::string& method, const std::string& id, std::uint64_t usd) {
  // Any other method, also a missing one, falls through to Bitcoin. All ZEL invoices share one
  // destination, so the memo with the invoice id is what tells their payments apart.
  if (method == "oru") {
    const std::string to = address("n", false, "localnet chat server");
    const std::string amount = decimal(usd * kMicroZelPerUsd, 6);
    return Json{{"method", "ZEL"},
                {"uri", fmt::format("zel:{}?amount={}&memo={}", to, amount, id)},
                {"destination", to},
                {"memo", id},
                {"amount", amount},
                {"currency", "ZEL"}};
  }
  // The id is part of the label, so the address itself names the invoice and this option needs no
  // memo.
  const std::string to = address("tb", true, "localnet invoice " + id);
  const std::string amount = decimal(usd * kSatoshiPerUsd, 8);
  return Json{{"method", "BTC"},
              {"uri", fmt::format("bitcoin:{}?amount={}&label={}", to, amount, id)},
              {"destination", to},
              {"amount", amount},
              {"currency", "BTC"}};
}

// A missing field or one that is no string gives an empty text instead of an exception. As an
// invoiceId that matches nothing create() issues, so the request ends like one for an unknown
// invoice.
std::string text_of(const Json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything finer than a millisecond is dropped, so an invoice restored from the books may count as
// raised slightly earlier than it was.
std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// All times here are read through clock_, so the clock passed in decides expiry, auto-pay and the
// reported block height together.
Invoices::Invoices(ChatServer& server, Credit credit, Clock clock)
    : server_(server), credit_(std::move(credit)), clock_(std::move(clock)) {
  server.on("invoice.create", [this](const Json& r) { return create(r); });
  server.on("invoice.status", [this](const Json& r) { return report(r); });
  server.on("invoice.cancel", [this](const Json& r) { return cancel(r); });
}

// The refusal check must come first, because "usd" is read after it with no check of its own. At
// 100'000 KELVO per dollar, a $5 request raises an invoice of 500'000.
Json Invoices::create(const Json& r) {
  if (auto bad = invoice_request_refusal(r))
    return *bad;
  const std::uint64_t usd = r["usd"].get<std::uint64_t>();
  const auto now = clock_();
  std::string id;
  {
    // Taking the number and storing the invoice under one lock gives concurrent requests different
    // ids. The reply is built after the lock is released, from local values alone.
    std::lock_guard l(mutex_);
    id = fmt::format("inv-{}", next_++);
    invoices_[id] = Invoice{pem_id(text_of(r, "publicKey")), usd * kKelvoPerUsd, now, "pending"};
    server_.books_changed();
  }
  return Json{{"invoiceId", id},
              {"amountUsd", usd},
              {"amountKelvo", usd * kKelvoPerUsd},
              {"expiresAt", unix_ms(now + kLifetime)},
              {"instruction", "pay within the hour"},
              {"options", Json::array({payment_option(text_of(r, "method"), id, usd)})},
              {"testnet", r.contains("testnet")}};
}

Json Invoices::report(const Json& r) {
  if (key_order(r) != "v,kind,id,invoiceId,app")
    return check_failure("unexpected request keys: " + key_order(r));
  // This runs before the lock is taken, since settle_due() and pay() lock the same non-recursive
  // mutex. It also means that asking for the status is enough to get a due invoice paid, and the
  // answer already shows it.
  settle_due();
  std::lock_guard l(mutex_);
  // settle_due() returns before expiring anything when auto-pay is off, so expiry is applied here
  // again.
  expire(clock_());
  auto it = invoices_.find(text_of(r, "invoiceId"));
  if (it == invoices_.end())
    return Json{{"kind", "error"}, {"error", "unknown invoice"}};
  const Invoice& inv = it->second;
  // A clock before the chain's start counts as zero, which keeps the height from going negative.
  // At 60'500 ms after the start the height is 10 and the last block was 500 ms ago.
  const auto since = std::max(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - kChainStart),
      std::chrono::milliseconds(0));
  return Json{{"status", inv.status},
              {"entitlement", inv.status == "paid" ? Json{{"kelvo", inv.kelvo}} : Json(nullptr)},
              {"watch", Json{{"connected", true},
                             {"mode", "localnet"},
                             {"height", since / kBlockTime},
                             {"lastBlockAgoMs", (since % kBlockTime).count()}}}};
}

Json Invoices::cancel(const Json& r) {
  if (key_order(r) != "v,kind,id,invoiceId,app")
    return check_failure("unexpected request keys: " + key_order(r));
  std::lock_guard l(mutex_);
  auto it = invoices_.find(text_of(r, "invoiceId"));
  // A paid invoice stays paid: its credit is the account's.
  const bool ok = it != invoices_.end() && it->second.status == "pending";
  // The books are marked only for a real change; an unknown, paid, expired or already cancelled
  // invoice gives "ok" false and leaves them alone.
  if (ok) {
    it->second.status = "cancelled";
    server_.books_changed();
  }
  return Json{{"ok", ok}};
}

// The limit itself counts as too late: an invoice is expired at exactly one hour after it was
// raised. Paid and cancelled invoices keep their status however old they are.
void Invoices::expire(std::chrono::system_clock::time_point now) {
  for (auto& [id, inv] : invoices_)
    if (inv.status == "pending" && now >= inv.raised + kLifetime) {
      inv.status = "expired";
      server_.books_changed();
    }
}

std::optional<std::string> Invoices::pay(const std::string& invoice_id) {
  std::optional<std::string> refused;
  // Paid and credited in one change of the books.
  const bool kept = server_.with_books([&] {
    std::uint64_t kelvo = 0;
    std::string account;
    {
      std::lock_guard l(mutex_);
      // Expiring first refuses an invoice past its hour even if nobody asked for its status since.
      expire(clock_());
      auto it = invoices_.find(invoice_id);
      if (it == invoices_.end()) {
        refused = "no invoice " + invoice_id;
        return;
      }
      // The check and the change to "paid" share one lock, so of two concurrent payments only one
      // gets as far as the credit.
      if (it->second.status != "pending") {
        refused = "invoice " + invoice_id + " is " + it->second.status;
        return;
      }
      it->second.status = "paid";
      // Copied out so that credit_ can run after mutex_ is released; the callback is then free to
      // call back into this object.
      kelvo = it->second.kelvo;
      account = it->second.account;
      server_.books_changed();
    }
    credit_(account, kelvo);
  });
  // A refusal found inside the change keeps its own text; this one is for a change that
  // with_books() reports as not kept.
  if (!kept && !refused)
    refused = ChatServer::kBooksNotKept;
  return refused;
}

// Nothing is paid here. The delay takes effect at the next settle_due(), also for invoices already
// pending, and is counted from when each was raised.
void Invoices::set_auto_pay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard l(mutex_);
  auto_pay_ = delay;
}

std::optional<std::chrono::milliseconds> Invoices::auto_pay() const {
  std::lock_guard l(mutex_);
  return auto_pay_;
}

std::vector<std::string> Invoices::settle_due() {
  std::vector<std::string> due;
  {
    std::lock_guard l(mutex_);
    if (!auto_pay_)
      return due;
    const auto now = clock_();
    // Overdue invoices drop out before the search, so with a delay of an hour or more nothing is
    // ever found due.
    expire(now);
    for (const auto& [id, inv] : invoices_)
      if (inv.status == "pending" && now >= inv.raised + *auto_pay_)
        due.push_back(id);
  }
  std::vector<std::string> paid;
  // pay() takes the lock itself, so it is called after the search has released it. An invoice
  // cancelled in between is refused there and left out of the result.
  for (const auto& id : due)
    if (!pay(id))
      paid.push_back(id);
  return paid;
}

// Reads the status as last marked and expires nothing itself.
std::optional<std::string> Invoices::status(const std::string& invoice_id) const {
  std::lock_guard l(mutex_);
  auto it = invoices_.find(invoice_id);
  if (it == invoices_.end())
    return std::nullopt;
  return it->second.status;
}

Json Invoices::books_state() const {
  std::lock_guard l(mutex_);
  Json list = Json::array();
  for (const auto& [id, inv] : invoices_)
    list.push_back(Json{{"id", id},
                        {"account", inv.account},
                        {"kelvo", inv.kelvo},
                        {"raisedMs", unix_ms(inv.raised)},
                        {"status", inv.status}});
  // The counter is saved too, so that ids go on after a restore instead of being given out twice.
  // The auto-pay delay is not part of the books.
  return Json{{"next", next_}, {"invoices", std::move(list)}};
}

void Invoices::restore_books(const Json& state) {
  static const std::set<std::string> kStatuses = {"pending", "paid", "expired", "cancelled"};
  // Everything is read into a local map first and moved in at the end, so an exception on the way
  // leaves the current invoices untouched.
  std::map<std::string, Invoice> invoices;
  for (const Json& inv : saved_array(state, "invoices")) {
    Invoice invoice{saved_text(inv, "account"), saved_unsigned(inv, "kelvo"),
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(
                        static_cast<std::int64_t>(saved_unsigned(inv, "raisedMs")))),
                    saved_text(inv, "status")};
    if (!kStatuses.contains(invoice.status))
      throw std::runtime_error("an invoice's \"status\" is " + invoice.status);
    invoices[saved_text(inv, "id")] = std::move(invoice);
  }
  // Read before the members are assigned, because this can throw as well.
  const std::uint64_t next = saved_unsigned(state, "next");
  std::lock_guard l(mutex_);
  invoices_ = std::move(invoices);
  next_ = next;
}

std::map<std::string, std::uint64_t> Invoices::owners_of(std::uint64_t kelvo) const {
  std::lock_guard l(mutex_);
  // Ids are "inv-N", raised in the order of N.
  std::vector<std::pair<std::uint64_t, const Invoice*>> paid;
  // The map sorts ids as text, "inv-10" before "inv-2", so the number is parsed out to find the
  // newest. The pointers stay valid because the lock is held to the end.
  for (const auto& [id, inv] : invoices_)
    if (inv.status == "paid")
      paid.emplace_back(std::strtoull(id.c_str() + id.find('-') + 1, nullptr, 10), &inv);
  std::ranges::sort(paid, std::greater{}, [](const auto& p) { return p.first; });
  std::map<std::string, std::uint64_t> owners;
  for (const auto& [n, inv] : paid) {
    if (kelvo == 0)
      break;
    // With 250'000 to give out, a newest paid invoice of 200'000 takes its full amount and the
    // next, of 100'000, takes the remaining 50'000.
    const std::uint64_t share = std::min(kelvo, inv->kelvo);
    // Added up, since one account may have paid several invoices.
    owners[inv->account] += share;
    kelvo -= share;
  }
  return owners;
}

// The order is that of the map's text keys, not the order of raising.
std::vector<std::string> Invoices::ids() const {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, inv] : invoices_)
    out.push_back(id);
  return out;
}

}  // namespace tolvenmark::testing
