// Application context: configuration, security policy, asset lookup.
#include "shell/context.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "common/log.h"

namespace tolvenmark::shell {
namespace {

// Takes exactly three decimal numbers joined by dots and nothing else: "0.4.6" gives 0, 4 and 6,
// while "0.4", "v0.4.6" and "0.4.6-rc" throw. A sign, a space or a number too large for unsigned
// is an error from from_chars.
Semver parse_semver(std::string_view v) {
  Semver s;
  unsigned* parts[] = {&s.major, &s.minor, &s.patch};
  const char* p = v.data();
  const char* end = v.data() + v.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p)
      throw std::runtime_error("bad version");
    p = next;
    if (i < 2) {
      if (p == end || *p != '.')
        throw std::runtime_error("bad version");
      ++p;
    }
  }
  if (p != end)
    throw std::runtime_error("bad version");
  return s;
}

// The buffer is sized from the raw size recorded at packing. Brotli takes size as the capacity and
// returns the bytes written in it, so a body that is too long fails in the decoder and one that is
// too short fails the size comparison.
std::string decompress(const AssetBody& body) {
  std::string out(body.raw_size, '\0');
  size_t size = out.size();
  auto rc = BrotliDecoderDecompress(static_cast<size_t>(body.end - body.begin), body.begin, &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != body.raw_size) {
    throw std::runtime_error("corrupt embedded asset");
  }
  return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html"))
    return "text/html";
  if (ends(".js") || ends(".mjs"))
    return "text/javascript";
  if (ends(".wasm"))
    return "application/wasm";
  if (ends(".woff2"))
    return "font/woff2";
  if (ends(".css"))
    return "text/css";
  if (ends(".json"))
    return "application/json";
  if (ends(".svg"))
    return "image/svg+xml";
  if (ends(".png"))
    return "image/png";
  return "application/octet-stream";
}

// Keeps a reference to the table, which must outlive the context; embedded_assets() returns a
// static, so it does. A malformed version string throws from here.
AppContext::AppContext(const EmbeddedAssets& assets) : assets_(assets) {
  config_.semver = parse_semver(config_.version);
}

const AssetEntry* AppContext::find(std::string_view path) const {
  for (const auto& e : assets_.entries) {
    if (e.path == path)
      return &e;
  }
  return nullptr;
}

std::string AppContext::csp(std::span<const std::string_view> hashes,
                            std::string_view style_nonce) const {
  std::string script_src = "'self' 'wasm-unsafe-eval'";
  for (auto h : hashes)
    script_src += fmt::format(" {}", h);
  for (auto h : assets_.shell_script_hashes)
    script_src += fmt::format(" {}", h);
  // Browsers that honour nonces ignore 'unsafe-inline' for style elements once a nonce is listed,
  // so it then matters only to those that do not. Style attributes stay allowed through
  // style-src-attr.
  std::string style_src = "'self' 'unsafe-inline'";
  if (!style_nonce.empty())
    style_src += fmt::format(" 'nonce-{}'", style_nonce);
  return fmt::format(
      "base-uri 'self'; connect-src 'self' {origin}; default-src 'self'; font-src 'self'; "
      "frame-src 'none'; img-src 'self' data: blob:; object-src 'none'; script-src {script}; "
      "style-src {style}; style-src-attr 'unsafe-inline'; worker-src 'self' blob:",
      fmt::arg("origin", kOrigin), fmt::arg("script", script_src), fmt::arg("style", style_src));
}

std::expected<ServedAsset, std::string> AppContext::serve(std::string_view path,
                                                          std::string_view style_nonce) const {
  // An empty path becomes "/", so front() below has a character to read.
  std::string wanted(path.empty() ? "/" : path);
  if (wanted.front() != '/')
    wanted.insert(wanted.begin(), '/');
  const AssetEntry* e = find(wanted);
  if (e == nullptr) {
    // "/about" tries "/about.html", then "/about/index.html". For "/" the second candidate would
    // be "//index.html", which no table path matches, so it is rebuilt as "/index.html".
    for (std::string candidate : {wanted + ".html", wanted + "/index.html"}) {
      if (wanted.ends_with('/') && candidate.ends_with("//index.html")) {
        candidate = wanted + "index.html";
      }
      if ((e = find(candidate)) != nullptr) {
        common::log::debug("[shell] asset {} served as {}", wanted, candidate);
        break;
      }
    }
  }
  if (e == nullptr) {
    // An unknown path is answered with the page itself, so the error below is reached only when
    // the table has no "/index.html".
    e = find("/index.html");
    common::log::debug("[shell] asset {} not found, serving the page", wanted);
  }
  if (e == nullptr)
    return std::unexpected(fmt::format("asset not found: {}", wanted));

  ServedAsset out;
  out.path = std::string(e->path);
  out.content_type = std::string(content_type_for(e->path));
  out.body = decompress(*e->body);
  if (out.content_type == "text/html") {
    // Hashes are recorded for the inline scripts of index.html alone; another HTML page gets just
    // the shell script's hashes, so its own inline scripts would be blocked.
    std::span<const std::string_view> hashes;
    if (e->path == "/index.html")
      hashes = assets_.index_script_hashes;
    // Resumes the search after the inserted nonce, so inserted text is never scanned again. The
    // packer hashed the inline scripts before this replacement, so a placeholder inside one would
    // change its text and break its hash.
    for (size_t at = 0; (at = out.body.find(kStyleNoncePlaceholder, at)) != std::string::npos;) {
      out.body.replace(at, kStyleNoncePlaceholder.size(), style_nonce);
      at += style_nonce.size();
    }
    out.csp = csp(hashes, style_nonce);
  }
  return out;
}

AppContext build_context() {
  return AppContext(embedded_assets());
}

}  // namespace tolvenmark::shell
