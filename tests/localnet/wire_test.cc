// The anonymity tool's wire capture: what the kernel received on the
// loopback, in a network namespace of the process's own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "localnet/wire.h"

namespace tolvenmark::localnet {
namespace {

// Whether this machine lets an unprivileged process have namespaces of its own.
bool namespaces_allowed() {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

int listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    fail("cannot listen on the loopback");
  port = ntohs(at.sin_port);
  return fd;
}

// A connected client socket to `port`, without Nagle, and its own port.
int connect_to(std::uint16_t port, std::uint16_t& own) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  const int on = 1;
  socklen_t size = sizeof at;
  if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    fail("cannot connect on the loopback");
  own = ntohs(at.sin_port);
  return fd;
}

void send_all(int fd, std::size_t n) {
  const std::string data(n, 'x');
  if (::send(fd, data.data(), n, 0) != static_cast<ssize_t>(n))
    fail("short send");
}

// Runs in a process of its own: only one with a single thread may enter
// the namespaces.
void capture_three_writes() {
  if (auto entered = enter_own_network(); !entered)
    fail(entered.error());
  std::uint16_t watched = 0, other = 0, client_port = 0, other_client = 0;
  const int a = listener(watched), b = listener(other);
  auto capture = WireCapture::open(watched);
  if (!capture)
    fail(capture.error());
  const int to_a = connect_to(watched, client_port);
  const int to_b = connect_to(other, other_client);
  const int from_a = ::accept(a, nullptr, nullptr);
  const int from_b = ::accept(b, nullptr, nullptr);
  const auto before = WireCapture::now_ns();
  const std::size_t sizes[] = {100, 700, 1};
  for (std::size_t n : sizes) {
    send_all(to_a, n);
    send_all(to_b, 500);   // to another port: not seen
    send_all(from_a, 50);  // the other direction: not seen
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto segments = (*capture)->take();
  if (segments.size() != std::size(sizes))
    fail("segments seen: " + std::to_string(segments.size()));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.payload != sizes[i] || s.from_port != client_port)
      fail("segment " + std::to_string(i) + ": " + std::to_string(s.payload) + " bytes from port " +
           std::to_string(s.from_port));
    // Each write was sent at least 20 ms after the one before.
    const auto after = i == 0 ? before : segments[i - 1].at_ns + 20'000'000;
    if (s.at_ns < after)
      fail("segment " + std::to_string(i) + " stamped too early");
  }
  if ((*capture)->dropped() != 0)
    fail("segments dropped");
  for (int fd : {to_a, to_b, from_a, from_b, a, b})
    ::close(fd);
  std::exit(0);
}

TEST(WireCapture, SeesEachDataSegmentToItsPortWithTheKernelsTime) {
  if (!namespaces_allowed())
    GTEST_SKIP() << "this machine gives no unprivileged network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(capture_three_writes(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvenmark::localnet
