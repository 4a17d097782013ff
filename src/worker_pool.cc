// Tested by tests/worker_pool_test.cc.
#include "worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "cpu_budget.h"
#include "g2p/fault.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qel {
namespace {

// TBB hands tasks between threads inside libtbb, which ThreadSanitizer does
// not see, so it would take the batch's data for unsynchronised. These mark
// the two real edges: the caller's state before the hand-over is visible to
// every run of the batch, and everything the runs wrote is visible to the
// caller once the batch is done.
#if defined(__SANITIZE_THREAD__)
void happens_before(void* tag) { __tsan_release(tag); }
void happens_after(void* tag) { __tsan_acquire(tag); }
#else
void happens_before(void*) {}
void happens_after(void*) {}
#endif

// Enqueueing copies a task's captures into memory that libtbb allocates and
// frees unseen, and reuses for later tasks of other threads: the copies would
// read as racing with earlier tasks' copies and with the worker that runs the
// task. The hand-over itself is marked with happens_before / happens_after,
// so the copies are left out of the race detector's view.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
struct UnseenByRaceDetector {
  UnseenByRaceDetector() { __tsan_ignore_thread_begin(); }
  ~UnseenByRaceDetector() { __tsan_ignore_thread_end(); }
};
#else
struct UnseenByRaceDetector {};
#endif

// The stack size of a thread started with default attributes; glibc derives
// it from RLIMIT_STACK when the process starts. 0 if it cannot be read.
size_t default_thread_stack_size() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return 0;
  size_t size = 0;
  if (::pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  ::pthread_attr_destroy(&attr);
  return size;
}

// One batch handed to the pool, living on the calling thread's stack until
// `done` is set.
struct Job {
  Job(size_t n, const std::function<void(size_t)>& body) : n(n), body(body), first_fault(n) {}

  // Runs the bodies of [begin, end) in order, stopping at the first that
  // throws. A fault ends its own run only: the other runs go on to their
  // end, each fault reporting itself. The exception carried back is the one
  // of the lowest failing index, however the range was cut and whichever
  // thread ran what.
  void run_range(size_t begin, size_t end) {
    happens_after(&handed_over);
    assert(begin <= end && end <= n);  // a body writes the slot of its index
    for (size_t i = begin; i < end; ++i) {
      try {
        body(i);
      } catch (...) {
        record_fault(i, std::current_exception());
        break;
      }
    }
    happens_before(&ran);
  }

  void record_fault(size_t index, std::exception_ptr error) {
    assert(index < n);
    std::lock_guard<std::mutex> lock(mu);
    if (index < first_fault.load(std::memory_order_relaxed)) {
      first_fault.store(index, std::memory_order_relaxed);
      fault = std::move(error);
    }
  }

  void finish(std::exception_ptr pool_error) {
    // Notifying under the lock keeps `this` alive until the notification is
    // made: the waiter cannot see `done` and return before the unlock.
    std::lock_guard<std::mutex> lock(mu);
    if (!fault) fault = std::move(pool_error);
    done = true;
    done_cv.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    done_cv.wait(lock, [this] { return done; });
  }

  const size_t n;
  const std::function<void(size_t)>& body;
  char handed_over = 0;  // Tags for the sanitizer's edges; never read.
  char ran = 0;
  std::atomic<size_t> first_fault;  // n while no body has thrown.

  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;             // Guarded by mu.
  std::exception_ptr fault;      // Guarded by mu.
};

// Starts `threads` plain threads, all alive at once, and lets them end;
// throws std::system_error if one cannot be started. TBB starts its workers
// lazily, mostly from other workers, where a thread that cannot be started
// ends the process. Trying the same number of threads, with the same default
// stack size, while the pool is being created catches the usual causes (a
// limit on threads or on memory) at the one point where they can still be
// reported as a failed creation.
void try_starting_threads(size_t threads) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> started;
  auto release_all = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    for (std::thread& t : started) t.join();
  };
  try {
    started.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      started.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return release; });
      });
    }
  } catch (...) {
    release_all();
    throw;
  }
  release_all();
}

// Brings every worker of `arena` up now, at creation, rather than when work
// first arrives: one task per worker, each holding its thread until all have
// arrived. TBB wakes a worker per queued task, so all of them start; should
// some never come, the tasks give up after a while rather than wait forever.
void start_workers(tbb::task_arena& arena, size_t threads) {
  struct State {
    std::atomic<size_t> arrived{0};
    std::mutex mu;
    std::condition_variable cv;
    size_t finished = 0;
    char handed_over = 0;  // Tag for the sanitizer's edge; never read.
  };
  auto state = std::make_shared<State>();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  happens_before(&state->handed_over);
  for (size_t i = 0; i < threads; ++i) {
    auto hold_thread = [state, threads, give_up] {
      happens_after(&state->handed_over);
      state->arrived.fetch_add(1);
      while (state->arrived.load() < threads && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->finished;
      state->cv.notify_all();
    };
    [[maybe_unused]] UnseenByRaceDetector unseen;
    arena.enqueue(hold_thread);
  }
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return state->finished == threads; });
}

struct Creation {
  WorkerPool* pool = nullptr;
  std::string error;  // Why creation failed, when pool is null.
};

}  // namespace

struct WorkerPool::Impl {
  explicit Impl(size_t threads)
      // TBB starts no more workers than its process-wide parallelism limit
      // (by default the CPUs minus one), so the limit is raised to one more
      // than the pool's size when the environment asks for more threads.
      // It is never lowered: other users of TBB in the process keep theirs.
      : parallelism(tbb::global_control::max_allowed_parallelism,
                    std::max<size_t>(threads + 1,
                                     static_cast<size_t>(tbb::info::default_concurrency()))),
        // Every slot is a worker's: the calling thread is an interpreter
        // thread that hands the job in and blocks; it never takes part.
        arena(static_cast<int>(threads), 0),
        threads(threads) {
    if (size_t stack = default_thread_stack_size(); stack != 0) {
      stack_size = std::make_unique<tbb::global_control>(
          tbb::global_control::thread_stack_size, stack);
    }
    try_starting_threads(threads);
    arena.initialize();
    start_workers(arena, threads);
  }

  tbb::global_control parallelism;
  std::unique_ptr<tbb::global_control> stack_size;
  tbb::task_arena arena;
  const size_t threads;
};

WorkerPool::WorkerPool(size_t threads) : impl_(new Impl(threads)) {}

WorkerPool& WorkerPool::global() {
  // One attempt per process; its outcome, failure included, is kept. The pool
  // is never destroyed: workers may still be winding down when static
  // destructors run, and the process is ending anyway.
  static const Creation creation = [] {
    Creation c;
    try {
      size_t threads = pool_size(std::getenv("RAYON_NUM_THREADS"),
                                 std::getenv("RAYON_RS_NUM_CPUS"),
                                 [] { return available_cpus(); });
      c.pool = new WorkerPool(threads);
    } catch (const std::exception& e) {
      c.error = e.what();
    } catch (...) {
      c.error = "unknown error";
    }
    return c;
  }();
  if (creation.pool == nullptr) {
    g2p::raise_fault("The global thread pool has not been initialized.: " + creation.error);
  }
  return *creation.pool;
}

size_t WorkerPool::num_threads() const { return impl_->threads; }

// Not for use from a pool thread (batches do not nest): a worker blocked here
// would be one worker fewer for the job it waits for, and with one worker
// the job would never run.
void WorkerPool::for_each_index(size_t n, const std::function<void(size_t)>& body) {
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  Job job(n, body);
  happens_before(&job.handed_over);
  auto run_job = [&job] {
    happens_after(&job.handed_over);
    // Nothing may escape an enqueued task (TBB would terminate the process),
    // and the caller must be released on every path.
    std::exception_ptr pool_error;
    try {
      // Grain 1 with the auto partitioner: the range is halved while idle
      // workers steal, down to single items if need be.
      tbb::parallel_for(tbb::blocked_range<size_t>(0, job.n, 1),
                        [&job](const tbb::blocked_range<size_t>& r) {
                          job.run_range(r.begin(), r.end());
                        });
    } catch (...) {
      pool_error = std::current_exception();
    }
    job.finish(std::move(pool_error));
  };
  {
    [[maybe_unused]] UnseenByRaceDetector unseen;
    impl_->arena.enqueue(run_job);
  }
  job.wait();
  happens_after(&job.ran);
  if (job.fault) std::rethrow_exception(job.fault);
}

}  // namespace qel
