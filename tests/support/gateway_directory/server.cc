// The directory server double: one coroutine per connection, one request
// per connection, answered from the table; unknown paths get 404.
#include "support/gateway_directory/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tolvenmark::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves canned answers from one io_context, run by one background thread, while the test's own
// thread fills the table and reads the log. The mutex guards those two containers and nothing
// else. A path is logged before its answer is written, so a client that has its response will find
// its request in requests().
struct DirectoryServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<std::string> requests;

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::use_awaitable);
      std::string target(req.target());
      // "/a?x=1" is logged and looked up as "/a". Without a '?', find gives npos and substr keeps
      // the whole target.
      std::string path = target.substr(0, target.find('?'));
      Answer a{404, "{\"message\":\"not found\"}", {}};
      {
        // The answer is copied out under the lock, so the lock is not held across the write and a
        // later set() cannot change a response under way.
        std::lock_guard l(mutex);
        requests.push_back(path);
        if (auto it = answers.find(path); it != answers.end())
          a = it->second;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, "application/json");
      for (const auto& [k, v] : a.headers)
        res.set(k, v);
      res.keep_alive(false);
      res.body() = a.body;
      // Content-Length is taken from the body, so this must follow the body's assignment.
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::use_awaitable);
      beast::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
    } catch (const std::exception&) {
      // A client that went away; nothing to answer.
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
};

DirectoryServer::DirectoryServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which origin() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts: the pending accept gives run() work, without which it would
  // return at once.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

DirectoryServer::~DirectoryServer() {
  // The accept loop never runs out of work, so join() would hang without the stop.
  impl_->io.stop();
  impl_->thread.join();
}

std::string DirectoryServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void DirectoryServer::set(const std::string& path, Answer answer) {
  std::lock_guard l(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

std::vector<std::string> DirectoryServer::requests() const {
  std::lock_guard l(impl_->mutex);
  return impl_->requests;
}

}  // namespace tolvenmark::testing
