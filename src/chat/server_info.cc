// The four server-information cells.
#include "chat/server_info.h"

namespace tolvenmark::chat {

// Defines the process-wide cells and empties them together on request.
Guarded<ServerTestnet> SERVER_TESTNET;
Guarded<std::optional<nlohmann::ordered_json>> SERVER_CARD;
Guarded<std::optional<std::string>> SERVER_VERSION;
Guarded<std::optional<nlohmann::ordered_json>> SERVER_UPDATE;

// Each reset locks only its own cell, so a concurrent reader may find one emptied and the next
// still filled.
void clear_server_info() {
  SERVER_TESTNET.reset();
  SERVER_CARD.reset();
  SERVER_VERSION.reset();
  SERVER_UPDATE.reset();
}

}  // namespace tolvenmark::chat
