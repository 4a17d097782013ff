// Handles: the 64-bit names by which interpreter-level code refers to the
// native objects it uses (an object's engine, an open batch). No Python here.
//
// Python code holds these names as plain integers, and Python code can write
// any integer where one is expected: into the methods' namespace, through a
// replaced helper, or by calling an entry point directly. So native code
// never turns an integer from Python into an address. It looks the name up
// in a table of its own, and anything that does not name a live object is
// refused. A name is an index into the table and the generation of its slot,
// which grows each time the slot is reused, so a name that outlived its
// object never reaches the slot's next one.
//
// A call pins the object it uses for as long as it runs. remove() ends the
// name at once, and the object is destroyed when the last pin goes: by
// remove() itself when no call runs on it, otherwise by the call that ends
// last, on whatever thread that is. So the object that a call uses stays
// alive while it runs, whatever interpreter code does to the Python object
// meanwhile, and dropping a Python object never waits for a call.
//
// After fork(), pins held by threads that the child lacks stay held: the
// objects they pinned are never destroyed in the child (kept, not freed under
// anyone).
//
// Tested by tests/pypy/handles_test.cc.
#ifndef QEL_PYPY_HANDLES_H_
#define QEL_PYPY_HANDLES_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qel::pypy {

class HandleSlots {
 public:
  class Pin;

  // Room for this many objects alive at once; add() beyond it throws
  // std::bad_alloc.
  static constexpr uint32_t kChunkSlots = 1024;
  static constexpr uint32_t kChunks = 1024;

  // `destroy` deletes an object that add() was given.
  explicit HandleSlots(void (*destroy)(void*));
  // Frees the table's slots; the objects still named in it are the caller's
  // to end first. The process-wide tables are never destroyed.
  ~HandleSlots();
  HandleSlots(const HandleSlots&) = delete;
  HandleSlots& operator=(const HandleSlots&) = delete;

  // A new name for `object`, never 0. Throws std::bad_alloc (the object is
  // then the caller's still).
  uint64_t add(void* object);
  // The object named by `handle`, pinned; an empty pin if the name is not live.
  Pin pin(uint64_t handle);
  // Ends the name `handle` (nothing if it is not live); the object goes with
  // its last pin.
  void remove(uint64_t handle);

 private:
  // A slot's state is one word, so that a pin is one compare-and-swap:
  //   bits 63..32  the generation of the name that the slot holds now
  //   bit  31      dead: the name has ended (or the slot is free)
  //   bits 30..0   the pins held
  // Names of a slot carry its generation in their high half and the slot's
  // index in their low half; generations start at 1, so no name is 0, and
  // stay below 2**31, so that every name is a positive signed 64-bit
  // integer (cheaper for the interpreter than a big one).
  struct Slot {
    static constexpr uint64_t kDead = uint64_t{1} << 31;
    static constexpr uint64_t kPins = kDead - 1;
    static uint64_t generation(uint64_t word) { return word >> 32; }

    std::atomic<uint64_t> state{kDead | (uint64_t{1} << 32)};
    std::atomic<void*> object{nullptr};
    uint32_t index = 0;  // its place in the table, set before it is published
  };
  static constexpr uint64_t kIndexMask = 0xFFFFFFFF;
  static constexpr uint64_t kLastGeneration = (uint64_t{1} << 31) - 1;

  Slot* slot_at(uint64_t handle) const {
    const uint64_t index = handle & kIndexMask;
    if (index >= uint64_t{kChunks} * kChunkSlots) return nullptr;
    Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index % kChunkSlots];
  }
  void unpin(Slot* slot) {
    const uint64_t state = slot->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((state & Slot::kDead) != 0 && (state & Slot::kPins) == 0) destroy(slot);
  }
  void destroy(Slot* slot);

  void (*const destroy_)(void*);
  std::atomic<Slot*> chunks_[kChunks] = {};
  // Guarded by the tables' one mutex (handles.cc), which is held across
  // fork() so that a child never inherits a table half changed.
  uint32_t used_ = 0;           // slots ever handed out
  std::vector<uint32_t> free_;  // indices of slots that may be reused
};

class HandleSlots::Pin {
 public:
  Pin() = default;
  Pin(Pin&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        slot_(std::exchange(other.slot_, nullptr)),
        object_(std::exchange(other.object_, nullptr)) {}
  Pin& operator=(Pin&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
      slot_ = std::exchange(other.slot_, nullptr);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Pin() { release(); }

  void* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void release() {
    if (slot_ != nullptr) slots_->unpin(std::exchange(slot_, nullptr));
    object_ = nullptr;
  }

 private:
  friend class HandleSlots;
  Pin(HandleSlots* slots, Slot* slot, void* object) : slots_(slots), slot_(slot), object_(object) {}

  HandleSlots* slots_ = nullptr;
  Slot* slot_ = nullptr;
  void* object_ = nullptr;
};

// Inline: every call of an entry point takes one.
inline HandleSlots::Pin HandleSlots::pin(uint64_t handle) {
  Slot* slot = slot_at(handle);
  if (slot == nullptr) return Pin();
  uint64_t state = slot->state.load(std::memory_order_acquire);
  for (;;) {
    if (Slot::generation(state) != Slot::generation(handle) || (state & Slot::kDead) != 0 ||
        (state & Slot::kPins) == Slot::kPins) {
      return Pin();
    }
    if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
      return Pin(this, slot, slot->object.load(std::memory_order_relaxed));
    }
  }
}

// The typed face of HandleSlots, for objects of type T owned by the table.
template <class T>
class Handles {
 public:
  class Pin {
   public:
    Pin() = default;
    explicit Pin(HandleSlots::Pin pin) : pin_(std::move(pin)) {}
    T* get() const { return static_cast<T*>(pin_.get()); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return static_cast<bool>(pin_); }

   private:
    HandleSlots::Pin pin_;
  };

  Handles() : slots_([](void* object) { delete static_cast<T*>(object); }) {}

  uint64_t add(std::unique_ptr<T> object) {
    uint64_t handle = slots_.add(object.get());
    object.release();
    return handle;
  }
  Pin pin(uint64_t handle) { return Pin(slots_.pin(handle)); }
  void remove(uint64_t handle) { slots_.remove(handle); }

 private:
  HandleSlots slots_;
};

}  // namespace qel::pypy

#endif  // QEL_PYPY_HANDLES_H_
