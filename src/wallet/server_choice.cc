/*
 * Tries the address sources in turn and stops at the first usable one. resolve_server answers a
 * non-blank explicit address or its rejection, and otherwise loads the wallet and passes it to
 * server_addr. There, candidates from the environment and the configuration file go through
 * accepted and are skipped without a word when refused, while the wallet's own address is returned
 * unchecked. Errors therefore come only from a refused explicit address or a failed data_dir call.
 */
#include "wallet/server_choice.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "common/json_reader.h"

namespace tolvenmark::wallet {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one code point at `i`; 0 bytes when the text is not UTF-8 there.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80             ? 1
                  : (c & 0xe0) == 0xc0 ? 2
                  : (c & 0xf0) == 0xe0 ? 3
                  : (c & 0xf8) == 0xf0 ? 4
                                       : 0;
  if (n == 0 || i + n > s.size())
    return 0;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80)
      return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum for each length refuses overlong forms: the bytes c0 a0 give n = 2 and cp = 0x20,
  // below 0x80, so they do not pass for a space.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  out = cp;
  return n;
}


// An environment variable that is set and valid Unicode.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::is_utf8(value))
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> accepted(std::string_view candidate, const AddressCheck& check) {
  if (!check(candidate))
    return std::nullopt;
  return std::string(trim_white_space(candidate));
}

std::optional<std::string> from_config_file(const AddressCheck& check) {
  std::filesystem::path file;
  // A usable variable settles the path: when that file cannot be opened, HOME is not tried
  // instead.
  if (auto config = env_text(kConfigVariable)) {
    file = *config;
  } else if (const char* home = std::getenv("HOME")) {
    file = std::filesystem::path(home) / ".kelvo" / "cli.json";
  } else {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return internal::config_file_server(text, check);
}

}  // namespace

std::optional<std::string> internal::config_file_server(std::string_view text,
                                                        const AddressCheck& check) {
  if (!common::is_utf8(text))
    return std::nullopt;
  auto json = common::read_json(text);
  if (!json || !json->is_object())
    return std::nullopt;
  auto it = json->find("serverAddress");
  if (it == json->end() || !it->is_string())
    return std::nullopt;
  return accepted(it->get_ref<const std::string&>(), check);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    std::size_t n = decode(text, begin, cp);
    // decode leaves cp unset when it returns 0, so n has to be tested first.
    if (n == 0 || !is_white_space(cp))
      break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
      --start;
    char32_t cp;
    std::size_t n = decode(text, start, cp);
    // The length must match exactly, which stops at stray continuation bytes. For "x" followed by
    // e3 80 80, start steps back to e3, decode gives 3 bytes and 0x3000, and end drops from 4 to
    // 1.
    if (n != end - start || !is_white_space(cp))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string server_addr(const Wallet& wallet, const AddressCheck& check) {
  if (wallet.server && !wallet.server->empty())
    return *wallet.server;
  if (auto env = env_text(kServerAddressVariable))
    if (auto address = accepted(*env, check))
      return *address;
  if (auto address = from_config_file(check))
    return *address;
  return std::string(kDefaultServerAddress);
}

std::expected<std::string, std::string> resolve_server(
    std::optional<std::string_view> explicit_address,
    const DataDirSource& data_dir,
    const AddressCheck& check) {
  if (explicit_address) {
    std::string_view trimmed = trim_white_space(*explicit_address);
    if (!trimmed.empty()) {
      // A refused explicit address is an error and never falls back to the wallet's; only a blank
      // one does.
      if (auto ok = check(trimmed); !ok)
        return std::unexpected(ok.error());
      return std::string(trimmed);
    }
  }
  auto dir = data_dir();
  if (!dir)
    return std::unexpected(dir.error());
  // load takes the wallet lock and may move or reseal the file, so this must not run inside an
  // update's change.
  return server_addr(load(*dir), check);
}

}  // namespace tolvenmark::wallet
