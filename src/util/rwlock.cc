// RwLock (rwlock.h): the readers' slots, and the writer that waits them out.
//
// Tested by rwlock_test.cc.
#include "util/rwlock.h"

#include <cassert>
#include <thread>

namespace qel::util {
namespace {

// Threads take slots round robin, so the workers of one batch land on
// different cache lines.
unsigned thread_slot_index() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
}

// One step of waiting: a short spin, then giving the processor away.
inline void back_off(unsigned& spins) {
  if (++spins < 64) {
    cpu_relax();
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

std::atomic<uint32_t>& RwLock::my_slot() {
  return slots_[thread_slot_index() % kSlots].readers;
}

std::atomic<uint32_t>& RwLock::lock_shared() {
  std::atomic<uint32_t>& slot = my_slot();
  for (;;) {
    // Announce first, then look for a writer; the writer does the opposite.
    // With both in sequentially consistent order, at least one of the two
    // sees the other.
    slot.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return slot;
    slot.fetch_sub(1, std::memory_order_seq_cst);
    unsigned spins = 0;
    while (writer_.load(std::memory_order_acquire) != 0) {
      if (spins < 128) {
        back_off(spins);
      } else {
        writer_.wait(1, std::memory_order_acquire);
      }
    }
  }
}

void RwLock::lock() {
  unsigned spins = 0;
  for (;;) {
    uint32_t expected = 0;
    if (writer_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) break;
    back_off(spins);
  }
  for (Slot& s : slots_) {
    spins = 0;
    while (s.readers.load(std::memory_order_seq_cst) != 0) back_off(spins);
  }
}

void RwLock::unlock() {
  assert(writer_.load(std::memory_order_relaxed) == 1);  // only the writer unlocks
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();  // a system call only when a reader sleeps
}

}  // namespace qel::util
