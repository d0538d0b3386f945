// The credential fetcher interface: new ticket books and upgrade-mode tokens.
// The system implements none; a holder of the raw request channel may install one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ecash/wallet.h"
#include "mixnet/bandwidth/fetcher.h"
#include "mixnet/credentials/ticket_book.h"

namespace tolvenmark::mixnet::bandwidth {

using credentials::TicketType;

struct UpgradeModeToken {
  std::string token;
  std::optional<ecash::OffsetDateTime> expiry;
};

// One delivered credential: an issued ticket book or an upgrade-mode token.
struct ZelCredential {
  std::variant<credentials::IssuedTicketBook, UpgradeModeToken> value;
};

// Also a public-data fetcher: the controller installs one object in both roles.
class CredentialFetcher : public CredentialPublicDataFetcher {
 public:
  virtual boost::asio::awaitable<FetchResult<std::vector<ZelCredential>>> fetch_credentials(
      credentials::TicketType ticket_type) const = 0;
  virtual boost::asio::awaitable<void> shutdown() const = 0;
};

}  // namespace tolvenmark::mixnet::bandwidth
