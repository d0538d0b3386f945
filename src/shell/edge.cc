// Route-end JSON for the page.
#include "shell/edge.h"

#include <string>

namespace tolvenmark::shell {

Json edge_json(std::string_view id, const std::optional<transport::GatewayInfo>& info) {
  Json out = Json::object();
  // The caller's id wins over the one the directory entry carries.
  out["id"] = std::string(id);
  out["country"] = info ? info->country : std::string();
  out["host"] = info ? info->host : std::string();
  return out;
}

}  // namespace tolvenmark::shell
