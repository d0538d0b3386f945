// Base URLs, their fronts and the request-path cleaning.
#include "mixnet/directory_api/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace tolvenmark::mixnet::directory_api {
namespace {

// The cast avoids passing a negative char to std::tolower, which is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// These schemes get the stricter treatment in normalize_url: a required host, a dropped default
// port, a path of at least "/" and resolved dot segments.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http")
    return 80;
  if (scheme == "https")
    return 443;
  return std::nullopt;
}

// Escapes only quotes and backslashes; control characters pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// Code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 scalar starting at `i`; `len` receives its byte length. Invalid
// bytes decode as themselves with length 1 (they are never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a continuation byte or an impossible lead gives 0.
  // For E2 80 83, 0xE2 >> 4 is 14, so n is 3 and the bits join to 0x2003, a white-space character.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text counts as invalid too. 0xFFFD is neither "/" nor
  // white space, so trimming stops at such a byte and keeps it.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

// Start of the UTF-8 scalar that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  // `end` must be above zero, or this subtraction wraps around. The walk back stops after three
  // continuation bytes because a scalar has at most four bytes.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

// The URL standard's path percent-encode set, plus "/" and "%" (so a segment stays
// one segment) and "\" (a separator in special URLs).
bool encode_in_segment(unsigned char c) {
  // Works on bytes, so each byte of a multi-byte character is escaped separately.
  if (c < 0x20 || c >= 0x7F)
    return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case '%':
    case '\\':
      return true;
    default:
      return false;
  }
}

void percent_encode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// application/x-www-form-urlencoded bytes.
void form_encode(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent_encode(out, c);
  }
}

// Puts back together what url_parts took apart. UrlParts has no user info, so callers pass it as
// `authority_prefix`, either empty or ending in "@"; a caller that leaves it out drops the
// credentials from the URL. A present but empty query or fragment keeps its "?" or "#".
std::string assemble(const UrlParts& p, std::string_view authority_prefix) {
  std::string out = p.scheme + ":";
  if (p.has_host) {
    out += "//";
    out += authority_prefix;
    // url_parts stores an IPv6 address without brackets, so a colon in the host is the sign that
    // they must be restored before a port can follow.
    out += p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    if (p.port)
      out += fmt::format(":{}", *p.port);
  }
  out += p.path;
  if (p.query)
    out += "?" + *p.query;
  if (p.fragment)
    out += "#" + *p.fragment;
  return out;
}

// The URL standard strips C0 controls and spaces at both ends and drops tabs and
// line breaks anywhere before it parses.
std::string strip_input(std::string_view text) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back()))
    text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r')
      out += c;
  return out;
}

// `lower_text` must already be lower case; only `s` is folded.
bool equals_lower(std::string_view s, std::string_view lower_text) {
  return lower(s) == lower_text;
}

// The percent-encoded spelling counts as a dot as well, in either case, so "%2E" is resolved just
// like ".".
bool single_dot(std::string_view s) {
  return s == "." || equals_lower(s, "%2e");
}

bool double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

// "." and ".." segments of a hierarchical path, resolved as the URL standard's path
// state does: a trailing one leaves the path ending in "/".
std::string resolve_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return std::string(path);
  // The segments are views into `path` and are joined into a new string before returning. Empty
  // segments are kept, so "/a//b" comes out unchanged.
  std::vector<std::string_view> out;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
    if (double_dot(segment)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect: "/../a"
      // gives "/a".
      if (!out.empty())
        out.pop_back();
      // The empty segment makes the joined path end in "/". For "/a/b/..", "b" is popped, an empty
      // segment follows "a" and the result is "/a/".
      if (last)
        out.emplace_back();
    } else if (single_dot(segment)) {
      if (last)
        out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last)
      break;
    start = slash + 1;
  }
  std::string joined;
  for (std::string_view segment : out) {
    joined += '/';
    joined += segment;
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::expected<std::string, UrlParseError> normalize_url(std::string_view raw) {
  const std::string stripped = strip_input(raw);
  const std::string_view text = stripped;
  // The absolute-URI grammar has no fragment, so a URL with one fails here and takes the second
  // route below.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // A fragment is allowed on a base URL.
    auto with_fragment = boost::urls::parse_uri(text);
    if (!with_fragment)
      return std::unexpected(UrlParseError{std::string(text), parsed.error().message()});
    parsed = boost::urls::parse_absolute_uri(
        text.substr(0, text.size() - with_fragment->encoded_fragment().size() - 1));
    if (!parsed)
      return std::unexpected(UrlParseError{std::string(text), parsed.error().message()});
  }
  boost::urls::url_view u(text);
  UrlParts p = url_parts(text);
  p.scheme = lower(p.scheme);
  if (is_special(p.scheme)) {
    if (!p.has_host || p.host.empty())
      return std::unexpected(UrlParseError{std::string(text), "empty host"});
    // Only registered names are lowered; address hosts keep their spelling.
    if (u.host_type() == boost::urls::host_type::name)
      p.host = lower(p.host);
    // An absent port never equals the default of an http or https URL, so this clears only an
    // explicit, redundant one; 8443 on https stays.
    if (p.port == default_port(p.scheme))
      p.port.reset();
    if (p.path.empty())
      p.path = "/";
    p.path = resolve_dot_segments(p.path);
  }
  std::string userinfo;
  if (u.has_userinfo())
    userinfo = std::string(u.encoded_userinfo()) + "@";
  return assemble(p, userinfo);
}

// Takes text that already parses, such as the output of normalize_url, because the url_view
// constructor throws on anything else. Parts keep their percent-encoding so that assemble can join
// them without encoding again.
UrlParts url_parts(std::string_view normalized) {
  boost::urls::url_view u(normalized);
  UrlParts p;
  p.scheme = std::string(u.scheme());
  p.has_host = u.has_authority();
  if (p.has_host) {
    if (u.host_type() == boost::urls::host_type::ipv6)
      p.host = std::string(u.host_address());
    else
      p.host = std::string(u.encoded_host());
    if (u.has_port() && !u.port().empty())
      p.port = u.port_number();
  }
  p.path = std::string(u.encoded_path());
  if (u.has_query())
    p.query = std::string(u.encoded_query());
  if (u.has_fragment())
    p.fragment = std::string(u.encoded_fragment());
  return p;
}

// An explicit port wins, then the scheme's default; 0 means that neither is known.
std::uint16_t effective_port(const UrlParts& parts) {
  if (parts.port)
    return *parts.port;
  return default_port(parts.scheme).value_or(0);
}

// Replaces only the host; user info, port, path, query and fragment stay. `host` must come without
// a port, because assemble would take its colon for an IPv6 address and bracket the whole text.
std::string url_with_host(std::string_view normalized, std::string_view host) {
  boost::urls::url_view u(normalized);
  UrlParts p = url_parts(normalized);
  p.host = std::string(host);
  p.has_host = true;
  std::string userinfo;
  if (u.has_userinfo())
    userinfo = std::string(u.encoded_userinfo()) + "@";
  return assemble(p, userinfo);
}

std::expected<Url, UrlParseError> Url::parse(std::string_view text) {
  auto url = normalize_url(text);
  if (!url)
    return std::unexpected(std::move(url.error()));
  return Url(std::move(*url), std::nullopt);
}

// The URL and every front go through normalize_url, and the first failure discards the whole
// result, so no Url is made with some of its fronts missing.
std::expected<Url, UrlParseError> Url::make(std::string_view text,
                                            std::optional<std::vector<std::string>> fronts) {
  auto url = normalize_url(text);
  if (!url)
    return std::unexpected(std::move(url.error()));
  std::optional<std::vector<std::string>> parsed_fronts;
  if (fronts) {
    // Engaged even when the given list is empty, so "no fronts" and "an empty list of fronts"
    // remain different values for ==, hash() and debug().
    parsed_fronts.emplace();
    for (const std::string& f : *fronts) {
      auto front = normalize_url(f);
      if (!front)
        return std::unexpected(std::move(front.error()));
      parsed_fronts->push_back(std::move(*front));
    }
  }
  return Url(std::move(*url), std::move(parsed_fronts));
}

std::optional<std::string> Url::host() const {
  UrlParts p = url_parts(url_);
  if (!p.has_host)
    return std::nullopt;
  return p.host;
}

std::optional<std::string> Url::current_front_url() const {
  if (!fronts_)
    return std::nullopt;
  std::size_t i = current_front();
  // Covers an empty list, where even index 0 has no front.
  if (i >= fronts_->size())
    return std::nullopt;
  return (*fronts_)[i];
}

// Unlike host(), an empty host also counts as none here.
std::optional<std::string> Url::current_front_host() const {
  auto front = current_front_url();
  if (!front)
    return std::nullopt;
  UrlParts p = url_parts(*front);
  if (!p.has_host || p.host.empty())
    return std::nullopt;
  return p.host;
}

// With a usable front the form is "front=>url", otherwise the plain URL.
std::string Url::to_string() const {
  if (auto front = current_front_url())
    return *front + "=>" + url_;
  return url_;
}

std::string Url::debug() const {
  std::string fronts = "None";
  if (fronts_) {
    fronts = "Some([";
    for (std::size_t i = 0; i < fronts_->size(); ++i)
      fronts += (i ? ", " : "") + quoted((*fronts_)[i]);
    fronts += "])";
  }
  return fmt::format("Url {{ url: {}, fronts: {}, current_front: {} }}", quoted(url_), fronts,
                     current_front());
}

// The selected front is part of the value: two Urls with the same lists but different current
// fronts are unequal.
bool Url::operator==(const Url& other) const {
  return fronts_ == other.fronts_ && url_ == other.url_ && current_front() == other.current_front();
}

// Mixes the same fields that operator== compares, so equal Urls hash alike; a field added to one
// must be added to the other. The result depends on current_front(), so a Url used as a hash key
// must not change its front while stored.
std::size_t Url::hash() const {
  std::size_t h = std::hash<bool>{}(fronts_.has_value());
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  if (fronts_) {
    mix(fronts_->size());
    for (const std::string& f : *fronts_)
      mix(std::hash<std::string>{}(f));
  }
  mix(std::hash<std::string>{}(url_));
  mix(current_front());
  return h;
}

std::string debug_list(const std::vector<Url>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i)
    out += (i ? ", " : "") + urls[i].debug();
  return out + "]";
}

// Trims slashes and white space, in any mixture, from both ends and leaves the inside alone: "
// /v1/nodes/ " becomes "v1/nodes". Text made only of such characters becomes empty.
std::string sanitize_fragment(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t len = 0;
    char32_t c = decode_at(text, begin, len);
    if (c != U'/' && !is_white_space(c))
      break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = start_before(text, end);
    std::size_t len = 0;
    char32_t c = decode_at(text, start, len);
    // The scalar must end exactly at `end`. If stray continuation bytes or a broken sequence make
    // the lengths disagree, trimming stops rather than cutting into them.
    if (start + len != end || (c != U'/' && !is_white_space(c)))
      break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> to_sanitized_segments(const RequestPath& path) {
  std::vector<std::string> out;
  for (const std::string& segment : path) {
    // Tests the segment before it is cleaned, so "" is dropped, while "/" is cleaned to an empty
    // string and stays in the list.
    if (segment.empty())
      continue;
    out.push_back(sanitize_fragment(segment));
  }
  return out;
}

Url sanitize_url(const Url& base, const RequestPath& path, const QueryPairs& params) {
  boost::urls::url_view view(base.as_str());
  UrlParts p = url_parts(base.as_str());
  std::string userinfo;
  if (view.has_userinfo())
    userinfo = std::string(view.encoded_userinfo()) + "@";

  // Segments of the base path, without its last one when that is empty.
  std::string new_path = p.path;
  if (!new_path.empty() && new_path.back() == '/')
    new_path.pop_back();
  for (const std::string& segment : to_sanitized_segments(path)) {
    // Dot segments are dropped, since a reader of the finished URL would resolve them and ".."
    // would climb out of the base path.
    if (segment == "." || segment == "..")
      continue;
    new_path += '/';
    for (char c : segment) {
      auto u = static_cast<unsigned char>(c);
      // A slash inside a segment is escaped, so "v1/nodes" becomes "v1%2Fnodes", and text that is
      // already encoded is encoded again: "%2F" becomes "%252F".
      if (encode_in_segment(u))
        percent_encode(new_path, u);
      else
        new_path += c;
    }
  }
  // A root base lost its only slash above; with no segments added, it is restored here.
  if (new_path.empty())
    new_path = "/";
  p.path = std::move(new_path);

  // Parameters follow the base URL's own query: "a=1" plus b = "2" gives "a=1&b=2". Without
  // parameters that query, or its absence, is left as it was.
  if (!params.empty()) {
    std::string query = p.query.value_or("");
    for (const auto& [name, value] : params) {
      if (!query.empty())
        query += '&';
      form_encode(query, name);
      query += '=';
      form_encode(query, value);
    }
    p.query = std::move(query);
  }
  return base.with_base(assemble(p, userinfo));
}

}  // namespace tolvenmark::mixnet::directory_api
