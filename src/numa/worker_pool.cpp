// The global arena and its pinning observer.
#include "numa/worker_pool.hpp"

#include <tbb/info.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_scheduler_observer.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace zelmor::pool {
namespace {

// Runs the start hook once per worker thread as it first enters the arena.
// Workers are numbered 0, 1, 2, ... in the order they arrive; the host thread
// that waits on the arena is not a pool thread and is never handed to the hook.
class StartObserver final : public tbb::task_scheduler_observer {
 public:
  StartObserver(tbb::task_arena& a, StartHook hook) : tbb::task_scheduler_observer(a), hook_(std::move(hook)) {
    observe(true);
  }
  ~StartObserver() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    thread_local const void* seen = nullptr;
    if (!is_worker || seen == this) return;
    seen = this;
    hook_(next_.fetch_add(1));
  }

 private:
  StartHook hook_;
  std::atomic<size_t> next_{0};
};

struct Pool {
  std::unique_ptr<tbb::task_arena> arena;
  std::unique_ptr<StartObserver> observer;
};

std::mutex g_mutex;

Pool& pool_storage() {
  // Leaked on purpose: pool threads may still be winding down at exit.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

bool install(size_t threads, StartHook hook) {
  std::lock_guard lock(g_mutex);
  Pool& p = pool_storage();
  if (p.arena) return false;
  int n = threads == 0 ? tbb::info::default_concurrency() : static_cast<int>(threads);
  p.arena = std::make_unique<tbb::task_arena>(n);
  p.arena->initialize();
  if (hook) p.observer = std::make_unique<StartObserver>(*p.arena, std::move(hook));
  return true;
}

tbb::task_arena& arena() {
  {
    std::lock_guard lock(g_mutex);
    Pool& p = pool_storage();
    if (p.arena) return *p.arena;
  }
  install(0);
  return *pool_storage().arena;
}

size_t num_threads() {
  if (inside_arena()) return static_cast<size_t>(tbb::this_task_arena::max_concurrency());
  return static_cast<size_t>(arena().max_concurrency());
}

}  // namespace zelmor::pool
