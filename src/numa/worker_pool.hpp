// The process-wide worker pool: one oneTBB arena, configured once.
//
// Every parallel kernel and per-expert task runs here. A call made from a
// thread that is already inside some arena (a pool task, or a test that wraps
// the call in its own `tbb::task_arena` of 1 or 2 threads) runs in that arena
// instead, so nesting never hops arenas and tests can pin the thread count.
// Exceptions thrown inside tasks reach the calling thread.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace zelmor::pool {

// Start hook: runs once on each pool worker thread with its index.
using StartHook = std::function<void(size_t thread_index)>;

// Configures and installs the global pool. `threads` 0 means the default
// (hardware concurrency). Returns false, changing nothing, when the pool was
// already installed (explicitly or by first use).
bool install(size_t threads, StartHook hook = {});

// The global arena (installed with defaults on first use).
tbb::task_arena& arena();

// Threads available to parallel work from the calling context.
size_t num_threads();

// True when the calling thread is already running inside an arena.
inline bool inside_arena() {
  return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
}

// Runs `f` inside the pool (or in place when already inside an arena).
template <typename F>
decltype(auto) run(F&& f) {
  if (inside_arena()) return std::forward<F>(f)();
  return arena().execute(std::forward<F>(f));
}

// Calls body(begin, end) over [0, n) in chunks of exactly `chunk` items (the
// last may be shorter); chunks run in parallel on the pool.
template <typename Body>
void for_chunks(size_t n, size_t chunk, const Body& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const size_t nchunks = (n + chunk - 1) / chunk;
  if (nchunks == 1) {
    body(size_t{0}, n);
    return;
  }
  run([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, nchunks, 1),
        [&](const tbb::blocked_range<size_t>& r) {
          for (size_t c = r.begin(); c != r.end(); ++c) body(c * chunk, std::min(n, (c + 1) * chunk));
        },
        tbb::simple_partitioner());
  });
}

// Calls body(i) for every i in [0, n) on the pool, one task per index.
template <typename Body>
void for_each_index(size_t n, const Body& body) {
  for_chunks(n, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) body(i);
  });
}

// Runs two callables concurrently and waits for both.
template <typename A, typename B>
void invoke2(A&& a, B&& b) {
  run([&] { tbb::parallel_invoke(a, b); });
}

}  // namespace zelmor::pool
