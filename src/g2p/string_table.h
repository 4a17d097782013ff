// Hash tables keyed by owned strings, looked up by std::string_view without
// a copy, hashed with SipHash-1-3 under random keys.
//
// Keys come from input text, so the hash is keyed: crafted input cannot
// predict collisions and degrade a cache. The keys are drawn from the
// operating system once per thread, and every new table takes the next key
// in sequence, so no two tables share one.
#ifndef QEL_G2P_STRING_TABLE_H_
#define QEL_G2P_STRING_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace g2p {

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t size);

// A key whose hash is already known, so that a word probed in two tables
// with the same hash keys is hashed once.
struct HashedKey {
  std::string_view text;
  size_t hash;
};
inline bool operator==(const std::string& a, const HashedKey& b) { return a == b.text; }

class SipHasher {
 public:
  using is_transparent = void;

  // A hasher with fresh random keys.
  static SipHasher with_random_keys();
  SipHasher(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}

  size_t operator()(std::string_view s) const {
    return static_cast<size_t>(siphash13(k0_, k1_, s.data(), s.size()));
  }
  size_t operator()(const HashedKey& k) const { return k.hash; }

 private:
  uint64_t k0_, k1_;
};

template <class V>
using StringMap = std::unordered_map<std::string, V, SipHasher, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, SipHasher, std::equal_to<>>;

// A table with the given hash keys and room for `room` entries.
template <class Table>
Table make_table(size_t room, const SipHasher& hasher = SipHasher::with_random_keys()) {
  Table table(0, hasher);
  if (room > 0) table.reserve(room);
  return table;
}

}  // namespace g2p

#endif  // QEL_G2P_STRING_TABLE_H_
