// Thread-stack helpers for start-up: the process-wide default and a thread
// with a chosen stack.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tolvenmark::shell {

inline constexpr std::size_t kThreadStack = 16u << 20;  // 16 MiB
inline constexpr std::size_t kContextStack = 8u << 20;  // 8 MiB

// Sets the stack size of every thread created from now on.
bool set_default_thread_stack(std::size_t bytes);

// Runs `fn` on a new thread with `stack_bytes` of stack and waits for it.
// Fails with the system's error text when the thread cannot be created.
std::expected<void, std::string> run_on_thread(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace tolvenmark::shell
