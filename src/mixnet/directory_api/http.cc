// The inner client's values: headers, statuses, transport errors and their
// classification, responses, the configuration registry and the shared client.
#include "mixnet/directory_api/http.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/log.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

// Provides the building blocks around the inner HTTP client: case-insensitive header lists, status
// texts, lossy UTF-8 decoding, transport causes and consuming access to a response body. A failure
// carries a chain of causes, outermost first, which failure_concerns_host walks to decide whether
// the host is to blame. Client settings come from registered records applied in priority order,
// and shared_client turns them into one client that is kept for later calls. The record list and
// that client each have their own mutex, and shared_client takes the list's while holding its own.
// Records added after the client exists do not change it.
bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so a plain char above 0x7F
           // has to pass through unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Field values print like the http crate's debug form: quoted, with quotes escaped
// and bytes outside visible ASCII as \xNN.
std::string quote_value(std::string_view v) {
  std::string out = "\"";
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"')
      out += "\\\"";
    else if (c == '\t' || (c >= 0x20 && c < 0x7F))
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:x}", c);
  }
  return out + "\"";
}

// A code without an entry, such as 306, gives nullptr, which status_text replaces with its own
// marker.
const char* reason_phrase(std::uint16_t s) {
  switch (s) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

const char* cls_name(TransportError::Class c) {
  switch (c) {
    case TransportError::Class::kBuilder:
      return "Builder";
    case TransportError::Class::kRequest:
      return "Request";
    case TransportError::Class::kRedirect:
      return "Redirect";
    case TransportError::Class::kStatus:
      return "Status";
    case TransportError::Class::kBody:
      return "Body";
    case TransportError::Class::kDecode:
      return "Decode";
  }
  return "";
}

// Appends one scalar in UTF-8.
void put_utf8(std::string& out, char32_t c) {
  // Expects a valid scalar and checks neither surrogates nor the upper limit; utf8_lossy rules
  // both out before it calls this.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC shows the split into 4, 6 and 6 bits: the parts 0x2, 0x02 and 0x2C become the bytes
    // E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// UTF-8 with every maximal invalid subpart replaced by U+FFFD (as the Encoding
// Standard decodes it).
std::string utf8_lossy(common::ByteSpan b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // Bounds for the next continuation byte. Four lead bytes narrow them for the second byte: E0
    // and F0 exclude overlong forms, ED excludes surrogates and F4 excludes values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0)
        lo = 0xA0;
      if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0)
        lo = 0x90;
      if (c == 0xF4)
        hi = 0x8F;
    } else {
      // Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and F5
      // upwards. One byte is consumed for one replacement character.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= b.size() || b[j] < lo || b[j] > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b[j] & 0x3F);
      // The narrowed range applies to the second byte alone, so the full continuation range
      // returns for the rest.
      lo = 0x80;
      hi = 0xBF;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Resumes at the byte that failed, not after it, so a good character there survives. E2 82
      // 41 gives one U+FFFD and then "A"; ED A0 80 fails at once on A0 and gives three.
      i = j;
      continue;
    }
    put_utf8(out, cp);
    i = j;
  }
  return out;
}

// With repeated names the first entry wins. The returned view points into the map, so it must not
// be used after the map is changed or destroyed.
std::optional<std::string_view> header_value(const HeaderMap& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name))
      return std::string_view(v);
  return std::nullopt;
}

void set_header(HeaderMap& headers, std::string_view name, std::string value) {
  // Removes every spelling and duplicate of the name, so one entry remains after the append. The
  // name must not be a view into this map, as it is read again after the erase.
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(lower(name), std::move(value));
}

std::string headers_debug(const HeaderMap& headers) {
  std::string out = "{";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i)
      out += ", ";
    out += quote_value(headers[i].first) + ": " + quote_value(headers[i].second);
  }
  return out + "}";
}

// 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
  const char* reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up could be negative and fail the test below 32. They are
    // accepted, as are tab and the empty value; other control characters, including CR and LF, are
    // refused.
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

TransportCause TransportCause::io_error(IoKind kind, std::string text) {
  TransportCause c;
  c.kind = Kind::kIo;
  c.io = kind;
  c.text = std::move(text);
  return c;
}

TransportCause TransportCause::os_error(int n) {
  // Codes without a case stay uncategorized, which failure_concerns_host does not hold against the
  // host. The number is still kept in the text.
  IoKind kind = IoKind::kUncategorized;
  switch (n) {
    case ECONNREFUSED:
      kind = IoKind::kConnectionRefused;
      break;
    case ECONNRESET:
      kind = IoKind::kConnectionReset;
      break;
    case EHOSTUNREACH:
      kind = IoKind::kHostUnreachable;
      break;
    case EACCES:
    case EPERM:
      kind = IoKind::kPermissionDenied;
      break;
    case ETIMEDOUT:
      kind = IoKind::kTimedOut;
      break;
    default:
      break;
  }
  return io_error(kind, fmt::format("{} (os error {})", std::strerror(n), n));
}

TransportCause TransportCause::tls(std::string text) {
  TransportCause c;
  c.kind = Kind::kTls;
  c.text = std::move(text);
  return c;
}

TransportCause TransportCause::resolver(dns::ResolveError e) {
  TransportCause c;
  c.kind = Kind::kResolver;
  // The text is read before the move. The error itself is kept too, because failure_concerns_host
  // needs its response code.
  c.text = e.message();
  c.resolve = std::move(e);
  return c;
}

TransportCause TransportCause::other(std::string text) {
  TransportCause c;
  c.kind = Kind::kOther;
  c.text = std::move(text);
  return c;
}

std::string TransportError::debug() const {
  std::string causes_text;
  // Causes are joined in list order, so "A" wrapping "B" prints as "A <- B".
  for (const TransportCause& c : causes)
    causes_text += (causes_text.empty() ? "" : " <- ") + c.text;
  return fmt::format("TransportError {{ kind: {}{}{}, url: {}, text: {:?}, causes: [{}] }}",
                     cls_name(cls), connect ? ", connect" : "", timeout ? ", timeout" : "",
                     url.value_or("None"), text, causes_text);
}

bool failure_concerns_host(const TransportError& e) {
  // A timeout counts whatever the class or causes are, so this test has to precede the class
  // filter.
  if (e.timeout)
    return true;
  if (!e.connect && e.cls != TransportError::Class::kRequest)
    return false;
  // Just the first four causes are examined; a telling cause deeper in the chain has no effect.
  constexpr std::size_t kMaxCauses = 4;
  const std::size_t n = std::min(e.causes.size(), kMaxCauses);
  for (std::size_t i = 0; i < n; ++i) {
    const TransportCause& c = e.causes[i];
    switch (c.kind) {
      case TransportCause::Kind::kIo:
        switch (c.io) {
          case TransportCause::IoKind::kConnectionRefused:
          case TransportCause::IoKind::kConnectionReset:
          case TransportCause::IoKind::kHostUnreachable:
            return true;
          case TransportCause::IoKind::kInvalidData:
          case TransportCause::IoKind::kOther:
            // These two I/O kinds may wrap a more precise cause, so the walk goes on unless this
            // is the last one. The continue belongs to the for loop, not the switch: a kOther
            // cause, then I/O kOther, then connection refused gives true on the third step.
            if (i + 1 >= e.causes.size())
              return false;
            continue;
          default:
            return false;
        }
      case TransportCause::Kind::kTls:
        return true;
      case TransportCause::Kind::kResolver:
        // Response code 3 alone counts against the host; another code or an absent resolver error
        // gives false.
        return c.resolve && c.resolve->response_code() == std::uint8_t{3};
      case TransportCause::Kind::kOther:
        continue;
    }
  }
  return false;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto v = header_value(headers_, "content-length");
  if (!v)
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits. "12" gives 12, while "", "+5", "12, 12" and a number beyond 64
  // bits give nullopt, the same result as a missing header.
  if (ec != std::errc() || end != v->data() + v->size())
    return std::nullopt;
  return n;
}

bool Response::body_known_empty() const {
  // These statuses never carry a body, whatever the headers say.
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304)
    return true;
  // An unknown length compares unequal to 0, so false means the body is not known to be empty, not
  // that there is one.
  return content_length() == std::uint64_t{0};
}

std::expected<common::Bytes, TransportError> Response::bytes() && {
  // A read error takes precedence over whatever the body holds. The call consumes the response, as
  // the error or the body is moved out.
  if (body_error_)
    return std::unexpected(std::move(*body_error_));
  return std::move(body_);
}

std::expected<std::string, TransportError> Response::text() && {
  if (body_error_)
    return std::unexpected(std::move(*body_error_));
  // Decodes as UTF-8 without looking at the content type; malformed bytes become U+FFFD and do not
  // make the call fail.
  return utf8_lossy(body_);
}

ResolveFn layered_resolver() {
  return resolver_from(dns::DnsResolver());
}

ResolveFn resolver_from(dns::DnsResolver resolver) {
  // The resolver is moved into the closure, so it lives as long as the returned function does.
  return [resolver = std::move(resolver)](std::string host) {
    return resolver.resolve_str(std::move(host));
  };
}

namespace registry {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold registry_mutex while they use the returned reference. The list is created on
// first use, so records can be registered during static initialisation elsewhere.
std::vector<ConfigRecord>& records() {
  static std::vector<ConfigRecord> list = [] {
    std::vector<ConfigRecord> initial;
    // The low priority makes these defaults run before records with a higher one, which can then
    // override them.
    initial.push_back(ConfigRecord{-100, [](InnerClientConfig c) {
                                     c.gzip = c.brotli = c.zstd = c.deflate = true;
                                     c.total_timeout = std::chrono::seconds(30);
                                     c.default_user_agent = "zel-http-api-client/1.21.4";
                                     return c;
                                   }});
    return initial;
  }();
  return list;
}

}  // namespace

void register_record(ConfigRecord record) {
  std::lock_guard lock(registry_mutex());
  records().push_back(std::move(record));
}

InnerClientConfig default_builder() {
  std::vector<ConfigRecord> sorted;
  {
    std::lock_guard lock(registry_mutex());
    // Works on a copy so the lock is released before the callbacks run. One that calls
    // register_record would otherwise block on this non-recursive mutex; its new record takes
    // effect from the next build.
    sorted = records();
  }
  // Lower priorities run first and equal ones keep their registration order: 10, 0 and -100 run as
  // -100, 0, 10.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ConfigRecord& a, const ConfigRecord& b) {
    return a.priority < b.priority;
  });
  InnerClientConfig config;
  // Each record receives the result of the previous one and must return the complete
  // configuration. The last to write a setting wins.
  for (const ConfigRecord& r : sorted)
    config = r.apply(std::move(config));
  return config;
}

}  // namespace registry

std::expected<std::shared_ptr<InnerClient>, TransportError> shared_client() {
  static std::mutex mutex;
  static std::shared_ptr<InnerClient> client;
  // Held through the whole build, so concurrent first callers wait and share one client. A
  // record's apply must therefore not call shared_client.
  std::lock_guard lock(mutex);
  if (client)
    return client;
  common::log::info("[directory_api] Initializing shared HTTP client");
  InnerClientConfig config = registry::default_builder();
  // Assigned after the records have run, so it replaces a resolver that one of them set.
  config.resolver = layered_resolver();
  auto built = InnerClient::build(std::move(config));
  if (!built) {
    // The error keeps its class, flags and causes, and just its text gains a prefix. client stays
    // null, so the next call tries to build again.
    TransportError e = std::move(built.error());
    e.text = "failed to initialize shared http client: " + e.text;
    return std::unexpected(std::move(e));
  }
  client = std::move(*built);
  return client;
}

}  // namespace tolvenmark::mixnet::directory_api
