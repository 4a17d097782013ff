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
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

class WorkerPool {
 public:
  // The pool, created on the first call. Raises an internal fault if the
  // pool cannot be created (then and on every later call).
  static WorkerPool& global();

  size_t num_threads() const;

  // Runs body(i) for every i in [0, n). Fewer than two items run on the
  // calling thread; otherwise the range is handed to the pool as one job,
  // which idle workers share in runs of consecutive indices, while the
  // calling thread blocks. An exception thrown by any body is carried back
  // and rethrown here once all started work has finished.
  void for_each_index(size_t n, const std::function<void(size_t)>& body);

 private:
  struct Job;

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

}  // namespace qel

#endif  // QEL_POOL_WORKER_POOL_H_
