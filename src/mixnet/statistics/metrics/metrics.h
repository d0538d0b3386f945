// The process-wide metrics registry: named counters in the Prometheus data
// model, created on first use. Nothing reads or exports it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tolvenmark::mixnet::statistics::metrics {

// A metric's descriptor: fully qualified name and help text.
struct Desc {
  std::string fq_name;
  std::string help;
};

// Checks a descriptor against the Prometheus name rule; the error is a text.
std::expected<Desc, std::string> make_desc(std::string fq_name, std::string help);

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> desc() const = 0;
};

// Holds registered collectors; refuses duplicates of a fully qualified name.
class Registry {
 public:
  std::expected<void, std::string> register_collector(std::shared_ptr<const Collector> c);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Collector>> by_name_;
};

class IntCounterCore final : public Collector {
 public:
  explicit IntCounterCore(Desc d) : desc_(std::move(d)) {}
  std::vector<Desc> desc() const override { return {desc_}; }
  std::atomic<std::uint64_t> value{0};

 private:
  Desc desc_;
};
class IntGaugeCore final : public Collector {
 public:
  explicit IntGaugeCore(Desc d) : desc_(std::move(d)) {}
  std::vector<Desc> desc() const override { return {desc_}; }
  std::atomic<std::int64_t> value{0};

 private:
  Desc desc_;
};
class GaugeCore final : public Collector {
 public:
  explicit GaugeCore(Desc d) : desc_(std::move(d)) {}
  std::vector<Desc> desc() const override { return {desc_}; }
  double get() const;
  void add(double v);

 private:
  std::atomic<std::uint64_t> bits_{0};  // the double's bits; 0 is 0.0
  Desc desc_;
};
class HistogramCore final : public Collector {
 public:
  explicit HistogramCore(Desc d) : desc_(std::move(d)) {}
  std::vector<Desc> desc() const override { return {desc_}; }

 private:
  Desc desc_;
};

// One live metric; copies share the value.
class Metric {
 public:
  using Value = std::variant<std::shared_ptr<IntCounterCore>,
                             std::shared_ptr<IntGaugeCore>,
                             std::shared_ptr<GaugeCore>,
                             std::shared_ptr<HistogramCore>>;
  explicit Metric(Value v) : value_(std::move(v)) {}

  // Nothing, after an error line, when the name or help is refused.
  static std::optional<Metric> new_int_counter(std::string_view name, std::string_view help);

  std::shared_ptr<const Collector> as_collector() const;
  void inc() const;
  void inc_by(std::uint64_t n) const;
  const Value& value() const { return value_; }
  // The counter's value; nothing for the other kinds.
  std::optional<std::uint64_t> int_counter_value() const;

 private:
  Value value_;
};

// Shards of a map, each behind its own read-write lock.
class ShardedMetricMap {
 public:
  static constexpr std::size_t kShards = 16;
  bool contains(const std::string& name) const;
  // Applies `f` under the shard's read lock; false when the name is missing.
  template <typename F>
  bool with(const std::string& name, F&& f) const {
    const Shard& s = shard(name);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(name);
    if (it == s.map.end())
      return false;
    f(it->second);
    return true;
  }
  void insert(const std::string& name, Metric m);

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Metric> map;
  };
  const Shard& shard(const std::string& name) const;
  Shard& shard(const std::string& name);
  Shard shards_[kShards];
};

class MetricsController {
 public:
  void register_metric(Metric metric);
  void inc_counter(std::string_view name);
  void inc_counter_by(std::string_view name, std::uint64_t n);
  // For tests and benchmarks: the counter filed under the sanitised name.
  std::optional<std::uint64_t> counter_value(std::string_view name) const;
  std::size_t registered() const { return registry_.size(); }

 private:
  template <typename F>
  void count(std::string_view name, F&& apply);

  Registry registry_;
  ShardedMetricMap metrics_;
};

// The process's one controller: built on first use, never destroyed.
MetricsController& REGISTRY();

// `component` up to its first "::", then "_", then `key`.
std::string metric_name(std::string_view component, std::string_view key);
// Each character that may not stand at its place becomes one "_".
std::string sanitize_metric_name(std::string_view name);
bool invalid_metric_name_start_character(char32_t c);
bool invalid_metric_name_character(char32_t c);
// The first descriptor's name, or empty.
std::string fq_name(const Collector& collector);

}  // namespace tolvenmark::mixnet::statistics::metrics
