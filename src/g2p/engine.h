// G2PEngine: one opened phoneme dictionary, five memo caches, and the
// text-to-phoneme pipeline. This header declares what the engine offers; the
// stages keep their helpers to themselves.
//
// After open() the dictionary never changes; only the caches do. Every cache
// has its own reader-writer lock, which each of its operations takes and
// leaves by itself (cache.h): so no code path holds two of them at once, and
// no lock is held during a dictionary search. The caches change only the cost
// of a conversion, never its result. Any number of threads may call the const
// operations on one engine at once.
//
// The pipeline stages live in files of their own: tokenize.cc (words and
// punctuation), tagged_span.cc (<en>...</en> spans), propagate.cc (language
// of "common" words), segment.cc and spell.cc (words missing from the
// dictionary), phonemize.cc (the conversion and token output) and
// assemble.cc (final assembly). The stages that read words through the
// engine are declared in stages.h; propagation (propagate.h) and the final
// assembly (assemble.h) need no engine. What each stage makes of the
// readings a word has in the dictionary is in readings.h; the dictionary
// file, its format and its opening are in phoneme_dict.h.
//
// A dictionary proven sound when it is opened is answered from an index
// (dict_index.h) instead of the lookup caches; the others keep the cached,
// checked lookups. The engines of one file share its mapping and index
// (shared_dictionary.h); each has caches of its own.
//
// Tested by engine_test.cc (opening, cached lookups), dict_index_test.cc (the
// two ways of looking up against each other) and, stage by stage, by the
// test file named after each stage.
#ifndef QEL_G2P_ENGINE_H_
#define QEL_G2P_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cache.h"
#include "g2p/dict_index.h"
#include "dict/phoneme_dict.h"
#include "g2p/readings.h"
#include "g2p/shared_dictionary.h"
#include "g2p/token.h"

namespace g2p {

class G2PEngine;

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

struct OpenResult {
  std::unique_ptr<G2PEngine> engine;  // set on success
  std::optional<IoError> error;       // set on failure
};

// Read-only figures about the caches, for tests (G2PEngine::stats).
struct EngineStats {
  size_t merged_cache = 0;
  size_t common_cache = 0;
  size_t merged_misses = 0;
  size_t common_misses = 0;
  size_t segment_cache = 0;
  size_t room = 0;  // entries the five tables take without growing
  uint64_t merged_searches = 0;  // binary searches of the merged table
  uint64_t common_searches = 0;  // binary searches of the common table
};

class G2PEngine {
 public:
  static constexpr size_t kMergedCacheLimit = 10000;
  static constexpr size_t kCommonCacheLimit = 5000;
  static constexpr size_t kMissSetLimit = 50000;
  static constexpr size_t kSegmentCacheLimit = 5000;

  // How lookups are answered. kIndexedWhenSound proves the dictionary sound
  // when it is opened and then answers from an index (dict_index.h), without
  // the caches; a dictionary that fails the proof, or kChecked, goes through
  // the cached lookups and the checked binary search.
  enum class Lookups { kIndexedWhenSound, kChecked };

  // Opens the dictionary at `path` (see OpenFile::open), or shares it with
  // the live engines of the same version of the file (shared_dictionary.h).
  static OpenResult open(std::string_view path, Lookups lookups = Lookups::kIndexedWhenSound);

  ~G2PEngine();
  G2PEngine(const G2PEngine&) = delete;
  G2PEngine& operator=(const G2PEngine&) = delete;

  // The phoneme string of `text`. Every text converts; a corrupt dictionary
  // can end the call with an InternalFault.
  std::string phonemize(std::string_view text) const;

  // Lookups through the caches. `word` is already lowercase and is used as
  // is. Results are owned copies, exactly as stored.
  std::optional<std::string> cached_lookup_merged(std::string_view word) const;
  std::optional<CommonReading> cached_lookup_common(std::string_view word) const;
  // What the dictionary holds for `word` (lowercase, used as is): its merged
  // reading, or else its common pair; the common table is looked up only
  // when the merged one lacks the word.
  StoredReadings stored_readings(std::string_view word) const;
  // What the contexts take from `word`'s readings (lowercase, used as is):
  // from the index, or prepared from stored_readings, which `texts` keeps.
  WordReading read_word(std::string_view word, CallTexts& texts) const;

  const PhonemeDict& dict() const { return dict_; }
  // The index of a dictionary proven sound, or nullptr (checked lookups).
  const DictIndex* index() const { return index_; }
  // What this engine and the engines that share its file hold.
  const SharedDictionary& shared() const { return *shared_; }

  // The bytes the caches allocate for their room when first written, on top
  // of sizeof(G2PEngine) and the mapping.
  size_t cache_room_bytes() const;
  // What the engine holds outside the interpreter's heap once it converts:
  // its record, its caches' room, and its share of what the engines of its
  // file share (the mapping's pages and the index, divided among them). The
  // cache entries come on top as the caches fill.
  size_t native_bytes() const;

  // In the child of a fork(), before anything else runs there: empties the
  // caches and gives them fresh locks (live_engines.h says why).
  void reset_after_fork();

  // For tests: the stages one at a time, and the caches' figures. A
  // conversion reaches the stages through phonemize() alone.
  //
  // Appends the tokens of `text` to `tokens`; they refer to `text` and to
  // `texts`.
  void tokenize(std::string_view text, std::vector<Token>& tokens, CallTexts& texts) const;
  // A reading of a word missing from the dictionary made of dictionary
  // pieces, memoised per lowercased word and tag; absent when none covers it.
  std::optional<std::string> segment_word(std::string_view surface, Lang lang) const;
  // The word read character by character.
  std::string spell_letters(std::string_view surface, Lang lang) const;
  EngineStats stats() const;

 private:
  G2PEngine(std::shared_ptr<const SharedDictionary> shared, bool indexed);
  G2PEngine(std::shared_ptr<const SharedDictionary> shared, bool indexed,
            const SipHasher& merged_keys, const SipHasher& common_keys);

  // The mapping and index, shared with the engines of the same file.
  std::shared_ptr<const SharedDictionary> shared_;
  const PhonemeDict& dict_;
  // Set for a dictionary proven sound: it answers every lookup, and the
  // lookup caches below stay empty.
  const DictIndex* const index_;
  // A cache and its miss set share hash keys, so that a lookup hashes its
  // word once for both.
  mutable Cache<std::string> merged_cache_;
  mutable Cache<CommonReading> common_cache_;
  mutable KeySet merged_misses_;
  mutable KeySet common_misses_;
  // Per lowercased word and tag: the segmentation, or its absence.
  mutable ShardedCache<std::optional<std::string>> segment_cache_;
  mutable std::atomic<uint64_t> merged_searches_{0};
  mutable std::atomic<uint64_t> common_searches_{0};
};

// Inline: every word of every text comes this way.
inline StoredReadings G2PEngine::stored_readings(std::string_view word) const {
  StoredReadings stored{cached_lookup_merged(word), std::nullopt};
  if (!stored.merged) stored.common = cached_lookup_common(word);
  return stored;
}

}  // namespace g2p

#endif  // QEL_G2P_ENGINE_H_
