// The facade error's texts, every kind in its declared position.
#include "mixnet/sdk/error.h"

#include <gtest/gtest.h>

namespace tolvenmark::mixnet::sdk {
namespace {

// Builds an error for each kind number from 0 up to kKindCount, gives it the detail X and compares
// its message with the table row at the same index. The rows therefore follow the order of the
// enum, and adding, removing or moving a kind means doing the same to its row. A row without an X
// belongs to a kind whose text leaves the detail out. The remaining checks cover the named
// constructors.
TEST(SdkErrorTest, EveryKindHasItsTextInItsPosition) {
  // Sized by the number of kinds, so a row too many does not compile. A new kind needs its row as
  // well, since a missing last row would be a null pointer.
  const char* const texts[Error::kKindCount] = {
      "i/o error: X",
      "toml serialization error: X",
      "toml deserialization error: X",
      "Ed25519 error: X",
      "X",  // the client core's own text, see below
      "key file encountered that we don't want to overwrite: X",
      "shared gateway key file encountered that we don't want to overwrite: X",
      "no gateway config available for writing",
      "expected to received a directory, received: X",
      "failed to transition to registered state before connection to mixnet",
      "registering with gateway when the client is already in a registered state is not "
      "supported, and likely and user mistake",
      "no gateway key set",
      "credentials mode not enabled",
      "bad validator details: X",
      "socks5 configuration set: false, but expected to be true",
      "socks5 channel could not be started",
      "bandwidth controller error: X",
      "invalid voucher blob",
      "invalid mnemonic: X",
      "failed to use reply storage backend: X",
      "failed to use key storage backend: X",
      "failed to use credential storage backend: X",
      "loaded shared gateway key without providing information about what gateway it "
      "corresponds to",
      "failed to send the provided message",
      "this operation is currently unsupported: X",
      "X",
      "Failed to get shutdown tracker from the task runtime registry: X",
      "Cannot use message-based functions after stream mode is activated",
      "Stream listener has already been taken \u2014 listener() can only be called once",
      "Stream subsystem failed to initialise: reconstructed_receiver unavailable",
      "client not connected",
      "listening for connection response timed out",
      "stream closed",
      "expected control response, got X",
      "connect denied: X",
      "api directory error: X",
      "did not receive Zel API URL",
      "no available gateway",
      "invalid ISO 3166 alpha-2 country code: X",
      "no available gateway in the requested countries",
      "no countries specified; use NetworkRequesterSelector::any() to accept any country",
      "invalid network requester address: X",
      "tunnel disconnected by IPR",
      "message version check failed: X",
  };
  // The cast relies on kinds that are numbered from 0 without gaps. The index is printed to show
  // which row failed.
  for (int i = 0; i < Error::kKindCount; ++i)
    EXPECT_EQ(Error::of(static_cast<Error::Kind>(i), "X").message(), texts[i]) << i;
  // The argument is the value that was found, and the text names its opposite as the expected one.
  // The table already covers false.
  EXPECT_EQ(Error::socks5_config_mismatch(true).message(),
            "socks5 configuration set: true, but expected to be false");
  EXPECT_EQ(Error::message_sending_failure().message(), "failed to send the provided message");

  // The client core's error is shown with its own text.
  auto core = client_core::ClientCoreError::of(client_core::ClientCoreError::Kind::EmptyZelApiList);
  // The wrapped text gets no prefix, so callers of connect see exactly the core's wording.
  EXPECT_EQ(Error::client_core(core).message(), core.message());
  EXPECT_EQ(core.message(), "list of zel apis is empty");
}

}  // namespace
}  // namespace tolvenmark::mixnet::sdk
