// Threads with explicit stacks.
#include "shell/runtime_host.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace tolvenmark::shell {
namespace {

// Carries the function through the single void pointer that pthread_create passes on.
struct ThreadStart {
  std::function<void()> fn;
};

void* thread_main(void* p) {
  // The new thread takes ownership, so the function and its captures are destroyed on this thread
  // once it returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  start->fn();
  return nullptr;
}

std::expected<pthread_t, std::string> spawn(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid{};
  auto* start = new ThreadStart{std::move(fn)};
  // A rejected stack size skips the creation and reaches the shared error path with its own code.
  if (rc == 0)
    rc = pthread_create(&tid, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took ownership, so the block is freed here.
    delete start;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return tid;
}

}  // namespace

bool set_default_thread_stack(std::size_t bytes) {
  pthread_attr_t attr;
  // Starts from the current defaults, so the other attributes are written back unchanged.
  if (pthread_getattr_default_np(&attr) != 0)
    return false;
  bool ok = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

std::expected<void, std::string> run_on_thread(std::size_t stack_bytes, std::function<void()> fn) {
  auto tid = spawn(stack_bytes, std::move(fn));
  if (!tid)
    return std::unexpected(tid.error());
  // Because the caller waits here, `fn` may refer to the caller's locals.
  pthread_join(*tid, nullptr);
  return {};
}

}  // namespace tolvenmark::shell
