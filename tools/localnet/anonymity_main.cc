// tolvenmark-localnet-anonymity: what an observer of one client's link to its
// entry gateway, or of any mix hop, can tell apart. It records the client's
// frames while it idles and while it chats in a loop (in one pair of windows
// or in several alternating ones, pooled), compares the two sets of
// inter-packet times with the two-sample Kolmogorov–Smirnov test, lists
// the frame lengths seen, and lists the Sphinx header versions and packet
// lengths every hop peeled in each phase. With --wire it compares the
// kernel's receive times of the link's TCP segments as well, which carry
// none of the gateway double's own scheduling.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "localnet/args.h"
#include "localnet/chat_server_node.h"
#include "localnet/ks.h"
#include "localnet/network.h"
#include "localnet/peer.h"
#include "localnet/wire.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/mixnode.h"

namespace {

namespace fs = std::filesystem;
namespace localnet = tolvenmark::localnet;
using tolvenmark::test::gateway::FrameRecorder;
using tolvenmark::testing::mixnode::PacketTally;
using namespace std::chrono_literals;
using localnet::parse_count;

constexpr const char* kUsage =
    "usage: tolvenmark-localnet-anonymity [--packets N] [--profile default|page|both]\n"
    "                                     [--phases K] [--state DIR] [--dump DIR] [--wire]\n"
    "  --packets  packet frames recorded per phase (default 10000)\n"
    "  --phases   splits each phase into K windows, idle and chatting in turn,\n"
    "             so a drift of the machine over minutes falls on both (default 1)\n"
    "  --profile  cover settings: default 200/20/15 ms, page 193/15/19 ms\n"
    "             (loop cover / sending / per hop), or both (default)\n"
    "  --dump     writes each phase's inter-packet times (ms, one a line) there\n"
    "  --wire     also times the link's TCP segments as the kernel received them,\n"
    "             from a packet socket in a network namespace of the tool's own\n";

// One set of cover settings: run copies the three averages into the peer's debug configuration,
// and the name also starts the names of the dump files.
struct Profile {
  const char* name;
  std::chrono::milliseconds loop_cover, sending, per_hop;
};
constexpr Profile kDefault{"default", 200ms, 20ms, 15ms};
constexpr Profile kPage{"page", 193ms, 15ms, 19ms};

// One kind of window (idle or chatting), pooled over its windows.
struct Phase {
  std::vector<double> gaps;  // within each window, none across two
  // frames is the sum of the other two, since close_window counts each frame as either binary or
  // text.
  std::size_t frames = 0, binary = 0, texts = 0;
  std::map<std::size_t, std::size_t> lengths;
  // Indexed like network.hop_tallies(). It stays empty until the first close_window, so report may
  // index it only after a window of this kind was closed.
  std::vector<PacketTally::Counts> hops;
  // on_the_wire uses these to pick the client's segments out of the capture.
  std::set<std::uint16_t> ports;  // the client's ends of its connections
  // Each window's span, on the wire capture's clock.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
};

// The same windows timed by the kernel: the gaps between the client's TCP
// segments with data, and their lengths.
struct WirePhase {
  std::vector<double> gaps;
  std::size_t segments = 0;
  std::map<std::size_t, std::size_t> lengths;
};

// Sorts captured segments into a phase by time and sending port. Gaps are taken between neighbours
// in the order given, so the segments have to be in time order: two at 1,000,000 ns and 21,000,000
// ns give one gap of 20 ms.
WirePhase on_the_wire(const std::vector<localnet::WireCapture::Segment>& segments,
                      const Phase& phase) {
  WirePhase out;
  for (const auto& [from, to] : phase.spans) {
    // Starts again at -1 for each window, so the pause between two windows does not become a gap.
    std::int64_t last = -1;
    for (const auto& s : segments) {
      // The span is half open: a segment stamped exactly at its end is left out. The ports are
      // pooled over the phase's windows, so a connection used in any of them counts in each.
      if (s.at_ns < from || s.at_ns >= to || !phase.ports.contains(s.from_port))
        continue;
      ++out.segments;
      ++out.lengths[s.payload];
      if (last >= 0)
        out.gaps.push_back(static_cast<double>(s.at_ns - last) / 1e6);
      last = s.at_ns;
    }
  }
  return out;
}

// Turns n arrival times into n - 1 gaps. Starting at index 1 makes an empty or one-frame window
// yield no gaps instead of underflowing.
std::vector<double> gaps_ms(const std::vector<FrameRecorder::Frame>& frames) {
  std::vector<double> out;
  for (std::size_t i = 1; i < frames.size(); ++i)
    out.push_back(
        std::chrono::duration<double, std::milli>(frames[i].at - frames[i - 1].at).count());
  return out;
}

// Formats a count map in key order, such as "0x0007 ×3, 0x0008 ×1" for versions in hex or "1500
// ×3" for lengths in decimal. An empty map gives "none", so a report line does not end in a blank.
template <typename Map>
std::string listing(const Map& m, bool hex) {
  std::string out;
  for (const auto& [k, count] : m) {
    if (!out.empty())
      out += ", ";
    char key[32];
    // The cast lets one format serve both 16-bit versions and size_t lengths; 32 bytes hold even
    // the 20 digits of a 64-bit value.
    std::snprintf(key, sizeof key, hex ? "0x%04zx" : "%zu", static_cast<std::size_t>(k));
    out += std::string(key) + " ×" + std::to_string(count);
  }
  return out.empty() ? "none" : out;
}

// Waits until `packets` packet frames arrived (plus one, for as many gaps),
// or the bound passed; while it waits, `busy` runs over and over.
template <typename Busy>
bool collect(FrameRecorder& recorder, std::size_t packets, std::chrono::seconds bound, Busy busy) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Strictly greater, because gaps need one frame more: 2 packets are complete at the third
    // frame. The count is tested before the deadline, so a window that fills during its last busy
    // call still succeeds.
    if (recorder.size() > packets)
      return true;
    // Looked at only between calls of busy, so a slow call can carry the wait past the bound.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    busy();
  }
}

// Adds the window recorded since the last take to `into`; returns its mean gap.
double close_window(localnet::LocalNetwork& network,
                    FrameRecorder& recorder,
                    std::int64_t opened_ns,
                    Phase& into) {
  const auto frames = recorder.take();
  // The end is stamped after the frames are taken, so the span reaches past the last of them.
  into.spans.emplace_back(opened_ns, localnet::WireCapture::now_ns());
  // Gaps are worked out per window before they are pooled; joining the frames first would add a
  // false gap across the window in between.
  const auto gaps = gaps_ms(frames);
  into.gaps.insert(into.gaps.end(), gaps.begin(), gaps.end());
  into.frames += frames.size();
  for (const auto& f : frames) {
    into.binary += !f.text;
    into.texts += f.text;
    ++into.lengths[f.bytes];
    into.ports.insert(f.port);
  }
  auto hops = network.hop_tallies();
  // The first window creates empty entries here; later ones find the size unchanged and add to the
  // counts already pooled.
  into.hops.resize(hops.size());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto counts = hops[i].tally->take();
    into.hops[i].peeled += counts.peeled;
    for (const auto& [k, n] : counts.versions)
      into.hops[i].versions[k] += n;
    for (const auto& [k, n] : counts.lengths)
      into.hops[i].lengths[k] += n;
  }
  double sum = 0;
  for (double g : gaps)
    sum += g;
  // Covers this window alone, unlike the pooled mean in print_ks, so the progress lines can show
  // drift from window to window.
  return gaps.empty() ? 0 : sum / static_cast<double>(gaps.size());
}

// Empties the recorder and the hop tallies together, so the next window starts both from nothing.
// The wire capture needs no such step, as on_the_wire drops what lies outside the spans.
void discard_window(localnet::LocalNetwork& network, FrameRecorder& recorder) {
  (void)recorder.take();
  for (auto& hop : network.hop_tallies())
    (void)hop.tally->take();
}

void dump(const fs::path& dir, const std::string& name, const std::vector<double>& gaps) {
  // The error is not looked at: if the directory is missing, fopen fails below and reports it. A
  // failed dump does not stop the run, and the figures are still printed.
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / (name + ".txt");
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return;
  }
  // Six decimals of a millisecond keep single nanoseconds.
  for (double g : gaps)
    std::fprintf(out, "%.6f\n", g);
  std::fclose(out);
}

// Over pooled gaps each gap weighs the same, so a window with more frames counts for more.
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v)
    s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Takes idle first and chatting second, which fixes the labels and n and m. D is the largest
// distance between the two empirical distributions; a small p means gaps this different would be
// unlikely if both came from one distribution.
void print_ks(const std::vector<double>& a, const std::vector<double>& b) {
  const double d = localnet::ks_statistic(a, b);
  const double p =
      localnet::ks_p_value(d, static_cast<double>(a.size()), static_cast<double>(b.size()));
  std::printf("mean gap idle %.3f ms, chatting %.3f ms\n", mean(a), mean(b));
  std::printf("KS statistic D = %.5f, p = %.4f (n = %zu, m = %zu)\n", d, p, a.size(), b.size());
}

// Prints one profile's result from the pooled phases. Both phases must have closed at least one
// window, because their hops are indexed by the network's hop list.
void report(const Profile& profile,
            const std::vector<localnet::LocalNetwork::HopTally>& hops,
            const Phase& idle,
            const Phase& chatting,
            std::size_t turns,
            const fs::path& dump_dir) {
  const auto& a = idle.gaps;
  const auto& b = chatting.gaps;
  if (!dump_dir.empty()) {
    dump(dump_dir, std::string(profile.name) + "-idle", a);
    dump(dump_dir, std::string(profile.name) + "-chatting", b);
  }
  // Starts from a copy of the idle counts and adds the chatting ones, so a length seen in only one
  // phase is still listed and raises the distinct count.
  std::map<std::size_t, std::size_t> lengths = idle.lengths;
  for (const auto& [k, n] : chatting.lengths)
    lengths[k] += n;
  std::printf("== profile %s: loop cover %lld ms, sending %lld ms, per hop %lld ms\n", profile.name,
              static_cast<long long>(profile.loop_cover.count()),
              static_cast<long long>(profile.sending.count()),
              static_cast<long long>(profile.per_hop.count()));
  std::printf("frames idle %zu (packets %zu), chatting %zu (packets %zu, %zu chat turns)\n",
              idle.frames, idle.binary, chatting.frames, chatting.binary, turns);
  print_ks(a, b);
  std::printf("frame lengths seen: %s (%zu distinct, %zu text frames)\n",
              listing(lengths, false).c_str(), lengths.size(), idle.texts + chatting.texts);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    std::printf("hop %-10s idle:     versions %s; lengths %s\n", hops[i].name.c_str(),
                listing(idle.hops[i].versions, true).c_str(),
                listing(idle.hops[i].lengths, false).c_str());
    std::printf("hop %-10s chatting: versions %s; lengths %s\n", hops[i].name.c_str(),
                listing(chatting.hops[i].versions, true).c_str(),
                listing(chatting.hops[i].lengths, false).c_str());
  }
  std::fflush(stdout);
}

void report_wire(const Profile& profile,
                 const WirePhase& idle,
                 const WirePhase& chatting,
                 std::size_t dropped,
                 const fs::path& dump_dir) {
  if (!dump_dir.empty()) {
    // The "-wire-" in the names keeps these files apart from those report writes to the same
    // directory.
    dump(dump_dir, std::string(profile.name) + "-wire-idle", idle.gaps);
    dump(dump_dir, std::string(profile.name) + "-wire-chatting", chatting.gaps);
  }
  std::map<std::size_t, std::size_t> lengths = idle.lengths;
  for (const auto& [k, n] : chatting.lengths)
    lengths[k] += n;
  std::printf("on the wire (kernel receive times): segments idle %zu, chatting %zu, %zu dropped\n",
              idle.segments, chatting.segments, dropped);
  print_ks(idle.gaps, chatting.gaps);
  std::printf("TCP data lengths seen: %s (%zu distinct)\n", listing(lengths, false).c_str(),
              lengths.size());
  std::fflush(stdout);
}

// Measures each profile with a new peer on one shared network and chat server. It returns 1 if the
// capture cannot open, a window stays incomplete or the network refused anything. An incomplete
// window ends the run before that profile's report, though reports of earlier profiles are already
// out.
int run(std::size_t packets,
        std::size_t windows,
        const std::vector<Profile>& profiles,
        fs::path state,
        const fs::path& dump_dir,
        bool wire) {
  localnet::LocalNetworkOptions options;
  options.state = state;
  localnet::LocalNetwork network(options);
  localnet::ChatServerNode chat(network);
  std::unique_ptr<localnet::WireCapture> capture;
  if (wire) {
    // Opened before the first peer exists, and used for all profiles.
    auto opened = localnet::WireCapture::open(network.gateway(0).socket().ws_port());
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    capture = std::move(*opened);
  }
  for (const auto& profile : profiles) {
    auto debug = tolvenmark::mixnet::sdk::DebugConfig::defaults();
    debug.cover_traffic.loop_cover_average_delay = profile.loop_cover;
    debug.traffic.message_sending_average_delay = profile.sending;
    debug.traffic.average_packet_delay = profile.per_hop;
    localnet::Peer peer(network, debug);
    auto recorder = std::make_shared<FrameRecorder>();
    network.gateway(0).record_frames(peer.identity(), recorder);
    // Rounds up so the windows together reach at least the number asked for: 10000 packets in 3
    // windows give 3334 each, 10002 in all.
    const std::size_t per_window = (packets + windows - 1) / windows;
    // Room for the expected time three times over.
    const auto gap = 1.0 / (1.0 / profile.sending.count() + 1.0 / profile.loop_cover.count());
    // The two streams' rates add up. With sending at 20 ms and loop cover at 200 ms, gap is 1 /
    // (0.05 + 0.005), about 18.18 ms; 10000 packets then allow 60 + 545 = 605 s. The fixed 60 s
    // keeps small windows from getting almost no time.
    const auto bound = std::chrono::seconds(60 + static_cast<long>(3 * gap * per_window / 1000));

    Phase idle, chatting;
    std::size_t turns = 0;
    // Drops what was recorded while the peer started up, which belongs to neither phase.
    discard_window(network, *recorder);
    for (std::size_t w = 0; w < windows; ++w) {
      std::printf("%s: window %zu/%zu, recording %zu packets idle\n", profile.name, w + 1, windows,
                  per_window);
      std::fflush(stdout);
      const auto idle_from = localnet::WireCapture::now_ns();
      // Idling only sleeps between looks at the recorder, so a window may end with a few frames
      // more than asked for.
      if (!collect(*recorder, per_window, bound, [] { std::this_thread::sleep_for(50ms); })) {
        std::fprintf(stderr, "only %zu frames arrived idle within %lld s\n", recorder->size(),
                     static_cast<long long>(bound.count()));
        return 1;
      }
      const double idle_mean = close_window(network, *recorder, idle_from, idle);
      const auto chatting_from = localnet::WireCapture::now_ns();

      std::printf("%s: window %zu/%zu, recording %zu packets while chatting\n", profile.name, w + 1,
                  windows, per_window);
      std::fflush(stdout);
      // Counts this window's turns, while turns runs on through all the profile's windows and
      // numbers the request ids.
      std::size_t window_turns = 0;
      std::string failure;
      // Each pass makes one request. A failed one only leaves its error in failure and the loop
      // goes on, so single failures do not spoil a window.
      const bool full = collect(*recorder, per_window, bound, [&] {
        const std::string id = "turn-" + std::to_string(turns);
        auto r = peer.request(chat.address(), localnet::free_chat_request(id, "hello"), id, 30, 60s);
        if (r) {
          ++turns;
          ++window_turns;
        } else {
          failure = r.error();
        }
      });
      const double chatting_mean = close_window(network, *recorder, chatting_from, chatting);
      // A window without one successful turn is rejected even when it is full: it would be
      // compared as chatting though no chat took place.
      if (!full || window_turns == 0) {
        std::fprintf(stderr, "chatting window incomplete: %zu turns%s%s\n", window_turns,
                     failure.empty() ? "" : ": ", failure.c_str());
        return 1;
      }
      std::printf("%s: window %zu/%zu mean gap idle %.3f ms, chatting %.3f ms\n", profile.name,
                  w + 1, windows, idle_mean, chatting_mean);
      // The last turn's acks and late replies belong to neither kind.
      std::this_thread::sleep_for(2s);
      // Clears what arrived during the pause, so the next idle window starts without it. The pause
      // also lies between two spans, which keeps its segments out of the wire figures.
      discard_window(network, *recorder);
    }
    network.gateway(0).record_frames(peer.identity(), nullptr);
    report(profile, network.hop_tallies(), idle, chatting, turns, dump_dir);
    if (capture) {
      // Taken once and split twice, because the spans and ports of each phase select its own
      // segments from the same list.
      const auto segments = capture->take();
      report_wire(profile, on_the_wire(segments, idle), on_the_wire(segments, chatting),
                  capture->dropped(), dump_dir);
    }
  }
  // Checked after all profiles, so a refusal turns the exit status to 1 but the reports are
  // printed all the same.
  const auto refused = network.refusals();
  for (const auto& r : refused)
    std::fprintf(stderr, "refused: %s\n", r.c_str());
  return refused.empty() ? 0 : 1;
}

}  // namespace

// Reads the options, enters a network namespace if asked, then runs the measurement over a state
// directory. Exit status 2 means bad usage, 1 a failed run and 0 a complete one without refusals.
int main(int argc, char** argv) {
  long packets = 10'000;
  long windows = 1;
  std::vector<Profile> profiles = {kDefault, kPage};
  fs::path state, dump_dir;
  bool wire = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    // A count out of range makes the condition false, so "--packets 1" falls through the chain to
    // the usage text. The index moves past the value only once it was accepted.
    if (arg == "--packets" && has_value && parse_count(argv[i + 1], 2, 10'000'000, packets)) {
      ++i;
    } else if (arg == "--phases" && has_value && parse_count(argv[i + 1], 1, 1000, windows)) {
      ++i;
    } else if (arg == "--profile" && has_value) {
      const std::string_view v = argv[++i];
      if (v == "default")
        profiles = {kDefault};
      else if (v == "page")
        profiles = {kPage};
      else if (v != "both") {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (arg == "--state" && has_value) {
      state = argv[++i];
    } else if (arg == "--dump" && has_value) {
      dump_dir = argv[++i];
    } else if (arg == "--wire") {
      wire = true;
    } else {
      // An option that needs a value but stands last ends here too, since has_value is false for
      // it.
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Before any thread starts: only a process with one can change namespaces.
  if (wire)
    if (auto entered = localnet::enter_own_network(); !entered) {
      std::fprintf(stderr, "tolvenmark-localnet-anonymity: %s\n", entered.error().c_str());
      return 1;
    }
  // Remembered before state is filled in, so that only a directory chosen here is removed at the
  // end; one given with --state is kept. The process id keeps runs at the same time apart.
  const bool temporary = state.empty();
  if (temporary)
    state = fs::temp_directory_path() / ("tolvenmark-anonymity-" + std::to_string(::getpid()));
  // Stays 1 if run throws, so an exception ends in the clean-up below and a failing exit status.
  int rc = 1;
  try {
    rc = run(static_cast<std::size_t>(packets), static_cast<std::size_t>(windows), profiles, state,
             dump_dir, wire);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvenmark-localnet-anonymity: %s\n", e.what());
  }
  // By now run has returned or unwound, so its network and peers are destroyed before their
  // directory is removed.
  if (temporary) {
    std::error_code ec;
    fs::remove_all(state, ec);
  }
  return rc;
}
