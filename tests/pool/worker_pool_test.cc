#include "pool/worker_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/fault.h"

namespace qel::pool {
namespace {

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
      throw util::InternalFault("fault at " + std::to_string(at));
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
        } catch (const util::InternalFault& f) {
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
        if (failing.count(i)) throw util::InternalFault(std::to_string(i));
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const util::InternalFault& f) {
      EXPECT_EQ(f.message(), "500");
    }
  }
}

// Out of memory, a job keeps no exception object (the runtime's emergency
// pool holds them then, and many jobs holding one each would use it up):
// its caller gets a new std::bad_alloc, still ordered by index among faults.
TEST(WorkerPoolTest, RunningOutOfMemoryKeepsNoExceptionObject) {
  struct Exhausted : std::bad_alloc {};
  WorkerPool& pool = WorkerPool::global();
  for (size_t no_memory_at : {size_t{10}, size_t{900}}) {
    try {
      pool.for_each_index(1000, [&](size_t i) {
        if (i == no_memory_at) throw Exhausted();
        if (i == 500) throw util::InternalFault("fault");
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exhausted&) {
      ADD_FAILURE() << "the exception object was kept";
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(no_memory_at, 10u);
    } catch (const util::InternalFault&) {
      EXPECT_EQ(no_memory_at, 900u);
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
                                         throw util::InternalFault("stop");
                                       }
                                       // Bodies running when the fault lands
                                       // keep going for a while.
                                       if (failed.load()) std::this_thread::yield();
                                       running.fetch_sub(1);
                                     }),
                 util::InternalFault);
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

// Small jobs from many callers at once, arriving while workers finish
// others: every job is served, none is left waiting in the queue.
TEST(WorkerPoolTest, ManySmallBatchesFromManyCallersAllFinish) {
  WorkerPool& pool = WorkerPool::global();
  constexpr size_t kCallers = 12;
  std::vector<std::thread> callers;
  std::atomic<size_t> wrong{0};
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (size_t round = 0; round < 2000; ++round) {
        const size_t n = 2 + (round + c) % 5;
        std::atomic<size_t> sum{0};
        pool.for_each_index(n, [&](size_t i) { sum += i + 1; });
        wrong += sum.load() != n * (n + 1) / 2;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// ---------------------------------------------------------------------------
// Jobs started now and waited for later

// Several jobs in flight at once from one caller, each with one index or
// many, finish with every index run once, and a fault stays with its job.
TEST(WorkerPoolJobTest, StartedJobsRunWhileTheCallerGoesOn) {
  WorkerPool& pool = WorkerPool::global();
  const std::vector<size_t> sizes = {1, 2, 700, 1, 5000, 3, 0, 64};
  std::vector<std::vector<std::atomic<int>>> hits;
  for (size_t n : sizes) hits.emplace_back(n);
  std::deque<WorkerPool::Job> jobs;
  for (size_t j = 0; j < sizes.size(); ++j) {
    jobs.emplace_back(sizes[j], [&hits, j](size_t i) {
      if (j == 4 && i == 4321) throw util::InternalFault("job 4");
      hits[j][i].fetch_add(1, std::memory_order_relaxed);
    });
    pool.start(jobs.back());
  }
  for (size_t j = 0; j < sizes.size(); ++j) {
    SCOPED_TRACE(testing::Message() << "job " << j);
    if (j == 4) {
      EXPECT_THROW(pool.wait(jobs[j]), util::InternalFault);
    } else {
      pool.wait(jobs[j]);
    }
    EXPECT_TRUE(WorkerPool::done(jobs[j]));
    size_t wrong = 0;
    for (size_t i = 0; i < sizes[j]; ++i) wrong += hits[j][i].load() != (j == 4 && i == 4321 ? 0 : 1);
    if (j != 4) {
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// A cancelled job drops what no worker has begun and stops its runs at their
// next index; wait() returns once the bodies that were running are done,
// whether the job was waiting in the queue or half way through.
TEST(WorkerPoolJobTest, CancelDropsWhatIsLeftAndWaitsForWhatRuns) {
  WorkerPool& pool = WorkerPool::global();
  for (int round = 0; round < 50; ++round) {
    std::atomic<size_t> started{0};
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    constexpr size_t kItems = 100000;
    WorkerPool::Job job(kItems, [&](size_t) {
      running.fetch_add(1);
      started.fetch_add(1);
      while (!release.load() && started.load() < 16) std::this_thread::yield();
      running.fetch_sub(1);
    });
    pool.start(job);
    if (round % 2 == 0) {
      while (started.load() == 0) std::this_thread::yield();
    }
    pool.cancel(job);
    release = true;
    pool.wait(job);
    EXPECT_TRUE(WorkerPool::done(job));
    EXPECT_EQ(running.load(), 0);
    EXPECT_LT(started.load(), kItems / 2);
  }
  // Cancelled jobs leave nothing behind in the queue.
  std::atomic<size_t> sum{0};
  pool.for_each_index(1000, [&](size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

// fork() copies only the calling thread, so the child has none of the
// parent's workers. Its first batch makes a pool of its own by the same
// sizing rule, also when the fork came while another thread's batch was
// running.
TEST(WorkerPoolForkTest, ChildMakesAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#elif defined(__SANITIZE_ADDRESS__)
  // GCC 12's AddressSanitizer keeps no lock of its allocator across fork():
  // a child forked while a parent thread is inside it waits for ever.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads running";
#endif
  WorkerPool& pool = WorkerPool::global();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) pool.for_each_index(1000, [](size_t) {});
  });
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(120);  // a child left waiting ends, and fails the test
      WorkerPool& own = WorkerPool::global();
      if (own.num_threads() != pool.num_threads()) _exit(2);
      std::atomic<size_t> sum{0};
      own.for_each_index(1000, [&](size_t i) { sum += i; });
      _exit(sum.load() == 999u * 1000u / 2u ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ", wait status " << status;
  }
  stop = true;
  busy.join();
  std::atomic<size_t> sum{0};
  pool.for_each_index(1000, [&](size_t i) { sum += i; });  // the parent's pool is untouched
  EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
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
    } catch (const util::InternalFault& f) {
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
}  // namespace qel::pool
