// Random per-hop delays, exponential around an average.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::mixnet::sphinx {

// A zero average gives zeros without drawing anything.
std::vector<Delay> generate_hop_delays(std::chrono::nanoseconds average_packet_delay,
                                       std::size_t number_of_hops,
                                       crypto::Rng& rng = crypto::thread_rng());
std::vector<Delay> generate_from_average_duration(std::size_t number,
                                                  std::chrono::nanoseconds average,
                                                  crypto::Rng& rng = crypto::thread_rng());
// Zero, negative or NaN averages give zeros. Each delay is an independent
// exponential sample times the average, rounded half away from zero and
// saturated to 64 bits.
std::vector<Delay> generate_delays(std::size_t number,
                                   double average_delay_ns,
                                   crypto::Rng& rng = crypto::thread_rng());

}  // namespace tolvenmark::mixnet::sphinx
