/*
 * Builds an operating-system description from up to three texts and renders it as JSON.
 * read_system gathers two release files and the kernel's machine name, then from_texts looks
 * values up through entry and fills each gap with a fallback. A source that can't be read travels
 * as nullopt, so from_texts needs no error path and can be run on plain strings without touching
 * the system.
 */
#include "mixnet/statistics/os_information.h"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "common/utf8.h"
#include "mixnet/statistics/connection_statistics.h"

namespace tolvenmark::mixnet::statistics {

namespace {

// Release files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxReleaseFile = 64 * 1024;

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text;
  char buf[4096];
  // The last read usually comes up short and fails the stream, yet gcount() still holds its bytes;
  // without the second test the end of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxReleaseFile)
      return std::nullopt;
  }
  return text;
}

// The value of `key` in a KEY=VALUE file, surrounding quotes removed.
std::optional<std::string> entry(const std::optional<std::string>& text, std::string_view key) {
  if (!text || !common::is_utf8(*text))
    return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // The '=' must follow the key directly, so a lookup of ID passes over an ID_LIKE line. The
    // length test comes first and keeps key.size() a valid index.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=')
      continue;
    std::string_view v = line.substr(key.size() + 1);
    // The size test stops a lone quote from matching itself as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    // The first matching line decides: an empty value counts as absent, and later duplicates are
    // not looked at.
    if (v.empty())
      return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

OsInformation OsInformation::from_texts(const std::optional<std::string>& os_release,
                                        const std::optional<std::string>& lsb_release,
                                        const std::optional<std::string>& machine) {
  OsInformation info;
  std::string id;
  // entry removes one surrounding pair of quotes; double quotes still inside the value are dropped
  // here.
  if (auto v = entry(os_release, "ID"))
    for (char c : *v)
      if (c != '"')
        id += c;
  info.os_type = id.empty() ? "linux" : id;

  auto name = entry(os_release, "NAME");
  if (!name)
    name = entry(lsb_release, "DISTRIB_ID");
  auto version = entry(os_release, "VERSION_ID");
  if (!version)
    version = entry(lsb_release, "DISTRIB_RELEASE");
  // With NAME=Foo and VERSION_ID=12 the result is "Linux (Foo 12)"; with the version alone it is
  // "Linux (unknown 12)".
  if (!name && !version)
    info.os_version = "Linux";
  else if (!version)
    info.os_version = "Linux (" + *name + ")";
  else
    info.os_version = "Linux (" + name.value_or("unknown") + " " + *version + ")";

  if (machine && !machine->empty() && common::is_utf8(*machine))
    info.os_arch = *machine;
  else
    info.os_arch = "x86_64";
  return info;
}

OsInformation OsInformation::read_system() {
  std::optional<std::string> machine;
  struct utsname u {};
  if (uname(&u) == 0)
    machine = std::string(u.machine);
  return from_texts(read_small_file("/etc/os-release"), read_small_file("/etc/lsb-release"),
                    machine);
}

std::string OsInformation::to_json() const {
  std::string out = "{\"os_type\":" + json_string(os_type) + ",\"os_version\":";
  out += os_version ? json_string(*os_version) : "null";
  out += ",\"os_arch\":" + json_string(os_arch) + "}";
  return out;
}

}  // namespace tolvenmark::mixnet::statistics
