// The network details file at start-up: bad files stop the program with its
// own line and status 2; a good one reaches the loopback directory double.
#include "shell/network_details.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mixnet/directory_api/models/api_ext/api_ext.h"
#include "mixnet/network_defaults/network_details.h"
#include "support/http/http_server.h"

namespace tolvenmark::shell {
namespace {

namespace fs = std::filesystem;
namespace th = tolvenmark::test::http;
namespace nd = mixnet::network_defaults;

// A file that is missing or cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wraps without escaping, so `s` must not contain a single quote.
std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// The line breaks are part of the tests: the text spans seven lines, and the expected errors name
// positions in it. The URL goes into the JSON string as it is, so it must need no escaping.
// Doubled braces stand for single ones in fmt.
std::string network(const std::string& directory_url) {
  return fmt::format(R"({{"name": "loopback",
    "chain": {{"account_prefix": "n",
              "mix_coin": {{"base_unit": "uzel", "display_unit": "zel", "decimals": 6}},
              "stake_coin": {{"base_unit": "uoru", "display_unit": "oru", "decimals": 6}}}},
    "validators": [{{"chain_rpc_url": "http://127.0.0.1:1", "directory_api_url": "{}"}}],
    "chain_contracts": [null, null, null, null, null, null, null, null, null],
    "fronted_directory_urls": null}})",
                     directory_url);
}

// Gives each test its own folder, named after the process and the test, so parallel runs do not
// share files.
class NetworkDetailsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("tolvenmark-details-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // program is started to read it.
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(NetworkDetailsFileTest, BadFilesEndTheProgramWithStatusTwo) {
  const std::string good = network("http://127.0.0.1:1/api/");
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: the path does not exist
    std::string reason;
  } cases[] = {
      {"unknown key", fmt::format(R"({{"network": {}, "colour": 1}})", good),
       "unknown field `colour`, expected one of `network`, `dns`, `trust`, `gateway_directory` "
       "at line 7 column 48"},
      {"repeated key", fmt::format(R"({{"network": {}, "network": {}}})", good, good),
       "duplicate field `network` at line 7 column 46"},
      {"wrong type", fmt::format(R"({{"network": {}, "trust": {{"ca_file": 5}}}})", good),
       "invalid type: integer `5`, expected a string at line 7 column 59"},
      {"bad URL", R"({"network": )" + network("not a url") + "}",
       "not an http or https URL at line 5 column 91"},
      {"missing network", R"({"trust": {"ca_file": "/tmp/ca.pem"}})",
       "missing field `network` at line 1 column 37"},
      {"unreadable path", std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = c.text ? write("details.json", *c.text) : dir_ / "absent.json";
    // Shared by the cases, but the shell's `2>` empties it at each start, so it holds the output
    // of one run.
    fs::path err = dir_ / "err.txt";
    // Bounded, and without a display: the file is read before the window exists.
    std::string cmd =
        "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=" + quote((dir_ / "data").string()) +
        " TOLVENMARK_NETWORK_DETAILS=" + quote(file.string()) + " timeout -k 5 60 " +
        quote(TOLVENMARK_BINARY) + " 2>" + quote(err.string()) + " >/dev/null";
    // The data folder is redirected into the test's own, away from the user's. If the program
    // hangs, timeout ends it and returns a status of its own, which fails the check for 2.
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code can be taken from it only after a normal
    // exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // Compares the whole of standard error, so one extra line of output fails the case too.
    EXPECT_EQ(slurp(err), fmt::format("network details file {}: {}\n", file.string(), c.reason));
  }
}

// Started without the file (not through scripts/run), the program says at
// once what is missing, before it even needs a display.
TEST_F(NetworkDetailsFileTest, WithoutTheFileTheStartNamesWhatIsMissingOnce) {
  fs::path err = dir_ / "err.txt";
  // The variable is removed explicitly, since the test itself may have been started with it set.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u " + std::string(kNetworkDetailsVariable) +
                    " XDG_DATA_HOME=" + quote((dir_ / "data").string()) + " timeout -k 5 60 " +
                    quote(TOLVENMARK_BINARY) + " 2>" + quote(err.string()) + " >/dev/null";
  // It ends at the missing display, by abort.
  (void)std::system(cmd.c_str());
  const std::string text = slurp(err);
  const std::string line =
      " error built-in network details are placeholders: set TOLVENMARK_NETWORK_DETAILS or start "
      "the program with scripts/run\n";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // Searching again from one past the first match finds a second copy, if there is one.
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
  // Shows that the missing file did not stop the start: the program went on as far as the display.
  EXPECT_NE(text.find("cannot open the display"), std::string::npos) << text;
}

// Runs inside the test process instead of starting the program: the file sets the defaults, the
// defaults give the directory URL, and a client built on that URL fetches the rewarded set from
// the local server.
TEST_F(NetworkDetailsFileTest, GoodFileReachesTheLoopbackDirectory) {
  th::HttpServer server;
  server.route("/api/v1/zel-nodes/rewarded-set",
               th::CannedResponse::with_body(
                   200, "application/json",
                   R"({"epoch_id": 77, "entry_gateways": [1], "exit_gateways": [], "layer1": [2],
                       "layer2": [3], "layer3": [4], "standby": []})"));
  // The name resolves through the file's static table; the DNS provider is on
  // loopback too, so no lookup can leave the machine.
  std::string directory = fmt::format("http://directory.test:{}/api/", server.port());
  fs::path file =
      write("details.json", fmt::format(R"({{"network": {},
    "dns": {{"providers": [{{"tls_name": "dns.test", "addresses": ["127.0.0.1"],
                             "tls_port": {}, "https_port": {}}}],
            "static_addrs": [{{"host": "directory.test", "addrs": ["127.0.0.1"]}}]}},
    "gateway_directory": {{"node_directory_origin": "http://127.0.0.1:2",
                          "node_status_origin": "http://127.0.0.1:3"}}}})",
                                        network(directory), th::unused_port(), th::unused_port()));
  ::setenv(kNetworkDetailsVariable, file.c_str(), 1);
  transport::TransportOptions options;
  // The result is empty on success and holds the error text otherwise. The variable is unset
  // before the result is checked, so a failure here does not leave it set for later tests.
  auto bad = apply_network_details_from_env(options);
  ::unsetenv(kNetworkDetailsVariable);
  ASSERT_FALSE(bad) << *bad;
  // The two origins differ in their port, so a mix-up of the fields would show.
  EXPECT_EQ(options.origins.node_directory, "http://127.0.0.1:2");
  EXPECT_EQ(options.origins.node_status, "http://127.0.0.1:3");

  // Takes no argument, so the loaded network reaches it through state of the process; the file has
  // to be applied first.
  auto details = nd::ZelNetworkDetails::default_details();
  EXPECT_EQ(details.name, "loopback");
  // Fatal on a mismatch, because the first element is used just below.
  ASSERT_EQ(details.directory_api_urls(), std::vector<std::string>{directory});
  auto builder = mixnet::directory_api::ClientBuilder::create(details.directory_api_urls()[0]);
  ASSERT_TRUE(builder);
  auto client = builder->build();
  ASSERT_TRUE(client);

  boost::asio::io_context io;
  // Two layers: the outer optional is empty until the call has finished, and the inner expected
  // tells success from failure.
  std::optional<std::expected<mixnet::directory_api::models::RewardedSetResponse,
                              mixnet::directory_api::HttpClientError>>
      got;
  // The coroutine works on `*client`, which therefore has to outlive the loop below. The handler
  // stores the result and so ends that loop.
  boost::asio::co_spawn(io, mixnet::directory_api::zel_api::get_current_rewarded_set(*client),
                        [&](std::exception_ptr, auto r) { got = std::move(r); });
  // Runs one handler at a time and stops once the result is in, without waiting for other work
  // still queued on the context.
  while (!got)
    io.run_one();
  ASSERT_TRUE(got->has_value()) << got->error().message();
  EXPECT_EQ((*got)->epoch_id, 77u);
  // One fetch must cost exactly one request, with no retry or probe beside it.
  ASSERT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tolvenmark::shell
