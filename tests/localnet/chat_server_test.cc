// The local network's chat server: it answers a ping sent through the
// network, the launcher says "ready" only once such a ping came back, and
// its address (seeded from the state folder) is the same after a restart.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "localnet/chat_server_node.h"
#include "localnet/network.h"

namespace tolvenmark::localnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fresh_state(const std::string& name) {
  fs::path p = fs::temp_directory_path() /
               ("tolvenmark-localnet-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct LauncherRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

// One launcher run that stops a second after it is ready.
LauncherRun launch(const fs::path& state, const std::string& extra = "") {
  const fs::path errors = state.string() + ".stderr";
  const std::string command = std::string("timeout 150 ") + TOLVENMARK_LOCALNET_BINARY +
                              " --state " + state.string() + " --run-limit 1 " + extra + " 2>" +
                              errors.string();
  LauncherRun run;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out)
    return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    run.lines.push_back(line);
  }
  run.status = ::pclose(out);
  run.errors = read_file(errors);
  fs::remove(errors);
  return run;
}

std::string value_of(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix))
      return l.substr(prefix.size());
  return {};
}

TEST(ChatServerNodeTest, AnswersAPingThroughTheNetworkAndNothingElseDoes) {
  const auto state = fresh_state("ping");
  {
    LocalNetwork network({state, 1});
    ChatServerNode chat(network);
    auto probed = probe_ping(network, chat.address(), 60s);
    ASSERT_TRUE(probed.has_value()) << probed.error();
    const auto requests = chat.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("kind"), "ping");
    EXPECT_EQ(requests[0].at("id"), "localnet-probe");

    EXPECT_TRUE(network.refusals().empty()) << ::testing::PrintToString(network.refusals());

    // The same gateway, a client that never registered: the gateway refuses
    // the ping, no reply comes, and the probe says so rather than succeeding.
    const auto& address = chat.address();
    const std::string gateway = address.substr(address.find('@') + 1);
    const std::string nobody = gateway + address.substr(address.find('.'));
    auto unanswered = probe_ping(network, nobody, 3s);
    ASSERT_FALSE(unanswered.has_value());
    EXPECT_EQ(unanswered.error(), "no reply to the probe's ping within 3 s");
    EXPECT_EQ(chat.server().requests().size(), 1u);

    auto malformed = probe_ping(network, "not-an-address", 3s);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error(), "the chat server address not-an-address does not parse");
    const auto refusals = network.refusals();
    EXPECT_FALSE(refusals.empty());
    for (const auto& r : refusals)
      EXPECT_EQ(r, "gateway: packet for a client that never registered");
  }
  fs::remove_all(state);
}

TEST(ChatServerNodeTest, TheLauncherIsReadyAfterTheProbeAndKeepsTheAddressOnRestart) {
  const auto state = fresh_state("launcher");
  std::string first_address;
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(run_number);
    // The second run starts with auto-pay on.
    const LauncherRun run = launch(state, run_number == 1 ? "--auto-pay" : "");
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n"
                                                                       << run.errors;
    const auto ready = std::find(run.lines.begin(), run.lines.end(), "ready");
    ASSERT_NE(ready, run.lines.end()) << ::testing::PrintToString(run.lines);
    // Every address is printed before "ready", so a reader may stop there.
    const std::vector<std::string> before(run.lines.begin(), ready);
    const std::string address = value_of(before, "chat server ");
    ASSERT_FALSE(address.empty()) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(value_of(before, "address file "), (state / "chat-server-address").string());
    EXPECT_EQ(read_file(state / "chat-server-address"), address + "\n");
    EXPECT_EQ(run.errors.find("refused"), std::string::npos) << run.errors;
    const std::string control = value_of(before, "control ");
    EXPECT_TRUE(control.starts_with("http://127.0.0.1:")) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(read_file(state / "control-address"), control + "\n");
    EXPECT_EQ(!value_of(before, "auto-pay on").empty(), run_number == 1);
    if (run_number == 0)
      first_address = address;
    else
      EXPECT_EQ(address, first_address);
  }
  fs::remove_all(state);
}

}  // namespace
}  // namespace tolvenmark::localnet
