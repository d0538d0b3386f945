// How one end of the mix-network route is described to the page.
#pragma once

#include <optional>
#include <string_view>

#include "shell/app.h"
#include "transport/transport.h"

namespace tolvenmark::shell {

// {"id", "country", "host"}: `id` as given, the other two from `info` or
// empty when there is none.
Json edge_json(std::string_view id, const std::optional<transport::GatewayInfo>& info);

}  // namespace tolvenmark::shell
