// GCC's -fsanitize-coverage=trace-pc calls this hook at every basic block.
// libFuzzer reads any bytes in the "__libfuzzer_extra_counters" section as
// coverage counters, so each call bumps a counter picked by its caller.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 16;
}

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t tolvenmark_fuzz_counters[kCounters];

__attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = tolvenmark_fuzz_counters[(pc ^ (pc >> 15)) & (kCounters - 1)];
  counter = static_cast<std::uint8_t>(counter + 1);
}

// GCC also traces floating-point comparisons, which libFuzzer has no use
// for.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
