// The loopback responder: one thread, one io_context, one coroutine per
// connection; replies are built with ldns.
#include "support/dns/responder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// Last: ldns defines bool words as macros.
#include <ldns/ldns.h>

namespace tolvenmark::test::dns {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Wire = std::vector<std::uint8_t>;

namespace {

// Casts to unsigned char before std::tolower, which is undefined for negative values; a plain char
// above 0x7F may be negative.
std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One address of a zone name. The record type isn't stored: answer() derives A or AAAA from the
// address family.
struct Record {
  d::IpAddress address;
  std::uint32_t ttl;
};

}  // namespace

// Everything the io thread touches lives here, so Responder can hide ldns and the sockets behind a
// pointer. Two accept loops, one per port, spawn a session for each connection; both protocols end
// in answer(), which reads the mode and the zone under the mutex.
struct Responder::Impl {
  explicit Impl(const TestCa& ca, std::string name) : tls_name(std::move(name)) {
    ServerIdentity id = ca.issue({tls_name});
    tls.use_certificate_chain(asio::buffer(id.cert_pem));
    tls.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    dot.open(tcp::v4());
    // Port 0 lets the system pick a free port, which tls_port() reads back from the acceptor.
    // Since listen() also runs in the constructor, a client may connect as soon as the object
    // exists.
    dot.bind({asio::ip::make_address("127.0.0.1"), 0});
    dot.listen();
    doh.open(tcp::v4());
    doh.bind({asio::ip::make_address("127.0.0.1"), 0});
    doh.listen();
    asio::co_spawn(io, accept_loop(dot, false), asio::detached);
    asio::co_spawn(io, accept_loop(doh, true), asio::detached);
    // Started last, in the constructor body, when all members, including those declared after the
    // thread, are already initialised. A single thread runs the context, so sessions never run in
    // parallel with each other, only with the caller's thread.
    thread = std::thread([this] { io.run(); });
  }
  // Stopping makes run() return even with connections still open. The join must finish before any
  // member is destroyed, because the coroutines use the zone, the mutex and the TLS context.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool https) {
    for (;;) {
      // as_tuple turns an accept error into a value instead of an exception. Any error ends this
      // loop, and the port takes no further connections.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      asio::co_spawn(io, session(std::move(socket), https), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket, bool https) {
    // The stream owns the socket, so leaving the session by any path closes the connection.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      if (https)
        co_await serve_https(stream);
      else
        co_await serve_tls(stream);
    } catch (const std::exception&) {
      // The client went away or failed the handshake; nothing to report.
    }
  }

  // Serves any number of queries on one connection, each preceded by its length in two bytes, high
  // byte first. A closed connection makes a read throw, which leaves the loop and is caught in
  // session().
  asio::awaitable<void> serve_tls(asio::ssl::stream<tcp::socket>& stream) {
    for (;;) {
      std::array<std::uint8_t, 2> len{};
      co_await asio::async_read(stream, asio::buffer(len), asio::use_awaitable);
      // For example, the bytes 0x01 0x2C give (1 << 8) | 44 = 300, so the next read waits for
      // exactly 300 bytes.
      Wire query((std::size_t{len[0]} << 8) | len[1]);
      co_await asio::async_read(stream, asio::buffer(query), asio::use_awaitable);
      auto reply = answer(query, tls_count);
      if (!reply) {
        // Keeps the connection open without a reply, so the client runs into its own timeout
        // rather than a closed connection. The read ends when the client closes or sends two more
        // bytes, and the session ends with it.
        co_await asio::async_read(stream, asio::buffer(len), asio::use_awaitable);  // until closed
        co_return;
      }
      // The reverse of the length decoding: a reply of 300 bytes starts with 1 and 44, the cast
      // keeping just the low byte.
      Wire framed{static_cast<std::uint8_t>(reply->size() >> 8),
                  static_cast<std::uint8_t>(reply->size())};
      framed.insert(framed.end(), reply->begin(), reply->end());
      co_await asio::async_write(stream, asio::buffer(framed), asio::use_awaitable);
    }
  }

  // Handles a single request per connection, as keep_alive(false) announces to the client. A
  // request refused with 400 never reaches answer() and so isn't counted in https_count.
  asio::awaitable<void> serve_https(asio::ssl::stream<tcp::socket>& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::vector_body<std::uint8_t>> req;
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);
    http::response<http::vector_body<std::uint8_t>> res;
    res.version(11);
    res.keep_alive(false);
    if (req.method() != http::verb::post || req.target() != "/dns-query" ||
        req[http::field::content_type] != "application/dns-message") {
      res.result(http::status::bad_request);
    } else {
      auto reply = answer(req.body(), https_count);
      if (!reply) {
        http::request<http::vector_body<std::uint8_t>> next;
        co_await http::async_read(stream, buffer, next, asio::use_awaitable);  // until closed
        co_return;
      }
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/dns-message");
      res.body() = std::move(*reply);
    }
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
  }

  // The reply to a query, or nothing when silent.
  std::optional<Wire> answer(const Wire& query, std::atomic<std::size_t>& counter) {
    // Counted before parsing and before the mode is looked at, so silent and unparsable queries
    // count too.
    ++counter;
    ldns_pkt* q = nullptr;
    if (ldns_wire2pkt(&q, query.data(), query.size()) != LDNS_STATUS_OK)
      return std::nullopt;
    Mode m;
    std::vector<Record> records;
    ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
    char* owner_text = ldns_rdf2str(ldns_rr_owner(question));
    // Zone keys are lower case and end in a dot, as ldns prints names, so a query for "Host.Test"
    // is looked up as "host.test.".
    const std::string owner = lower(owner_text);
    std::free(owner_text);
    const ldns_rr_type type = ldns_rr_get_type(question);
    bool known = false;
    {
      std::lock_guard lock(mutex);
      // Mode and matching records are copied under one lock, so a set_mode() or add() during the
      // reply can't mix two states in it.
      m = mode;
      if (auto it = zone.find(owner); it != zone.end()) {
        // Set even if no record has the asked type: a name with only an IPv4 address answers an
        // AAAA query with NOERROR and no records, not NXDOMAIN.
        known = true;
        for (const Record& r : it->second)
          if ((type == LDNS_RR_TYPE_A && r.address.is_v4()) ||
              (type == LDNS_RR_TYPE_AAAA && r.address.is_v6()))
            records.push_back(r);
      }
    }
    if (m == Mode::kSilent) {
      ldns_pkt_free(q);
      return std::nullopt;
    }
    ldns_pkt* r = ldns_pkt_new();
    ldns_pkt_set_id(r, ldns_pkt_id(q));
    ldns_pkt_set_qr(r, true);
    ldns_pkt_set_rd(r, ldns_pkt_rd(q));
    ldns_pkt_set_ra(r, true);
    // A clone is needed because each packet frees its own records; sharing the question would free
    // it twice.
    ldns_rr* echoed = ldns_rr_clone(question);
    if (m == Mode::kWrongName) {
      // ldns_rr_set_owner() only replaces the pointer, so the old name is freed first.
      ldns_rdf_deep_free(ldns_rr_owner(echoed));
      ldns_rr_set_owner(echoed, ldns_dname_new_frm_str("elsewhere.test."));
      ldns_rr* rr = nullptr;
      if (ldns_rr_new_frm_str(&rr, "elsewhere.test. 300 IN A 203.0.113.66", 0, nullptr, nullptr) ==
          LDNS_STATUS_OK)
        ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
    }
    ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, echoed);
    ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
    switch (m) {
      case Mode::kAnswer:
        if (!known)
          rcode = LDNS_RCODE_NXDOMAIN;
        for (const Record& rec : records) {
          ldns_rr* rr = nullptr;
          const std::string text = owner + " " + std::to_string(rec.ttl) + " IN " +
                                   (rec.address.is_v4() ? "A " : "AAAA ") + rec.address.to_string();
          if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
            ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
        }
        break;
      case Mode::kNxDomain:
        rcode = LDNS_RCODE_NXDOMAIN;
        break;
      case Mode::kServFail:
        rcode = LDNS_RCODE_SERVFAIL;
        break;
      case Mode::kNoRecords:
      case Mode::kSilent:
      case Mode::kWrongName:
        break;
    }
    ldns_pkt_set_rcode(r, static_cast<std::uint8_t>(rcode));
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    ldns_pkt2wire(&out, r, &size);
    Wire wire(out, out + size);
    // ldns allocated the buffer with malloc; the bytes have been copied into the vector by now.
    std::free(out);
    ldns_pkt_free(r);
    ldns_pkt_free(q);
    return wire;
  }

  std::string tls_name;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor dot{io};
  tcp::acceptor doh{io};
  std::thread thread;

  mutable std::mutex mutex;
  Mode mode = Mode::kAnswer;
  std::map<std::string, std::vector<Record>> zone;
  std::atomic<std::size_t> tls_count{0};
  std::atomic<std::size_t> https_count{0};
};

Responder::Responder(const TestCa& ca, std::string tls_name)
    : impl_(std::make_unique<Impl>(ca, std::move(tls_name))) {}
Responder::~Responder() = default;

void Responder::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

// Brings the name into the form answer() looks up. Repeated calls for a name append, so several
// addresses, even equal ones, all appear in the reply.
void Responder::add(const std::string& name, const d::IpAddress& address, std::uint32_t ttl) {
  std::string key = lower(name);
  if (key.empty() || key.back() != '.')
    key.push_back('.');
  std::lock_guard lock(impl_->mutex);
  impl_->zone[key].push_back(Record{address, ttl});
}

std::uint16_t Responder::tls_port() const {
  return impl_->dot.local_endpoint().port();
}
std::uint16_t Responder::https_port() const {
  return impl_->doh.local_endpoint().port();
}

// tls_name is the name the certificate was issued for, so a client that checks the certificate
// against it finds a match.
d::Provider Responder::provider() const {
  return d::Provider{.tls_name = impl_->tls_name,
                     .addresses = {asio::ip::make_address("127.0.0.1")},
                     .http_path = "/dns-query",
                     .tls_port = tls_port(),
                     .https_port = https_port()};
}

// The counters are atomic, so they can be read here without the mutex while the io thread
// increments them.
std::size_t Responder::tls_queries() const {
  return impl_->tls_count;
}
std::size_t Responder::https_queries() const {
  return impl_->https_count;
}

// Binds to a port the system picks and reads its number; the acceptor's destructor then closes it
// on return.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace tolvenmark::test::dns
