// The phoneme dictionary's file format: where each value lies in the file and
// in a table entry. The checked reader (phoneme_dict.h) and the proof that a
// dictionary is sound (dict_proof.h) read by these names; the writer beside
// them (dictwriter.py) lays files out the same way, and phoneme_dict_test.cc
// fails when the two disagree.
//
// Tested by phoneme_dict_test.cc (DictFormat) and dict_proof_test.cc.
//
// File layout (all integers unsigned 32-bit little-endian, no alignment):
//   header, bytes 0..31: "QELP", reserved, string_count, merged_count,
//     common_count, string_index_offset, merged_offset, common_offset
//   string offset table: string_count values; string k starts at 32 + value
//     and runs to the first zero byte (or the end of the file)
//   merged table: merged_count entries of (key, reading) string numbers
//   common table: common_count entries of (key, vi reading, en reading)
// Both tables are sorted by key bytes taken as unsigned values. A merged
// reading that holds "<en>" marks its word English; what that means for a
// word is the engine's business (g2p/readings.h), not the file's.
#ifndef QEL_DICT_FORMAT_H_
#define QEL_DICT_FORMAT_H_

#include <cstdint>
#include <string_view>

namespace qel::dict::format {

inline constexpr std::string_view kMagic = "QELP";  // at byte 0
inline constexpr uint64_t kHeaderSize = 32;

// The header's fields after the magic; bytes 4..7 are reserved.
enum HeaderField : uint64_t {
  kStringCountAt = 8,
  kMergedCountAt = 12,
  kCommonCountAt = 16,
  kStringIndexOffsetAt = 20,
  kMergedOffsetAt = 24,
  kCommonOffsetAt = 28,
};
static_assert(kCommonOffsetAt + 4 == kHeaderSize, "the header is read within the tested length");

// String k starts at kStringBase + the k-th value of the offset table.
inline constexpr uint64_t kStringBase = kHeaderSize;
inline constexpr uint64_t kStringIndexEntrySize = 4;

// Table entries: string numbers of 4 bytes, the key's at 0, then the
// readings'.
inline constexpr uint64_t kStringNumberSize = 4;
enum MergedEntry : uint64_t { kMergedReadingAt = 4, kMergedEntrySize = 8 };
enum CommonEntry : uint64_t { kCommonViAt = 4, kCommonEnAt = 8, kCommonEntrySize = 12 };
static_assert(kMergedEntrySize == 2 * kStringNumberSize &&
                  kCommonEntrySize == 3 * kStringNumberSize,
              "an entry is its string numbers, nothing else");

}  // namespace qel::dict::format

#endif  // QEL_DICT_FORMAT_H_
