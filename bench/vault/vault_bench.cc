// List, load and save of a history of 30 conversations, with and without
// one of 40,000 messages (about 12 MB), and what the process holds after
// each. Run one benchmark per process to compare the memory counters:
//   tolvenmark_vault_bench --benchmark_filter='BM_List/long:1$'
// The folders are written by a child process, so the one measured holds
// only what its own operation left behind.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/heap.h"
#include "vault/vault.h"
#include "wallet/keyring.h"

namespace tolvenmark::vault {
namespace {

namespace fs = std::filesystem;

constexpr int kConversations = 30;
constexpr int kShortMessages = 24;
constexpr int kLongMessages = 40'000;

std::string id_of(int i) {
  return "conv-" + std::to_string(i);
}

// A conversation in the page's form; about 300 bytes a message.
Json conversation(int i, int messages) {
  Json s = Json::object();
  s["id"] = id_of(i);
  s["title"] = "conversation " + std::to_string(i);
  s["model"] = "model-" + std::to_string(i % 3);
  s["created"] = "2026-01-01T00:00:00.000Z";
  Json list = Json::array();
  for (int m = 0; m < messages; ++m) {
    Json msg = Json::object();
    msg["role"] = m % 2 == 0 ? "you" : "ai";
    msg["text"] = "message " + std::to_string(m) + " " + std::string(260, 'a' + m % 26);
    if (m % 2 == 1)
      msg["model"] = "model-1";
    list.push_back(std::move(msg));
  }
  s["messages"] = std::move(list);
  return s;
}

std::vector<Json> history(bool with_long) {
  std::vector<Json> out;
  for (int i = 0; i < kConversations; ++i)
    out.push_back(conversation(i, with_long && i == 0 ? kLongMessages : kShortMessages));
  return out;
}

// Kilobytes of one line of a /proc file, e.g. "VmRSS:" or "Pss:".
double proc_mb(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  const std::string key = field;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0)
      return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

void report_memory(benchmark::State& state) {
  state.counters["rss_MB"] = proc_mb("/proc/self/status", "VmRSS:");
  state.counters["pss_MB"] = proc_mb("/proc/self/smaps_rollup", "Pss:");
}

struct Folder {
  fs::path root;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tolvenmark-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void use_memory_keyring() {
  static bool done = [] {
    auto ring = std::make_shared<wallet::MemoryKeyring>();
    ring->put(wallet::kVaultKeyAccount, common::base64_encode(common::Bytes(32, 7)));
    wallet::set_keyring(ring);
    return true;
  }();
  (void)done;
}

// Writes the history from a child process, leaving this one untouched.
void write_history(const fs::path& data_dir, bool with_long) {
  pid_t child = ::fork();
  if (child == 0) {
    for (const Json& s : history(with_long))
      if (!save(data_dir, s, 1000 + static_cast<std::uint64_t>(s["title"].size())))
        ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A folder holding the history, written by a child process.
struct History : Folder {
  explicit History(bool with_long) {
    use_memory_keyring();
    write_history(root, with_long);
  }
};

void drop_summaries(const fs::path& data_dir) {
  for (const auto& e : fs::directory_iterator(data_dir / kVaultDir))
    if (e.path().extension() == ".summary")
      fs::remove(e.path());
}

// The conversations built and kept, nothing stored: the base the saver is
// set against.
void BM_Build(benchmark::State& state) {
  std::vector<Json> built;
  for (auto _ : state) {
    built.clear();
    built = history(state.range(0) != 0);
  }
  report_memory(state);
}
BENCHMARK(BM_Build)->ArgName("long")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  use_memory_keyring();
  Folder folder;
  std::vector<Json> built = history(state.range(0) != 0);
  for (auto _ : state)
    for (const Json& s : built)
      benchmark::DoNotOptimize(save(folder.root, s, 1000));
  report_memory(state);
}
BENCHMARK(BM_Save)->ArgName("long")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  History folder(state.range(0) != 0);
  for (auto _ : state) {
    auto metas = list(folder.root);
    if (!metas || metas->size() != kConversations)
      state.SkipWithError("list failed");
    benchmark::DoNotOptimize(metas);
  }
  report_memory(state);
}
BENCHMARK(BM_List)->ArgName("long")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first list of files written before summaries existed, which builds
// them.
void BM_ListOldForm(benchmark::State& state) {
  History folder(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    drop_summaries(folder.root);
    state.ResumeTiming();
    benchmark::DoNotOptimize(list(folder.root));
  }
  report_memory(state);
}
BENCHMARK(BM_ListOldForm)->ArgName("long")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  History folder(state.range(0) != 0);
  for (auto _ : state)
    for (int i = 0; i < kConversations; ++i)
      benchmark::DoNotOptimize(load(folder.root, id_of(i)));
  // As the shell does once the page has the conversation.
  common::give_back_free_memory();
  report_memory(state);
}
BENCHMARK(BM_Load)->ArgName("long")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvenmark::vault
