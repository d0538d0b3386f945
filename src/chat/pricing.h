// The built-in price table: what each chat-server model costs at the model
// provider's list price, and its strict reader.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "chat/billing.h"

namespace tolvenmark::chat {

// The table text compiled into the program, parsed on demand.
extern const std::string_view PRICING_JSON;

// One entry as read.
struct RawPrice {
  double in = 0;
  double out = 0;
  std::optional<double> out_text;
  std::optional<double> cached_in;
  std::optional<double> audio_in;
  bool fallback = false;
  std::optional<std::string> tier;
  std::optional<double> per_image;
  std::optional<std::string> label;
};

// The table as read; other top-level keys are ignored.
struct RawTable {
  std::string version;  // empty when absent
  RawPrice default_price;
  std::map<std::string, RawPrice> models;
};

// The reader's message on malformed JSON, a repeated key, a wrong type or a
// missing "in", "out", "default" or "models".
std::expected<RawTable, std::string> read_raw_table(std::string_view text);

class PricingTable {
 public:
  static std::expected<PricingTable, std::string> parse(std::string_view text);

  // The price listed under exactly this id, else the default.
  ModelPrice price(std::string_view model) const;

  const ModelPrice& default_price() const { return default_; }
  const std::string& version() const { return version_; }
  const std::map<std::string, ModelPrice, std::less<>>& models() const { return models_; }
  const std::map<std::string, std::string, std::less<>>& labels() const { return labels_; }

 private:
  ModelPrice default_;
  std::string version_;
  std::map<std::string, ModelPrice, std::less<>> models_;
  std::map<std::string, std::string, std::less<>> labels_;
};

}  // namespace tolvenmark::chat
