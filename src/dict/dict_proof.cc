// The proof that a dictionary's lookups cannot fault (dict_proof.h): the
// tables' bounds at the start, then each entry's strings and keys' order.
//
// Tested by dict_proof_test.cc and dict_index_test.cc.
#include "dict/dict_proof.h"

#include "dict/format.h"

namespace qel::dict {
namespace {

using namespace format;

// The search takes signed 32-bit bounds whose sum must not wrap: a table of
// more entries is outside what the proof vouches for.
constexpr uint32_t kMaxProvenCount = uint32_t{1} << 30;

// The entries that a search can ever read: none when the table's upper
// bound is negative as a signed 32-bit value (count 0, or above 2^31).
uint32_t searched(uint32_t count) {
  return static_cast<int32_t>(count - 1u) < 0 ? 0 : count;
}

}  // namespace

std::optional<DictProof> DictProof::begin(const PhonemeDict& dict, const Limits& limits) {
  DictProof proof(dict, limits.max_scanned);
  proof.merged_ = {dict.merged_offset_, searched(dict.merged_count_),
                   kMergedEntrySize / kStringNumberSize, {}};
  proof.common_ = {dict.common_offset_, searched(dict.common_count_),
                   kCommonEntrySize / kStringNumberSize, {}};
  // The first half of the proof: every entry that a search can read lies
  // inside the file. The table's size is bounded before anything is read,
  // so that a file cannot make the proof walk entries it holds no data for.
  for (const Table* t : {&proof.merged_, &proof.common_}) {
    const uint64_t bytes = kStringNumberSize * t->strings * t->entries;
    if (t->entries > kMaxProvenCount || t->base + bytes > dict.file_length() ||
        bytes > limits.max_table_bytes) {
      return std::nullopt;
    }
  }
  if (uint64_t{proof.merged_.entries} + proof.common_.entries > limits.max_entries) {
    return std::nullopt;
  }
  return proof;
}

std::optional<std::string_view> DictProof::string_if_inside(uint32_t i) {
  const PhonemeDict& d = *dict_;
  if (i >= d.string_count_) return std::string_view();
  const uint64_t slot = d.string_index_offset_ + kStringIndexEntrySize * uint64_t{i};
  const uint64_t length = d.file_length();
  if (slot > length || length - slot < 4) return std::nullopt;
  const uint64_t start = kStringBase + d.read_u32(slot);
  if (start > length) return std::nullopt;
  uint64_t size = 0;
  const std::string_view s = d.string_from(start, &size);
  scanned_ += size;
  return s;
}

// The second half, one entry at a time: every string that the entry names is
// readable, and its key follows the one before.
bool DictProof::prove_entry(Table& t, uint32_t k, std::string_view* strings) {
  const uint64_t entry = t.base + kStringNumberSize * t.strings * uint64_t{k};
  for (uint32_t field = 0; field < t.strings; ++field) {
    // Inside the file: begin() has tested the whole table.
    const uint32_t number = dict_->read_u32(entry + kStringNumberSize * field);
    const std::optional<std::string_view> s = string_if_inside(number);
    if (!s || scanned_ > max_scanned_) return false;
    strings[field] = *s;
  }
  if (k > 0 && !(t.previous_key < strings[0])) return false;
  t.previous_key = strings[0];
  return true;
}

}  // namespace qel::dict
