// The post gate of the runtime's context and the executors that pass it.
#include "runtime/post_gate.h"

#include <type_traits>
#include <utility>

namespace tolvenmark::runtime::detail {

namespace {

// Wraps executors so that each execute() must hold a Pass on a PostGate. While the gate is open a
// Pass counts itself in state_, and close() sets the closed bit and waits for that count to drain.
// Functions that arrive later go to refuse() and stay unrun until drop_refused() destroys them.
// This pointer names the gate whose context the current thread serves; such a thread passes
// uncounted, even after closing.
thread_local const PostGate* t_serving = nullptr;

// Every property is the inner executor's; only execute() passes the gate.
template <typename Inner>
class GatedExecutor {
 public:
  GatedExecutor(Inner inner, PostGate* gate) noexcept : inner_(std::move(inner)), gate_(gate) {}

  PostGate* gate() const noexcept { return gate_; }

  template <typename Property>
  auto query(const Property& p) const noexcept
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  // Wraps the result again, so an executor with changed properties still passes the gate.
  template <typename Property>
  auto require(const Property& p) const noexcept
      -> GatedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), gate_};
  }

  template <typename F>
  void execute(F&& f) const {
    // Lives until the inner execute() returns, which is what makes close() wait for the whole
    // post.
    PostGate::Pass pass(gate_);
    if (!pass) {
      gate_->refuse(std::move_only_function<void()>(std::forward<F>(f)));
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.gate_ == b.gate_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  PostGate* gate_;
};

using GatedContext = GatedExecutor<asio::io_context::executor_type>;
using GatedStrand = GatedExecutor<asio::strand<asio::any_io_executor>>;

}  // namespace

PostGate::~PostGate() {
  drop_refused();
}

PostGate::Pass::Pass(PostGate* gate) noexcept {
  if (!gate || gate == t_serving)
    return;
  open_ = gate->enter();
  // A failed enter() has already taken its count back, so only a successful one is left for the
  // destructor.
  if (open_)
    counted_ = gate;
}

PostGate::Pass::~Pass() {
  if (counted_)
    counted_->leave();
}

bool PostGate::enter() noexcept {
  if (state_.load(std::memory_order_acquire) & kClosed)
    return false;
  // close() may run between the load above and this add; the old value shows it, and the count is
  // undone.
  if (state_.fetch_add(kOne, std::memory_order_acq_rel) & kClosed) {
    leave();
    return false;
  }
  return true;
}

void PostGate::leave() noexcept {
  // With the gate closed and two posts under way the state is 5. The first leave makes it 3, the
  // second finds 3, leaves 1 and wakes close().
  if (state_.fetch_sub(kOne, std::memory_order_acq_rel) == (kClosed | kOne))
    state_.notify_all();
}

void PostGate::close() noexcept {
  // fetch_or returns the old value, so the bit is added again to match what is now stored.
  unsigned s = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  while (s != kClosed) {
    state_.wait(s, std::memory_order_acquire);
    s = state_.load(std::memory_order_acquire);
  }
}

void PostGate::refuse(std::move_only_function<void()> f) {
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(f));
}

void PostGate::drop_refused() {
  for (;;) {
    std::vector<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      // Destroying a function may call refuse(), which locks this mutex, so the batch is destroyed
      // outside it and the loop looks again.
      batch.swap(refused_);
    }
    if (batch.empty())
      return;
    for (auto& f : batch)
      f = nullptr;
  }
}

void PostGate::serve_on_this_thread() noexcept {
  t_serving = this;
}

asio::any_io_executor gated(asio::io_context& context, PostGate& gate) {
  return GatedContext(context.get_executor(), &gate);
}

PostGate* gate_of(const asio::any_io_executor& ex) {
  // target() matches the exact stored type, so both wrappers have to be tried.
  if (const auto* g = ex.target<GatedStrand>())
    return g->gate();
  if (const auto* g = ex.target<GatedContext>())
    return g->gate();
  return nullptr;
}

asio::any_io_executor gate_posts(const asio::strand<asio::any_io_executor>& strand) {
  // The strand's inner executor carries the gate if it came from gated().
  if (PostGate* gate = gate_of(strand.get_inner_executor()))
    return GatedStrand(strand, gate);
  return strand;
}

}  // namespace tolvenmark::runtime::detail
