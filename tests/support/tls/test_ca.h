// A throw-away certification authority for the loopback TLS doubles (HTTPS,
// DNS over TLS and HTTPS), made fresh in each test process.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace tolvenmark::test::tls {

struct ServerIdentity {
  std::string cert_pem;  // leaf certificate
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Tolvenmark Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for the DNS names and IP addresses, signed by this authority.
  ServerIdentity issue(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses = {}) const;
  // The authority's certificate in a temporary PEM file, removed with this object.
  const std::string& cert_file() const;

 private:
  struct Keys;
  Keys* keys_;
  std::string cert_pem_;
  mutable std::string cert_file_;
  mutable std::atomic<long> next_serial_{2};
};

}  // namespace tolvenmark::test::tls
