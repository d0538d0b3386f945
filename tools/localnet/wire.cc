/*
 * Puts the process in a network namespace with a working loopback, then records TCP data segments
 * from a ring of memory blocks shared with the kernel. A socket filter picks the segments for one
 * port, and a reader thread walks the filled blocks in order, turns headers into stamps and
 * payload sizes, and hands each block back. The reader and its callers share the segment list and
 * the drop count under one mutex; the ring itself belongs to the reader alone. The namespace has
 * to be entered before the capture starts its thread.
 */
#include "localnet/wire.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

namespace tolvenmark::localnet {
namespace {

// A block the kernel has not filled is handed over this long after its first
// segment, so no segment waits longer for the reader.
constexpr unsigned kRetireMs = 20;
// The mapping is 16 blocks of 1 MiB, so 16 MiB in all.
constexpr unsigned kBlockBytes = 1u << 20;
constexpr unsigned kBlocks = 16;
constexpr unsigned kFrameBytes = 2048;  // only sizes the ring's bookkeeping
// Both headers can be at most 60 bytes long, so 120 bytes always fit.
constexpr unsigned kSnap = 128;         // IPv4 and TCP headers, options included

// Reads errno, so call it before anything else can change that.
std::string failed(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // One write call carries the whole text, because the kernel does not take an id map in pieces.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Joins single bytes, so `p` needs no alignment: 0x1f 0x90 gives 8080.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

// There is no way back: when a later step fails, the process stays in the new namespaces.
std::expected<void, std::string> enter_own_network() {
  // Read before unshare(), since until the maps are written the process sees the overflow ids
  // instead of its own. A user 1000 then writes "1000 1000 1": the id inside, the id outside, and
  // a range of one. An unprivileged process must deny setgroups before it may write gid_map.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::unexpected(failed("cannot enter a network namespace of its own"));
  // The same ids inside, so files the process writes keep their owner.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return std::unexpected(failed("cannot map the user into its namespace"));
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return std::unexpected(failed("cannot open a control socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with its loopback down. The flags are read first so that only
  // IFF_UP changes.
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  // The text is made before close(), which could change errno.
  const std::string error = up ? "" : failed("cannot bring the loopback up");
  ::close(s);
  if (!up)
    return std::unexpected(error);
  return {};
}

struct WireCapture::Ring {
  std::uint8_t* base = nullptr;
  std::size_t next = 0;  // the block to read next; the kernel fills them in turn
  ~Ring() {
    if (base)
      ::munmap(base, std::size_t{kBlockBytes} * kBlocks);
  }
  tpacket_block_desc* block(std::size_t i) const {
    return reinterpret_cast<tpacket_block_desc*>(base + i * kBlockBytes);
  }
};

std::expected<std::unique_ptr<WireCapture>, std::string> WireCapture::open(std::uint16_t port) {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0)
    return std::unexpected(failed("cannot open a packet socket"));
  // Takes the error text first, then closes the socket. Every failure after the socket call goes
  // through here.
  auto fail = [fd](const char* what) {
    std::string error = failed(what);
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  // Only TCP to `port`, whole datagrams, headers only: the socket's data
  // starts at the IPv4 header.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                   // protocol
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 6),  // else drop
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                   // fragment offset
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),      // a later fragment: drop
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                  // X = IPv4 header length
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),                   // destination port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kSnap),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // The filter loads 16-bit fields in host byte order, so `port` is compared without htons. It is
  // attached before the ring exists, so unfiltered packets never take up ring space.
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return fail("cannot filter the packet socket");
  int version = TPACKET_V3;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
    return fail("cannot ask for a version 3 ring");
  tpacket_req3 req{};
  req.tp_block_size = kBlockBytes;
  req.tp_block_nr = kBlocks;
  req.tp_frame_size = kFrameBytes;
  // The kernel insists that this equals frames per block times blocks: 512 * 16 = 8192.
  req.tp_frame_nr = kBlockBytes / kFrameBytes * kBlocks;
  req.tp_retire_blk_tov = kRetireMs;
  if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
    return fail("cannot set up the receive ring");
  auto ring = std::make_unique<Ring>();
  void* base = ::mmap(nullptr, std::size_t{kBlockBytes} * kBlocks, PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
  if (base == MAP_FAILED)
    return fail("cannot map the receive ring");
  ring->base = static_cast<std::uint8_t*>(base);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
  if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Unmaps the ring before fail() closes the socket behind it.
    ring.reset();
    return fail("cannot bind the packet socket to the loopback");
  }
  return std::unique_ptr<WireCapture>(new WireCapture(fd, std::move(ring)));
}

// The thread starts in the initializer list and uses the other members at once. It is declared
// last in the class so that they are all built before it runs.
WireCapture::WireCapture(int fd, std::unique_ptr<Ring> ring)
    : fd_(fd), ring_(std::move(ring)), thread_([this] { run(); }) {}

WireCapture::~WireCapture() {
  // The order matters: the reader must have ended before the ring is unmapped and the socket
  // closed. It notices the flag after at most one poll timeout and one drain.
  stop_ = true;
  thread_.join();
  ring_.reset();
  ::close(fd_);
}

std::int64_t WireCapture::now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void WireCapture::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN | POLLERR, 0};
    ::poll(&p, 1, 50);
    // Runs after a timeout as well, so the drop count stays current without traffic.
    drain();
  }
}

// Empties every block the kernel has handed over, collecting into a local list so that the mutex
// is held only for the final append.
void WireCapture::drain() {
  std::vector<Segment> got;
  for (;;) {
    tpacket_block_desc* block = ring_->block(ring_->next);
    // The acquire load makes the block's contents visible once its status says it is ours. Blocks
    // are filled in turn, so the first one still with the kernel ends the walk.
    if (!(__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER))
      break;
    auto* p = reinterpret_cast<std::uint8_t*>(block) + block->hdr.bh1.offset_to_first_pkt;
    for (std::uint32_t i = 0; i < block->hdr.bh1.num_pkts; ++i) {
      const auto* h = reinterpret_cast<const tpacket3_hdr*>(p);
      const auto* from =
          reinterpret_cast<const sockaddr_ll*>(p + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
      const std::uint8_t* ip = p + h->tp_net;
      const std::size_t len = h->tp_snaplen;
      // Outgoing copies are skipped so that a segment counts once, at its receipt.
      if (from->sll_pkttype != PACKET_OUTGOING && len >= 20 && (ip[0] >> 4) == 4) {
        const std::size_t ihl = (ip[0] & 0xf) * 4u;
        const std::size_t total = be16(ip + 2);
        // Ensures that the fixed TCP header was captured before its fields are read.
        if (len >= ihl + 20) {
          const std::uint8_t* tcp = ip + ihl;
          const std::size_t doff = (tcp[12] >> 4) * 4u;
          // The payload comes from the datagram's total length, not from the captured bytes, which
          // kSnap cuts. With 1500 in total, 20 of IPv4 and 32 of TCP header it is 1448; a bare
          // acknowledgement of 52 bytes has none and is left out.
          if (total > ihl + doff)
            got.push_back({std::int64_t{h->tp_sec} * 1'000'000'000 + h->tp_nsec, be16(tcp),
                           static_cast<std::uint32_t>(total - ihl - doff)});
        }
      }
      p += h->tp_next_offset;
    }
    // Returned only after its last packet is read, since the kernel may overwrite it from here on.
    // The release store keeps those reads ahead of the handover.
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    ring_->next = (ring_->next + 1) % kBlocks;
  }
  tpacket_stats_v3 stats{};
  socklen_t size = sizeof stats;
  // Reading the statistics resets them in the kernel, so each reading is added to the total.
  const bool counted = ::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0;
  std::lock_guard lock(mutex_);
  segments_.insert(segments_.end(), got.begin(), got.end());
  if (counted)
    dropped_ += stats.tp_drops;
}

std::vector<WireCapture::Segment> WireCapture::take() {
  // A block retires after kRetireMs; the reader polls at least every 50 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kRetireMs + 100));
  // Waiting happens before the lock, so the reader can append meanwhile.
  std::lock_guard lock(mutex_);
  return std::exchange(segments_, {});
}

// Counts from the start of the capture; take() does not reset it.
std::size_t WireCapture::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace tolvenmark::localnet
