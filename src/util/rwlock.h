// RwLock: a reader-writer lock for the engine's caches, built for many
// concurrent readers and rare writers.
//
// Every cache is read on each word by every thread of a batch, and written
// only when a word is met for the first time. A conventional reader-writer
// lock makes every reader write to one shared counter, so the cache line
// bounces between cores and a batch stops scaling. Here readers count
// themselves in one of several padded slots chosen per thread; a writer
// raises its flag and waits until every slot has drained. Readers that see
// the flag step back and sleep until it falls, so writers are not starved.
//
// Sections under this lock are short (a hash probe and a copy, or one
// insertion), so waiting spins and yields first; only a reader that has
// waited long sleeps, until the writer leaves. Writers exclude each other
// through the same flag that turns readers away.
//
// Tested by rwlock_test.cc, and under many threads by engine_test.cc and
// phonemize_test.cc.
#ifndef QEL_UTIL_RWLOCK_H_
#define QEL_UTIL_RWLOCK_H_

#include <atomic>
#include <cassert>
#include <cstdint>

#include "util/cpu_relax.h"

namespace qel::util {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // A reader enters through the slot of its thread and must leave through
  // the same one: lock_shared returns it for unlock_shared.
  std::atomic<uint32_t>& lock_shared();
  static void unlock_shared(std::atomic<uint32_t>& slot) {
    // A count below zero would wrap and keep every writer out for good.
    [[maybe_unused]] const uint32_t before = slot.fetch_sub(1, std::memory_order_release);
    assert(before > 0);
  }
  void lock();
  void unlock();

 private:
  static constexpr unsigned kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };
  std::atomic<uint32_t>& my_slot();

  Slot slots_[kSlots];
  alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer holds or drains the lock
};

class ReadGuard {
 public:
  explicit ReadGuard(RwLock& lock) : slot_(lock.lock_shared()) {}
  ~ReadGuard() { RwLock::unlock_shared(slot_); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  std::atomic<uint32_t>& slot_;
};

class WriteGuard {
 public:
  explicit WriteGuard(RwLock& lock) : lock_(lock) { lock_.lock(); }
  ~WriteGuard() { lock_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RwLock& lock_;
};

}  // namespace qel::util

#endif  // QEL_UTIL_RWLOCK_H_
