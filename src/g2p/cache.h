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
// A cache holds at most `limit` entries. What happens to the next key is
// the cache's policy: a memo of readings empties itself and starts again; a
// set of misses keeps what it holds and lets the key go.
//
// Its first entry makes room for `room` entries at once, so the first ones
// never grow the table; a cache that is never written costs no more than
// its record.
//
// Tested by engine_test.cc (limits, hit and miss counts, many threads) and
// string_table_test.cc (the table underneath).
#ifndef QEL_G2P_CACHE_H_
#define QEL_G2P_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "g2p/rwlock.h"
#include "g2p/string_table.h"

namespace g2p {

// What a full cache does with one more key.
enum class WhenFull {
  kEmpty,  // empty the table, then take the key
  kKeep,   // keep the table as it is and drop the key
};

template <class V>
class Cache {
 public:
  Cache(const SipHasher& hasher, size_t limit, WhenFull when_full, size_t room = 0)
      : table_(hasher), limit_(limit), when_full_(when_full), room_(room) {}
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

  // Remembers `value` for `key`, whose hash is `h`. The caller builds the
  // owned key and value before the call, so the write lock covers only the
  // emptying and one insertion.
  void remember(std::string key, uint64_t h, V value) {
    WriteGuard guard(lock_);
    if (!room_made_) {
      table_.reserve(room_);
      room_made_ = true;
    }
    if (table_.size() >= limit_) {
      if (when_full_ == WhenFull::kKeep) return;
      table_.clear();
    }
    table_.insert_or_assign(std::move(key), h, std::move(value));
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
    room_made_ = false;
  }

 private:
  mutable RwLock lock_;
  StringMap<V> table_;  // guarded by lock_
  bool room_made_ = false;  // guarded by lock_
  const size_t limit_;
  const WhenFull when_full_;
  const size_t room_;
};

// A set of keys: a cache without values.
using KeySet = Cache<NoValue>;

}  // namespace g2p

#endif  // QEL_G2P_CACHE_H_
