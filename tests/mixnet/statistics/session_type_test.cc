/*
 * Pins the number and the spelling of each listed session type, so that reordering or renaming an
 * enumerator shows up as a failure.
 */
#include "mixnet/statistics/session_type.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvenmark::mixnet::statistics {
namespace {

TEST(SessionType, NamesJsonAndDebugTexts) {
  struct Case {
    SessionType type;
    int number;
    const char* name;
  };
  const Case cases[] = {
      {SessionType::Vpn, 0, "Vpn"},       {SessionType::Mixnet, 1, "Mixnet"},
      {SessionType::Wasm, 2, "Wasm"},     {SessionType::Native, 3, "Native"},
      {SessionType::Socks5, 4, "Socks5"}, {SessionType::Unknown, 5, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.number);
    EXPECT_EQ(name(c.type), c.name);
    EXPECT_EQ(debug_string(c.type), c.name);
    // The JSON form is the plain name inside quotes, for example "Vpn" with its quote characters
    // included.
    EXPECT_EQ(to_json_text(c.type), std::string("\"") + c.name + "\"");
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::statistics
