// Hash tables keyed by owned strings, looked up by std::string_view without
// a copy, hashed with SipHash-1-3 under random keys.
//
// Keys come from input text, so the hash is keyed: crafted input cannot
// predict collisions and degrade a cache. The keys are drawn from the
// operating system once per thread, and every new hasher takes the next key
// in sequence.
//
// StringMap is an open-addressing table: a slot array of 8 bytes per slot
// (part of the hash and the entry's index) over a dense array of entries.
// A probe touches one slot line and one entry, where a node-based map
// chases a bucket, a node and the key. The caches answer every word of every
// text, so this is the engine's hottest data structure. There is no removal
// of single entries: a table only grows or is emptied whole, and emptying
// keeps its room.
#ifndef QEL_UTIL_STRING_TABLE_H_
#define QEL_UTIL_STRING_TABLE_H_

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::util {

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t size);

// 64 random bits from the operating system, for the key of a hash; a fault
// when it has none to give.
uint64_t random_hash_key();

class SipHasher {
 public:
  // A hasher with fresh random keys.
  static SipHasher with_random_keys();
  SipHasher(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}

  uint64_t operator()(std::string_view s) const { return siphash13(k0_, k1_, s.data(), s.size()); }

 private:
  uint64_t k0_, k1_;
};

// The value type of a table that is a set.
struct NoValue {};

template <class V>
class StringMap {
 public:
  // A table made without room allocates nothing until its first insertion.
  explicit StringMap(const SipHasher& hasher, size_t room = 0) : hasher_(hasher) {
    if (room != 0) reserve(room);
  }

  uint64_t hash(std::string_view key) const { return hasher_(key); }
  const SipHasher& hasher() const { return hasher_; }
  size_t size() const { return entries_.size(); }
  // The number of entries the table takes without growing.
  size_t room() const { return slots_.size() / 2; }

  // The value of `key`, whose hash is `h`, or nullptr. Valid until the next
  // change of the table.
  const V* find(std::string_view key, uint64_t h) const {
    if (slots_.empty()) return nullptr;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == 0) return nullptr;
      if (s.tag == tag) {
        assert(s.index <= entries_.size());
        const Entry& e = entries_[s.index - 1];
        if (e.key == key) return &e.value;
      }
    }
  }
  const V* find(std::string_view key) const { return find(key, hash(key)); }

  // Inserts `key`, or replaces its value when present.
  void insert_or_assign(std::string key, V value) {
    const uint64_t h = hash(key);
    insert_or_assign(std::move(key), h, std::move(value));
  }
  // The same for a key whose hash `h` the caller has already taken. A wrong
  // hash would file the key where no lookup finds it.
  void insert_or_assign(std::string key, uint64_t h, V value) {
    assert(h == hash(key));
    if (entries_.size() + 1 > slots_.size() / 2) grow();
    // At most half the slots are taken, so every probe meets an empty one.
    assert(entries_.size() < slots_.size() / 2);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.index == 0) break;
      assert(s.index <= entries_.size());
      if (s.tag == tag && entries_[s.index - 1].key == key) {
        entries_[s.index - 1].value = std::move(value);
        return;
      }
    }
    // Slots hold an entry's index + 1 in 32 bits.
    assert(entries_.size() < UINT32_MAX);
    entries_.push_back(Entry{std::move(key), std::move(value), h});
    slots_[i] = Slot{tag, static_cast<uint32_t>(entries_.size())};
  }

  // Removes every entry and keeps the room.
  void clear() {
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }

  // Room for `n` entries without growing.
  void reserve(size_t n) {
    const size_t want = slots_for(n);
    if (want > slots_.size()) rebuild(want);
    entries_.reserve(n);
  }

  // The bytes that reserve(n) allocates in an empty table.
  static size_t bytes_for(size_t n) { return slots_for(n) * sizeof(Slot) + n * sizeof(Entry); }

 private:
  struct Slot {
    uint32_t tag = 0;    // the upper half of the hash
    uint32_t index = 0;  // entry index + 1; 0 marks an empty slot
  };
  static_assert(sizeof(Slot) == 8, "a probe reads eight slots per cache line");
  struct Entry {
    std::string key;
    V value;
    uint64_t hash;
  };

  // At most half the slots hold an entry.
  static size_t slots_for(size_t n) {
    size_t slots = 16;
    while (slots / 2 < n) slots *= 2;
    return slots;
  }

  void grow() { rebuild(slots_.empty() ? 16 : slots_.size() * 2); }

  void rebuild(size_t slot_count) {
    // Probes wrap with `& mask_`, which reaches every slot only for a power
    // of two.
    assert(std::has_single_bit(slot_count));
    slots_.assign(slot_count, Slot{});
    mask_ = slot_count - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      const uint64_t h = entries_[k].hash;
      size_t i = h & mask_;
      while (slots_[i].index != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(k + 1)};
    }
  }

  SipHasher hasher_;
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  size_t mask_ = 0;
};

}  // namespace qel::util

#endif  // QEL_UTIL_STRING_TABLE_H_
