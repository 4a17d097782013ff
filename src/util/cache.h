// Cache: a memo table of the engine, with the lock that guards it.
//
// Every operation takes the lock itself and releases it before it returns,
// so a caller can never hold two caches' locks at once, nor one during a
// dictionary search. A key is hashed once, outside the lock, by hash(); the
// caller hands that hash to lookup() and remember(), and may hand it to
// another cache built with the same hasher (a cache and its miss set).
// Values are copied out under the read lock, so what a lookup returns stays
// valid whatever other threads remember meanwhile.
//
// A cache holds at most `limit` entries, and at most `max_bytes` bytes of
// keys and values. What happens to the next key when either is reached is
// the cache's policy: a memo of readings empties itself and starts again; a
// set of misses keeps what it holds and lets the key go. An entry of more
// than kMaxEntryBytes is never remembered: a word that long is rare, and
// working it out again costs about what its own length does, while keeping
// it would let one input fill the memory. So what a cache holds after any
// input is bounded by max_bytes plus its table's room.
//
// Its first entry makes room for `room` entries at once, so the first ones
// never grow the table; a cache that is never written costs no more than
// its record.
//
// Tested by lexicon_test.cc (limits, hit and miss counts, many threads),
// engine_test.cc (room, fork) and string_table_test.cc (the table
// underneath).
#ifndef QEL_UTIL_CACHE_H_
#define QEL_UTIL_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/rwlock.h"
#include "util/string_table.h"

namespace qel::util {

// What a full cache does with one more key.
enum class WhenFull {
  kEmpty,  // empty the table, then take the key
  kKeep,   // keep the table as it is and drop the key
};

// The bytes of a cached value, beyond its fixed size.
inline size_t text_bytes(const std::string& s) { return s.size(); }
inline size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }
inline size_t text_bytes(const NoValue&) { return 0; }

template <class V>
class Cache {
 public:
  static constexpr size_t kMaxEntryBytes = 1024;
  static constexpr size_t kDefaultMaxBytes = size_t{4} << 20;

  Cache(const SipHasher& hasher, size_t limit, WhenFull when_full, size_t room = 0,
        size_t max_bytes = kDefaultMaxBytes)
      : table_(hasher), limit_(limit), max_bytes_(max_bytes), when_full_(when_full), room_(room) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Needs no lock: the hasher never changes.
  uint64_t hash(std::string_view key) const { return table_.hash(key); }

  // A copy of the value remembered for `key`, whose hash is `h`.
  std::optional<V> lookup(std::string_view key, uint64_t h) const {
    ReadGuard guard(lock_);
    if (const V* found = table_.find(key, h)) return *found;
    return std::nullopt;
  }

  // Whether `key`, whose hash is `h`, is remembered.
  bool contains(std::string_view key, uint64_t h) const {
    ReadGuard guard(lock_);
    return table_.find(key, h) != nullptr;
  }

  // Remembers `value` for `key`, whose hash is `h`. The owned key is made
  // before the lock is taken, so the write lock covers only the emptying and
  // one insertion; and nothing is made for an entry too large to keep.
  void remember(std::string_view key, uint64_t h, V value) {
    const size_t bytes = key.size() + text_bytes(value);
    if (bytes > kMaxEntryBytes) return;
    std::string owned(key);
    WriteGuard guard(lock_);
    if (!room_made_) {
      table_.reserve(room_);
      room_made_ = true;
    }
    if (table_.size() >= limit_ || bytes_ + bytes > max_bytes_) {
      if (when_full_ == WhenFull::kKeep) return;
      table_.clear();
      bytes_ = 0;
    }
    // A key remembered again (by another thread meanwhile) counts twice
    // until the next emptying: the bound errs on the safe side.
    bytes_ += bytes;
    table_.insert_or_assign(std::move(owned), h, std::move(value));
  }

  size_t size() const {
    ReadGuard guard(lock_);
    return table_.size();
  }

  // The number of entries the table holds without growing.
  size_t room() const {
    ReadGuard guard(lock_);
    return table_.room();
  }

  // The bytes that the first entry allocates for the room.
  size_t room_bytes() const { return StringMap<V>::bytes_for(room_); }

  // For the child of a fork(), where only the forking thread runs: a thread
  // of the parent may have held the lock, or been changing the table, at the
  // moment of the fork, and that thread does not exist here. The cache starts
  // again empty, with a fresh lock. The old table is left behind, not freed,
  // since it may be half changed; it is garbage in the child's memory.
  void reset_after_fork() {
    const SipHasher keys = table_.hasher();
    new (&lock_) RwLock();
    new (&table_) StringMap<V>(keys);
    bytes_ = 0;
    room_made_ = false;
  }

 private:
  mutable RwLock lock_;
  StringMap<V> table_;  // guarded by lock_
  size_t bytes_ = 0;  // keys and values remembered since the last emptying; guarded by lock_
  bool room_made_ = false;  // guarded by lock_
  const size_t limit_;
  const size_t max_bytes_;
  const WhenFull when_full_;
  const size_t room_;
};

// A set of keys: a cache without values.
using KeySet = Cache<NoValue>;

// A memo that empties itself when full, in shards: each shard is a table with
// its own lock, chosen by the key's hash, so that threads remembering
// different keys do not wait for one another, and a reader waits only for a
// writer of its own shard. The limits hold for the shards together: an
// insertion that finds the whole at its limit empties every shard first, one
// after the other, each under its own lock, so no lock is ever held with
// another. (Between two threads' insertions the whole may pass its limit by
// as many entries as threads insert at that moment; the next insertion
// empties it.)
template <class V>
class ShardedCache {
 public:
  static constexpr size_t kShards = 16;

  ShardedCache(const SipHasher& hasher, size_t limit, size_t room,
               size_t max_bytes = Cache<V>::kDefaultMaxBytes)
      : hasher_(hasher), limit_(limit), max_bytes_(max_bytes), shard_room_(room / kShards) {
    for (Shard& s : shards_) s.table = StringMap<V>(hasher);
  }
  ShardedCache(const ShardedCache&) = delete;
  ShardedCache& operator=(const ShardedCache&) = delete;

  uint64_t hash(std::string_view key) const { return hasher_(key); }

  // Calls `use` with the value remembered for `key`, whose hash is `h`,
  // under its shard's read lock, so that nothing is copied out; false when
  // there is none.
  template <class Use>
  bool visit(std::string_view key, uint64_t h, Use&& use) const {
    const Shard& s = shard(h);
    ReadGuard guard(s.lock);
    const V* found = s.table.find(key, h);
    if (found == nullptr) return false;
    use(*found);
    return true;
  }

  // As Cache::remember with WhenFull::kEmpty.
  void remember(std::string_view key, uint64_t h, V value) {
    const size_t bytes = key.size() + text_bytes(value);
    if (bytes > Cache<V>::kMaxEntryBytes) return;
    if (size_.load(std::memory_order_relaxed) >= limit_ ||
        bytes_.load(std::memory_order_relaxed) + bytes > max_bytes_) {
      empty();
    }
    std::string owned(key);
    Shard& s = shard(h);
    WriteGuard guard(s.lock);
    if (!s.room_made) {  // as in Cache: room is made by a shard's first entry
      s.table.reserve(shard_room_);
      s.room_made = true;
    }
    const size_t before = s.table.size();
    s.table.insert_or_assign(std::move(owned), h, std::move(value));
    size_.fetch_add(s.table.size() - before, std::memory_order_relaxed);
    s.bytes += bytes;
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }

  size_t size() const {
    return sum_over_shards([](const StringMap<V>& t) { return t.size(); });
  }

  // As Cache::room, over every shard.
  size_t room() const {
    return sum_over_shards([](const StringMap<V>& t) { return t.room(); });
  }

  // As Cache::room_bytes, over every shard.
  size_t room_bytes() const { return kShards * StringMap<V>::bytes_for(shard_room_); }

  // As Cache::reset_after_fork, for every shard.
  void reset_after_fork() {
    for (Shard& s : shards_) {
      new (&s.lock) RwLock();
      new (&s.table) StringMap<V>(hasher_);
      s.bytes = 0;
      s.room_made = false;
    }
    size_.store(0, std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
  }

 private:
  struct alignas(64) Shard {
    Shard() : table(SipHasher(0, 0)) {}
    mutable RwLock lock;
    StringMap<V> table;  // guarded by lock; made with the owner's hasher
    size_t bytes = 0;    // guarded by lock
    bool room_made = false;  // guarded by lock
  };

  Shard& shard(uint64_t h) { return shards_[h >> 60]; }
  const Shard& shard(uint64_t h) const { return shards_[h >> 60]; }

  // The sum of `count` over the shards' tables, each read under its own
  // lock.
  template <class Count>
  size_t sum_over_shards(Count count) const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      ReadGuard guard(s.lock);
      n += count(s.table);
    }
    return n;
  }

  void empty() {
    for (Shard& s : shards_) {
      WriteGuard guard(s.lock);
      size_.fetch_sub(s.table.size(), std::memory_order_relaxed);
      bytes_.fetch_sub(s.bytes, std::memory_order_relaxed);
      s.table.clear();
      s.bytes = 0;
    }
  }

  SipHasher hasher_;
  Shard shards_[kShards];
  std::atomic<size_t> size_{0};
  std::atomic<size_t> bytes_{0};
  const size_t limit_;
  const size_t max_bytes_;
  const size_t shard_room_;
};

}  // namespace qel::util

#endif  // QEL_UTIL_CACHE_H_
