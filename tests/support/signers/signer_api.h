// A signer's credential API on loopback: the three signer-data endpoints,
// answered with what the federation double publishes, or one failure status for
// every request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ecash/ecash.h"
#include "support/http/http_server.h"

namespace tolvenmark::test_support::signers {

struct PublishedData {
  std::uint64_t epoch_id = 0;
  std::string expiration_date;  // "2023-11-20"
  ecash::VerificationKeyAuth master_key;
  std::vector<ecash::AnnotatedCoinIndexSignature> coin_signatures;
  std::vector<ecash::AnnotatedExpirationDateSignature> expiration_signatures;
};

class SignerApi {
 public:
  // `status` other than 200 answers every request with that status.
  explicit SignerApi(PublishedData data, unsigned status = 200);

  // "http://127.0.0.1:<port>/"
  std::string url() const;
  std::size_t request_count() const { return server_.requests().size(); }
  std::vector<std::string> targets() const;

 private:
  test::http::HttpServer server_;
};

}  // namespace tolvenmark::test_support::signers
