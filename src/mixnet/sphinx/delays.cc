// Exponential hop delays.
#include "mixnet/sphinx/delays.h"

#include <cmath>
#include <limits>

namespace tolvenmark::mixnet::sphinx {

// Draws one random delay per hop. The duration overloads narrow their input to a count of
// nanoseconds and hand it to generate_delays, the one place that samples; the random generator
// advances by one exponential sample per delay.
std::vector<Delay> generate_hop_delays(std::chrono::nanoseconds average_packet_delay,
                                       std::size_t number_of_hops,
                                       crypto::Rng& rng) {
  if (average_packet_delay.count() == 0)
    return std::vector<Delay>(number_of_hops);
  return generate_from_average_duration(number_of_hops, average_packet_delay, rng);
}

std::vector<Delay> generate_from_average_duration(std::size_t number,
                                                  std::chrono::nanoseconds average,
                                                  crypto::Rng& rng) {
  return generate_delays(number, static_cast<double>(average.count()), rng);
}

std::vector<Delay> generate_delays(std::size_t number, double average_delay_ns, crypto::Rng& rng) {
  std::vector<Delay> out(number);
  if (!(average_delay_ns > 0.0))
    return out;  // also catches NaN
  // 2^64 is exact as a double, while the largest 64-bit integer is not.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  for (auto& delay : out) {
    double scaled = std::round(crypto::sample_exponential(rng) * average_delay_ns);
    // Casting a double of 2^64 or more would be undefined, so the comparison comes first. A sample
    // of 0.5 with a 50 ms average gives 25,000,000 ns.
    std::uint64_t ns = scaled >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(scaled);
    delay = Delay::new_from_nanos(ns);
  }
  return out;
}

}  // namespace tolvenmark::mixnet::sphinx
