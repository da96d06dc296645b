// The process-wide private worker pool on which all data-parallel work runs, and the reader of
// numeric environment switches that sizes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
#define TARNWICK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNWICK_THREAD_SANITIZER 1
#endif
#endif
#ifdef TARNWICK_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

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

// oneTBB is not built with ThreadSanitizer, so the sanitizer cannot see the hand-offs inside it:
// a task seeing what the thread that started it wrote, and a waiting caller seeing what the tasks
// wrote. Under the sanitizer a HandOff declares each of them; otherwise it compiles to nothing.
// One HandOff serves one batch of work.
class HandOff {
 public:
  // What this thread has written so far becomes visible to whoever receives afterwards.
  void publish() {
#ifdef TARNWICK_THREAD_SANITIZER
    __tsan_release(this);
#endif
  }
  void receive() {
#ifdef TARNWICK_THREAD_SANITIZER
    __tsan_acquire(this);
#endif
  }
};

// Runs `work` (returning nothing) isolated in `arena` and waits for it, declaring both hand-offs.
template <class Work>
void execute_handed_off(oneapi::tbb::task_arena& arena, Work&& work) {
  HandOff hand_off;
  hand_off.publish();
  arena.execute([&] {
    hand_off.receive();
    oneapi::tbb::this_task_arena::isolate(work);
    hand_off.publish();
  });
  hand_off.receive();
}

// Runs leaf `work` inside the private pool and waits for it; data-parallel loops inside then use
// the pool's threads. Without a pool, runs `work` on the calling thread. A result is handed back
// through the caller's own storage, so that every write of the thread that ran `work` is
// published before the caller reads it.
template <class Work>
auto run_in_pool(Work&& work) {
  using Out = std::invoke_result_t<Work&>;
  auto arena = pool();
  if (!arena) return oneapi::tbb::this_task_arena::isolate(work);
  if constexpr (std::is_void_v<Out>) {
    execute_handed_off(*arena, work);
  } else {
    std::optional<Out> out;
    execute_handed_off(*arena, [&] { out.emplace(work()); });
    return std::move(*out);
  }
}

// Runs body(i) for every i in [0, count) as leaf work on the private pool; each index is one unit.
template <class Body>
void parallel_for(std::size_t count, const Body& body) {
  if (count == 0) return;
  if (count == 1) {
    body(std::size_t{0});
    return;
  }
  run_in_pool([&] {
    HandOff hand_off;
    hand_off.publish();
    oneapi::tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
      hand_off.receive();
      body(i);
      hand_off.publish();
    });
    hand_off.receive();
  });
}

// parallel_for whose units are claimed one at a time in increasing order by up to the pool's
// threads, so that no unit starts before every unit ahead of it has started: work that consumes
// the results in order then waits on at most one unit per thread, never on half of the range.
template <class Body>
void parallel_in_order(std::size_t count, const Body& body) {
  if (count == 0) return;
  if (count == 1) {
    body(std::size_t{0});
    return;
  }
  run_in_pool([&] {
    const auto threads = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    std::atomic<std::size_t> next{0};
    HandOff hand_off;
    hand_off.publish();
    oneapi::tbb::parallel_for(
        std::size_t{0}, std::min(threads, count),
        [&](std::size_t) {
          hand_off.receive();
          for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
          hand_off.publish();
        },
        oneapi::tbb::simple_partitioner());
    hand_off.receive();
  });
}

}  // namespace tarnwick
