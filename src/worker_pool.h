// The process-wide worker pool that converts batches in parallel.
//
// Created by the first accepted batch, exactly once per process, and kept
// until the process ends. Its size is read once, at creation (cpu_budget.h).
// If creation fails, that batch and every later one fail with an internal
// fault whose text begins "The global thread pool has not been initialized.".
#ifndef QEL_WORKER_POOL_H_
#define QEL_WORKER_POOL_H_

#include <cstddef>
#include <functional>

namespace qel {

class WorkerPool {
 public:
  // The pool, created on the first call. Raises an internal fault if the
  // pool cannot be created (then and on every later call).
  static WorkerPool& global();

  size_t num_threads() const;

  // Runs body(i) for every i in [0, n). Fewer than two items run on the
  // calling thread; otherwise the range is handed to the pool as one job,
  // split recursively so idle workers share it, while the calling thread
  // blocks. An exception thrown by any body is carried back and rethrown
  // here once all started work has finished.
  void for_each_index(size_t n, const std::function<void(size_t)>& body);

 private:
  explicit WorkerPool(size_t threads);
  struct Impl;
  Impl* impl_;
};

}  // namespace qel

#endif  // QEL_WORKER_POOL_H_
