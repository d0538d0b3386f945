// Base URLs of the directory API: a parsed absolute URL, optional CDN front URLs
// and the index of the front in use, shared by every copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvenmark::mixnet::directory_api {

// The URL parser's error: `text` is its description.
struct UrlParseError {
  std::string input;
  std::string text;
  std::string message() const { return text; }
};

// The parts of an absolute URL as the client needs them. Texts are as serialized
// (percent-encoded); `host` has IPv6 literals without brackets.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool has_host = false;
};

// Parses and normalizes an absolute URL the way browsers serialize it: scheme
// and host lower-cased, the default port dropped, an empty path of an http(s)
// URL written as "/".
std::expected<std::string, UrlParseError> normalize_url(std::string_view text);
// Parts of a URL text that normalize_url accepted.
UrlParts url_parts(std::string_view normalized);
// The URL with its host replaced (port, path, query kept).
std::string url_with_host(std::string_view normalized, std::string_view host);
// The port to connect to: the explicit one, else 80 for http and 443 for https.
std::uint16_t effective_port(const UrlParts& parts);

class Url {
 public:
  // A URL text without fronts, with a fresh front counter at 0.
  static std::expected<Url, UrlParseError> parse(std::string_view text);
  // A URL text and front URL texts; stops at the first front that fails.
  static std::expected<Url, UrlParseError> make(std::string_view text,
                                                std::optional<std::vector<std::string>> fronts);

  // The base URL's text.
  const std::string& as_str() const { return url_; }
  // The base URL's host; none when it has none.
  std::optional<std::string> host() const;
  const std::optional<std::vector<std::string>>& fronts() const { return fronts_; }
  bool has_fronts() const { return fronts_ && !fronts_->empty(); }
  std::size_t current_front() const { return current_front_->load(std::memory_order_relaxed); }
  void set_current_front(std::size_t i) const {
    current_front_->store(i, std::memory_order_relaxed);
  }
  // The front at the current index, if it is within the list.
  std::optional<std::string> current_front_url() const;
  std::optional<std::string> current_front_host() const;

  // "<front>=><base>" while a front is current, else the base text.
  std::string to_string() const;
  // Url { url: "...", fronts: Some(["..."]), current_front: 0 }
  std::string debug() const;

  // Equal fronts (presence, count, texts), base text and current index.
  bool operator==(const Url& other) const;
  std::size_t hash() const;

  // This URL with another base text (already normalized); fronts and the front
  // counter are shared with this one.
  Url with_base(std::string normalized) const {
    Url copy = *this;
    copy.url_ = std::move(normalized);
    return copy;
  }

 private:
  Url(std::string url, std::optional<std::vector<std::string>> fronts)
      : url_(std::move(url)),
        fronts_(std::move(fronts)),
        current_front_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  std::string url_;
  std::optional<std::vector<std::string>> fronts_;
  std::shared_ptr<std::atomic<std::size_t>> current_front_;
};

std::string debug_list(const std::vector<Url>& urls);

// Path segments of one endpoint.
using RequestPath = std::vector<std::string>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Trims Unicode White_Space and "/" at both ends.
std::string sanitize_fragment(std::string_view text);
// Empty segments dropped, the others trimmed (and kept even when that empties them).
std::vector<std::string> to_sanitized_segments(const RequestPath& path);
// `base` with the segments appended (each percent-encoded as one segment, "." and
// ".." left out) and the pairs form-encoded after any query it has. The copy shares
// the base's fronts and front counter.
Url sanitize_url(const Url& base, const RequestPath& path, const QueryPairs& params);

}  // namespace tolvenmark::mixnet::directory_api

template <>
struct std::hash<tolvenmark::mixnet::directory_api::Url> {
  std::size_t operator()(const tolvenmark::mixnet::directory_api::Url& u) const { return u.hash(); }
};
