// The WebSocket stream over TLS: trust in the authorities built into the
// program (plus an optional extra file), and OpenSSL's own name or address
// check against the URL's host.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/core.h>

#include "mixnet/gateway_client/websocket_beast.h"

namespace tolvenmark::mixnet::gateway_client::internal {

using TlsStream = asio::ssl::stream<tcp::socket>;
using TlsCore = BeastCore<TlsStream>;
// Reads, writes and the upgrade are compiled in websocket_tls_stream.cc and
// websocket_tls_upgrade.cc.
extern template class BeastCore<TlsStream>;
extern template asio::awaitable<OpenResult> upgrade_websocket<TlsStream>(
    std::shared_ptr<TlsCore> core,
    UpgradeTarget target);

namespace {

// Builds a fresh context for each connection. An authority that cannot be loaded, built in or
// extra, fails the whole attempt with a kTls error.
std::expected<std::shared_ptr<asio::ssl::context>, WsError> make_context(const TlsTrust& trust) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->add_certificate_authority(asio::buffer(built_in_trust_anchors()), ec);
  // Skipped after a failure, since a second call would overwrite the first error in ec.
  if (!ec && trust.extra_pem)
    ctx->add_certificate_authority(asio::buffer(*trust.extra_pem), ec);
  if (ec)
    return std::unexpected(WsError::of(WsError::Kind::kTls,
                                       fmt::format("trust anchors: {}", ec.message())));
  // An OpenSSL client does not insist on a valid certificate by default; this makes the handshake
  // fail without one.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// The handshake's error code says little about a rejected certificate, so the reason is read from
// the SSL object. If verification recorded no failure, for example when the peer left before
// sending a certificate, the sorting by from_code stands.
WsError tls_failure(SSL* ssl, const error_code& ec) {
  WsError e = WsError::from_code(ec);
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    e.kind = WsError::Kind::kTls;
    e.detail = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  return e;
}

// Both handshakes run in this one operation, so a single limit in bounded_open covers them
// together.
asio::awaitable<OpenResult> upgrade_tls(std::shared_ptr<TlsCore> core, UpgradeTarget target) {
  auto& tls = core->ws.next_layer();
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(tls_failure(tls.native_handle(), ec));
  co_return co_await upgrade_websocket(std::move(core), std::move(target));
}

}  // namespace

asio::awaitable<std::expected<Upgraded, WsError>> open_tls(tcp::socket socket,
                                                           UpgradeTarget target,
                                                           TlsTrust trust,
                                                           runtime::Clock& clock,
                                                           runtime::Duration limit) {
  auto ctx = make_context(trust);
  if (!ctx)
    co_return std::unexpected(ctx.error());
  auto strand = asio::make_strand(socket.get_executor());
  // The context is passed twice: by reference to build the stream, and as a shared pointer for the
  // core to keep. keep_ is declared before ws, so it is destroyed after the stream.
  auto core = std::make_shared<TlsCore>(strand, TlsStream(std::move(socket), **ctx), *ctx);
  core->mark_tls();
  // The name or address must be set on this object before bounded_open starts the handshake, which
  // is when it is used.
  SSL* ssl = core->ws.next_layer().native_handle();
  // The certificate must name the host: a trusted chain alone is not enough.
  if (target.host_is_ip) {
    // The address is parsed from text, so an IPv6 host must come without brackets: "::1" is
    // accepted, "[::1]" is not.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1)
      co_return std::unexpected(WsError::of(WsError::Kind::kTls, "bad address for the TLS check"));
  } else {
    // Sent in the handshake so a server with several names can choose its certificate; the check
    // itself is set up by SSL_set1_host below.
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    // A wildcard must fill a whole label: "*.example.com" can still match, "f*.example.com"
    // cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, target.host.c_str()) != 1)
      co_return std::unexpected(WsError::of(WsError::Kind::kTls, "bad host name for the TLS check"));
  }
  co_return co_await bounded_open(core, upgrade_tls(core, std::move(target)), clock, limit);
}

}  // namespace tolvenmark::mixnet::gateway_client::internal
