#include "worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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

// More threads than this are never started, whatever the environment asks.
constexpr size_t kMaxThreads = 65535;

// A whole string of ASCII digits, optionally after one "+", that fits in a
// size_t. Anything else (empty, a sign of "-", blanks, trailing letters, a
// value too large) is not a number.
std::optional<size_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  size_t value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<size_t> parse_env(const char* value) {
  if (value == nullptr) return std::nullopt;
  return parse_decimal(value);
}

// ---------------------------------------------------------------------------
// CPUs available to the process

// The number of CPUs in this process's affinity mask, 0 if it cannot be read.
// The kernel refuses a mask shorter than its own (EINVAL), so the buffer grows
// until it fits; this is what makes machines with more than 1024 CPUs work.
size_t affinity_cpus() {
  using Word = unsigned long;
  constexpr size_t kWordBits = std::numeric_limits<Word>::digits;
  for (size_t cpus = 1024; cpus <= (size_t{1} << 22); cpus *= 2) {
    std::vector<Word> mask(cpus / kWordBits);
    if (::sched_getaffinity(0, mask.size() * sizeof(Word),
                            reinterpret_cast<cpu_set_t*>(mask.data())) == 0) {
      size_t count = 0;
      for (Word w : mask) count += static_cast<size_t>(std::popcount(w));
      return count;
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool has_option(std::string_view list, std::string_view option) {
  for (std::string_view item : split(list, ','))
    if (item == option) return true;
  return false;
}

// The kernel writes blanks, tabs, newlines and backslashes in mountinfo paths
// as three-digit octal escapes ("\040" for a blank).
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int value = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (c - '0');
      }
      if (octal && value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

enum class CgroupVersion { kV1, kV2 };

struct CgroupMembership {
  CgroupVersion version;
  std::string path;  // As /proc/self/cgroup gives it, starting with "/".
};

// The process's cgroup for the cpu controller. A v1 hierarchy that names the
// "cpu" controller wins over the v2 line: on a hybrid system the v2 tree
// exists too, but the cpu controller is attached to the v1 one.
std::optional<CgroupMembership> own_cgroup(const std::string& proc_root) {
  std::optional<std::string> content = read_file(proc_root + "/proc/self/cgroup");
  if (!content) return std::nullopt;
  std::optional<CgroupMembership> v2;
  for (std::string_view line : split(*content, '\n')) {
    // "hierarchy-id:controllers:path"; the path itself may hold ':'.
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (controllers.empty()) {
      if (id == "0" && !v2) v2 = CgroupMembership{CgroupVersion::kV2, std::string(path)};
    } else if (has_option(controllers, "cpu")) {
      return CgroupMembership{CgroupVersion::kV1, std::string(path)};
    }
  }
  return v2;
}

// The directory of the process's cgroup, and the mount point above which its
// ancestors stop being visible, both with `fs_root` in front.
struct CgroupDir {
  std::string mount_point;
  std::string dir;
};

// Finds, in /proc/self/mountinfo, the mount of the cgroup filesystem that
// holds `group`. Mountinfo fields: id, parent id, major:minor, root, mount
// point, mount options, optional fields, "-", fstype, source, super options.
// A mount whose root is not an ancestor of the group (a bind mount of some
// other subtree) cannot show the group and is passed over.
std::optional<CgroupDir> locate_cgroup(const CgroupMembership& group,
                                       const std::string& proc_root,
                                       const std::string& fs_root) {
  std::optional<std::string> content = read_file(proc_root + "/proc/self/mountinfo");
  if (!content) return std::nullopt;
  for (std::string_view line : split(*content, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 4 ||
        dash - fields.begin() < 6) {
      continue;
    }
    std::string_view fstype = dash[1];
    std::string_view super_options = dash[3];
    if (group.version == CgroupVersion::kV2) {
      if (fstype != "cgroup2") continue;
    } else if (fstype != "cgroup" || !has_option(super_options, "cpu")) {
      continue;
    }
    std::string root = unescape_mount_path(fields[3]);
    std::string mount_point = unescape_mount_path(fields[4]);
    std::string_view relative = group.path;
    if (root != "/") {
      if (relative.substr(0, root.size()) != root ||
          (relative.size() > root.size() && relative[root.size()] != '/')) {
        continue;
      }
      relative.remove_prefix(root.size());
    }
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
    CgroupDir found;
    found.mount_point = fs_root + mount_point;
    found.dir = found.mount_point;
    if (!relative.empty()) {
      if (found.dir.empty() || found.dir.back() != '/') found.dir += '/';
      found.dir += relative;
    }
    return found;
  }
  return std::nullopt;
}

// Whole CPUs that `quota` microseconds per `period` allow: rounded down, as a
// fractional CPU cannot host a whole thread, but never below one.
size_t quota_cpus(size_t quota, size_t period) {
  return std::max<size_t>(quota / period, 1);
}

// The limit that one cgroup directory sets, if any. Unreadable or malformed
// files set none.
std::optional<size_t> directory_limit(CgroupVersion version, const std::string& dir) {
  if (version == CgroupVersion::kV2) {
    // "max 100000" or "<quota> <period>".
    std::optional<std::string> content = read_file(dir + "/cpu.max");
    if (!content) return std::nullopt;
    std::string_view text = trim_blanks(*content);
    text = text.substr(0, text.find('\n'));
    std::vector<std::string_view> parts = split(text, ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    std::optional<size_t> quota = parse_decimal(parts[0]);
    std::optional<size_t> period = parse_decimal(parts[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    return quota_cpus(*quota, *period);
  }
  // v1: a quota of -1 means no limit, which does not parse as unsigned.
  std::optional<std::string> quota_text = read_file(dir + "/cpu.cfs_quota_us");
  std::optional<std::string> period_text = read_file(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  std::optional<size_t> quota = parse_decimal(trim_blanks(*quota_text));
  std::optional<size_t> period = parse_decimal(trim_blanks(*period_text));
  if (!quota || !period || *period == 0) return std::nullopt;
  return quota_cpus(*quota, *period);
}

// The CPU count that the cgroup quota allows, or nullopt when no quota
// applies or none can be found. A quota on an ancestor limits the process as
// much as one on its own group (a container's quota often sits a level or two
// above the process), so every directory from the process's group up to the
// mount point is read and the smallest limit wins.
std::optional<size_t> cgroup_cpus(const std::string& proc_root, const std::string& fs_root) {
  std::optional<CgroupMembership> group = own_cgroup(proc_root);
  if (!group) return std::nullopt;
  std::optional<CgroupDir> where = locate_cgroup(*group, proc_root, fs_root);
  if (!where) return std::nullopt;
  std::optional<size_t> limit;
  std::string dir = where->dir;
  while (true) {
    std::optional<size_t> here = directory_limit(group->version, dir);
    if (here) limit = limit ? std::min(*limit, *here) : *here;
    if (dir.size() <= where->mount_point.size()) break;
    dir.resize(dir.rfind('/'));
  }
  return limit;
}

// ---------------------------------------------------------------------------
// The pool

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

size_t pool_size(const char* num_threads, const char* rs_num_cpus,
                 const std::function<size_t()>& available_cpus) {
  size_t count;
  std::optional<size_t> requested = parse_env(num_threads);
  if (requested && *requested > 0) {
    count = *requested;
  } else if (requested) {  // "0": as many as there are CPUs.
    count = available_cpus();
  } else if (std::optional<size_t> cpus = parse_env(rs_num_cpus); cpus && *cpus > 0) {
    // Same parser as above, "+" included; "0" is not a count here.
    count = *cpus;
  } else {
    count = available_cpus();
  }
  return std::clamp<size_t>(count, 1, kMaxThreads);
}

size_t available_cpus(const std::string& proc_root, const std::string& fs_root) {
  size_t cpus = affinity_cpus();
  if (cpus == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<size_t>(online) : 0;
  }
  if (cpus == 0) return 1;
  std::optional<size_t> quota = cgroup_cpus(proc_root, fs_root);
  return quota ? std::min(cpus, *quota) : cpus;
}

}  // namespace qel
