#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "g2p/fault.h"

#if defined(__SANITIZE_THREAD__)
// libtbb is not built with ThreadSanitizer: the hand-over of tasks between
// workers happens inside it, out of the sanitizer's sight, so TBB's own header
// code (task objects, the partitioner's tree) looks racy, as does the memory
// libtbb clears for a thread that joins it. These entries hide reports whose
// racing access is TBB's own; a race in a body still has that body's code on
// top of its stack and is reported. The pool marks the hand-over to and from
// the bodies itself.
extern "C" const char* __tsan_default_suppressions() {
  // Each pattern by file (builds with debug information) and by name.
  return "race_top:/usr/include/oneapi/tbb/\n"
         "race_top:tbb::detail::\n"
         "race:tbb::detail::d1::fold_tree\n"
         "race:tbb::detail::d1::node::node\n"
         "race:tbb::detail::d1::tree_node::tree_node\n"
         "race:mark_task_stolen\n"
         "race:check_being_stolen\n"
         "race:tbb::detail::d1::task_group_context\n"
         "called_from_lib:libtbb.so.12\n";
}
#endif

namespace qel {
namespace {

// ---------------------------------------------------------------------------
// Sizing from the environment

TEST(PoolSizeTest, EnvironmentTable) {
  constexpr size_t kCpus = 7;  // No variable value below is 7.
  struct Case {
    const char* num_threads;
    const char* rs_num_cpus;
    size_t expected;
    bool asks_cpus;
  };
  const Case cases[] = {
      {nullptr, nullptr, kCpus, true},
      {"4", nullptr, 4, false},
      {"+4", nullptr, 4, false},
      {"1", "5", 1, false},
      {"0", nullptr, kCpus, true},
      {"0", "5", kCpus, true},  // "0" is a number: RAYON_RS_NUM_CPUS is not read.
      {"+0", "5", kCpus, true},
      {"004", nullptr, 4, false},
      // Not a number: fall through to RAYON_RS_NUM_CPUS.
      {"-1", "5", 5, false},
      {"-0", "5", 5, false},
      {"abc", "5", 5, false},
      {"4x", "5", 5, false},
      {"", "5", 5, false},
      {" 4", "5", 5, false},
      {"4 ", "5", 5, false},
      {"++4", "5", 5, false},
      {"+", "5", 5, false},
      {"4.0", "5", 5, false},
      {"\xd9\xa3", "5", 5, false},  // ARABIC-INDIC DIGIT THREE is not ASCII.
      {"18446744073709551616", "5", 5, false},  // 2^64 does not fit.
      {"99999999999999999999999", "5", 5, false},
      // ... and then to the CPUs.
      {"abc", nullptr, kCpus, true},
      {nullptr, "5", 5, false},
      {nullptr, "+5", 5, false},
      {nullptr, "0", kCpus, true},
      {nullptr, "-2", kCpus, true},
      {nullptr, "x", kCpus, true},
      {nullptr, "", kCpus, true},
      {"junk", "junk", kCpus, true},
      // The cap.
      {"65535", nullptr, 65535, false},
      {"65536", nullptr, 65535, false},
      {"100000", nullptr, 65535, false},
      {"18446744073709551615", nullptr, 65535, false},
      {nullptr, "200000", 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "RAYON_NUM_THREADS=" << (c.num_threads ? c.num_threads : "<unset>")
                 << " RAYON_RS_NUM_CPUS=" << (c.rs_num_cpus ? c.rs_num_cpus : "<unset>"));
    bool asked = false;
    size_t got = pool_size(c.num_threads, c.rs_num_cpus, [&] {
      asked = true;
      return kCpus;
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(asked, c.asks_cpus);
  }
}

TEST(PoolSizeTest, CpuCountIsCappedAndNeverZero) {
  EXPECT_EQ(pool_size(nullptr, nullptr, [] { return size_t{100000}; }), 65535u);
  EXPECT_EQ(pool_size("0", nullptr, [] { return size_t{100000}; }), 65535u);
  EXPECT_EQ(pool_size(nullptr, nullptr, [] { return size_t{0}; }), 1u);
}

// ---------------------------------------------------------------------------
// CPUs available: affinity and cgroup quota, read from fixture trees

size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

// A scratch directory standing for both "/" of procfs and "/" of the file
// system, removed at the end of the test.
class FakeRoot {
 public:
  FakeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel_cpus_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~FakeRoot() { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& content) {
    std::filesystem::path full = root_ + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  void mkdir(const std::string& path) { std::filesystem::create_directories(root_ + path); }

  size_t cpus() const { return available_cpus(root_, root_); }

 private:
  std::string root_;
};

constexpr const char* kV2Mount =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate\n";

constexpr const char* kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(AvailableCpusTest, WithoutCgroupInformationTheAffinityCounts) {
  const size_t affinity = affinity_count();
  ASSERT_GT(affinity, 0u);
  {
    FakeRoot root;  // Nothing at all.
    EXPECT_EQ(root.cpus(), affinity);
  }
  {
    FakeRoot root;  // Membership but no mounts file.
    root.write("/proc/self/cgroup", "0::/\n");
    EXPECT_EQ(root.cpus(), affinity);
  }
  {
    FakeRoot root;  // Mounted, but cpu.max missing (controller not enabled).
    root.write("/proc/self/cgroup", "0::/app\n");
    root.write("/proc/self/mountinfo", kV2Mount);
    root.mkdir("/sys/fs/cgroup/app");
    EXPECT_EQ(root.cpus(), affinity);
  }
  {
    FakeRoot root;  // No cgroup file system mounted at all.
    root.write("/proc/self/cgroup", "0::/app\n");
    root.write("/proc/self/mountinfo", "22 1 0:21 / /proc rw - proc proc rw\n");
    EXPECT_EQ(root.cpus(), affinity);
  }
}

TEST(AvailableCpusTest, CgroupV2Quota) {
  const size_t affinity = affinity_count();
  struct Case {
    const char* cpu_max;
    size_t limit;  // 0: no limit.
  };
  const Case cases[] = {
      {"max 100000\n", 0},
      {"200000 100000\n", 2},
      {"150000 100000\n", 1},  // A fraction of a CPU hosts no thread.
      {"50000 100000\n", 1},   // ... but there is always one.
      {"0 100000\n", 1},
      {"400000 100000", 4},    // No newline.
      // Malformed: no limit.
      {"", 0},
      {"abc\n", 0},
      {"200000\n", 0},
      {"200000 0\n", 0},
      {"-5 100000\n", 0},
      {"200000 100000 7\n", 0},
      {"2e5 100000\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cpu.max=\"" << c.cpu_max << "\"");
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/user.slice/app.service\n");
    root.write("/proc/self/mountinfo", kV2Mount);
    root.write("/sys/fs/cgroup/user.slice/app.service/cpu.max", c.cpu_max);
    EXPECT_EQ(root.cpus(), c.limit == 0 ? affinity : std::min(affinity, c.limit));
  }
}

TEST(AvailableCpusTest, CgroupV2QuotaOfAnAncestorLimitsToo) {
  const size_t affinity = affinity_count();
  FakeRoot root;
  root.write("/proc/self/cgroup", "0::/kubepods/pod1/ctr\n");
  root.write("/proc/self/mountinfo", kV2Mount);
  root.write("/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n");
  root.write("/sys/fs/cgroup/kubepods/pod1/cpu.max", "300000 100000\n");
  root.write("/sys/fs/cgroup/kubepods/cpu.max", "max 100000\n");
  EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 3));
  // The smallest limit on the way up wins, wherever it is.
  root.write("/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "100000 100000\n");
  EXPECT_EQ(root.cpus(), 1u);
}

TEST(AvailableCpusTest, CgroupV2MountRootAndBindMounts) {
  const size_t affinity = affinity_count();
  {
    // A container without its own cgroup namespace: the group's directory is
    // mounted as the root of /sys/fs/cgroup.
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/docker/abc\n");
    root.write("/proc/self/mountinfo",
               "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    root.write("/sys/fs/cgroup/cpu.max", "200000 100000\n");
    EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 2));
  }
  {
    // A bind mount of another subtree comes first and cannot show the group;
    // "/docker/abcd" is not inside "/docker/abc" either.
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/docker/abcd/x\n");
    root.write("/proc/self/mountinfo",
               "29 23 0:26 /docker/abc /mnt/other rw - cgroup2 cgroup2 rw\n"
               "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    root.write("/mnt/other/cpu.max", "100000 100000\n");
    root.write("/sys/fs/cgroup/docker/abcd/x/cpu.max", "200000 100000\n");
    EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 2));
  }
  {
    // Mount points with a blank are written with an octal escape.
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/g\n");
    root.write("/proc/self/mountinfo",
               "30 23 0:26 / /my\\040cgroups rw - cgroup2 cgroup2 rw\n");
    root.write("/my cgroups/g/cpu.max", "200000 100000\n");
    EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 2));
  }
}

TEST(AvailableCpusTest, CgroupV1Quota) {
  const size_t affinity = affinity_count();
  struct Case {
    const char* quota;
    const char* period;
    size_t limit;  // 0: no limit.
  };
  const Case cases[] = {
      {"300000\n", "100000\n", 3},
      {"250000\n", "100000\n", 2},
      {"-1\n", "100000\n", 0},
      {"300000\n", "0\n", 0},
      {"lots\n", "100000\n", 0},
      {"300000\n", nullptr, 0},  // Period file missing.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "quota=" << c.quota);
    FakeRoot root;
    root.write("/proc/self/cgroup",
               "12:memory:/grp\n"
               "4:cpu,cpuacct:/grp\n"
               "1:name=systemd:/grp\n"
               "0::/grp\n");
    root.write("/proc/self/mountinfo", kV1Mounts);
    root.write("/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", c.quota);
    if (c.period) root.write("/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_period_us", c.period);
    // The unified tree of a hybrid system has no say over the cpu controller.
    root.write("/sys/fs/cgroup/unified/grp/cpu.max", "100000 100000\n");
    EXPECT_EQ(root.cpus(), c.limit == 0 ? affinity : std::min(affinity, c.limit));
  }
}

TEST(AvailableCpusTest, GarbageFilesAreIgnored) {
  const size_t affinity = affinity_count();
  FakeRoot root;
  root.write("/proc/self/cgroup", "garbage\n::\n3:cpu:relative\n\n");
  root.write("/proc/self/mountinfo", "not a mountinfo line\n- - -\n");
  EXPECT_EQ(root.cpus(), affinity);
}

// ---------------------------------------------------------------------------
// Running batches

TEST(WorkerPoolTest, EveryIndexRunsExactlyOnce) {
  WorkerPool& pool = WorkerPool::global();
  ASSERT_GE(pool.num_threads(), 1u);
  for (size_t n : {0, 1, 2, 3, 1000, 100000}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    std::vector<std::atomic<int>> hits(n);
    pool.for_each_index(n, [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    size_t wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(WorkerPoolTest, SmallBatchesRunOnTheCallerLargerOnesNever) {
  WorkerPool& pool = WorkerPool::global();
  const std::thread::id caller = std::this_thread::get_id();
  for (size_t n : {1, 2, 3, 1000}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    pool.for_each_index(n, [&](size_t) {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    if (n == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{caller});
    } else {
      EXPECT_FALSE(threads.empty());
      EXPECT_EQ(threads.count(caller), 0u);
    }
  }
}

struct NotAStdException {
  int code;
};

// Throws a different kind of exception at index `at`, chosen by `kind`.
void throw_kind(int kind, size_t at) {
  switch (kind) {
    case 0:
      throw g2p::InternalFault("fault at " + std::to_string(at));
    case 1:
      throw std::bad_alloc();
    default:
      throw NotAStdException{static_cast<int>(at)};
  }
}

TEST(WorkerPoolTest, ExceptionsArriveAsThemselves) {
  WorkerPool& pool = WorkerPool::global();
  for (size_t n : {1, 2, 1000, 100000}) {
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " at=" << at << " kind=" << kind);
        auto body = [&](size_t i) {
          if (i == at) throw_kind(kind, at);
        };
        try {
          pool.for_each_index(n, body);
          ADD_FAILURE() << "nothing thrown";
        } catch (const g2p::InternalFault& f) {
          EXPECT_EQ(kind, 0);
          EXPECT_EQ(f.message(), "fault at " + std::to_string(at));
        } catch (const std::bad_alloc&) {
          EXPECT_EQ(kind, 1);
        } catch (const NotAStdException& e) {
          EXPECT_EQ(kind, 2);
          EXPECT_EQ(e.code, static_cast<int>(at));
        } catch (...) {
          ADD_FAILURE() << "an exception of another type arrived";
        }
      }
    }
  }
  // The pool is still whole afterwards.
  std::atomic<size_t> sum{0};
  pool.for_each_index(1000, [&](size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

TEST(WorkerPoolTest, LowestFailingIndexIsCarriedBack) {
  WorkerPool& pool = WorkerPool::global();
  const std::set<size_t> failing = {500, 70000, 99999};
  for (int round = 0; round < 20; ++round) {
    try {
      pool.for_each_index(100000, [&](size_t i) {
        if (failing.count(i)) throw g2p::InternalFault(std::to_string(i));
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const g2p::InternalFault& f) {
      EXPECT_EQ(f.message(), "500");
    }
  }
}

TEST(WorkerPoolTest, RethrowsOnlyAfterStartedWorkHasFinished) {
  WorkerPool& pool = WorkerPool::global();
  std::atomic<int> running{0};
  std::atomic<bool> failed{false};
  for (int round = 0; round < 20; ++round) {
    EXPECT_THROW(pool.for_each_index(10000,
                                     [&](size_t i) {
                                       running.fetch_add(1);
                                       if (i == 1234) {
                                         failed = true;
                                         running.fetch_sub(1);
                                         throw g2p::InternalFault("stop");
                                       }
                                       // Bodies running when the fault lands
                                       // keep going for a while.
                                       if (failed.load()) std::this_thread::yield();
                                       running.fetch_sub(1);
                                     }),
                 g2p::InternalFault);
    EXPECT_EQ(running.load(), 0);
    failed = false;
  }
}

TEST(WorkerPoolTest, BatchesFromSeveralThreadsShareThePool) {
  WorkerPool& pool = WorkerPool::global();
  constexpr size_t kCallers = 4;
  constexpr size_t kItems = 20000;
  std::vector<std::vector<size_t>> results(kCallers, std::vector<size_t>(kItems));
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      pool.for_each_index(kItems, [&](size_t i) { results[c][i] = i * (c + 1); });
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) {
    size_t wrong = 0;
    for (size_t i = 0; i < kItems; ++i) wrong += results[c][i] != i * (c + 1);
    EXPECT_EQ(wrong, 0u) << "caller " << c;
  }
}

// The environment is read when the pool is created, so these run in a fresh
// process of their own ("threadsafe" death tests re-execute the binary).

// Every worker of the pool takes part at once, also when there are more of
// them than CPUs: each of the first `threads` bodies waits until all of them
// have arrived. The deadline only keeps a broken pool from hanging the test.
[[noreturn]] void run_with_threads_in_child(const char* value, size_t threads) {
  setenv("RAYON_NUM_THREADS", value, 1);
  WorkerPool& pool = WorkerPool::global();
  if (pool.num_threads() != threads) _exit(10);
  setenv("RAYON_NUM_THREADS", "1", 1);  // Read once: no effect any more.
  if (WorkerPool::global().num_threads() != threads) _exit(11);

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable all_here;
  std::set<std::thread::id> met;
  bool caller_worked = false;
  bool timed_out = false;
  pool.for_each_index(threads * 16, [&](size_t) {
    std::unique_lock<std::mutex> lock(mu);
    if (std::this_thread::get_id() == caller) caller_worked = true;
    if (met.size() >= threads) return;
    met.insert(std::this_thread::get_id());
    if (met.size() == threads) all_here.notify_all();
    if (!all_here.wait_for(lock, std::chrono::seconds(120),
                           [&] { return met.size() >= threads; })) {
      timed_out = true;
    }
  });
  if (caller_worked) _exit(12);
  if (timed_out) _exit(13);
  _exit(0);
}

TEST(WorkerPoolDeathTest, SizeFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t many = std::max<size_t>(std::thread::hardware_concurrency(), 1) * 3 + 1;
  const std::string many_text = "+" + std::to_string(many);
  EXPECT_EXIT(run_with_threads_in_child("1", 1), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_with_threads_in_child(many_text.c_str(), many), testing::ExitedWithCode(0), "");
}

// The pool cannot start its threads: this batch and every later one fail
// with the fault, and no batch runs.
[[noreturn]] void fail_creation_in_child() {
  // Root is exempt from the limit on threads, so become an ordinary user.
  if (geteuid() == 0 && setuid(65534) != 0) _exit(20);
  rlimit few = {8, 8};
  if (setrlimit(RLIMIT_NPROC, &few) != 0) _exit(21);
  setenv("RAYON_NUM_THREADS", "64", 1);
  const std::string prefix = "The global thread pool has not been initialized.";
  for (int call = 0; call < 2; ++call) {
    try {
      WorkerPool::global();
      _exit(22);
    } catch (const g2p::InternalFault& f) {
      if (f.message().compare(0, prefix.size(), prefix) != 0) _exit(23);
    }
  }
  _exit(0);
}

TEST(WorkerPoolDeathTest, CreationFailsOnceAndForAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user the thread limit binds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_creation_in_child(), testing::ExitedWithCode(0),
              "The global thread pool has not been initialized.");
}

}  // namespace
}  // namespace qel
