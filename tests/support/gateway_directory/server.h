// A loopback HTTP/1.1 server with canned answers by path, for the gateway
// directory's GET services. Runs on a thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenmark::testing {

class DirectoryServer {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // Listens on 127.0.0.1 at a free port.
  DirectoryServer();
  ~DirectoryServer();
  DirectoryServer(const DirectoryServer&) = delete;
  DirectoryServer& operator=(const DirectoryServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  void set(const std::string& path, Answer answer);
  // Paths requested so far, in order (the target without the query).
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvenmark::testing
