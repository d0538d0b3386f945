#include "crypto/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvenmark::crypto {

namespace {

struct Job {
  const std::function<void(std::size_t)>* piece;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t working = 0;  // helpers inside run(); guarded by mutex
  std::exception_ptr failure;

  // Takes pieces until none is left; a helper that starts after the last was
  // taken touches nothing the caller owns.
  void run() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        (*piece)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure)
          failure = std::current_exception();
      }
    }
  }
};

// Helper threads live as long as the process; they only ever wait for jobs.
class Helpers {
 public:
  static Helpers& get() {
    static Helpers* helpers = new Helpers;
    return *helpers;
  }
  std::size_t size() const { return threads_; }

  void offer(const std::shared_ptr<Job>& job, std::size_t copies) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < copies; ++i)
        queue_.push_back(job);
    }
    if (copies == 1)
      cv_.notify_one();
    else
      cv_.notify_all();
  }

 private:
  Helpers() : threads_(std::max(1u, std::thread::hardware_concurrency()) - 1) {
    for (std::size_t i = 0; i < threads_; ++i)
      std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard lock(job->mutex);
        if (job->next.load(std::memory_order_relaxed) >= job->count)
          continue;  // finished without us
        ++job->working;
      }
      job->run();
      std::lock_guard lock(job->mutex);
      if (--job->working == 0)
        job->idle.notify_all();
    }
  }

  std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
};

}  // namespace

void for_each_piece(std::size_t count, const std::function<void(std::size_t)>& piece) {
  if (count == 0)
    return;
  Helpers& helpers = Helpers::get();
  const std::size_t copies = std::min(count - 1, helpers.size());
  if (copies == 0) {
    for (std::size_t i = 0; i < count; ++i)
      piece(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->piece = &piece;
  job->count = count;
  helpers.offer(job, copies);
  job->run();
  std::unique_lock lock(job->mutex);
  // Every piece is taken by now; wait for the helpers still inside one.
  job->idle.wait(lock, [&] { return job->working == 0; });
  if (job->failure)
    std::rethrow_exception(job->failure);
}

}  // namespace tolvenmark::crypto
