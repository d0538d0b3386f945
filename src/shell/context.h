// The generated application context: identity, the one window, the
// security policy and the lookup into the embedded page files.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace tolvenmark::shell {

// The scheme that serves the page; the page's origin is kOrigin.
inline constexpr std::string_view kScheme = "tolvenmark";
inline constexpr std::string_view kOrigin = "tolvenmark://localhost";
// The page's one style element carries this as its nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOLVENMARK_STYLE_NONCE__";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tolvenmark";
  std::string content = "index.html";
  double width = 1120, height = 760;
  double min_width = 900, min_height = 600;
  bool resizable = true, decorated = true, visible = true, focus = true;
};

struct Semver {
  unsigned major = 0, minor = 0, patch = 0;
};

struct ShellConfig {
  std::string product_name = "Tolvenmark";
  std::string version = "0.4.6";
  Semver semver;
  std::string identifier = "com.tolvenmark.app";
  std::string package_name = "tolvenmark";
  std::string description = "Tolvenmark desktop";
  std::string authors = "Tolvenmark";
  WindowConfig window;
};

struct ServedAsset {
  std::string path;  // the table path that answered
  std::string content_type;
  std::string body;
  std::string csp;  // set for HTML pages
};

class AppContext {
 public:
  explicit AppContext(const EmbeddedAssets& assets);

  const ShellConfig& config() const { return config_; }

  // Looks up `path` with the fallbacks (+".html", +"/index.html", then the
  // page itself), decompresses it, and for HTML completes the policy with the
  // script hashes and `style_nonce`, writing the nonce into the page.
  std::expected<ServedAsset, std::string> serve(std::string_view path,
                                                std::string_view style_nonce) const;

  // The policy for a page whose inline scripts have `hashes`.
  std::string csp(std::span<const std::string_view> hashes, std::string_view style_nonce) const;

 private:
  const AssetEntry* find(std::string_view path) const;

  const EmbeddedAssets& assets_;
  ShellConfig config_;
};

std::string_view content_type_for(std::string_view path);

// Builds the context; throws when the fixed values do not hold (the caller
// treats that as a failed start).
AppContext build_context();

}  // namespace tolvenmark::shell
