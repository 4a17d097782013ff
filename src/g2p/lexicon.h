// Lexicon: everything the stages of a conversion read words through, and
// all the state an engine keeps: the dictionary, the index of a dictionary
// proven sound, the four lookup caches and the segmentation memo. Each stage
// takes the lexicon as a parameter (stages.h); none of them knows the engine
// (engine.h), which only owns a lexicon and hands it to the conversion.
//
// After it is made the dictionary never changes; only the caches do. Every
// cache has its own reader-writer lock, which each of its operations takes
// and leaves by itself (cache.h): so no code path holds two of them at once,
// and no lock is held during a dictionary search. The caches change only the
// cost of a conversion, never its result; any number of threads may call
// the const operations at once.
//
// A dictionary proven sound when it is opened is answered from an index
// (dict_index.h) instead of the lookup caches; the others keep the cached,
// checked lookups. The lexicons of one file share its mapping and index
// (shared_dictionary.h); each has caches of its own.
//
// Tested by lexicon_test.cc (the cached lookups and their limits),
// dict_index_test.cc (the two ways of looking up against each other) and
// segment_test.cc (the memo).
#ifndef QEL_G2P_LEXICON_H_
#define QEL_G2P_LEXICON_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dict/phoneme_dict.h"
#include "g2p/dict_index.h"
#include "g2p/readings.h"
#include "g2p/shared_dictionary.h"
#include "util/cache.h"

namespace qel::g2p {

class G2PEngine;
struct EngineStats;
namespace test_hooks {
EngineStats stats(const G2PEngine& engine);  // test_hooks.h
}  // namespace test_hooks

// The texts that one conversion makes and its tokens refer to: readings
// prepared from the cached lookups' copies (checked dictionary) and the
// contents of tagged spans. Each keeps its address until the call ends.
// Also the call's reusable buffers, so that a word costs no allocation.
class CallTexts {
 public:
  std::string_view keep(std::string&& text) {
    owned_.push_back(std::make_unique<std::string>(std::move(text)));
    return *owned_.back();
  }
  std::string lower;        // the word being looked up, lowercased
  std::string segment_key;  // word "_" tag

 private:
  std::vector<std::unique_ptr<std::string>> owned_;
};

// Per lowercased word and tag: the segmentation, or its absence.
using SegmentMemo = util::ShardedCache<std::optional<std::string>>;

class Lexicon {
 public:
  static constexpr size_t kMergedCacheLimit = 10000;
  static constexpr size_t kCommonCacheLimit = 5000;
  static constexpr size_t kMissSetLimit = 50000;
  static constexpr size_t kSegmentCacheLimit = 5000;

  // Reads `shared`: through its index when `indexed` and it has one, else
  // through the cached, checked lookups.
  Lexicon(std::shared_ptr<const SharedDictionary> shared, bool indexed);
  ~Lexicon();
  Lexicon(const Lexicon&) = delete;
  Lexicon& operator=(const Lexicon&) = delete;

  // What the contexts take from `word`'s readings (lowercase, used as is):
  // from the index, or prepared from stored_readings, which `texts` keeps.
  // The one way the stages read the dictionary.
  WordReading read_word(std::string_view word, CallTexts& texts) const;

  // Lookups through the caches. `word` is already lowercase and is used as
  // is. Results are owned copies, exactly as stored.
  std::optional<std::string> cached_lookup_merged(std::string_view word) const;
  std::optional<CommonReading> cached_lookup_common(std::string_view word) const;
  // What the dictionary holds for `word` (lowercase, used as is): its merged
  // reading, or else its common pair; the common table is looked up only
  // when the merged one lacks the word.
  StoredReadings stored_readings(std::string_view word) const;

  // The segmentation memo, which segment.cc fills; it is the lexicon's so
  // that it lives, and is reset after a fork, with the other caches.
  SegmentMemo& segment_memo() const { return segment_cache_; }

  const dict::PhonemeDict& dict() const { return dict_; }
  // The index of a dictionary proven sound, or nullptr (checked lookups).
  const DictIndex* index() const { return index_; }
  // What this lexicon and the lexicons that share its file hold.
  const SharedDictionary& shared() const { return *shared_; }

  // What the lexicon holds outside the interpreter's heap once it converts:
  // its record, its caches' room (allocated when first written), and its
  // share of what the lexicons of its file share.
  size_t native_bytes() const;

  // In the child of a fork(): empties the caches and gives them fresh locks.
  void reset_after_fork();

 private:
  friend EngineStats test_hooks::stats(const G2PEngine& engine);

  // The mapping and index, shared with the lexicons of the same file.
  std::shared_ptr<const SharedDictionary> shared_;
  const dict::PhonemeDict& dict_;
  // Set for a dictionary proven sound: it answers every lookup, and the
  // lookup caches below stay empty.
  const DictIndex* const index_;
  // A cache and its miss set share hash keys, so that a lookup hashes its
  // word once for both.
  mutable util::Cache<std::string> merged_cache_;
  mutable util::Cache<CommonReading> common_cache_;
  mutable util::KeySet merged_misses_;
  mutable util::KeySet common_misses_;
  mutable SegmentMemo segment_cache_;
  mutable std::atomic<uint64_t> merged_searches_{0};
  mutable std::atomic<uint64_t> common_searches_{0};

  Lexicon(std::shared_ptr<const SharedDictionary> shared, bool indexed,
          const util::SipHasher& merged_keys, const util::SipHasher& common_keys);
};

// Inline: every word of every text on a checked dictionary comes this way.
inline StoredReadings Lexicon::stored_readings(std::string_view word) const {
  StoredReadings stored{cached_lookup_merged(word), std::nullopt};
  if (!stored.merged) stored.common = cached_lookup_common(word);
  return stored;
}

}  // namespace qel::g2p

#endif  // QEL_G2P_LEXICON_H_
