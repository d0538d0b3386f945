// tolvenmark-localnet: starts the local mix network, writes its network
// details and its chat server's address into the state folder, prints
// "ready" once a probe's ping came back from the chat server through the
// network, and runs until SIGINT, SIGTERM or the run limit. Its control
// endpoint (the "control" line, and "control-address" in the state folder)
// flips the test switches.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_lock.h"
#include "localnet/args.h"
#include "localnet/chat_server_node.h"
#include "localnet/control.h"
#include "localnet/network.h"
#include "support/gateway/mix_gateway.h"

namespace {

using tolvenmark::localnet::parse_count;

// A ping crosses the network twice with the default hop delays.
constexpr std::chrono::seconds kProbeTimeout{60};
constexpr const char* kStateLockFile = "localnet.lock";

constexpr const char* kUsage =
    "usage: tolvenmark-localnet --state DIR [--gateways N] [--run-limit SECONDS] [--auto-pay]\n";

}  // namespace

int main(int argc, char** argv) {
  tolvenmark::localnet::LocalNetworkOptions options;
  long run_limit = 12 * 3600;
  tolvenmark::localnet::ChatServerNodeOptions chat_options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    long n = 0;
    if (arg == "--auto-pay") {
      chat_options.auto_pay = true;
    } else if (arg == "--state" && has_value) {
      options.state = argv[++i];
    } else if (arg == "--gateways" && has_value && parse_count(argv[i + 1], 1, 8, n)) {
      options.gateways = static_cast<std::size_t>(n);
      ++i;
    } else if (arg == "--run-limit" && has_value && parse_count(argv[i + 1], 1, 7 * 24 * 3600, n)) {
      run_limit = n;
      ++i;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (options.state.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // One network per state folder: a second one would write over the first
  // one's books, keys and addresses.
  std::error_code made;
  std::filesystem::create_directories(options.state, made);
  auto state_lock = tolvenmark::common::try_lock_file(options.state / kStateLockFile);
  if (!state_lock) {
    if (state_lock.error().in_use)
      std::fprintf(stderr,
                   "tolvenmark-localnet: the state folder %s is in use by another "
                   "tolvenmark-localnet; stop that one first\n",
                   options.state.c_str());
    else
      std::fprintf(stderr, "tolvenmark-localnet: the state folder cannot be locked: %s\n",
                   state_lock.error().detail.c_str());
    return 1;
  }

  // The signals are taken synchronously below, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tolvenmark::localnet::LocalNetwork network(options);
    const auto details = network.write_details();
    std::printf("directory %s\n", network.directory_url().c_str());
    for (std::size_t i = 0; i < network.gateway_count(); ++i)
      std::printf("gateway %s\n", network.gateway(i).socket().ws_url().c_str());
    std::printf("network details %s\n", details.c_str());
    std::fflush(stdout);

    tolvenmark::localnet::ChatServerNode chat_server(network, chat_options);
    const auto address_file = chat_server.write_address();
    std::printf("chat server %s\n", chat_server.address().c_str());
    std::printf("address file %s\n", address_file.c_str());
    tolvenmark::localnet::ControlEndpoint control(
        network, chat_server.model(), tolvenmark::localnet::address_identity(chat_server.address()));
    control.write_address(network.state());
    std::printf("control %s\n", control.url().c_str());
    if (chat_options.auto_pay)
      std::printf("auto-pay on: invoices are paid %lld ms after they are raised\n",
                  static_cast<long long>(chat_options.auto_pay_delay.count()));
    std::fflush(stdout);
    if (auto probed =
            tolvenmark::localnet::probe_ping(network, chat_server.address(), kProbeTimeout);
        !probed) {
      std::fprintf(stderr, "tolvenmark-localnet: %s\n", probed.error().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(run_limit);
    std::size_t reported = 0;
    int signal = 0;
    while (std::chrono::steady_clock::now() < end) {
      const timespec tick{1, 0};
      signal = sigtimedwait(&stop_signals, nullptr, &tick);
      if (signal > 0)
        break;
      network.advance_epoch(std::chrono::system_clock::now());
      for (const auto& id : chat_server.model().invoices().settle_due())
        std::printf("auto-paid %s\n", id.c_str());
      std::fflush(stdout);
      const auto refusals = network.refusals();
      for (; reported < refusals.size(); ++reported)
        std::fprintf(stderr, "refused: %s\n", refusals[reported].c_str());
    }
    std::printf("%s\n", signal > 0 ? "stopping on signal" : "stopping at the run limit");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvenmark-localnet: %s\n", e.what());
    return 1;
  }
  return 0;
}
