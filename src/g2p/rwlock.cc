#include "g2p/rwlock.h"

#include <thread>

namespace g2p {
namespace {

// Threads take slots round robin, so the workers of one batch land on
// different cache lines.
unsigned thread_slot_index() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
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
    writer_.wait(1, std::memory_order_acquire);
  }
}

void RwLock::lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (Slot& s : slots_) {
    unsigned spins = 0;
    while (s.readers.load(std::memory_order_seq_cst) != 0) {
      if (++spins > 64) std::this_thread::yield();
    }
  }
}

void RwLock::unlock() {
  writer_.store(0, std::memory_order_release);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace g2p
