// Fixed-width little-endian numbers: how the dictionary file stores every
// integer, and how the index lays out its records.
//
// The loads compile to one unaligned load on a little-endian machine; they
// read exactly four bytes from `p`, which the caller has tested.
#ifndef QEL_UTIL_CODING_H_
#define QEL_UTIL_CODING_H_

#include <cstdint>
#include <string>

namespace qel::util {

inline uint32_t decode_fixed32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t decode_fixed32(const char* p) {
  return decode_fixed32(reinterpret_cast<const uint8_t*>(p));
}

inline void put_fixed32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

}  // namespace qel::util

#endif  // QEL_UTIL_CODING_H_
