// The four small synchronous commands whose bodies belong to the shell.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <boost/url/parse.hpp>

#include "shell/dispatcher.h"
#include "shell/open_external.h"
#include "transport/transport.h"

extern char** environ;

namespace tolvenmark::shell {

namespace {

// An absolute http(s) URL with a host, as a strict parser reads it: white
// space, control characters and anything else a URL cannot hold are refused.
// User information is refused too: "https://bank.example@evil.example/"
// reads as the first host and goes to the second. The page sends only what
// passes here (openableUrl).
std::optional<std::string> refusal(std::string_view url) {
  const std::string kNotHttp = "only http(s) urls are allowed";
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return kNotHttp;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
    return kNotHttp;
  if (parsed->has_userinfo())
    return "an address with user information is not opened";
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> open_external(std::string_view url) {
  if (auto refused = refusal(url))
    return std::unexpected(std::move(*refused));
  std::string program = "xdg-open";
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // No shell: the URL is the program's one argument; streams are inherited.
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0)
    return std::unexpected(std::string(std::strerror(rc)));
  // Its outcome is not awaited, but the child is reaped so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void install_shell_bodies(CommandBodies& bodies) {
  // On-device entity detection is not part of this program.
  bodies.set_sync("smart_available", [](const Call&) -> Answer { return Json(false); });
  bodies.set_sync("cancel_chat", [](const Call& c) -> Answer {
    c.transport->cancel_waiters();
    return Json();
  });
  bodies.set_sync("open_external", [](const Call& c) -> Answer {
    auto r = open_external(c.args.string("url"));
    if (!r)
      return std::unexpected(r.error());
    return Json();
  });
  bodies.set_sync("open_account_security", [](const Call&) -> Answer {
    return std::unexpected(std::string("the native account-security screen is iOS-only"));
  });
}

}  // namespace tolvenmark::shell
