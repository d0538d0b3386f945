// The built program under Xvfb: its window loads the embedded page with no
// security-policy violation, the page starts up against the real native
// side, page invocations reach the dispatcher and are answered, a native
// event reaches the page, open_external starts the (stub) opener, and a
// setting stored in Settings survives a reload. The page side is scripted
// through the test-build hook; the start-up connect asks the gateway
// directory on loopback.
#include <cairo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gateway_directory/described_node.h"
#include "support/gateway_directory/server.h"
#include "transport/transport.h"
#include "window_launch.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvenmark::testing::window;

// One launch of the program; ctest runs each case as its own process, so
// the checks share a single test.
TEST(WindowTest, EndToEnd) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  tolvenmark::testing::DirectoryServer nodes, node_status;
  serve_empty_directory(nodes, node_status);
  const Launch l = launch(TOLVENMARK_E2E_SCRIPT, nodes, node_status, dir);
  fs::remove_all(dir);
  const std::string& opened = l.opened;

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  {
    SCOPED_TRACE("the program ends cleanly with its window");
    ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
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

using tolvenmark::testing::described_node;

TEST(WindowTest, RouteDisplayFollowsTheNativeRebuildAndThePickerTheDirectory) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  tolvenmark::testing::DirectoryServer nodes, node_status;
  // Two entry gateways and a mix node; every address is on loopback, so no
  // connection attempt can leave the machine.
  const Json listing = {
      {"data", Json::array({described_node("GwAlpha1111", "DE", "127.0.0.1", {"127.0.0.1"}, true),
                            described_node("GwBravo2222", "", std::nullopt, {"127.0.0.2"}, true),
                            described_node("GwMixer3333", "NL", "127.0.0.3", {}, false)})}};
  nodes.set(std::string(tolvenmark::transport::kDescribedNodesPath),
            {200, listing.dump(), {{"content-type", "application/json"}}});
  const Json monikers = Json::array(
      {{{"identity_key", "GwAlpha1111"}, {"name", "Alpha"}},
       {{"identity_key", "GwBravo2222"}, {"name", ""}, {"location", {{"two_letter_iso_country_code", "ch"}}}}});
  node_status.set(std::string(tolvenmark::transport::kEntryGatewaysPath),
                  {200, monikers.dump(), {{"content-type", "application/json"}}});
  const Launch l = launch(TOLVENMARK_E2E_ROUTE_SCRIPT, nodes, node_status, dir);
  fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  const DumpOnFailure dump{r};
  ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
  EXPECT_EQ(r["errors"], Json::array());

  {
    SCOPED_TRACE("start-up reaches refreshState and shows its answer");
    EXPECT_EQ(r["started"], true);
    EXPECT_EQ(r["appVer"], "v0.4.6 (Cedar)");
    const Json& state = r["state"];
    ASSERT_TRUE(state.is_object()) << r;
    if (state["ok"] == true) {
      EXPECT_EQ(r["status"], "");
      EXPECT_EQ(r["model"], "no models yet");
      const Json& server = state["value"]["server"];
      EXPECT_EQ(r["pageState"]["server"], server.is_string() ? server : Json(""));
    } else {
      EXPECT_EQ(r["status"], state["error"]);
    }
  }
  {
    SCOPED_TRACE("a route poll starts a rebuild whose native events end in failed");
    EXPECT_EQ(r["everConnected"], true);
    EXPECT_EQ(r["liveAfterPoll"], false);
    ASSERT_EQ(r["reachedFailed"], true) << r;
    const Json& shots = r["snapshots"];
    ASSERT_TRUE(shots.is_array() && !shots.empty()) << r["phasesAfterPoll"];
    // The first failure schedules the first retry, 15 s; each later failure
    // the next step.
    EXPECT_EQ(shots[0]["retryCount"], 1) << shots;
    const char* kSteps[] = {"15", "30", "60", "120"};
    bool narrated = false;
    for (const Json& x : shots) {
      // Whatever the native side reports is what the page keeps and shows.
      ASSERT_TRUE(x["detail"].is_string() && !x["detail"].get<std::string>().empty()) << x;
      EXPECT_EQ(x["routeFail"], x["detail"]);
      EXPECT_EQ(x["mixState"], "offline");
      EXPECT_EQ(x["chip"], "Mixnet offline — tap to retry");
      if (x["title"].is_null())
        continue;
      narrated = true;
      const int count = x["retryCount"].get<int>();
      ASSERT_GE(count, 1);
      EXPECT_EQ(x["auto"], std::string("Retrying automatically in ") +
                               kSteps[std::min(count, 4) - 1] + " s")
          << x;
      EXPECT_EQ(x["why"], x["detail"]);
      if (x["srv"] == true) {
        EXPECT_EQ(x["title"], "Server not answering");
        EXPECT_EQ(x["buttons"], (Json{"Try again", "Close"}));
      } else {
        EXPECT_EQ(x["title"], "Mixnet offline");
        EXPECT_EQ(x["buttons"], (Json{"Try again", "Pick another gateway", "Close"}));
      }
    }
    EXPECT_TRUE(narrated) << shots;
  }
  {
    SCOPED_TRACE("the picker lists the served entry gateways, mix nodes left out");
    const Json& p = r["picker"];
    EXPECT_EQ(p["open"], true);
    EXPECT_EQ(p["status"], "2 entry gateways");
    const Json rows = {
        {{"id", nullptr}, {"cc", nullptr}, {"name", "AUTO"}},
        {{"id", "GwBravo2222"}, {"cc", "CH"}, {"name", "127.0.0.2"}},
        {{"id", "GwAlpha1111"}, {"cc", "DE"}, {"name", "Alpha 127.0.0.1"}},
    };
    EXPECT_EQ(p["rows"], rows);
    EXPECT_EQ(r["filtered"], "2 entry gateways · 1 match “ch”");
    bool listed = false;
    for (const Json& c : r["pageCalls"])
      listed = listed || (c["cmd"] == "list_entry_gateways" && c["ok"] == true);
    EXPECT_TRUE(listed) << r["pageCalls"];
  }
  for (const auto& p : nodes.requests())
    EXPECT_EQ(p, tolvenmark::transport::kDescribedNodesPath);
}

TEST(WindowTest, HandoverThroughTheVaultAndTheSaveDialog) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  const fs::path saved = dir / "saved";
  fs::create_directories(saved);
  // The script learns where to save from a first line.
  const fs::path script = dir / "script.js";
  std::ofstream(script) << "window.__e2eDir = " << Json(saved.string()).dump() << ";\n"
                        << slurp(TOLVENMARK_E2E_HANDOVER_SCRIPT);
  // GTK's file chooser outgrows GLib's first quark table, which GLib never
  // frees by design; only whole stacks show it was made at library load.
  const Launch l = launch_with_empty_directory(script.c_str(), dir, true);
  const std::string written = slurp(saved / "handover.md");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(saved))
    left.push_back(e.path().filename().string());
  fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  const DumpOnFailure dump{r};
  ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
  EXPECT_EQ(r["pageErrors"], Json::array());

  const std::string file =
      "---\nschema: tolvenmark/handover@1\ncreated: 2026-12-01T10:00:00.000Z\nmodel: m-1\n"
      "title: Trip planning\n---\n## user\n\nWhere should we go in spring?\n\n## assistant\n\n"
      "Bern, for the arcades of the old town.\n";
  {
    SCOPED_TRACE("the import is stored through the native vault and listed");
    EXPECT_EQ(r["vaultOk"], true);
    EXPECT_EQ(r["imported"], true) << r["importStatus"];
    EXPECT_EQ(r["importStatus"], "imported ✓");
    ASSERT_EQ(r["sessions"].size(), 1u) << r["sessions"];
    EXPECT_EQ(r["sessions"][0]["title"], "Trip planning");
    EXPECT_EQ(r["sessions"][0]["count"], 2);
    bool stored = false;
    for (const Json& c : r["importCalls"])
      stored = stored || (c["cmd"] == "vault_save" && c["ok"] == true);
    EXPECT_TRUE(stored) << r["importCalls"];
  }
  {
    SCOPED_TRACE("a lone surrogate is stored as U+FFFD, the rest of the conversation whole");
    EXPECT_EQ(r["loneSave"], "saved");
    EXPECT_EQ(r["loneBack"], (Json{{"title", "cut \uFFFD"}, {"text", "a\uFFFDb"}}));
  }
  {
    SCOPED_TRACE("after a reload it is listed again and reopens from the rail");
    EXPECT_EQ(r["listedAfterReload"], true);
    EXPECT_EQ(r["railTitle"], "Trip planning");
    EXPECT_EQ(r["reopened"], true);
    EXPECT_EQ(r["thread"], (Json{{{"role", "you"}, {"text", "Where should we go in spring?"}},
                                 {{"role", "ai"}, {"text", "Bern, for the arcades of the old town."}}}));
    EXPECT_EQ(r["threadShown"], 2);
  }
  {
    SCOPED_TRACE("a download that cannot be written is reported in the window");
    EXPECT_EQ(r["badSave"], (Json{{"action", "save"}, {"ok", true}, {"suggested", "handover.md"}}));
    EXPECT_EQ(r["alert"]["ok"], true) << r["alert"];
    EXPECT_EQ(r["alert"]["text"], "The file could not be saved");
    EXPECT_TRUE(r["alert"]["secondary"].get<std::string>().starts_with("/proc/handover.md: "))
        << r["alert"];
  }
  {
    SCOPED_TRACE("the export is saved where the dialog says, as imported");
    EXPECT_EQ(r["goodSave"], (Json{{"action", "save"}, {"ok", true}, {"suggested", "handover.md"}}));
    EXPECT_EQ(written, file);
    EXPECT_EQ(left, std::vector<std::string>{"handover.md"});
  }
  {
    SCOPED_TRACE("a save dialog closed without an answer ends save_image with null");
    EXPECT_EQ(r["imageDialog"],
              (Json{{"action", "close"}, {"ok", true}, {"suggested", "kelvo-image-1.png"}}));
    EXPECT_EQ(r["saveImage"], (Json{{"ok", true}, {"value", nullptr}}));
  }
}

// A flag as the page draws it, in the real window: coloured pixels, not the
// outlined box a missing glyph becomes (grey text on a grey ground has none).
TEST(WindowTest, GatewayFlagIsDrawnInColour) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  const Launch l = launch_with_empty_directory(TOLVENMARK_E2E_GLYPHS_SCRIPT, dir);
  const fs::path png = dir / "report.json.png";
  cairo_surface_t* shot = cairo_image_surface_create_from_png(png.c_str());
  const cairo_status_t read = cairo_surface_status(shot);
  fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  const DumpOnFailure dump{r};
  ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
  ASSERT_EQ(r["shot"]["ok"], true);
  ASSERT_EQ(read, CAIRO_STATUS_SUCCESS) << cairo_status_to_string(read);
  const double scale = r["scale"].get<double>();
  const int x0 = static_cast<int>(r["rect"]["x"].get<double>() * scale);
  const int y0 = static_cast<int>(r["rect"]["y"].get<double>() * scale);
  const int w = static_cast<int>(r["rect"]["width"].get<double>() * scale);
  const int h = static_cast<int>(r["rect"]["height"].get<double>() * scale);
  ASSERT_TRUE(w > 0 && h > 0);
  const int width = cairo_image_surface_get_width(shot);
  const int height = cairo_image_surface_get_height(shot);
  ASSERT_TRUE(x0 + w <= width && y0 + h <= height) << width << "x" << height;
  cairo_surface_flush(shot);
  const unsigned char* data = cairo_image_surface_get_data(shot);
  const int stride = cairo_image_surface_get_stride(shot);
  int coloured = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const int c[3] = {static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff),
                        static_cast<int>(px & 0xff)};
      if (*std::max_element(c, c + 3) - *std::min_element(c, c + 3) > 80)
        ++coloured;
    }
  }
  cairo_surface_destroy(shot);
  // The black-red-gold flag fills a good part of its box; a box glyph none.
  EXPECT_GT(coloured, w * h / 20) << "of " << w * h << " pixels";
}

// Right clicks in the real web view: WebKit builds its own menu each time;
// the window offers none of its navigation, and a text field keeps its
// editing items.
TEST(WindowTest, ContextMenusOfferEditingAndNoNavigation) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  const Launch l = launch_with_empty_directory(TOLVENMARK_E2E_MENU_SCRIPT, dir);
  fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  const DumpOnFailure dump{r};
  ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
  ASSERT_EQ(r["started"], true);
  ASSERT_EQ(r["rowShown"], true);
  ASSERT_EQ(r["linkShown"], true);

  const std::set<std::string> kNavigation = {
      "go-back", "go-forward", "stop", "reload", "open-link", "open-link-in-new-window",
      "download-link-to-disk", "open-image-in-new-window", "download-image-to-disk",
      "open-frame-in-new-window", "inspect-element"};
  using Names = std::vector<std::string>;
  struct Case {
    const char* where;
    const char* built;  // an item WebKit's own menu there has
    Names offered;      // what the window offers (at least, where not exact)
    bool exact;
  };
  const Case cases[] = {
      {"row", "reload", {}, true},
      {"link", "open-link", {"copy-link-to-clipboard"}, true},
      {"field", "paste", {"cut", "copy", "paste", "select-all"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Json& m = r["menus"][c.where];
    ASSERT_TRUE(m.is_object()) << m;
    const auto built = m["built"].get<Names>();
    const auto offered = m["offered"].get<Names>();
    EXPECT_NE(std::find(built.begin(), built.end(), c.built), built.end()) << m;
    for (const std::string& a : offered)
      EXPECT_FALSE(kNavigation.contains(a)) << a;
    if (c.exact) {
      EXPECT_EQ(offered, c.offered);
    } else {
      for (const std::string& a : c.offered)
        EXPECT_NE(std::find(offered.begin(), offered.end(), a), offered.end()) << a << " in " << m;
    }
    // The menu that shows reads one item per offered one; none shows for none.
    ASSERT_TRUE(m["shown"].is_array()) << m;
    EXPECT_EQ(m["shown"].size(), offered.size()) << m;
  }
  EXPECT_EQ(r["fieldKeptText"], "a draft question");
  EXPECT_EQ(r["location"], "tolvenmark://localhost/index.html");
}

}  // namespace
