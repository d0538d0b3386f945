// The gate that posts into the runtime's context pass from other threads, so
// that none is under way while the context shuts down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace tolvenmark::runtime::detail {

namespace asio = boost::asio;

// Asio's shutdown empties the context's queue and its strands' queues
// without their locks, so the runtime closes the gate and waits for the
// posts under way first. What comes later is kept unrun and dropped one at a
// time by the runtime, never inside the post that brought it: the coroutine
// it would resume may still be on that call's stack.
class PostGate {
 public:
  PostGate() = default;
  PostGate(const PostGate&) = delete;
  PostGate& operator=(const PostGate&) = delete;
  // Drops what is still refused.
  ~PostGate();

  // Held around one post. A thread that serves the context passes without
  // counting: the runtime joins those before it closes the gate. No gate:
  // always open.
  class Pass {
   public:
    explicit Pass(PostGate* gate) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();
    explicit operator bool() const noexcept { return open_; }

   private:
    PostGate* counted_ = nullptr;
    bool open_ = true;
  };

  // Returns once no post is under way; every later one is refused.
  void close() noexcept;
  void refuse(std::move_only_function<void()> f);
  // Dropping one may post again: those are dropped too.
  void drop_refused();

  // The calling thread serves the gate's context from now on.
  void serve_on_this_thread() noexcept;

 private:
  bool enter() noexcept;
  void leave() noexcept;

  static constexpr unsigned kClosed = 1;
  static constexpr unsigned kOne = 2;
  // kClosed, plus kOne for each post under way.
  std::atomic<unsigned> state_{0};
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> refused_;
};

// The context's executor with its posts through `gate`.
asio::any_io_executor gated(asio::io_context& context, PostGate& gate);

// The gate of a runtime's executor or of a strand made by spawn() on it, or
// nullptr.
PostGate* gate_of(const asio::any_io_executor& ex);

// A strand of a runtime's executor, its posts through the gate: a strand
// takes in a post before it hands it to the context. Any other strand as it
// is.
asio::any_io_executor gate_posts(const asio::strand<asio::any_io_executor>& strand);

}  // namespace tolvenmark::runtime::detail
