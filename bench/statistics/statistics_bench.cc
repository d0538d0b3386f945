// What statistics cost per packet: counting an event (two registry updates)
// and moving it from a reporting task to the controller.
#include <benchmark/benchmark.h>

#include "mixnet/statistics/controller.h"
#include "mixnet/statistics/events.h"
#include "mixnet/statistics/metrics/metrics.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace {

using namespace tolvenmark::mixnet::statistics;
namespace runtime = tolvenmark::runtime;
namespace task = tolvenmark::mixnet::task;
using K = PacketStatisticsEvent::Kind;

// Each thread its own counters, all of them one shared, warm registry.
void BM_PacketStatisticsHandle(benchmark::State& state) {
  PacketStatistics stats;
  stats.handle({K::RealPacketSent, 2413});  // warm: the metrics exist
  for (auto _ : state) {
    stats.handle({K::RealPacketSent, 2413});
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketStatisticsHandle)->Threads(1)->Threads(4)->UseRealTime();

// `report` on the client side to the event applied by the controller.
void BM_ReportToAppliedEvent(benchmark::State& state) {
  constexpr int kBatch = 1000;
  auto [tx, rx] = runtime::unbounded_channel<ClientStatsEvents>();
  ClientStatsSender sender(std::move(tx), task::ShutdownToken());
  ClientStatsController controller("id", "bench", OsInformation{"linux", "Linux", "x86_64"},
                                   runtime::Clock::system());
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      sender.report(PacketStatisticsEvent{K::CoverPacketSent, 2413});
    for (int i = 0; i < kBatch; ++i)
      controller.handle_event(*rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReportToAppliedEvent);

}  // namespace
