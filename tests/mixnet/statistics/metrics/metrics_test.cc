/*
 * Exercises metric naming, the registry and the controller that creates counters on first use. A
 * name is sanitised, turned into a descriptor and filed in the registry; later increments find the
 * filed counter under the same sanitised name. Refusals in the controller's counting calls surface
 * as log lines instead of return values, so several tests capture the log. The last tests run
 * increments from many threads and separate counting on known names, which must be exact, from
 * racing to create a name.
 */
#include "mixnet/statistics/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace tolvenmark::mixnet::statistics::metrics {
namespace {

using common::log::CapturedLines;
using common::log::Level;

// Each invalid character becomes one underscore, counted by code point and not by byte: the three
// bytes of the last case yield a single "_". A digit is replaced only in first position, so
// "9lives" changes and "ab9" does not. An empty name stays empty.
TEST(MetricNames, SanitiserTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"zel_stats", "zel_stats"},
      {"9lives", "_lives"},
      {"a-b.c", "a_b_c"},
      {"x:y", "x:y"},
      {"ab9", "ab9"},
      {"\xC3\xA9x", "_x"},
      {"", ""},
      {"a\xE2\x82\xAC", "a_"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitize_metric_name(c.in), c.out) << c.in;
}

// Everything from the first "::" on is dropped and the key is joined with "_"; a module path
// without "::" is kept whole.
TEST(MetricNames, MetricNameCutsAtFirstDoubleColon) {
  EXPECT_EQ(
      metric_name("zel_statistics_common::clients::packet_statistics", "real_packets_sent_size"),
      "zel_statistics_common_real_packets_sent_size");
  EXPECT_EQ(metric_name("plain", "k"), "plain_k");
}

TEST(MetricNames, CharacterTests) {
  EXPECT_TRUE(invalid_metric_name_start_character('9'));
  EXPECT_FALSE(invalid_metric_name_character('9'));
  EXPECT_FALSE(invalid_metric_name_start_character(':'));
  EXPECT_TRUE(invalid_metric_name_character(U'\u00e9'));
}

// A collector with nothing to describe, used to reach the empty name and the registry's refusal of
// such collectors.
class NoDescriptors : public Collector {
 public:
  std::vector<Desc> desc() const override { return {}; }
};

TEST(Registry, FqNameAndRefusals) {
  EXPECT_EQ(fq_name(NoDescriptors()), "");
  Registry r;
  auto a = Metric::new_int_counter("dup", "help");
  auto b = Metric::new_int_counter("dup", "help");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(r.register_collector(a->as_collector()));
  // a and b are distinct objects, so the refusal is based on the descriptor and not on identity.
  auto refused = r.register_collector(b->as_collector());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("dup"), std::string::npos);
  EXPECT_FALSE(r.register_collector(std::make_shared<NoDescriptors>()));
  EXPECT_FALSE(make_desc("ok", ""));
  // make_desc validates without sanitising, so a leading digit is refused here although the
  // sanitiser would have replaced it.
  EXPECT_FALSE(make_desc("9bad", "h"));
}

TEST(Controller, FirstAndSecondIncrementAndZeroAmount) {
  MetricsController m;
  // The first call both creates the counter and counts, giving 1 and not 0. Lookups accept the raw
  // or the sanitised spelling.
  m.inc_counter("new-name");
  EXPECT_EQ(m.counter_value("new_name"), 1u);
  EXPECT_EQ(m.registered(), 1u);
  m.inc_counter("new-name");
  EXPECT_EQ(m.counter_value("new-name"), 2u);
  EXPECT_EQ(m.registered(), 1u);
  // Adding zero still files the counter, so a name can be made visible before anything is counted.
  m.inc_counter_by("zero", 0);
  EXPECT_EQ(m.counter_value("zero"), 0u);
  m.inc_counter_by("zero", 41);
  EXPECT_EQ(m.counter_value("zero"), 41u);
}

// A failed creation is not remembered: the second call tries again and logs again.
TEST(Controller, EmptyNameLogsOnEveryCallAndCountsNothing) {
  CapturedLines log;
  MetricsController m;
  m.inc_counter("");
  m.inc_counter_by("", 5);
  int errors = 0;
  for (const auto& l : log.lines())
    if (l.level == Level::kError &&
        l.text.starts_with("[zel_metrics] Failed to create counter \"\": "))
      ++errors;
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(m.registered(), 0u);
  EXPECT_FALSE(m.counter_value(""));
}

TEST(Controller, RefusedNameIsQuotedAndEscaped) {
  CapturedLines log;
  // Sanitises to "_" but keeps its help: valid; an empty help is the refusal here.
  EXPECT_FALSE(Metric::new_int_counter("a\"b\\", ""));
  EXPECT_TRUE(log.contains(
      Level::kError, "[zel_metrics] Failed to create counter \"a\\\"b\\\\\": empty help string"));
}

TEST(Controller, RegisteringAFiledNameAgainIsSilent) {
  CapturedLines log;
  MetricsController m;
  auto a = Metric::new_int_counter("twice", "h");
  m.register_metric(*a);
  // A fresh metric with a filed name leaves the registered count at 1.
  m.register_metric(*Metric::new_int_counter("twice", "h"));  // filed already: silent
  EXPECT_EQ(log.lines().size(), 0u);
  EXPECT_EQ(m.registered(), 1u);
}

TEST(MetricKinds, IncrementTable) {
  CapturedLines log;
  Metric gauge(std::make_shared<IntGaugeCore>(*make_desc("g", "h")));
  gauge.inc();
  gauge.inc_by(4);
  // Alternative 1 of the value variant is the integer gauge: 1 + 4 = 5.
  EXPECT_EQ(std::get<1>(gauge.value())->value.load(), 5);

  auto fcore = std::make_shared<GaugeCore>(*make_desc("f", "h"));
  Metric fgauge(fcore);
  fgauge.inc();
  EXPECT_EQ(log.lines().size(), 0u);
  // The warning does not stop the addition: 1 + 2 = 3. A plain inc stays silent, as the check
  // before this shows.
  fgauge.inc_by(2);
  EXPECT_DOUBLE_EQ(fcore->get(), 3.0);
  EXPECT_TRUE(
      log.contains(Level::kWarn,
                   "[zel_metrics] attempted to increment a float gauge ('f') by an integer - "
                   "this is most likely a bug"));

  Metric hist(std::make_shared<HistogramCore>(*make_desc("h", "h")));
  hist.inc();
  hist.inc_by(3);
  int warnings = 0;
  for (const auto& l : log.lines())
    if (l.text == "[zel_metrics] invalid operation: attempted to call increment on a histogram")
      ++warnings;
  EXPECT_EQ(warnings, 2);
}

TEST(Registry, GlobalIsOneInstance) {
  EXPECT_EQ(&REGISTRY(), &REGISTRY());
  // The global registry lives as long as the process, so the name must not be used by other tests
  // for the value to be exactly 1.
  REGISTRY().inc_counter("metrics_test_global");
  EXPECT_EQ(REGISTRY().counter_value("metrics_test_global"), 1u);
}

TEST(Concurrency, ThreadsCountingKnownNamesSumExactly) {
  MetricsController m;
  const std::vector<std::string> names = {"c0", "c1", "c2", "c3"};
  // Filing the names up front keeps creation out of the threaded part, which is what makes an
  // exact sum a fair demand.
  for (const auto& n : names)
    m.inc_counter_by(n, 0);
  constexpr int kThreads = 4, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i)
        for (const auto& n : names)
          m.inc_counter_by(n, 2);
    });
  for (auto& t : threads)
    t.join();
  // Each name receives 2 * 4 * 5000 = 40000.
  for (const auto& n : names)
    EXPECT_EQ(m.counter_value(n), std::uint64_t{2} * kThreads * kRounds) << n;
}

TEST(Concurrency, NewNameRacedByThreadsCountsAtMostTheSum) {
  MetricsController m;
  constexpr int kThreads = 6, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i)
        m.inc_counter("raced");
    });
  for (auto& t : threads)
    t.join();
  auto v = m.counter_value("raced");
  ASSERT_TRUE(v);
  // Threads that meet while the name is being created may lose increments, so only the upper bound
  // of 6 * 200 = 1200 is checked. The name must still end up filed once.
  EXPECT_LE(*v, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(m.registered(), 1u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::statistics::metrics
