// Work spread over the cores: every piece once, failures carried back, and
// the call usable from inside a piece.
#include "crypto/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace tolvenmark::crypto {
namespace {

TEST(ForEachPiece, EveryPieceRunsOnceAndFailuresComeBack) {
  for (std::size_t count : {0, 1, 2, 7, 300}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> calls(count);
    for_each_piece(count, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (const auto& c : calls)
      EXPECT_EQ(c.load(), 1);
  }

  // The others still run, and the caller hears of the failure.
  std::vector<std::atomic<int>> calls(50);
  EXPECT_THROW(for_each_piece(50,
                              [&](std::size_t i) {
                                calls[i].fetch_add(1);
                                if (i == 17)
                                  throw std::runtime_error("piece 17");
                              }),
               std::runtime_error);
  for (const auto& c : calls)
    EXPECT_EQ(c.load(), 1);

  std::atomic<int> inner{0};
  for_each_piece(8, [&](std::size_t) { for_each_piece(8, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 64);
}

}  // namespace
}  // namespace tolvenmark::crypto
