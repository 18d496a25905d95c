#pragma once
// The bounded worker pool for commands that may block. Threads start as work arrives, up to
// the bound; further jobs wait in order. The pool lives for the whole process.
#include <cstddef>
#include <functional>

namespace shell::pool {

// Runs the job on a pool thread. Jobs must not throw (the caller catches).
void submit(std::function<void()> job);

inline constexpr std::size_t MAX_THREADS = 16;

}  // namespace shell::pool
