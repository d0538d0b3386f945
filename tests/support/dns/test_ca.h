// A throwaway certification authority for the loopback DNS responder.
#pragma once

#include <string>
#include <vector>

namespace tolvenmark::test::dns {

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
  // A server certificate for the DNS names, signed by this authority.
  ServerIdentity issue(const std::vector<std::string>& dns_names) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string cert_pem_;
};

}  // namespace tolvenmark::test::dns
