// PhonemeDict: the checked reader over a mapping of a phoneme dictionary
// (format.h). Opening and mapping the file are in mapped_file.h; the proof
// that no lookup in a dictionary can fault is in dict_proof.h.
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

#include "dict/format.h"
#include "dict/mapped_file.h"

namespace qel::dict {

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
  static OpenResult<PhonemeDict> open(std::string_view path);
  // The dictionary in `mapping`, after testing its length and magic.
  static OpenResult<PhonemeDict> from_mapping(Mapping mapping);

  PhonemeDict(PhonemeDict&&) = default;

  // String number i, or the empty text when i >= string_count or its bytes
  // are not valid UTF-8. A start beyond the end of the file is a fault.
  std::string_view get_string(uint32_t i) const;

  // Binary search of the merged / common table for `word`, compared as bytes.
  std::optional<std::string_view> lookup_merged(std::string_view word) const;
  std::optional<CommonView> lookup_common(std::string_view word) const;

  uint64_t file_length() const { return mapping_.length(); }
  // The file's bytes as mapped.
  const Mapping& mapping() const { return mapping_; }
  // What the file holds outside its holes (less than its length if sparse).
  uint64_t data_bytes() const { return mapping_.data_bytes(); }

 private:
  // The proof reads the tables as the searches do, without their faults.
  friend class DictProof;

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

}  // namespace qel::dict

#endif  // QEL_DICT_PHONEME_DICT_H_
