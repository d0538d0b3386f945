// Media types, charset decoding and the status steps of the response pipeline.
#include "mixnet/directory_api/response.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace tolvenmark::mixnet::directory_api {
namespace {

// Gives the case-insensitive comparisons here one common form. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which a plain char above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Letters, digits and the listed punctuation may appear in a media type name or an unquoted
// parameter value; spaces, quotes, "/", ";" and "=" may not.
bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // The empty check comes first because std::all_of is true for an empty range, which would let
  // "/html" or a nameless parameter through.
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Strips only spaces and tabs. The result is a view into the caller's text, so it must not outlive
// it.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The decoders that decode_as_text can pick. A byte-order mark can select any but kWindows1252,
// which is reached only through a charset label.
enum class Encoding { kUtf8, kUtf16Le, kUtf16Be, kWindows1252 };

// The labels of the Encoding Standard that this client decodes; any other label
// falls back to UTF-8.
std::optional<Encoding> encoding_for_label(std::string_view raw) {
  const std::string label = lower(trim_ows(raw));
  static constexpr std::string_view kUtf8[] = {
      "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::string_view kUtf16Le[] = {
      "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view kUtf16Be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view kWindows1252[] = {
      "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
      "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
      "windows-1252",   "x-cp1252"};
  // Exact comparison with the trimmed, lower-cased label, so the table entries must be lower case
  // to be found: " UTF-8" matches "utf-8", while "utf_8" matches nothing and gives nullopt.
  auto in = [&label](const auto& list) {
    return std::find(std::begin(list), std::end(list), label) != std::end(list);
  };
  if (in(kUtf8))
    return Encoding::kUtf8;
  if (in(kUtf16Le))
    return Encoding::kUtf16Le;
  if (in(kUtf16Be))
    return Encoding::kUtf16Be;
  if (in(kWindows1252))
    return Encoding::kWindows1252;
  return std::nullopt;
}

// Appends one code point as one to four UTF-8 bytes. Surrogates are not checked here; decode_utf16
// pairs or replaces them before calling. For example 0x20AC takes the three-byte branch: 0xE0|2,
// 0x80|2, 0x80|0x2C, giving E2 82 AC.
void put_utf8(std::string& out, char32_t c) {
  std::uint8_t b[4];
  common::ByteSpan span;
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  if (c < 0x800) {
    b[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    b[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    span = {b, 2};
  } else if (c < 0x10000) {
    b[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    b[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    span = {b, 3};
  } else {
    b[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    b[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    span = {b, 4};
  }
  out.append(reinterpret_cast<const char*>(span.data()), span.size());
}

std::string decode_utf16(common::ByteSpan b, bool little) {
  std::string out;
  // A high surrogate waiting for its partner; it carries over from one loop pass to the next.
  std::optional<char16_t> lead;
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char16_t u = little ? static_cast<char16_t>(b[i] | (b[i + 1] << 8))
                        : static_cast<char16_t>((b[i] << 8) | b[i + 1]);
    if (lead) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // Each half carries ten bits. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        put_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (u - 0xDC00));
        lead.reset();
        continue;
      }
      // The waiting half has no partner, so it alone is replaced. The current unit is not
      // consumed: it falls through to the checks below, since it may be an ordinary character or
      // start a new pair.
      out += "\xEF\xBF\xBD";
      lead.reset();
    }
    if (u >= 0xD800 && u <= 0xDBFF)
      lead = u;
    else if (u >= 0xDC00 && u <= 0xDFFF)
      out += "\xEF\xBF\xBD";
    else
      put_utf8(out, u);
  }
  // Input that ends in a lone high surrogate, an odd byte or both gets a single U+FFFD.
  if (lead || i < b.size())
    out += "\xEF\xBF\xBD";
  return out;
}

// Every byte value has a mapping, so this decoder never emits U+FFFD. Byte 0x80 reads kHigh[0],
// 0x20AC, while 0xE9 is outside the table and stays 0xE9.
std::string decode_windows1252(common::ByteSpan b) {
  // 0x80..0x9F; the rest of the byte range maps to the same code point.
  static constexpr char32_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (std::uint8_t c : b)
    put_utf8(out, c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c);
  return out;
}

}  // namespace

// The first parameter of that name wins. Names are stored in lower case, so `name` must be lower
// case too. The view points into this object and is valid only while it lives unchanged.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name)
      return std::string_view(v);
  return std::nullopt;
}

// One malformed part rejects the whole header, not just that part. The callers then act as if no
// type was sent: decode_as_text uses UTF-8, choose_format picks JSON and is_http_rate_limit_err
// answers false.
std::optional<MediaType> try_get_mime_type(const HeaderMap& headers) {
  auto raw = header_value(headers, "content-type");
  if (!raw)
    return std::nullopt;
  if (!std::all_of(raw->begin(), raw->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
      }))
    return std::nullopt;
  std::string_view rest = *raw;
  MediaType m;
  m.text = std::string(*raw);
  auto semi = rest.find(';');
  std::string_view essence = trim_ows(rest.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype))
    return std::nullopt;
  m.type = lower(type);
  m.subtype = lower(subtype);
  // Splits at the first "+", so "problem+json" becomes subtype "problem" with suffix "json", and
  // "a+b+c" has suffix "b+c". Comparisons against `subtype` therefore ignore the suffix.
  if (auto plus = m.subtype.find('+'); plus != std::string::npos) {
    m.suffix = m.subtype.substr(plus + 1);
    m.subtype.resize(plus);
  }
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    // The next separator is found before the parameter is examined, so the `continue` below still
    // advances. Empty parameters, as in "text/html;" or "a/b;;c=d", are skipped.
    semi = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, semi));
    if (param.empty())
      continue;
    auto eq = param.find('=');
    // The name is not trimmed on its own, so a space before "=" fails the token check and rejects
    // the header.
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq)))
      return std::nullopt;
    std::string_view value = param.substr(eq + 1);
    std::string v;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash makes the next character literal. The bound keeps it from taking the closing
        // quote: in "a\" the backslash is the last inner character and is kept as it is.
        if (value[i] == '\\' && i + 2 < value.size())
          ++i;
        v += value[i];
      }
    } else {
      if (!is_token(value))
        return std::nullopt;
      v = std::string(value);
    }
    m.params.emplace_back(lower(param.substr(0, eq)), std::move(v));
  }
  return m;
}

// The label is settled first and a byte-order mark then overrides it. The mark is cut from the
// body so that it does not show up as a character in the text.
std::string decode_as_text(common::ByteSpan body, const HeaderMap& headers) {
  Encoding encoding = Encoding::kUtf8;
  if (auto mime = try_get_mime_type(headers))
    if (auto label = mime->param("charset"))
      encoding = encoding_for_label(*label).value_or(Encoding::kUtf8);
  if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF) {
    encoding = Encoding::kUtf8;
    body = body.subspan(3);
  } else if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE) {
    encoding = Encoding::kUtf16Le;
    body = body.subspan(2);
  } else if (body.size() >= 2 && body[0] == 0xFE && body[1] == 0xFF) {
    encoding = Encoding::kUtf16Be;
    body = body.subspan(2);
  }
  switch (encoding) {
    case Encoding::kUtf8:
      return utf8_lossy(body);
    case Encoding::kUtf16Le:
      return decode_utf16(body, true);
    case Encoding::kUtf16Be:
      return decode_utf16(body, false);
    case Encoding::kWindows1252:
      return decode_windows1252(body);
  }
  return {};
}

bool is_http_rate_limit_err(const Response& response) {
  if (response.status() != 403)
    return false;
  auto marker = header_value(response.headers(), "x-vercel-mitigated");
  if (!marker || *marker != "challenge")
    return false;
  auto mime = try_get_mime_type(response.headers());
  // Type and subtype are already in lower case and parameters play no part, so "Text/HTML;
  // charset=utf-8" matches.
  return mime && mime->type == "text" && mime->subtype == "html";
}

namespace internal {

// The order of the checks decides which error a caller sees. Only a 2xx whose body was read gives
// a SuccessBody; everything else becomes an HttpClientError.
std::expected<SuccessBody, HttpClientError> classify_response(Response response,
                                                              bool accept_empty) {
  // Status, headers and URL are taken out now because bytes() and text() below consume the
  // response, while the errors built after them still need these values.
  const std::uint16_t status = response.status();
  HeaderMap headers = response.headers();
  const std::string url = response.url();
  const bool success = status >= 200 && status <= 299;
  common::log::trace("[directory_api] status: {} (success: {})", status_text(status), success);
  common::log::trace("[directory_api] \theaders: {}", headers_debug(headers));

  // Runs before the status is looked at, so unless `accept_empty` is set, a 404 or 500 known to
  // have no body is reported as an empty response.
  if (!accept_empty && response.body_known_empty())
    return std::unexpected(HttpClientError::empty_response(url, status, std::move(headers)));
  if (success) {
    auto body = std::move(response).bytes();
    if (!body)
      return std::unexpected(HttpClientError::response_read_failure(url, std::move(headers), status,
                                                                    std::move(body.error())));
    return SuccessBody{std::move(headers), std::move(*body)};
  }
  if (status == 404)
    return std::unexpected(HttpClientError::not_found(url));
  // Must come before text(), which consumes the response. The challenge page itself is not read; a
  // fixed text stands in for it.
  if (is_http_rate_limit_err(response))
    return std::unexpected(HttpClientError::endpoint_failure(url, status, std::move(headers),
                                                             std::string(kRateLimitChallengeText)));
  auto text = std::move(response).text();
  // When the error body can't be read, the status and headers are still reported, without any
  // text.
  if (!text)
    return std::unexpected(HttpClientError::request_failure(url, status, std::move(headers)));
  return std::unexpected(
      HttpClientError::endpoint_failure(url, status, std::move(headers), std::move(*text)));
}

// Binary is chosen only for an explicit application type with the binary subtype. A missing or
// unreadable Content-Type is logged as "application/json" and any other type falls back to JSON as
// well, so the choice itself never fails.
BodyFormat choose_format(const HeaderMap& headers) {
  auto mime = try_get_mime_type(headers);
  const std::string text = mime ? mime->text : "application/json";
  common::log::debug("[directory_api] attempting to parse response as {}", text);
  if (mime && mime->type == "application" && mime->subtype == kBinaryWireName)
    return BodyFormat::kBinary;
  if (!mime || (mime->type == "application" && mime->subtype == "json"))
    return BodyFormat::kJson;
  common::log::debug("[directory_api] unrecognised mime type {}. falling back to json decoding...",
                     text);
  return BodyFormat::kJson;
}

}  // namespace internal

}  // namespace tolvenmark::mixnet::directory_api
