// PhonemeDict: the phoneme dictionary's file format and the checked reader
// over a mapping of it; the one place that knows the format. Opening and
// mapping the file are in mapped_file.h.
//
// File layout (all integers unsigned 32-bit little-endian, no alignment):
//   header, bytes 0..31: "QELP", reserved, string_count, merged_count,
//     common_count, string_index_offset, merged_offset, common_offset
//   string offset table: string_count values; string k starts at 32 + value
//     and runs to the first zero byte (or the end of the file)
//   merged table: merged_count entries of (key, reading) string numbers
//   common table: common_count entries of (key, vi reading, en reading)
// Both tables are sorted by key bytes taken as unsigned values. The
// constants in dict_format name each of these positions.
//
// Only the length and the magic are tested at open. Every later read tests
// exactly the bytes it is about to read against the file length; a position
// outside the file is an internal fault, and the reader stays usable. Nothing
// is copied or allocated: results are views into the mapping, valid while the
// PhonemeDict lives. Immutable after construction, so any number of threads
// read it without locks.
//
// Tested by phoneme_dict_test.cc (reading) and engine_test.cc (opening).
#ifndef QEL_DICT_PHONEME_DICT_H_
#define QEL_DICT_PHONEME_DICT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dict/mapped_file.h"

namespace g2p {

// The file format: byte positions in the file and in table entries. Every
// value is an unsigned 32-bit little-endian integer.
namespace dict_format {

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

// Table entries: the key's string number at 0, then the readings' numbers.
enum MergedEntry : uint64_t { kMergedReadingAt = 4, kMergedEntrySize = 8 };
enum CommonEntry : uint64_t { kCommonViAt = 4, kCommonEnAt = 8, kCommonEntrySize = 12 };

}  // namespace dict_format

struct CommonView {
  std::string_view vi;
  std::string_view en;
};

class PhonemeDict {
 public:
  // Opens, sizes and maps the file at `path`, tests its length and magic and
  // reads its header. The file descriptor is closed before this returns, on
  // every path. Never waits for another process (a FIFO without a writer
  // fails as any file that cannot be mapped); an open that a signal
  // interrupts fails with IoError::interrupted() rather than being retried.
  //
  // The file must not change while it is mapped: a dictionary is replaced by
  // writing the new file beside it and renaming it over the old one, which
  // leaves the mapping on the old file. Truncating or rewriting the mapped
  // file in place ends the process with SIGBUS on the next read of a page
  // beyond the new end, or changes what later lookups read.
  static std::variant<PhonemeDict, IoError> open(std::string_view path);
  // The dictionary in `mapping`, after testing its length and magic.
  static std::variant<PhonemeDict, IoError> from_mapping(Mapping mapping);

  PhonemeDict(PhonemeDict&&) = default;

  // String number i, or the empty text when i >= string_count or its bytes
  // are not valid UTF-8. A start beyond the end of the file is a fault.
  std::string_view get_string(uint32_t i) const;

  // Binary search of the merged / common table for `word`, compared as bytes.
  std::optional<std::string_view> lookup_merged(std::string_view word) const;
  std::optional<CommonView> lookup_common(std::string_view word) const;

  // One table's place in the file: `count` entries of `entry_size` bytes
  // from `base`.
  struct Table {
    uint32_t count;
    uint64_t base;
    uint64_t entry_size;
  };
  Table merged_table() const {
    return {merged_count_, merged_offset_, dict_format::kMergedEntrySize};
  }
  Table common_table() const {
    return {common_count_, common_offset_, dict_format::kCommonEntrySize};
  }

  // Field `at` (a byte position inside an entry, as dict_format names it)
  // of entry k of `table`, read as the searches read it: a field outside
  // the file is a fault.
  uint32_t entry_field(const Table& table, uint32_t k, uint64_t at) const {
    return read_u32(table.base + table.entry_size * uint64_t{k} + at);
  }

  // For a proof that no read can fault: string number i as get_string reads
  // it, or nothing where get_string would fault. Adds the bytes that reading
  // it scanned to `scanned`.
  std::optional<std::string_view> string_if_inside(uint32_t i, uint64_t& scanned) const;

  uint32_t string_count() const { return string_count_; }
  uint32_t merged_count() const { return merged_count_; }
  uint32_t common_count() const { return common_count_; }
  uint64_t file_length() const { return mapping_.length(); }
  // The file's bytes as mapped.
  const Mapping& mapping() const { return mapping_; }
  // What the file holds outside its holes (less than its length if sparse).
  uint64_t data_bytes() const { return mapping_.data_bytes(); }

 private:
  // Reads the six header values. open() has tested length and magic.
  explicit PhonemeDict(Mapping mapping);

  // The little-endian value at `pos`, after testing that its four bytes lie
  // inside the file.
  uint32_t read_u32(uint64_t pos) const;
  // The string that starts at `start` (at most the file length): up to the
  // first zero byte or the end of the file; empty unless valid UTF-8. The
  // bytes before the terminator go to `length` when it is given.
  std::string_view string_from(uint64_t start, uint64_t* length = nullptr) const;
  // Binary search shared by both tables: the position of the entry whose key
  // equals `word`, or nothing.
  std::optional<uint64_t> search(std::string_view word, uint32_t count,
                                 uint64_t base, uint64_t entry_size) const;

  Mapping mapping_;
  uint32_t string_count_ = 0;
  uint32_t merged_count_ = 0;
  uint32_t common_count_ = 0;
  uint64_t string_index_offset_ = 0;
  uint64_t merged_offset_ = 0;
  uint64_t common_offset_ = 0;
};

}  // namespace g2p

#endif  // QEL_DICT_PHONEME_DICT_H_
