// The process-wide worker pool that converts batches in parallel.
//
// Created by the first accepted batch, exactly once per process, and kept
// until the process ends. Its size is read once, at creation (cpu_budget.h).
// If creation fails, that batch and every later one fail with an internal
// fault whose text begins "The global thread pool has not been initialized.".
// The child of a fork() starts without a pool; its first batch creates one,
// by the same rules.
#ifndef QEL_POOL_WORKER_POOL_H_
#define QEL_POOL_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::pool {

class WorkerPool {
 public:
  class Job;

  // The pool, created on the first call. Raises an internal fault if the
  // pool cannot be created (then and on every later call).
  static WorkerPool& global();

  size_t num_threads() const;

  // How many fork()s separate this process from the one that loaded the
  // module: a job started under another count went to workers that this
  // process lacks, and never finishes here.
  static unsigned forks();

  // Runs body(i) for every i in [0, n). Fewer than two items run on the
  // calling thread; otherwise the range is handed to the pool as one job,
  // which idle workers share in runs of consecutive indices, while the
  // calling thread blocks. An exception thrown by any body is carried back
  // and rethrown here once all started work has finished.
  void for_each_index(size_t n, const std::function<void(size_t)>& body);

  // The same work in two halves, for a caller that has work of its own to do
  // meanwhile: start() hands the job to the pool and returns at once (any
  // number of indices, one included, go to the workers); wait() blocks until
  // every body has returned and rethrows as for_each_index does. Between the
  // two, done() tells whether wait() would return at once, and cancel() drops
  // the indices that no worker has begun (runs stop at their next index;
  // wait() still waits for the bodies that run). A started job must be
  // waited for before it is destroyed. Not for use from a pool thread.
  void start(Job& job);
  static bool done(const Job& job);
  void cancel(Job& job);
  void wait(Job& job);

 private:
  // Starts `threads` workers, all waiting for work; throws if one cannot be
  // started, after stopping the others.
  explicit WorkerPool(size_t threads);
  // A worker's life: run the job at the front of the queue until its
  // indices are all claimed, and the next, until none is left; then look
  // for a ticket for a while, and sleep if none comes.
  void work();
  // Spins until it takes a ticket, or for kLookBeforeSleeping.
  void look_for_work();
  // The first queued job with indices left, dropping exhausted ones from the
  // queue; nullptr if there is none. Needs mu_.
  Job* front_job();
  // Marks `job` done and wakes its caller. Needs mu_.
  void finish(Job* job);

  const size_t threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // a job was queued, or stopping_
  std::condition_variable done_cv_;  // a job is done
  std::deque<Job*> queue_;           // jobs with indices left; guarded by mu_
  // A job issues a ticket for each worker it can use; a worker looking for
  // work takes the lock only with one, so that a small job stirs few
  // workers. Only a hint: workers check the queue itself before sleeping.
  std::atomic<size_t> tickets_{0};
  size_t sleeping_ = 0;              // workers waiting on work_cv_; guarded by mu_
  bool stopping_ = false;            // guarded by mu_; only a failed creation sets it
  std::vector<std::thread> workers_;
};

// body(i) for every i in [0, n), as a job of the pool. Workers claim runs of
// consecutive indices from `next`; every index is claimed exactly once.
class WorkerPool::Job {
 public:
  Job(size_t n, std::function<void(size_t)> body) : n_(n), body_(std::move(body)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

 private:
  friend class WorkerPool;

  bool claim(size_t* begin, size_t* end);
  void run_all();
  void record_fault(size_t index, std::exception_ptr error);
  bool exhausted() const { return next_.load(std::memory_order_relaxed) >= n_; }

  const size_t n_;
  const std::function<void(size_t)> body_;
  size_t threads_ = 1;  // the pool's, set by start()
  std::atomic<size_t> next_{0};
  std::atomic<bool> cancelled_{false};  // runs stop at their next index

  // Guarded by the pool's mutex.
  size_t inside_ = 0;  // workers running this job's bodies
  bool queued_ = false;
  std::atomic<bool> done_{false};  // written under the pool's mutex

  std::mutex fault_mu_;
  size_t first_fault_ = SIZE_MAX;  // guarded by fault_mu_
  // The first fault's exception; null when it was std::bad_alloc, which is
  // not kept (record_fault says why). Guarded by fault_mu_.
  std::exception_ptr fault_;
};

}  // namespace qel::pool

#endif  // QEL_POOL_WORKER_POOL_H_
