// A DNS responder on 127.0.0.1 that plays a public resolver: DNS over TLS and
// DNS over HTTPS under a test CA, with switches for the answers it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mixnet/directory_api/dns/dns.h"
#include "support/dns/test_ca.h"

namespace tolvenmark::test::dns {

namespace d = mixnet::directory_api::dns;

enum class Mode {
  kAnswer,     // NOERROR with the records added for the name, NXDOMAIN for unknown names
  kNxDomain,   // NXDOMAIN for every name
  kServFail,   // SERVFAIL for every name
  kNoRecords,  // NOERROR with an empty answer
  kSilent,     // reads the query and never replies
  kWrongName,  // NOERROR with an A record, but for a question about another name
};

class Responder {
 public:
  explicit Responder(const TestCa& ca, std::string tls_name = "dns.test");
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void set_mode(Mode mode);
  // An A or AAAA record, by the address's family. Names are matched without case.
  void add(const std::string& name, const d::IpAddress& address, std::uint32_t ttl = 300);

  std::uint16_t tls_port() const;
  std::uint16_t https_port() const;
  // A provider at 127.0.0.1 on this responder's ports.
  d::Provider provider() const;

  std::size_t tls_queries() const;
  std::size_t https_queries() const;
  std::size_t queries() const { return tls_queries() + https_queries(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A 127.0.0.1 port with nothing listening on it.
std::uint16_t closed_port();

}  // namespace tolvenmark::test::dns
