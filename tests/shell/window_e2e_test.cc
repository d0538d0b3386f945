// The built program under Xvfb: its window loads the embedded page with no
// security-policy violation, the page starts up against the real native
// side, page invocations reach the dispatcher and are answered, a native
// event reaches the page, open_external starts the (stub) opener, and a
// setting stored in Settings survives a reload. The page side is scripted
// through the test-build hook; the start-up connect asks the gateway
// directory on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gateway_directory/server.h"
#include "transport/transport.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One launch of the program; ctest runs each case as its own process, so
// the checks share a single test.
TEST(WindowTest, EndToEnd) {
  ASSERT_TRUE(on_path("xvfb-run")) << "xvfb-run is needed for this test (package xvfb)";
  ASSERT_TRUE(on_path("dbus-run-session") && on_path("gnome-keyring-daemon"))
      << "dbus-run-session and gnome-keyring-daemon are needed (packages dbus, gnome-keyring)";
  char tmpl[] = "/tmp/tolvenmark-e2e-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path stub_dir = dir / "bin";
  fs::create_directories(stub_dir);
  {
    std::ofstream stub(stub_dir / "xdg-open");
    stub << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "opened").string() << "'\n";
  }
  fs::permissions(stub_dir / "xdg-open", fs::perms::owner_all);

  std::string lsan = std::string("suppressions=") + TOLVENMARK_LSAN_SUPPRESSIONS;
  if (const char* old = getenv("LSAN_OPTIONS"))
    lsan = std::string(old) + ":" + lsan;
  const fs::path home = dir / "home";
  fs::create_directories(home);

  // The gateway directory's two services, empty, on loopback.
  tolvenmark::testing::DirectoryServer nodes, node_status;
  nodes.set(std::string(tolvenmark::transport::kDescribedNodesPath),
            {200, R"({"data":[]})", {{"content-type", "application/json"}}});
  node_status.set(std::string(tolvenmark::transport::kEntryGatewaysPath),
             {200, "[]", {{"content-type", "application/json"}}});
  // The network's directory on a closed loopback port: the real client's
  // connect fails there instead of resolving the built-in placeholders.
  const fs::path details = dir / "network.json";
  std::ofstream(details) << R"({"network": {"name": "loopback",
    "chain": {"account_prefix": "n",
              "mix_coin": {"base_unit": "unym", "display_unit": "nym", "decimals": 6},
              "stake_coin": {"base_unit": "unyx", "display_unit": "nyx", "decimals": 6}},
    "validators": [{"chain_rpc_url": "http://127.0.0.1:1", "directory_api_url": "http://127.0.0.1:1/api/"}],
    "chain_contracts": [null, null, null, null, null, null, null, null, null],
    "fronted_directory_urls": null}})";
  const fs::path run = dir / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  // A private D-Bus session with an unlocked keyring: the start-up's route
  // poll loads the wallet, whose key lives there.
  std::string cmd =
      "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + quote(home.string()) +
      " XDG_RUNTIME_DIR=" + quote(run.string()) +
      " XDG_DATA_HOME=" + quote((home / "data").string()) +
      " XDG_CACHE_HOME=" + quote((home / "cache").string()) +
      " XDG_CONFIG_HOME=" + quote((home / "config").string()) +
      " PATH=" + quote(stub_dir.string() + ":" + getenv("PATH")) + " LSAN_OPTIONS=" + quote(lsan) +
      " TOLVENMARK_NETWORK_DETAILS=" + quote(details.string()) +
      " TOLVENMARK_TEST_NODE_DIRECTORY=" + quote(nodes.origin()) +
      " TOLVENMARK_TEST_NODE_STATUS=" + quote(node_status.origin()) +
      " TOLVENMARK_TEST_SCRIPT=" + quote(TOLVENMARK_E2E_SCRIPT) +
      " TOLVENMARK_TEST_REPORT=" + quote((dir / "report.json").string()) +
      // Bounded: the page reports within seconds; a hang ends here.
      " timeout -k 10 120 dbus-run-session -- sh -c " +
      quote("printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
            " && exec xvfb-run -a -s '-screen 0 1280x1024x24' \"$0\"") +
      " " + quote(TOLVENMARK_BINARY) + " >" + quote((dir / "out.txt").string()) + " 2>&1";
  int status = std::system(cmd.c_str());
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string output = slurp(dir / "out.txt");
  const Json report = Json::parse(slurp(dir / "report.json"), nullptr, false);
  const std::string opened = slurp(dir / "opened");
  fs::remove_all(dir);

  ASSERT_TRUE(report.is_object() && report.contains("results"))
      << "no report from the page (exit " << exit_code << "):\n"
      << output;
  const Json& r = report["results"];
  ASSERT_FALSE(r.contains("exception")) << r["exception"];

  {
    SCOPED_TRACE("the program ends cleanly with its window");
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  }
  {
    SCOPED_TRACE("the page loads under its policy and starts up");
    EXPECT_EQ(r["started"], true);
    EXPECT_EQ(r["violationsAtLoad"], Json::array());
    // All three packaged inline scripts ran, so their hashes are in the policy.
    EXPECT_EQ(r["prePaint"], "A");
    EXPECT_EQ(r["classic"], true);
    EXPECT_EQ(r["nativehost"], true);  // the module ran and found the shell
    EXPECT_EQ(r["appVer"], "v0.4.6 (Cedar)");
    EXPECT_EQ(r["fallback"], (Json{{"status", 200}, {"page", true}}));
  }
  {
    SCOPED_TRACE("start-up: traffic settings first, then the chips show the native answers");
    const Json& calls = r["pageCalls"];
    ASSERT_TRUE(calls.is_array() && !calls.empty()) << calls;
    EXPECT_EQ(calls[0], (Json{{"cmd", "set_mixnet_perf"}, {"ok", true}})) << calls;
    Json state;
    for (const Json& c : calls) {
      if (c["cmd"] == "state" && state.is_null())
        state = c;
    }
    ASSERT_FALSE(state.is_null()) << calls;
    if (state["ok"] == true) {
      EXPECT_EQ(r["status"], "");  // an empty catalogue, nothing failed
      EXPECT_EQ(r["model"], "no models yet");
    } else {
      EXPECT_EQ(r["status"], state["error"]);  // the failure text, as it came
    }
    // The network's directory is unreachable: the route never comes up.
    EXPECT_EQ(r["envText"], "Mixnet connecting…");
  }
  {
    SCOPED_TRACE("the start-up connect asked only the loopback directory");
    EXPECT_FALSE(nodes.requests().empty());
    for (const auto& p : nodes.requests())
      EXPECT_EQ(p, tolvenmark::transport::kDescribedNodesPath);
    for (const auto& p : node_status.requests())
      EXPECT_EQ(p, tolvenmark::transport::kEntryGatewaysPath);
  }
  {
    SCOPED_TRACE("the policy refuses style and script elements added at run time");
    EXPECT_NE(r["runtimeStyle"], "rgb(255, 0, 0)");
    EXPECT_EQ(r["styleAttr"], "rgb(0, 128, 0)");
    EXPECT_EQ(r["injectedRan"], false);
    EXPECT_EQ(r["violationsAfter"], (Json{"style-src-elem", "script-src-elem"}));
  }
  {
    SCOPED_TRACE("navigation away, a new-window link and window.open leave the page in place");
    EXPECT_EQ(r["locationBeforeReload"], "tolvenmark://localhost/index.html");
    EXPECT_EQ(r["location"], "tolvenmark://localhost/index.html");
  }
  {
    SCOPED_TRACE("Settings stores a value that survives a reload");
    EXPECT_EQ(r["settingsOpen"], true);
    EXPECT_EQ(r["settingsStatus"], "theme saved");
    EXPECT_EQ(r["themeStored"], "F");
    EXPECT_EQ(r["themeAfterReload"], "F");
    EXPECT_EQ(r["storedAfterReload"], "F");
    EXPECT_EQ(r["violationsAfterReload"], Json::array());
  }
  {
    SCOPED_TRACE("invocations reach the dispatcher and are answered");
    EXPECT_EQ(r["smart"], (Json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(r["cancel"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["unknown"], (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(r["badArgs"]["ok"], false);
    EXPECT_TRUE(r["badArgs"]["error"].get<std::string>().starts_with(
        "invalid args `hiddenMs` for command `app_resumed`"));
    // Each of several commands in flight at once is answered exactly once.
    ASSERT_TRUE(r["parallel"].is_array() && r["parallel"].size() == 3) << r["parallel"];
    for (const Json& a : r["parallel"])
      EXPECT_TRUE(a.contains("ok") && (a["ok"] == true || a["error"].is_string())) << a;
  }
  {
    SCOPED_TRACE("a native event reaches the page with exactly step and detail");
    EXPECT_EQ(r["event"], (Json{{"step", "cover"}, {"detail", ""}}));
  }
  {
    SCOPED_TRACE("open_external starts the opener only for http(s)");
    EXPECT_EQ(r["mail"], (Json{{"ok", false}, {"error", "only http(s) urls are allowed"}}));
    EXPECT_EQ(r["open"], (Json{{"ok", true}, {"value", nullptr}}));
    // Only the explicit open_external: the new-window link and window.open
    // reached no opener.
    EXPECT_EQ(opened, "https://example.org/?q=1&x=2\n");
  }
}

}  // namespace
