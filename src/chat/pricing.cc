// The embedded price table and its reader.
#include "chat/pricing.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/json_reader.h"

namespace tolvenmark::chat {

// Standard (non-batch) paid list prices in US dollars per million tokens.
const std::string_view PRICING_JSON = R"json({
  "schema": "tolvenr/pricing@1",
  "version": "2026-08-27",
  "source": "https://ai.google.dev/gemini-api/docs/pricing",
  "tier": "paid-standard",
  "currency": "USD",
  "unit": "per_1m_tokens",
  "note": "Standard, non-batch paid list prices. Output prices include thinking tokens. For image models \"out\" is the image-token rate and \"out_text\" the text and thinking output rate. The operator's markup is configured on the server and is never stored here.",
  "default": {"label": "unknown model (conservative fallback)", "in": 1.5, "out": 9, "cached_in": 0.15, "audio_in": 3, "fallback": true},
  "models": {
    "gemini-3.6-flash": {"label": "Gemini 3.6 Flash", "in": 0.75, "out": 3.75, "cached_in": 0.075, "tier": "free-tier", "note": "launch price, valid until the provider's announced expiry; verified against the price page on 2026-08-27"},
    "gemini-3.5-flash": {"label": "Gemini 3.5 Flash", "in": 1.5, "out": 9, "cached_in": 0.15, "tier": "free-tier"},
    "gemini-3.5-flash-lite": {"label": "Gemini 3.5 Flash-Lite", "in": 0.3, "out": 2.5, "cached_in": 0.03, "audio_in": 0.3, "tier": "free-tier"},
    "gemini-3.1-flash-lite": {"label": "Gemini 3.1 Flash-Lite", "in": 0.25, "out": 1.5, "cached_in": 0.025, "audio_in": 0.5, "tier": "free-tier"},
    "gemini-3-flash-preview": {"label": "Gemini 3 Flash Preview", "in": 0.5, "out": 3, "cached_in": 0.05, "audio_in": 1, "tier": "free-tier"},
    "gemini-flash-latest": {"label": "Gemini Flash (floating alias)", "in": 1.5, "out": 9, "cached_in": 0.15, "tier": "free-tier", "floating": true, "note": "the provider may repoint this alias; priced at the dearest model of its family"},
    "gemini-3.1-flash-lite-image": {"label": "Nano Banana 2 Lite", "in": 0.25, "out": 30, "out_text": 1.5, "note": "picture tokens at out, text and thinking output at out_text"},
    "gemini-3.1-flash-image": {"label": "Nano Banana 2", "in": 0.5, "out": 60, "cached_in": 0.05, "out_text": 3, "note": "picture tokens at out, text and thinking output at out_text"},
    "gemini-2.5-flash-image": {"label": "Nano Banana", "in": 0.3, "out": 30, "cached_in": 0.03, "note": "one rate for picture and text output"},
    "pollinations-512": {"label": "Pollinations 512px (free)", "in": 0, "out": 0, "tier": "free", "note": "served without charge"},
    "pollinations-1024": {"label": "Pollinations 1024px (free)", "in": 0, "out": 0, "tier": "free", "note": "served without charge"},
    "pollinations-1536": {"label": "Pollinations 1536px (free)", "in": 0, "out": 0, "tier": "free", "note": "served without charge"},
    "llama-3.3-70b-versatile": {"label": "Llama 3.3 70B (groq)", "in": 0.59, "out": 0.79, "tier": "free-tier"},
    "llama-3.1-8b-instant": {"label": "Llama 3.1 8B (groq)", "in": 0.05, "out": 0.08, "tier": "free-tier"},
    "flux-schnell": {"label": "FLUX.1 schnell (cloudflare, free tier)", "in": 0, "out": 0, "per_image": 0.001, "tier": "free-tier", "note": "priced per picture beyond the free allowance"},
    "openai/gpt-oss-20b": {"label": "GPT-OSS 20B (groq)", "in": 0.1, "out": 0.5, "tier": "free-tier"},
    "openai/gpt-oss-120b": {"label": "GPT-OSS 120B (groq)", "in": 0.15, "out": 0.75, "tier": "free-tier"},
    "moonshotai/kimi-k2-instruct": {"label": "Kimi K2 (groq)", "in": 1, "out": 3, "tier": "free-tier"},
    "qwen/qwen3-32b": {"label": "Qwen3 32B (groq)", "in": 0.29, "out": 0.59, "tier": "free-tier"},
    "qwen/qwen3.6-27b": {"label": "Qwen3.6 27B (groq, approx)", "in": 0.29, "out": 0.59, "tier": "free-tier", "note": "approximate, still to be verified"},
    "groq/compound": {"label": "Compound (groq agentic, approx)", "in": 0.15, "out": 0.75, "tier": "free-tier", "note": "approximate, still to be verified"},
    "groq/compound-mini": {"label": "Compound-mini (groq agentic, approx)", "in": 0.1, "out": 0.5, "tier": "free-tier", "note": "approximate, still to be verified"},
    "allam-2-7b": {"label": "Allam 2 7B (groq, approx)", "in": 0.05, "out": 0.08, "tier": "free-tier", "note": "approximate, still to be verified"},
    "gpt-5.4-nano": {"label": "GPT-5.4 nano", "in": 0.2, "out": 1.25, "cached_in": 0.02, "note": "verified against the price page on 2026-08-27"},
    "gpt-5.4-mini": {"label": "GPT-5.4 mini", "in": 0.75, "out": 4.5, "cached_in": 0.075, "note": "verified against the price page on 2026-08-27"},
    "gpt-5.4": {"label": "GPT-5.4", "in": 2.5, "out": 15, "cached_in": 0.25, "note": "verified against the price page on 2026-08-27"}
  }
})json";

namespace {

using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;

// Integers and fractions both pass, so "out": 9 reads as 9.0, while a quoted "9" is a type error.
std::expected<double, JsonError> number(JsonView v) {
  if (!v.json().is_number())
    return std::unexpected(v.invalid_type("f64"));
  return v.json().get<double>();
}

// Three outcomes are kept apart: an error for a value of the wrong type, an empty optional for an
// absent key, and the number. The outer result must be tested before the inner optional, here and
// in the callers.
std::expected<std::optional<double>, JsonError> opt_number(const JsonRecord& r, std::size_t i) {
  auto v = r.optional(i);
  if (!v)
    return std::unexpected(v.error());
  if (!*v)
    return std::optional<double>();
  auto n = number(**v);
  if (!n)
    return std::unexpected(n.error());
  return std::optional<double>(*n);
}

// Same three outcomes as opt_number. The text is copied into its own string, so it stays valid
// after read_raw_table drops the parsed document.
std::expected<std::optional<std::string>, JsonError> opt_text(const JsonRecord& r, std::size_t i) {
  auto v = r.optional(i);
  if (!v)
    return std::unexpected(v.error());
  if (!*v)
    return std::optional<std::string>();
  auto s = (*v)->as_string();
  if (!s)
    return std::unexpected(s.error());
  return std::optional<std::string>(std::string(*s));
}

std::expected<RawPrice, JsonError> read_price(JsonView v) {
  // The position of a name in this list is the index used for it below: "in" is 0, "fallback" 5,
  // "per_image" 7, "label" 8. A name put in the middle shifts those after it and would silently
  // fill the wrong fields, so append new ones at the end. Keys not named here, such as "note", do
  // not reach RawPrice.
  auto rec = JsonRecord::open(v,
                              {{"in"},
                               {"out"},
                               {"out_text"},
                               {"cached_in"},
                               {"audio_in"},
                               {"fallback"},
                               {"tier"},
                               {"per_image"},
                               {"label"}},
                              RecordForm::kObjectOnly, "struct RawPrice");
  if (!rec)
    return std::unexpected(rec.error());
  RawPrice p;
  auto in = rec->require(0);
  if (!in)
    return std::unexpected(in.error());
  auto in_value = number(*in);
  if (!in_value)
    return std::unexpected(in_value.error());
  p.in = *in_value;
  auto out = rec->require(1);
  if (!out)
    return std::unexpected(out.error());
  auto out_value = number(*out);
  if (!out_value)
    return std::unexpected(out_value.error());
  p.out = *out_value;
  // Pairs each optional rate's index with the field it fills; 5 and 6 are left out because
  // "fallback" and "tier" are not numbers. An absent rate stays empty and does not become 0, so
  // later code can tell "not listed" from "costs nothing".
  for (auto [index, field] : {std::pair{2u, &RawPrice::out_text}, std::pair{3u, &RawPrice::cached_in},
                              std::pair{4u, &RawPrice::audio_in}, std::pair{7u, &RawPrice::per_image}}) {
    auto n = opt_number(*rec, index);
    if (!n)
      return std::unexpected(n.error());
    p.*field = *n;
  }
  auto fallback = rec->optional(5);
  if (!fallback)
    return std::unexpected(fallback.error());
  // The test above catches only a read error; this one asks whether the key is there. Without it
  // the flag keeps its initial false.
  if (*fallback) {
    auto b = (*fallback)->as_bool();
    if (!b)
      return std::unexpected(b.error());
    p.fallback = *b;
  }
  auto tier = opt_text(*rec, 6);
  if (!tier)
    return std::unexpected(tier.error());
  p.tier = std::move(*tier);
  auto label = opt_text(*rec, 8);
  if (!label)
    return std::unexpected(label.error());
  p.label = std::move(*label);
  return p;
}

// Reads the top level, where only "version" may be missing. The first error anywhere ends the
// reading, so a single bad model entry refuses the whole table and no partly filled one gets out.
std::expected<RawTable, JsonError> read_table(JsonView root) {
  auto rec = JsonRecord::open(root, {{"version"}, {"default"}, {"models"}}, RecordForm::kObjectOnly,
                              "struct RawTable");
  if (!rec)
    return std::unexpected(rec.error());
  RawTable t;
  auto version = opt_text(*rec, 0);
  if (!version)
    return std::unexpected(version.error());
  t.version = version->value_or("");
  auto def = rec->require(1);
  if (!def)
    return std::unexpected(def.error());
  // The default goes through the same reader as a model, so it too needs "in" and "out".
  auto def_price = read_price(*def);
  if (!def_price)
    return std::unexpected(def_price.error());
  t.default_price = std::move(*def_price);
  auto models = rec->require(2);
  if (!models)
    return std::unexpected(models.error());
  // Must precede the loop: items() on an array would hand out the positions "0", "1" and so on as
  // if they were model ids.
  if (!models->is_object())
    return std::unexpected(models->invalid_type("a map"));
  // Keys are unique: the reader refuses repeats.
  for (const auto& item : models->json().items()) {
    // The lookup is dereferenced untested because the key comes from this very object. It is
    // needed because read_price takes a JsonView, not the bare value the loop yields.
    auto entry = read_price(*models->member(item.key()));
    if (!entry)
      return std::unexpected(entry.error());
    t.models.emplace(item.key(), std::move(*entry));
  }
  return t;
}

// Carries over everything but the label, which PricingTable keeps in a map of its own. Empty
// optional rates are passed on empty.
ModelPrice to_price(const RawPrice& raw) {
  ModelPrice p;
  p.in = raw.in;
  p.out = raw.out;
  p.cached_in = raw.cached_in;
  p.audio_in = raw.audio_in;
  p.out_text = raw.out_text;
  p.per_image = raw.per_image;
  p.fallback = raw.fallback;
  // An entry without a tier is standard: "gpt-5.4" has none and gets kStandard, while
  // "llama-3.1-8b-instant" has its "free-tier" text mapped by price_tier.
  p.tier = raw.tier ? price_tier(std::string_view(*raw.tier)) : PriceTier::kStandard;
  return p;
}

}  // namespace

// Parsing and reading fail with the same error type, and both are reduced to their message text
// here. The document lives until the end of this function, long enough for the views read_table
// works on; the returned table owns its strings.
std::expected<RawTable, std::string> read_raw_table(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::unexpected(doc.error().message());
  auto table = read_table(doc->root());
  if (!table)
    return std::unexpected(table.error().message());
  // The move is spelled out because the error type changes from JsonError to string, so returning
  // `table` itself would not do.
  return std::move(*table);
}

// Turns the raw table into the form used for lookups, passing on the reader's message on failure.
// Each call reads the text anew and shares nothing with earlier tables.
std::expected<PricingTable, std::string> PricingTable::parse(std::string_view text) {
  auto raw = read_raw_table(text);
  if (!raw)
    return std::unexpected(std::move(raw.error()));
  PricingTable t;
  for (const auto& [id, entry] : raw->models) {
    t.models_.emplace(id, to_price(entry));
    // Only labelled entries get into labels_, so an id missing there may still have a price in
    // models_.
    if (entry.label)
      t.labels_.emplace(id, *entry.label);
  }
  t.default_ = to_price(raw->default_price);
  // Has to follow the conversion, which copies the flag as read and would overwrite it. Set
  // whatever the text says, it lets fair_price_estimate notice that a model was not listed and
  // give no estimate.
  t.default_.fallback = true;
  t.version_ = std::move(raw->version);
  return t;
}

// The match is exact and case-sensitive: "gpt-5.4" costs 2.5 in and 15 out, while "GPT-5.4" gets
// the default 1.5 and 9 with fallback set. The map's std::less<> lets find take the view without
// building a string. The result is a copy, so it may outlive the table, as it does not with
// default_price().
ModelPrice PricingTable::price(std::string_view model) const {
  if (auto it = models_.find(model); it != models_.end())
    return it->second;
  return default_;
}

}  // namespace tolvenmark::chat
