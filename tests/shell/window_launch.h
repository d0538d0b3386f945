// One launch of the built program under Xvfb for the window tests: a private
// D-Bus session with an unlocked keyring, its page scripted through the
// test-build hook, every network it could reach on loopback.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gateway_directory/server.h"
#include "transport/transport.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tolvenmark::testing::window {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One launch of the program under Xvfb inside a private D-Bus session with
// an unlocked keyring (the wallet's and the vault's keys live there), its
// page scripted by `script`, the gateway directory on loopback.
struct Launch {
  int exit_code = -1;
  std::string output;
  Json report;
  std::string opened;  // what the stub opener was given
};

// What a launch points the program at, beyond the fixed environment.
struct LaunchSettings {
  fs::path details;  // TOLVENMARK_NETWORK_DETAILS
  std::vector<std::pair<std::string, std::string>> env;
  // The whole run, bus and display included, ends after this.
  int timeout_s = 150;
  // Slow but whole stacks, so that a suppression can match a frame below
  // a library's own allocator.
  bool full_stacks = false;
};

inline Launch launch(const char* script, const fs::path& dir, const LaunchSettings& settings) {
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
  std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
  if (settings.full_stacks) {
    lsan += ":fast_unwind_on_malloc=0";
    asan += (asan.empty() ? "" : ":") + std::string("fast_unwind_on_malloc=0");
  }
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const fs::path run = dir / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  std::string env;
  for (const auto& [name, value] : settings.env)
    env += " " + name + "=" + quote(value);
  std::string cmd =
      "env -u DBUS_SESSION_BUS_ADDRESS -u GTK_USE_PORTAL HOME=" + quote(home.string()) +
      " XDG_RUNTIME_DIR=" + quote(run.string()) +
      " XDG_DATA_HOME=" + quote((home / "data").string()) +
      " XDG_CACHE_HOME=" + quote((home / "cache").string()) +
      " XDG_CONFIG_HOME=" + quote((home / "config").string()) +
      " PATH=" + quote(stub_dir.string() + ":" + getenv("PATH")) + " LSAN_OPTIONS=" + quote(lsan) +
      " ASAN_OPTIONS=" + quote(asan) +
      " TOLVENMARK_NETWORK_DETAILS=" + quote(settings.details.string()) + env +
      " TOLVENMARK_TEST_SCRIPT=" + quote(script) +
      " TOLVENMARK_TEST_REPORT=" + quote((dir / "report.json").string()) +
      // Bounded: a hang ends here.
      " timeout -k 10 " + std::to_string(settings.timeout_s) + " dbus-run-session -- sh -c " +
      quote(
          "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
          " && exec xvfb-run -a -s '-screen 0 1280x1024x24' \"$0\"") +
      " " + quote(TOLVENMARK_BINARY) + " >" + quote((dir / "out.txt").string()) + " 2>&1";
  int status = std::system(cmd.c_str());
  Launch l;
  l.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  l.output = slurp(dir / "out.txt");
  l.report = Json::parse(slurp(dir / "report.json"), nullptr, false);
  l.opened = slurp(dir / "opened");
  return l;
}

// The gateway directory's two services, both empty, on loopback.
inline void serve_empty_directory(tolvenmark::testing::DirectoryServer& nodes,
                                  tolvenmark::testing::DirectoryServer& node_status) {
  nodes.set(std::string(tolvenmark::transport::kDescribedNodesPath),
            {200, R"({"data":[]})", {{"content-type", "application/json"}}});
  node_status.set(std::string(tolvenmark::transport::kEntryGatewaysPath),
                  {200, "[]", {{"content-type", "application/json"}}});
}

// A launch whose network's directory is a closed loopback port (the real
// client's connect fails there instead of resolving the built-in
// placeholders) and whose gateway directory is `nodes` and `node_status`.
inline Launch launch(const char* script,
                     const tolvenmark::testing::DirectoryServer& nodes,
                     const tolvenmark::testing::DirectoryServer& node_status,
                     const fs::path& dir,
                     bool full_stacks = false) {
  const fs::path details = dir / "network.json";
  std::ofstream(details) << R"({"network": {"name": "loopback",
    "chain": {"account_prefix": "n",
              "mix_coin": {"base_unit": "uzel", "display_unit": "zel", "decimals": 6},
              "stake_coin": {"base_unit": "uoru", "display_unit": "oru", "decimals": 6}},
    "validators": [{"chain_rpc_url": "http://127.0.0.1:1", "directory_api_url": "http://127.0.0.1:1/api/"}],
    "chain_contracts": [null, null, null, null, null, null, null, null, null],
    "fronted_directory_urls": null}})";
  LaunchSettings settings;
  settings.details = details;
  settings.env = {{"TOLVENMARK_TEST_NODE_DIRECTORY", nodes.origin()},
                  {"TOLVENMARK_TEST_NODE_STATUS", node_status.origin()}};
  settings.full_stacks = full_stacks;
  return launch(script, dir, settings);
}

// The same against an empty gateway directory of its own, for scripts that
// never look at what the directory was asked.
inline Launch launch_with_empty_directory(const char* script,
                                          const fs::path& dir,
                                          bool full_stacks = false) {
  tolvenmark::testing::DirectoryServer nodes, node_status;
  serve_empty_directory(nodes, node_status);
  return launch(script, nodes, node_status, dir, full_stacks);
}

// The page's report of a launch: without one the test stops, showing what
// the program wrote.
inline void expect_report(const Launch& l) {
  ASSERT_TRUE(l.report.is_object() && l.report.contains("results"))
      << "no report from the page (exit " << l.exit_code << "):\n"
      << l.output;
}

// Shows the page's whole report (indented by `indent`, -1 for one line) once,
// at the end of a test in which anything failed.
struct DumpOnFailure {
  const Json& r;
  int indent = -1;
  ~DumpOnFailure() {
    if (::testing::Test::HasFailure())
      std::cerr << "report: " << r.dump(indent) << "\n";
  }
};

// The page's script ran to its end and the program ended cleanly with its
// window: exit status 0 and no sanitizer report. Needs expect_report first.
inline void expect_clean_end(const Launch& l) {
  const Json& r = l.report["results"];
  ASSERT_FALSE(r.contains("exception")) << r["exception"] << "\n" << l.output;
  EXPECT_EQ(l.exit_code, 0) << l.output;
  EXPECT_EQ(l.output.find("Sanitizer"), std::string::npos) << l.output;
}

inline void require_tools() {
  ASSERT_TRUE(on_path("xvfb-run")) << "xvfb-run is needed for this test (package xvfb)";
  ASSERT_TRUE(on_path("dbus-run-session") && on_path("gnome-keyring-daemon"))
      << "dbus-run-session and gnome-keyring-daemon are needed (packages dbus, gnome-keyring)";
}

inline fs::path temp_dir() {
  char tmpl[] = "/tmp/tolvenmark-e2e-XXXXXX";
  return mkdtemp(tmpl);
}

}  // namespace tolvenmark::testing::window
