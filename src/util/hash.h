// The fast hashes of the dictionary's index: a multiply-mix hash of a byte
// string, a rolling hash of its prefixes, and the word loads and byte
// comparison they share.
//
// These are not the caches' SipHash (string_table.h): the index hashes every
// word of every text, and a multiply-mix hash costs a fraction of it. Both
// take a random key, drawn when an index is built, so that the author of a
// dictionary or of a text cannot choose words that collide: the first
// multiplication already mixes the key with the text.
//
// Tested by dict_index_test.cc, through the index.
#ifndef QEL_UTIL_HASH_H_
#define QEL_UTIL_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qel::util {
namespace hash {

// The 128-bit product of a and b, folded to 64 bits.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The last bytes of a text (1 to 8 of them, from `p` on, `n` in all) as one
// word, read with at most two loads that stay inside the text: words are
// short, and a loop over their last bytes costs more than the rest of the
// hash.
inline uint64_t tail_word(const char* p, size_t n) {
  if (n >= 8) return load64(p + n - 8);
  if (n >= 4) return load32(p) << 32 | load32(p + n - 4);
  if (n > 0) {
    return uint64_t{static_cast<unsigned char>(p[0])} << 16 |
           uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
           uint64_t{static_cast<unsigned char>(p[n - 1])};
  }
  return 0;
}

inline uint64_t hash_bytes(std::string_view s, uint64_t key) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = key ^ 0x9E3779B97F4A7C15ull ^ (n * 0xA0761D6478BD642Full);
  size_t i = 0;
  for (; i + 8 < n; i += 8) h = mix(h ^ load64(p + i), 0xE7037ED1A0B428DBull);
  return mix(h ^ tail_word(p + i, n - i), 0x8EBC6AF09C88C6E3ull) ^ h;
}

// Byte equality of two texts of length n, eight bytes at a time and the
// rest as hash_bytes reads it: keys are short, and a call of memcmp costs
// more than comparing them.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 < n; i += 8) {
    if (load64(a + i) != load64(b + i)) return false;
  }
  return tail_word(a + i, n - i) == tail_word(b + i, n - i);
}

// The rolling hash of a text's prefixes: the hash of the empty prefix under
// `key`, and the hash of a prefix one byte longer.
inline uint64_t empty_prefix(uint64_t key) { return key ^ 0xCBF29CE484222325ull; }
inline uint64_t extend(uint64_t h, unsigned char byte) {
  return (h ^ byte) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull;
}
// A prefix hash with its bits spread, for choosing filter bits.
inline uint64_t spread(uint64_t h) { return mix(h, 0xA0761D6478BD642Full); }

}  // namespace hash
}  // namespace qel::util

#endif  // QEL_UTIL_HASH_H_
