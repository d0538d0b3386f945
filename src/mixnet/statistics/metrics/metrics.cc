/*
 * Counts named metrics for the whole process. A count call sanitises the name, looks it up in a
 * sharded map and applies the change under that shard's read lock. On a miss it creates an integer
 * counter, enters it in the registry, then in the map, and tries once more. The values are
 * atomics, so threads can count on an existing metric at the same time without an exclusive lock.
 */
#include "mixnet/statistics/metrics/metrics.h"
#include "common/debug_text.h"

#include <fmt/core.h>

#include <bit>
#include <functional>

#include "common/log.h"

namespace tolvenmark::mixnet::statistics::metrics {

namespace {

constexpr std::string_view kTag = "[zel_metrics] ";

bool ascii_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One character and its byte length; a malformed byte counts as one character.
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  // A length of 1 keeps the caller's scan moving: after a truncated sequence it resumes at the
  // very next byte.
  if (len == 0 || i + len > s.size())
    return {0xFFFD, 1};
  char32_t c = len == 1 ? b : (b & (0x7F >> len));
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80)
      return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

bool valid_metric_name(std::string_view name) {
  if (name.empty())
    return false;
  // A name is valid exactly when sanitising leaves it unchanged. The empty name would pass this
  // test too, hence the check above.
  return sanitize_metric_name(name) == name;
}

}  // namespace

std::expected<Desc, std::string> make_desc(std::string fq_name, std::string help) {
  if (!valid_metric_name(fq_name))
    return std::unexpected(fmt::format("'{}' is not a valid metric name", fq_name));
  if (help.empty())
    return std::unexpected(std::string("empty help string"));
  return Desc{std::move(fq_name), std::move(help)};
}

std::expected<void, std::string> Registry::register_collector(std::shared_ptr<const Collector> c) {
  auto descs = c->desc();
  if (descs.empty())
    return std::unexpected(std::string("collector has no descriptors"));
  // One lock covers both loops, so no other thread can take a name between the check and the
  // insertion. If one name is taken, none of the collector's names is entered.
  std::lock_guard lock(mutex_);
  for (const auto& d : descs)
    if (by_name_.contains(d.fq_name))
      return std::unexpected(
          fmt::format("duplicate metrics collector registration attempted: {}", d.fq_name));
  for (const auto& d : descs)
    by_name_.emplace(d.fq_name, c);
  return {};
}

std::size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return by_name_.size();
}

double GaugeCore::get() const {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

void GaugeCore::add(double v) {
  auto old = bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads `old` with the current bits and the sum is computed again, so no
  // concurrent addition is lost.
  while (!bits_.compare_exchange_weak(old,
                                      std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                                      std::memory_order_relaxed)) {
  }
}

std::optional<Metric> Metric::new_int_counter(std::string_view name, std::string_view help) {
  // An empty name stays empty when sanitised and is refused here. The help text is passed on as it
  // is and must not be empty.
  auto desc = make_desc(sanitize_metric_name(name), std::string(help));
  if (!desc) {
    common::log::error("{}Failed to create counter {}: {}", kTag, common::debug_quoted(name),
                       desc.error());
    return std::nullopt;
  }
  return Metric(std::make_shared<IntCounterCore>(std::move(*desc)));
}

std::shared_ptr<const Collector> Metric::as_collector() const {
  // The returned pointer shares ownership with this metric, so the registry and the map refer to
  // one object and one value.
  return std::visit([](const auto& p) -> std::shared_ptr<const Collector> { return p; }, value_);
}

void Metric::inc() const {
  // Float gauges are handled before inc_by, which would log its warning about integer increments.
  if (auto* f = std::get_if<std::shared_ptr<GaugeCore>>(&value_)) {
    (*f)->add(1.0);
    return;
  }
  if (std::holds_alternative<std::shared_ptr<HistogramCore>>(value_)) {
    common::log::warn("{}invalid operation: attempted to call increment on a histogram", kTag);
    return;
  }
  inc_by(1);
}

// Counters wrap mod 2^64. For an integer gauge, an amount above 2^63 - 1 turns negative in the
// cast and lowers the value.
void Metric::inc_by(std::uint64_t n) const {
  if (auto* c = std::get_if<std::shared_ptr<IntCounterCore>>(&value_)) {
    (*c)->value.fetch_add(n, std::memory_order_relaxed);
  } else if (auto* g = std::get_if<std::shared_ptr<IntGaugeCore>>(&value_)) {
    (*g)->value.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  } else if (auto* f = std::get_if<std::shared_ptr<GaugeCore>>(&value_)) {
    common::log::warn(
        "{}attempted to increment a float gauge ('{}') by an integer - this is most likely a bug",
        kTag, fq_name(**f));
    (*f)->add(static_cast<double>(n));
  } else {
    common::log::warn("{}invalid operation: attempted to call increment on a histogram", kTag);
  }
}

std::optional<std::uint64_t> Metric::int_counter_value() const {
  if (auto* c = std::get_if<std::shared_ptr<IntCounterCore>>(&value_))
    return (*c)->value.load(std::memory_order_relaxed);
  return std::nullopt;
}

// Both overloads must pick the shard the same way, or lookups would miss what insert has stored.
const ShardedMetricMap::Shard& ShardedMetricMap::shard(const std::string& name) const {
  return shards_[std::hash<std::string>{}(name) % kShards];
}
ShardedMetricMap::Shard& ShardedMetricMap::shard(const std::string& name) {
  return shards_[std::hash<std::string>{}(name) % kShards];
}

bool ShardedMetricMap::contains(const std::string& name) const {
  const Shard& s = shard(name);
  std::shared_lock lock(s.mutex);
  return s.map.contains(name);
}

void ShardedMetricMap::insert(const std::string& name, Metric m) {
  Shard& s = shard(name);
  std::unique_lock lock(s.mutex);
  s.map.insert_or_assign(name, std::move(m));
}

void MetricsController::register_metric(Metric metric) {
  auto collector = metric.as_collector();
  const std::string name = fq_name(*collector);
  if (metrics_.contains(name))
    return;
  // No shard lock is held here: the registry has its own.
  if (auto r = registry_.register_collector(collector); !r) {
    // Two threads may both find the name absent from the map. The registry accepts one; the
    // other's metric is discarded here, so it cannot replace a counter already in use.
    common::log::debug("{}Failed to register '{}': {}", kTag, name, r.error());
    return;
  }
  // Comes after registration, so a metric the registry refused never reaches the map.
  metrics_.insert(name, std::move(metric));
}

template <typename F>
void MetricsController::count(std::string_view name, F&& apply) {
  // new_int_counter sanitises the raw name the same way, so the new metric is filed under this
  // very key. The raw name becomes its help text.
  const std::string key = sanitize_metric_name(name);
  // `apply` is not forwarded, because it may be needed again for the second try.
  if (metrics_.with(key, apply))
    return;
  if (auto m = Metric::new_int_counter(name, name))
    register_metric(std::move(*m));
  // Still missing: creation or registration failed and this amount is dropped.
  metrics_.with(key, apply);
}

void MetricsController::inc_counter(std::string_view name) {
  count(name, [](const Metric& m) { m.inc(); });
}

void MetricsController::inc_counter_by(std::string_view name, std::uint64_t n) {
  count(name, [n](const Metric& m) { m.inc_by(n); });
}

std::optional<std::uint64_t> MetricsController::counter_value(std::string_view name) const {
  std::optional<std::uint64_t> out;
  // The result stays empty both for an unknown name and for a metric that is not an integer
  // counter.
  metrics_.with(sanitize_metric_name(name), [&](const Metric& m) { out = m.int_counter_value(); });
  return out;
}

MetricsController& REGISTRY() {
  // Leaked on purpose: an exit-time destructor could run while other threads count.
  static MetricsController* const registry = new MetricsController();
  return *registry;
}

std::string metric_name(std::string_view component, std::string_view key) {
  // Without a "::", find returns npos and substr keeps the whole component. "a::b" with key "sent"
  // gives "a_sent".
  auto cut = component.find("::");
  std::string out(component.substr(0, cut));
  out += '_';
  out += key;
  return out;
}

bool invalid_metric_name_start_character(char32_t c) {
  return !(ascii_letter(c) || c == '_' || c == ':');
}

bool invalid_metric_name_character(char32_t c) {
  return !(ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == ':');
}

// "9a-b" becomes "_a_b", as a digit may not come first. Different names can meet in one result:
// "a-b" and "a.b" both give "a_b" and so share a counter.
std::string sanitize_metric_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool first = true;
  for (std::size_t i = 0; i < name.size();) {
    auto [c, len] = next_char(name, i);
    // Characters that pass are ASCII, so the cast to char below loses nothing.
    const bool invalid =
        first ? invalid_metric_name_start_character(c) : invalid_metric_name_character(c);
    if (invalid)
      out += '_';
    else
      out += static_cast<char>(c);
    i += len;
    first = false;
  }
  return out;
}

std::string fq_name(const Collector& collector) {
  auto d = collector.desc();
  return d.empty() ? std::string() : d.front().fq_name;
}

}  // namespace tolvenmark::mixnet::statistics::metrics
