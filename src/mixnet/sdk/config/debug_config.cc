// Debug forms of the disconnect settings.
#include "mixnet/sdk/config/debug_config.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::sdk {

// Formats the two disconnect settings as one-line text; the doubled braces are fmt's escape for
// literal ones, and session_type is rendered by the statistics module.
std::string ForgetMe::debug_string() const {
  return fmt::format("ForgetMe {{ client: {}, stats: {} }}", client, stats);
}

std::string RememberMe::debug_string() const {
  return fmt::format("RememberMe {{ stats: {}, session_type: {} }}", stats,
                     statistics::debug_string(session_type));
}

}  // namespace tolvenmark::mixnet::sdk
