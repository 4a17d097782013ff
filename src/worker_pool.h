// The process-wide worker pool that converts batches in parallel.
//
// Created by the first accepted batch, exactly once per process, and kept
// until the process ends. Its size is read once, at creation, from
// RAYON_NUM_THREADS, else RAYON_RS_NUM_CPUS, else the number of CPUs available
// to the process (affinity limited by the cgroup CPU quota), capped at 65535.
// If creation fails, that batch and every later one fail with an internal
// fault whose text begins "The global thread pool has not been initialized.".
#ifndef QEL_WORKER_POOL_H_
#define QEL_WORKER_POOL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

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

// The sizing rule, separated from the environment for tests.
// `num_threads` / `rs_num_cpus` are the raw values of RAYON_NUM_THREADS and
// RAYON_RS_NUM_CPUS (nullptr when unset); `available_cpus` is called only
// when the count comes from the CPUs.
size_t pool_size(const char* num_threads, const char* rs_num_cpus,
                 const std::function<size_t()>& available_cpus);

// The number of CPUs available to this process: its CPU affinity, limited by
// its cgroup CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us,
// found through /proc/self/cgroup and /proc/self/mountinfo); 1 when it cannot
// be determined. `proc_root` and `fs_root` prefix the paths read, for tests.
size_t available_cpus(const std::string& proc_root = "", const std::string& fs_root = "");

}  // namespace qel

#endif  // QEL_WORKER_POOL_H_
