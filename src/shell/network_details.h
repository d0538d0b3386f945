// The network details file at start-up: read once, before the runtime and the
// Transport exist, and handed to the parts that take their settings then.
#pragma once

#include <optional>
#include <string>

#include "transport/transport.h"

namespace tolvenmark::shell {

inline constexpr const char* kNetworkDetailsVariable = "TOLVENMARK_NETWORK_DETAILS";
// Bad input, as command-line tools report it; apart from 1 and the context's 101.
inline constexpr int kBadNetworkDetailsStatus = 2;

// Without the variable: logs once, while the built-in details are
// placeholders, what is missing. With it: the file's network becomes
// the process default, its dns and trust sections configure the directory and
// DNS clients, and its gateway directory goes into `options`. A bad file gives
// the line to write to standard error.
std::optional<std::string> apply_network_details_from_env(transport::TransportOptions& options);

}  // namespace tolvenmark::shell
