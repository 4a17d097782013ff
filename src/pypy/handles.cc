// The handle tables (handles.h).
//
// Tested by tests/pypy/handles_test.cc.
#include "pypy/handles.h"

#include <mutex>
#include <new>

#include "util/fork_hooks.h"

namespace qel::pypy {

namespace {

std::mutex& tables_mutex() {
  // Never destroyed: objects may be dropped while the process exits.
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

void lock_tables() { tables_mutex().lock(); }
void unlock_tables() { tables_mutex().unlock(); }

}  // namespace

HandleSlots::HandleSlots(void (*destroy)(void*)) : destroy_(destroy) {
  static std::once_flag handlers;
  std::call_once(handlers,
                 [] { util::add_fork_handlers({lock_tables, unlock_tables, unlock_tables}); });
}

HandleSlots::~HandleSlots() {
  for (std::atomic<Slot*>& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

uint64_t HandleSlots::add(void* object) {
  uint32_t index;
  {
    std::lock_guard<std::mutex> lock(tables_mutex());
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (used_ == kChunks * kChunkSlots) throw std::bad_alloc();
      index = used_;
      std::atomic<Slot*>& chunk = chunks_[index / kChunkSlots];
      if (chunk.load(std::memory_order_relaxed) == nullptr) {
        // Published once and never freed: a stale name may still look here.
        Slot* slots = new Slot[kChunkSlots];
        for (uint32_t i = 0; i < kChunkSlots; ++i) slots[i].index = index + i;
        chunk.store(slots, std::memory_order_release);
      }
      ++used_;
    }
  }
  Slot& slot = *slot_at(index);
  // A free slot is dead with no pins, and only this thread owns it now.
  const uint64_t generation = Slot::generation(slot.state.load(std::memory_order_relaxed));
  slot.object.store(object, std::memory_order_relaxed);
  slot.state.store(generation << 32, std::memory_order_release);  // alive
  return (generation << 32) | index;
}

void HandleSlots::remove(uint64_t handle) {
  Slot* slot = slot_at(handle);
  if (slot == nullptr) return;
  uint64_t state = slot->state.load(std::memory_order_acquire);
  for (;;) {
    if (Slot::generation(state) != Slot::generation(handle) || (state & Slot::kDead) != 0) return;
    if (slot->state.compare_exchange_weak(state, state | Slot::kDead,
                                          std::memory_order_acq_rel)) {
      break;
    }
  }
  // No pin can be taken any more; the last one to go destroys the object.
  if ((state & Slot::kPins) == 0) destroy(slot);
}

// Runs once per name, when it is dead and unpinned: nobody else can reach the
// slot until it is handed out again.
void HandleSlots::destroy(Slot* slot) {
  destroy_(slot->object.exchange(nullptr, std::memory_order_relaxed));
  const uint64_t next = Slot::generation(slot->state.load(std::memory_order_relaxed)) + 1;
  if (next > kLastGeneration) return;  // every generation used: the slot retires
  slot->state.store((next << 32) | Slot::kDead, std::memory_order_release);
  std::lock_guard<std::mutex> lock(tables_mutex());
  try {
    free_.push_back(slot->index);
  } catch (const std::bad_alloc&) {  // the slot retires
  }
}

}  // namespace qel::pypy
