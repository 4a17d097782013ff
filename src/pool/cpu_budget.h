// The CPU budget of the worker pool: the number of threads it starts.
//
// RAYON_NUM_THREADS, else RAYON_RS_NUM_CPUS, else the number of CPUs available
// to the process, capped at 65535. The two variable names are the ones that
// callers already set for the pool of the engine's first implementation; they
// are kept on purpose.
#ifndef QEL_POOL_CPU_BUDGET_H_
#define QEL_POOL_CPU_BUDGET_H_

#include <cstddef>
#include <functional>
#include <string>

namespace qel::pool {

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

}  // namespace qel::pool

#endif  // QEL_POOL_CPU_BUDGET_H_
