// Start-up rules and paths.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <pthread.h>

#include <fstream>
#include <thread>

#include "shell/paths.h"
#include "shell/runtime_host.h"
#include "shell/startup.h"

namespace tolvenmark::shell {
namespace {

namespace fs = std::filesystem;

// Sets a variable for one scope, or unsets it when `value` is null, and puts the earlier state
// back at the end. An empty `old` means the variable was not set, so it is removed again rather
// than left as an empty string.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    // Copied before the change below, since setenv may invalidate the pointer that getenv gave.
    if (const char* v = getenv(name.c_str()))
      old = v;
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

std::optional<std::string> env(const char* n) {
  const char* v = getenv(n);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(StartupTest, AppImageRule) {
  {
    ScopedEnv a("APPIMAGE", nullptr), d("WEBKIT_DISABLE_DMABUF_RENDERER", nullptr),
        c("WEBKIT_DISABLE_COMPOSITING_MODE", "0");
    prepare_environment();
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
    EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  }
  {
    // An empty APPIMAGE still counts as set, so the missing variable becomes "1", while the one
    // already at "0" keeps its value. `d` also clears what prepare_environment adds.
    ScopedEnv a("APPIMAGE", ""), d("WEBKIT_DISABLE_DMABUF_RENDERER", nullptr),
        c("WEBKIT_DISABLE_COMPOSITING_MODE", "0");
    prepare_environment();
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_EQ(env("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  }
}

TEST(StartupTest, AppVerIsSetOnceAndPhaseEventHasTwoMembers) {
  // Has to run before the first set_app_ver in this process: the value is shared and the first one
  // set stays.
  EXPECT_EQ(app_ver_or_default(), "0.0.0");
  set_app_ver("0.4.6");
  set_app_ver("9.9.9");
  EXPECT_EQ(app_ver(), "0.4.6");
  EXPECT_EQ(phase_event("cover", "").dump(), R"({"step":"cover","detail":""})");
}

class DirApp : public App {
 public:
  fs::path res, data;
  bool emit(std::string_view, const Json&) override { return true; }
  std::expected<fs::path, std::string> app_data_dir() const override { return data; }
  std::expected<fs::path, std::string> resource_dir() const override { return res; }
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(PathsTest, SmartPathsPicksTheFirstBaseWithBothFiles) {
  char tmpl[] = "/tmp/tolvenmark-paths-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  DirApp app;
  app.res = root / "res";
  app.data = root / "data";
  EXPECT_FALSE(smart_paths(app));
  // The resource folder gets only the model, so it is passed over as a whole; the pair is not
  // mixed from two bases.
  touch(app.res / "models/gliner/model.onnx");
  touch(app.data / "models/gliner/model.onnx");
  touch(app.data / "models/gliner/tokenizer.json");
  auto p = smart_paths(app);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, app.data / "models/gliner/model.onnx");
  EXPECT_EQ(p->second, app.data / "models/gliner/tokenizer.json");
  // A directory in place of the model file does not count.
  fs::remove(app.data / "models/gliner/model.onnx");
  fs::create_directories(app.data / "models/gliner/model.onnx");
  EXPECT_FALSE(smart_paths(app));
  fs::remove_all(root);
}

TEST(PathsTest, PlatformDataDirFollowsXdg) {
  {
    ScopedEnv x("XDG_DATA_HOME", "/x/share"), h("HOME", "/home/u");
    EXPECT_EQ(*platform_app_data_dir(), fs::path("/x/share/com.tolvenmark.app"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, and the path falls back to the one under HOME.
    ScopedEnv x("XDG_DATA_HOME", "relative"), h("HOME", "/home/u");
    EXPECT_EQ(*platform_app_data_dir(), fs::path("/home/u/.local/share/com.tolvenmark.app"));
  }
  {
    ScopedEnv x("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
    EXPECT_FALSE(platform_app_data_dir());
  }
}

// Measures the calling thread, so it must run inside the thread under test. pthread_getattr_np
// fills `attr` with that thread's real attributes, which then have to be destroyed.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadStackTest, DefaultAndDedicatedStacks) {
  // std::thread takes no stack size, so the next thread can only get this one through the process
  // default. The checks use "at least" because the system may round a size up.
  ASSERT_TRUE(set_default_thread_stack(kThreadStack));
  std::size_t seen = 0;
  std::thread([&] { seen = own_stack_size(); }).join();
  EXPECT_GE(seen, kThreadStack);
  // `seen` is read right after this call, which relies on the thread having finished by then.
  ASSERT_TRUE(run_on_thread(kContextStack, [&] { seen = own_stack_size(); }));
  EXPECT_GE(seen, kContextStack);
}

}  // namespace
}  // namespace tolvenmark::shell
