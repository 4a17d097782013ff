// The process-wide worker pool: its threads, jobs and fork handling.
//
// Tested by tests/pool/worker_pool_test.cc, and across fork() by
// tests/pypy/test_fork.py.
#include "pool/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pool/cpu_budget.h"
#include "util/fault.h"
#include "util/fork_hooks.h"
#include "util/cpu_relax.h"
#include "util/thread_ready.h"

namespace qel::pool {

// Claims the next run of indices: about half of what is left divided among
// the workers, so that early runs are long and the last ones short enough to
// keep every worker busy to the end. False once all are taken (or dropped).
bool WorkerPool::Job::claim(size_t* begin, size_t* end) {
  size_t at = next_.load(std::memory_order_relaxed);
  for (;;) {
    if (at >= n_) return false;
    const size_t take = std::max<size_t>(1, (n_ - at) / (2 * threads_));
    if (next_.compare_exchange_weak(at, at + take, std::memory_order_relaxed)) {
      *begin = at;
      *end = at + take;
      return true;
    }
  }
}

// Runs runs of indices until none is left. A body that throws ends its own
// run only; the other runs go on to their end, each fault reporting itself.
// The exception carried back is the one of the lowest failing index, however
// the runs fell and whichever thread ran what.
void WorkerPool::Job::run_all() {
  size_t begin, end;
  while (claim(&begin, &end)) {
    for (size_t i = begin; i < end && !cancelled_.load(std::memory_order_relaxed); ++i) {
      try {
        body_(i);
      } catch (const std::bad_alloc&) {
        // Out of memory, a thrown exception lives in the C++ runtime's small
        // emergency pool, and a batch of many jobs each holding one would
        // use it up; the runtime then ends the process. So no exception
        // object is kept for it: wait() throws a new std::bad_alloc.
        record_fault(i, nullptr);
        break;
      } catch (...) {
        record_fault(i, std::current_exception());
        break;
      }
    }
  }
}

void WorkerPool::Job::record_fault(size_t index, std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(fault_mu_);
  if (index < first_fault_) {
    first_fault_ = index;
    fault_ = std::move(error);
  }
}

namespace {

// The process-wide pool, or why it could not be made. A child of fork()
// starts without one (see forget_pool_in_child).
struct Creation {
  std::mutex mu;  // held while the pool is made, and across fork()
  bool attempted = false;
  std::string error;
  std::atomic<WorkerPool*> pool{nullptr};
  std::atomic<unsigned> forks{0};
};

Creation& creation() {
  // Never destroyed: workers may still wait on the pool while static
  // destructors run, and the process is ending anyway.
  static Creation* const c = new Creation;
  return *c;
}

// After fork() only the forking thread exists in the child: the workers of
// the parent's pool are gone, and a batch handed to the pool would wait for
// ever. The child forgets the pool, without touching it (a worker may have
// held its mutex at the moment of the fork), so that its first batch makes
// a pool of its own by the same sizing rule, with one attempt as in any
// process. The parent's pool stays in the child's memory, unused.
//
// A pool of our own threads is what makes this possible: oneTBB keeps its
// workers in process-wide state that a child inherits but cannot revive,
// and offers no way to reset it, so a TBB pool in a child never runs work.
// The creation lock is taken before the fork, so that the child never
// inherits a creation half done.
void lock_creation_before_fork() { creation().mu.lock(); }
void unlock_creation_after_fork() { creation().mu.unlock(); }
void forget_pool_in_child() {
  Creation& c = creation();
  c.pool.store(nullptr, std::memory_order_relaxed);
  c.forks.fetch_add(1, std::memory_order_relaxed);
  c.attempted = false;
  c.error.clear();
  c.mu.unlock();
}

}  // namespace

WorkerPool::WorkerPool(size_t threads) : threads_(threads) {
  workers_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // A pool with fewer threads than its size would be another pool: stop
    // the ones started and report the failure.
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

WorkerPool& WorkerPool::global() {
  Creation& c = creation();
  if (WorkerPool* pool = c.pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.attempted) {
    c.attempted = true;
    static std::once_flag fork_handlers;
    try {
      std::call_once(fork_handlers, [] {
        util::add_fork_handlers(
            {lock_creation_before_fork, unlock_creation_after_fork, forget_pool_in_child});
      });
      size_t threads = pool_size(std::getenv("RAYON_NUM_THREADS"),
                                 std::getenv("RAYON_RS_NUM_CPUS"),
                                 [] { return available_cpus(); });
      // Never destroyed, like the creation record.
      c.pool.store(new WorkerPool(threads), std::memory_order_release);
    } catch (const std::exception& e) {
      c.error = e.what();
    } catch (...) {
      c.error = "unknown error";
    }
  }
  if (WorkerPool* pool = c.pool.load(std::memory_order_relaxed)) return *pool;
  util::raise_fault("The global thread pool has not been initialized.: " + c.error);
}

namespace {

// How long a worker that runs out of work looks for a ticket before it
// sleeps. Batches tend to come one after another, and waking a sleeping thread
// costs tens of microseconds, more than a small batch takes.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);

}  // namespace

void WorkerPool::look_for_work() {
  const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
  for (unsigned spins = 1;; ++spins) {
    size_t left = tickets_.load(std::memory_order_relaxed);
    if (left > 0 &&
        tickets_.compare_exchange_weak(left, left - 1, std::memory_order_acquire)) {
      return;
    }
    util::cpu_relax();
    if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) return;
  }
}

WorkerPool::Job* WorkerPool::front_job() {
  while (!queue_.empty()) {
    Job* job = queue_.front();
    if (!job->exhausted()) return job;
    // Its last indices are running; the workers inside finish it.
    queue_.pop_front();
    job->queued_ = false;
  }
  tickets_.store(0, std::memory_order_relaxed);  // no job left to take them
  return nullptr;
}

void WorkerPool::work() {
  util::prepare_thread();  // so that running out of memory in a job can raise
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  for (;;) {
    look_for_work();
    lock.lock();
    // A worker sleeps only when no job has indices left to claim, so a job
    // never waits for a ticket.
    Job* job = front_job();
    if (job == nullptr) {
      ++sleeping_;
      work_cv_.wait(lock, [&] { return stopping_ || (job = front_job()) != nullptr; });
      --sleeping_;
      if (stopping_) return;
    }
    while (job != nullptr) {
      // Batches of several callers take turns: the job entered goes to the
      // back of the queue.
      queue_.pop_front();
      queue_.push_back(job);
      ++job->inside_;
      lock.unlock();
      job->run_all();
      lock.lock();
      // Every index is claimed now. The job leaves the queue, and once its
      // last worker is out, its caller may return and free it.
      if (job->queued_) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
        job->queued_ = false;
      }
      if (--job->inside_ == 0) finish(job);
      job = front_job();
    }
    lock.unlock();
  }
}

size_t WorkerPool::num_threads() const { return threads_; }

unsigned WorkerPool::forks() { return creation().forks.load(std::memory_order_relaxed); }

void WorkerPool::finish(Job* job) {
  if (!job->done_.load(std::memory_order_relaxed)) {
    job->done_.store(true, std::memory_order_release);  // the caller may free the job now
    done_cv_.notify_all();
  }
}

// Not for use from a pool thread (batches do not nest): a worker blocked here
// would be one worker fewer for the job it waits for, and with one worker
// the job would never run.
void WorkerPool::for_each_index(size_t n, const std::function<void(size_t)>& body) {
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  Job job(n, body);
  start(job);
  wait(job);
}

void WorkerPool::start(Job& job) {
  job.threads_ = threads_;
  std::unique_lock<std::mutex> lock(mu_);
  if (job.exhausted()) {  // nothing to run: no worker will ever finish it
    finish(&job);
    return;
  }
  job.queued_ = true;
  queue_.push_back(&job);
  // One ticket for each worker the job can use: workers looking for work
  // take them, and as many sleeping ones are woken as are needed.
  const size_t wanted = std::min(job.n_, threads_);
  tickets_.fetch_add(wanted, std::memory_order_release);
  for (size_t woken = 0; woken < std::min(sleeping_, wanted); ++woken) work_cv_.notify_one();
}

bool WorkerPool::done(const Job& job) { return job.done_.load(std::memory_order_acquire); }

void WorkerPool::cancel(Job& job) {
  std::lock_guard<std::mutex> lock(mu_);
  job.cancelled_.store(true, std::memory_order_relaxed);
  job.next_.store(job.n_, std::memory_order_relaxed);
  // Workers enter a job only from the queue, under the mutex: once it has
  // left the queue with none inside, none will come to finish it.
  if (job.queued_) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    job.queued_ = false;
  }
  if (job.inside_ == 0) finish(&job);
}

void WorkerPool::wait(Job& job) {
  // Done is set by the last worker to leave a job whose indices are all
  // claimed, so every body has returned by then. A small job is often done
  // before a sleep and a wake-up would be over.
  const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
  for (unsigned spins = 1; !done(job); ++spins) {
    util::cpu_relax();
    if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) {
      std::unique_lock<std::mutex> lock(mu_);
      done_cv_.wait(lock, [&job] { return job.done_.load(std::memory_order_relaxed); });
      break;
    }
  }
  assert(job.exhausted() && job.inside_ == 0);
  if (job.fault_) std::rethrow_exception(job.fault_);
  if (job.first_fault_ != SIZE_MAX) throw std::bad_alloc();
}

}  // namespace qel::pool
