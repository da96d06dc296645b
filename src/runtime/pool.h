// The process-wide private worker pool on which all data-parallel work runs, and the reader of
// numeric environment switches that sizes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tarnwick {

// Reads `name` as a positive integer. Unset, non-UTF-8 or blank values give nothing silently;
// anything else that is not a positive decimal integer gives nothing and prints
// "[Tarnwick] Ignoring NAME="raw": expected a positive integer" on standard error.
std::optional<std::uint64_t> positive_env(const char* name);

// The text of `raw` in double quotes, with backslash escapes for quotes, backslashes and
// non-printable characters.
std::string quoted(std::string_view raw);

// The CPUs this process may run on, after affinity and cgroup quotas; 1 if unknown.
std::size_t available_cpus();

// The most threads a pool may have: kMaxPoolThreads, or the available CPUs when there are more.
// Past a few hundred threads the loops gain nothing (memory bandwidth is long saturated), while
// each thread costs a stack and the system may refuse to create more.
inline constexpr std::size_t kMaxPoolThreads = 256;
std::size_t max_pool_threads(std::size_t available);

// Worker count from the available CPUs and the two switches: TARNWICK_THREADS wins, else
// available / LOCAL_WORLD_SIZE, else available; never 0 and never above max_pool_threads.
std::size_t pool_thread_count(std::size_t available, std::optional<std::uint64_t> local_world_size,
                              std::optional<std::uint64_t> threads);

// The private pool, built on the first call from the environment; nullptr when it could not be
// built (a warning was printed, work then falls back to the shared default arena). The pointer
// keeps the pool alive while the caller works in it. The pool itself is kept while any PoolLease
// exists, and, when it was built without one, until a lease next comes and goes.
std::shared_ptr<oneapi::tbb::task_arena> pool();

// Held by every open store. When the last lease goes, the pool is dropped: once no call still works
// in it, its arena is destroyed and its worker threads are joined, so a process whose stores are all
// closed keeps none of this library's threads. The next use builds a new pool.
class PoolLease {
 public:
  PoolLease();
  ~PoolLease();
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
};

// The prefix of every worker's thread name; the worker's index follows it.
inline constexpr std::string_view kWorkerNamePrefix = "tarnwick-tbb-";

// Only leaf work may run in the pool: data-parallel units that wait on nothing but each other.
// Whatever waits on another operation (locks held across waits, waiting for readers or for the
// saver, deleting files behind pins) stays on the thread that called it, outside the pool. The
// work is isolated, so a thread waiting inside it takes no other work meanwhile; and a caller that
// finds every slot of the pool taken hands over this work alone, never the operation around it.

// Runs leaf `work` inside the private pool and waits for it; data-parallel loops inside then use
// the pool's threads. Without a pool, runs `work` on the calling thread.
template <class Work>
decltype(auto) run_in_pool(Work&& work) {
  auto isolated = [&]() -> decltype(auto) { return oneapi::tbb::this_task_arena::isolate(work); };
  if (auto arena = pool()) return arena->execute(isolated);
  return isolated();
}

// Runs body(i) for every i in [0, count) as leaf work on the private pool; each index is one unit.
template <class Body>
void parallel_for(std::size_t count, const Body& body) {
  if (count == 0) return;
  if (count == 1) {
    body(std::size_t{0});
    return;
  }
  run_in_pool([&] { oneapi::tbb::parallel_for(std::size_t{0}, count, body); });
}

}  // namespace tarnwick
