/*
 * Builds a chat-server double whose signer federation, invoices, prices and usage figures work
 * together, and keeps its books on disk when given a state folder. The server is the hub: it calls
 * back into charge and usage for a reply's figures, and into write_books when it has a change to
 * keep. A paid invoice credits its account's entitlement at the federation. A failed write rolls
 * server, federation and invoices back to the last kept snapshot, so memory and disk agree.
 */
#include "localnet/chat_model.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "chat/billing.h"
#include "chat/price_check.h"
#include "chat/pricing.h"
#include "localnet/state_file.h"

namespace tolvenmark::localnet {
namespace {

using testing::Json;

// Whole days, so a restart on the same day announces the same books.
std::uint32_t book_expiry(std::chrono::system_clock::time_point now) {
  // Flooring drops the time of day, so at any hour of day 20000 since the epoch the result is
  // (20000 + 30) × 86400 = 1730592000.
  const auto today = std::chrono::floor<std::chrono::days>(now);
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        (today + std::chrono::days(30)).time_since_epoch())
                                        .count());
}

Json catalogue() {
  return Json::array({Json{{"model", kFreeModel},
                           {"label", "Localnet free"},
                           {"vendor", "Pollinations"},
                           {"kind", "text"},
                           {"tier", "free"},
                           {"timeoutMs", 120000}},
                      Json{{"model", kPaidModel},
                           {"label", "GPT-5.4 mini"},
                           {"vendor", "OpenAI"},
                           {"kind", "text"},
                           {"tier", "paid"},
                           {"rate", Json{{"in", 75000}, {"out", 450000}}},
                           {"timeoutMs", 120000}}});
}

// The contains test comes first because operator[] on a const Json must not be given a missing
// key. A missing or non-string model becomes an empty name.
std::string model_of(const Json& request) {
  return request.contains("model") && request["model"].is_string()
             ? request["model"].get<std::string>()
             : std::string();
}

// The client's estimate: a message's text counts with the line feed after it.
chat::TokenUsage estimated_tokens(const Json& request, const std::string& text) {
  // Messages of 5 and 2 characters give 6 + 3 = 9. An entry without string content adds nothing,
  // not even its line feed.
  std::uint64_t chars = 0;
  if (request.contains("messages") && request["messages"].is_array())
    for (const Json& m : request["messages"])
      if (m.is_object() && m.contains("content") && m["content"].is_string())
        chars += chat::count_scalars(m["content"].get_ref<const std::string&>()) + 1;
  chat::TokenUsage tokens;
  tokens.input_tokens = chat::estimate_tokens(chars);
  tokens.text_output_tokens = chat::estimate_tokens(chat::count_scalars(text));
  return tokens;
}

}  // namespace

ChatModel::ChatModel(ChatModelOptions options)
    : auto_pay_delay_(options.auto_pay_delay), state_(std::move(options.state)) {
  testing::FederationSide::Options f;
  f.total_coins = 100;
  f.expiration_date = book_expiry(std::chrono::system_clock::now());
  f.seed = options.federation_seed;
  federation_ = std::make_unique<testing::FederationSide>(server_, f);
  // The callback holds a bare pointer to the federation. It stays valid because invoices_ is
  // declared after federation_ and so is destroyed first.
  invoices_ = std::make_unique<testing::Invoices>(
      server_, [fed = federation_.get()](const std::string& account, std::uint64_t kelvo) {
        fed->credit_entitlement(account, kelvo);
      });
  server_.set_catalogue(catalogue(), Json::array());
  server_.set_chat_pricing(
      [this](const Json& request, const std::string& text) { return charge(request, text); });
  server_.set_chat_usage([this](const Json& request, const std::string& text,
                                std::uint64_t charge) { return usage(request, text, charge); });
  set_auto_pay(options.auto_pay);
  // write_books falls back on kept_books_, so the snapshot has to exist before the server can call
  // it. Should the rewrite of old-form books fail, the fallback is this snapshot, taken after the
  // restore.
  if (!state_.empty()) {
    const bool old_form = read_books();
    kept_books_ = Json::parse(books_now().dump());  // as read back from disk
    server_.keep_books([this] { return write_books(); });
    if (old_form)
      write_books();
  }
}

// False means that no file was opened or that the books are already in the current form; neither
// calls for a rewrite. A parse or restore error throws out of the constructor, so a half-restored
// model never comes into use.
bool ChatModel::read_books() {
  const auto path = state_ / kBooksFile;
  std::ifstream in(path);
  if (!in)
    return false;  // a server that never kept books
  std::stringstream text;
  text << in.rdbuf();
  try {
    const Json books = Json::parse(text.str());
    if (testing::saved_unsigned(books, "version") != 1)
      throw std::runtime_error("unknown version");
    server_.restore_sessions(books.at("chat"));
    // The invoices first: books kept with one entitlement for all accounts
    // give it to the accounts that paid for it.
    invoices_->restore_books(books.at("invoices"));
    federation_->restore_books(books.at("federation"),
                               [this](std::uint64_t kelvo) { return invoices_->owners_of(kelvo); });
    return books.at("federation").at("entitlement").is_number();
  } catch (const std::exception& e) {
    throw std::runtime_error("the chat server's books in " + path.string() +
                             " do not read (" + e.what() +
                             "); move the file away to start with empty books");
  }
}

// The keys set here are the ones read_books and the rollback in write_books look up, so a renamed
// key makes books already on disk unreadable.
Json ChatModel::books_now() const {
  Json books = Json::object();
  books["version"] = 1;
  books["chat"] = server_.sessions_state();
  books["federation"] = federation_->books_state();
  books["invoices"] = invoices_->books_state();
  return books;
}

// The result goes back to the server through keep_books: true once the text is written, false when
// the change was undone. kept_books_ moves on after write_state_file has returned, so it does not
// get ahead of the file.
bool ChatModel::write_books() {
  const std::string text = books_now().dump();
  try {
    write_state_file(state_, kBooksFile, text);
    kept_books_ = Json::parse(text);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "tolvenmark-localnet: cannot keep the chat server's books (%s); the change is "
                 "undone\n",
                 e.what());
  }
  // What is on disk is what the server holds: the change never happened.
  server_.restore_sessions(kept_books_.at("chat"));
  federation_->restore_books(kept_books_.at("federation"));
  invoices_->restore_books(kept_books_.at("invoices"));
  return false;
}

void ChatModel::set_address(const std::string& address) {
  server_.set_catalogue(catalogue(), Json::array({address}));
}

Json ChatModel::usage(const Json& request, const std::string& text, std::uint64_t charge) const {
  const chat::TokenUsage tokens = estimated_tokens(request, text);
  const std::string model = model_of(request);
  Json billing = Json::object();
  billing["priceKelvo"] = charge;
  // If the price table does not parse, billing holds priceKelvo alone.
  if (auto table = chat::PricingTable::parse(chat::PRICING_JSON)) {
    const chat::ModelPrice price = table->price(model);
    // What the provider would be paid: nothing for a turn served free.
    billing["costKelvo"] =
        charge == 0 ? 0.0 : chat::compute_billing(price, tokens, 0, true, 1.0).fair_cost;
    billing["estimated"] = true;
    billing["fallbackPrice"] = charge > 0 && price.fallback;
    billing["model"] = model;
    billing["pricingVersion"] = table->version();
  }
  return Json{{"inputTokens", tokens.input_tokens},
              {"outputTokens", tokens.text_output_tokens},
              {"billing", std::move(billing)}};
}

// With the overcharge on, a fair price of 100 becomes 4 × 100 + 51 = 451. The added 51 keeps the
// result above a fair price of 0, which is also what a request without an estimate counts as.
std::uint64_t ChatModel::charge(const Json& request, const std::string& text) const {
  const std::string model = model_of(request);
  const Json messages = request.contains("messages") ? request["messages"] : Json();
  const std::uint64_t fair = chat::fair_price_estimate(model, messages, text).value_or(0);
  return overcharge_ ? 4 * fair + 51 : fair;
}

void ChatModel::set_overcharge(bool on) {
  overcharge_ = on;
}

// The federation does the misbehaving; bad_share_ just remembers the setting for switches(). Index
// 0 is the first signer, and nullopt ends it.
void ChatModel::set_bad_share(bool on) {
  bad_share_ = on;
  federation_->bad_share_at(on ? std::optional<std::size_t>(0) : std::nullopt);
}

void ChatModel::set_auto_pay(bool on) {
  invoices_->set_auto_pay(on ? std::optional(auto_pay_delay_) : std::nullopt);
}

nlohmann::json ChatModel::switches() const {
  return nlohmann::json{{"overcharge", overcharge_.load()},
                        {"badShare", bad_share_.load()},
                        {"autoPay", invoices_->auto_pay().has_value()}};
}

}  // namespace tolvenmark::localnet
