#include "localnet/chat_model.h"

#include "chat/price_check.h"

namespace tolvenmark::localnet {
namespace {

using testing::Json;

// Whole days, so a restart on the same day announces the same books.
std::uint32_t book_expiry(std::chrono::system_clock::time_point now) {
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

}  // namespace

ChatModel::ChatModel(ChatModelOptions options) : auto_pay_delay_(options.auto_pay_delay) {
  testing::FederationSide::Options f;
  f.total_coins = 100;
  f.expiration_date = book_expiry(std::chrono::system_clock::now());
  f.seed = options.federation_seed;
  federation_ = std::make_unique<testing::FederationSide>(server_, f);
  invoices_ = std::make_unique<testing::Invoices>(
      server_, [fed = federation_.get()](std::uint64_t kelvo) { fed->credit_entitlement(kelvo); });
  server_.set_catalogue(catalogue(), Json::array());
  server_.set_chat_pricing(
      [this](const Json& request, const std::string& text) { return charge(request, text); });
  set_auto_pay(options.auto_pay);
}

void ChatModel::set_address(const std::string& address) {
  server_.set_catalogue(catalogue(), Json::array({address}));
}

std::uint64_t ChatModel::charge(const Json& request, const std::string& text) const {
  const std::string model = request.contains("model") && request["model"].is_string()
                                ? request["model"].get<std::string>()
                                : std::string();
  const Json messages = request.contains("messages") ? request["messages"] : Json();
  const std::uint64_t fair = chat::fair_price_estimate(model, messages, text).value_or(0);
  return overcharge_ ? 4 * fair + 51 : fair;
}

void ChatModel::set_overcharge(bool on) {
  overcharge_ = on;
}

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
