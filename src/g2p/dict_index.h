// DictIndex: a hash index over the two tables of a dictionary that the
// proof (dict/dict_proof.h) finds sound, answering every lookup with views,
// without a lock, a copy or an allocation.
//
// The checked reader (PhonemeDict) tests every position before it reads it,
// decodes each probed key afresh and copies its results through locked
// caches. On a dictionary proven sound none of that can change a result: the
// index is built from what the proof hands over, entry by entry, and answers
// as the checked search would. A dictionary that fails the proof keeps the
// checked path, faults included. So does one whose index would cost more
// than the limits below.
//
// Keys are hashed under a random key drawn for each index (hash.h), so that
// the author of a file cannot choose keys that pile up in a few slots; the
// insertions' probes are bounded all the same, and past the bound the
// index is given up. Opening stays linear in the entries whatever the keys.
//
// Each key's record holds the key and its readings already cleaned the way
// the pipeline uses them (marker removed, trimmed), side by side, so that a
// found word costs two cache lines and no work.
//
// Tested by dict_index_test.cc: the index against the checked search on
// random dictionaries, and against dictionaries that could fault.
#ifndef QEL_G2P_DICT_INDEX_H_
#define QEL_G2P_DICT_INDEX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dict/phoneme_dict.h"
#include "g2p/readings.h"
#include "util/hash.h"

namespace qel::g2p {

class DictIndex {
 public:
  // What the records of an index may hold at the most, whatever the file.
  static constexpr uint64_t kMaxIndexBytes = uint64_t{256} << 20;
  // The most entries indexed. The proof and index cost about 1 us an entry,
  // mostly cache misses, with the interpreter lock held by whoever opens:
  // 2^19 entries take about half a second. Larger dictionaries keep the
  // checked path: they open in a fraction of a millisecond, and their
  // lookups cost a binary search, then the caches.
  static constexpr uint64_t kMaxIndexedEntries = uint64_t{1} << 19;
  // What a file of a few bytes may make the proof scan and the records hold.
  static constexpr uint64_t kSmallFileBudget = uint64_t{1} << 20;

  // The index of `dict`, or nullptr when the dictionary is not proven sound,
  // or when proving or indexing it would pass the limits above or
  // budget(dict): then the dictionary keeps the checked path. Reads every
  // table and every string they name; never faults.
  static std::unique_ptr<const DictIndex> build(const dict::PhonemeDict& dict);

  // The bytes that the proof of `dict` may scan, and its records hold: twice
  // the file's data (not its length, which the holes of a sparse file make
  // as large as it likes), and never more than kMaxIndexBytes.
  static uint64_t budget(const dict::PhonemeDict& dict);

  // The prepared readings of `word` (compared as bytes, used as given).
  WordReading find(std::string_view word) const;

  // The length in bytes of the longest key: no longer piece can be found.
  size_t longest_key() const { return longest_key_; }

  // A bound on the keys that `text` starts with: no key that is a prefix of
  // `text` is longer than the result. The walk along `text` stops at the
  // first prefix that begins no key, which a filter of all the keys'
  // prefixes tells, with a few false positives that only lengthen the walk.
  size_t key_prefix_reach(std::string_view text) const;
  // Heap bytes held by the index.
  size_t memory_bytes() const;

 private:
  // Each key has one record in records_, laid out so that a found word costs
  // the slot and one record, its key and readings side by side:
  //   u32 key length, u32 flags, then for each text of the record its u32
  //   length (merged: 1 text; common: 4: vi, vi_clean, en, dual; a key in
  //   both tables is a merged one, since its pair is never asked for),
  //   then the key's bytes and the texts' bytes.
  // The readings are copied out of the mapping once, here, already cleaned.
  struct Slot {
    uint32_t tag = 0;     // the upper half of the hash
    uint32_t record = 0;  // offset of the record + 1; 0 marks an empty slot
  };
  enum : uint32_t {
    kInMerged = 1,
    kInCommon = 2,
    kEnglish = 4,
    kViEmpty = 8,
    kEnEmpty = 16,
  };

  // Insertions may probe this many slots per slot, all together.
  static constexpr size_t kProbesPerKey = 4;

  DictIndex() = default;
  uint64_t hash(std::string_view word) const { return util::hash::hash_bytes(word, key_); }
  const char* find_record(std::string_view word, uint64_t hash) const;

  // The steps of build() after the proof of the common table: room for
  // `keys` keys, then one record per key, then the prefix filter over the
  // recorded keys, then the table of the one-byte ASCII keys.
  void make_slots(size_t keys);
  // False when the records have grown past `limit` bytes or the probes past
  // their bound: the index is then given up.
  bool add_record(std::string_view key, const WordReading& reading, uint64_t limit);
  void make_prefix_filter();
  void make_ascii_table();

  void add_prefix(uint64_t prefix_hash);
  bool may_begin_key(uint64_t prefix_hash) const;
  // The number of texts of the record at `rec`, its key, and its size.
  static size_t record_texts(const char* rec);
  static std::string_view record_key(const char* rec);
  static size_t record_size(const char* rec);

  std::vector<Slot> slots_;
  std::string records_;
  // A filter of every prefix of every key: two bits in one 64-bit word per
  // prefix, chosen by the prefix's rolling hash.
  std::vector<uint64_t> prefix_filter_;
  int prefix_shift_ = 64;
  // The record of each one-byte ASCII key (offset + 1), or 0.
  std::array<uint32_t, 128> ascii_records_{};
  size_t mask_ = 0;
  size_t longest_key_ = 0;
  size_t key_bytes_ = 0;  // of all the keys together
  size_t probes_ = 0;     // made by the insertions so far
  uint64_t key_ = 0;      // of the hashes, random per index
};

}  // namespace qel::g2p

#endif  // QEL_G2P_DICT_INDEX_H_
