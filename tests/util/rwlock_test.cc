// The caches' reader-writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/rwlock.h"

namespace qel::util {
namespace {

// Writers keep two plain counters equal under the lock; readers must never
// see them differ, and no increment may be lost. Run under ThreadSanitizer
// too, where a missing happens-before shows as a race.
TEST(RwLockConcurrency, WritersExcludeEveryone) {
  RwLock lock;
  long a = 0, b = 0;
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  constexpr int kWriters = 4, kReaders = 8, kRounds = 20000;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        WriteGuard guard(lock);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ReadGuard guard(lock);
        if (a != b) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, long{kWriters} * kRounds);
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace qel::util
