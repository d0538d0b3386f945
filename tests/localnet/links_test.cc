// The links' shutdown: links stopped before their thread took up a new
// listener must still free everything (the sanitizer build reports a leak).
#include <gtest/gtest.h>

#include <memory>

#include "localnet/links.h"

namespace tolvenmark::localnet {
namespace {

TEST(TcpLinksTest, LinksStoppedRightAfterListeningLeaveNothingBehind) {
  // The race is between the links' thread and the stop: many rounds make
  // losing it near certain.
  for (int round = 0; round < 200; ++round) {
    TcpLinks links([](std::string) {});
    EXPECT_NE(links.listen([](std::uint16_t) { return TcpLinks::Handler([](common::Bytes) {}); }),
              0);
    links.stop();
  }
}

}  // namespace
}  // namespace tolvenmark::localnet
