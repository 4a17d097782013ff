// DictProof: the proof, made once at open, that no lookup in a dictionary can
// fault, handing each entry's strings to its caller as it proves them.
//
// The checked reader (PhonemeDict) tests every position before it reads it.
// No test can fail on a dictionary in which
//   - every entry of both tables lies inside the file,
//   - every string that an entry names starts inside the file (or at its end),
//   - the keys of each table strictly increase in the order the search
//     compares them (after unreadable keys have become the empty text);
// there the binary search finds exactly the entry whose key equals the word,
// and nothing else, and never touches a byte outside the file. The proof
// checks exactly that, and hands over each entry's strings read as the
// checked reader reads them, so that whoever builds on the proof (the index,
// g2p/dict_index.h) answers every lookup as the checked search would without
// knowing the file's layout.
//
// Proving costs what its caller allows (Limits): a file can name far more
// entries than it holds data for (holes read as zeros) and make entries name
// overlapping or shared strings, so that the proof would read far more bytes
// than the file holds. Past a limit the proof gives up, as on a dictionary
// that is not sound.
//
// Tested by dict_proof_test.cc (what it hands over, its limits) and
// dict_index_test.cc (it refuses exactly the dictionaries on which the
// checked path faults).
#ifndef QEL_DICT_DICT_PROOF_H_
#define QEL_DICT_DICT_PROOF_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "dict/phoneme_dict.h"

namespace qel::dict {

class DictProof {
 public:
  struct Limits {
    uint64_t max_entries;      // of both tables together
    uint64_t max_table_bytes;  // of each table, in the entries a search can read
    uint64_t max_scanned;      // of strings read, both tables together
  };

  // The proof of `dict`, begun: nothing when an entry that a search can read
  // lies outside the file or the tables pass `limits`. `dict` must outlive
  // the proof and the views it hands over.
  static std::optional<DictProof> begin(const PhonemeDict& dict, const Limits& limits);

  // The entries of each table that a search can read, and the proof walks.
  uint32_t merged_entries() const { return merged_.entries; }
  uint32_t common_entries() const { return common_.entries; }

  // Proves one table entry by entry, in file order, calling
  // `visit(key, reading)` (merged) or `visit(key, CommonView)` (common) with
  // each entry's strings as soon as that entry is proven; `visit` returns
  // false to give up. True when the whole table is proven and visited. Each
  // table is proven once; the limit on strings read spans both.
  template <class Visit>
  bool prove_merged(Visit&& visit) {
    std::string_view s[3];
    for (uint32_t k = 0; k < merged_.entries; ++k) {
      if (!prove_entry(merged_, k, s) || !visit(s[0], s[1])) return false;
    }
    return true;
  }
  template <class Visit>
  bool prove_common(Visit&& visit) {
    std::string_view s[3];
    for (uint32_t k = 0; k < common_.entries; ++k) {
      if (!prove_entry(common_, k, s) || !visit(s[0], CommonView{s[1], s[2]})) return false;
    }
    return true;
  }

 private:
  struct Table {
    uint64_t base;
    uint32_t entries;  // that a search can read
    uint32_t strings;  // per entry: the key and its readings
    std::string_view previous_key;
  };

  DictProof(const PhonemeDict& dict, uint64_t max_scanned)
      : dict_(&dict), max_scanned_(max_scanned) {}

  // Reads the strings of entry k of `t` into `strings`: false unless each is
  // readable, within the limit on bytes read, and the key follows the key
  // before it.
  bool prove_entry(Table& t, uint32_t k, std::string_view* strings);
  // String number i as get_string reads it, or nothing where get_string
  // would fault; counts the bytes read.
  std::optional<std::string_view> string_if_inside(uint32_t i);

  const PhonemeDict* dict_;
  uint64_t max_scanned_;
  uint64_t scanned_ = 0;
  Table merged_{};
  Table common_{};
};

}  // namespace qel::dict

#endif  // QEL_DICT_DICT_PROOF_H_
