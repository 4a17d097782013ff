// SharedDictionary: what every engine of one dictionary file shares and
// nothing changes: the mapping, the header and the index of a file proven
// sound. Engines that open one version of one file (FileIdentity) while
// another engine holds it get the same SharedDictionary, and the last one
// to go unmaps it; each engine keeps caches of its own.
//
// A file renamed over the old one, or written in place, is another version:
// later engines open it afresh, while engines made before keep what they
// opened. Concurrent opens of one file never wait for one another's proof:
// each that finds nothing proves and indexes the file itself, and the first
// to finish is kept (the others drop theirs and share it). A process forked
// while another thread opens a file finds the registry unlocked.
//
// Tested by shared_dictionary_test.cc and tests/pypy/test_open.py.
#ifndef QEL_G2P_SHARED_DICTIONARY_H_
#define QEL_G2P_SHARED_DICTIONARY_H_

#include <time.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

#include "dict/mapped_file.h"
#include "dict/phoneme_dict.h"
#include "g2p/dict_index.h"

namespace qel::g2p {

class SharedDictionary {
 public:
  // The dictionary at `path`: the one that live engines already share when
  // the file is the same version, else a new mapping, indexed when
  // `indexed` and proven sound. Engines that asked for no index share only
  // among themselves.
  static dict::OpenResult<std::shared_ptr<const SharedDictionary>> open(
      std::string_view path, bool indexed);

  SharedDictionary(dict::PhonemeDict dict, std::unique_ptr<const DictIndex> index)
      : dict_(std::move(dict)), index_(std::move(index)) {}

  const dict::PhonemeDict& dict() const { return dict_; }
  // The index of a dictionary proven sound, or nullptr (checked lookups).
  const DictIndex* index() const { return index_.get(); }

  // The bytes held for all the engines that share it: the mapping's pages
  // and the index's heap.
  size_t shared_bytes() const;

 private:
  dict::PhonemeDict dict_;
  std::unique_ptr<const DictIndex> index_;
};

// Whether `file`'s identity, taken at `now` (the wall clock), tells its
// version apart from any later change: its modification and change times
// lie a whole window of file-system clock steps behind `now`. A recent
// file is shared only with opens that read the same bytes.
bool identity_is_settled(const dict::FileIdentity& file, timespec now);

}  // namespace qel::g2p

#endif  // QEL_G2P_SHARED_DICTIONARY_H_
