// The lexicon: the cached lookups through which the stages read a checked
// dictionary, the index that answers a sound one, and the caches' upkeep.
//
// Tested by lexicon_test.cc.
#include "g2p/lexicon.h"

#include <algorithm>

namespace qel::g2p {
namespace {

constexpr size_t kMergedCacheRoom = 2048;
constexpr size_t kCommonCacheRoom = 1024;
constexpr size_t kSegmentCacheRoom = 512;

}  // namespace

// A cache and its miss set share hash keys; each such pair, and the segment
// cache, has keys of its own.
Lexicon::Lexicon(std::shared_ptr<const SharedDictionary> shared, bool indexed)
    : Lexicon(std::move(shared), indexed, util::SipHasher::with_random_keys(),
              util::SipHasher::with_random_keys()) {}

Lexicon::Lexicon(std::shared_ptr<const SharedDictionary> shared, bool indexed,
                 const util::SipHasher& merged_keys, const util::SipHasher& common_keys)
    : shared_(std::move(shared)),
      dict_(shared_->dict()),
      index_(indexed ? shared_->index() : nullptr),
      merged_cache_(merged_keys, kMergedCacheLimit, util::WhenFull::kEmpty, kMergedCacheRoom),
      common_cache_(common_keys, kCommonCacheLimit, util::WhenFull::kEmpty, kCommonCacheRoom),
      merged_misses_(merged_keys, kMissSetLimit, util::WhenFull::kKeep),
      common_misses_(common_keys, kMissSetLimit, util::WhenFull::kKeep),
      segment_cache_(util::SipHasher::with_random_keys(), kSegmentCacheLimit, kSegmentCacheRoom) {}

Lexicon::~Lexicon() {
  // The mapping goes first (with the last lexicon of the file); every cache
  // entry is an owned copy, so freeing the caches afterwards touches nothing
  // inside it.
  shared_.reset();
}

namespace {

// The shared steps of the two cached lookups: the cache, then the miss set,
// then the search with no lock held, then the outcome remembered. Each step
// takes and leaves its cache's lock by itself. `search` yields the table's
// result as an owned value, or nothing.
template <class V, class Search>
std::optional<V> cached_lookup(util::Cache<V>& cache, util::KeySet& misses, std::atomic<uint64_t>& searches,
                               std::string_view word, Search search) {
  const uint64_t hash = cache.hash(word);  // a cache and its miss set share keys
  // Every path returns `found`, so the value is built in the caller's place
  // and never moved: a cache hit costs one copy out of the table.
  std::optional<V> found = cache.lookup(word, hash);
  if (found || misses.contains(word, hash)) return found;
  searches.fetch_add(1, std::memory_order_relaxed);
  found = search(word);
  if (found) {
    cache.remember(word, hash, *found);
  } else {
    misses.remember(word, hash, util::NoValue{});
  }
  return found;
}

}  // namespace

std::optional<std::string> Lexicon::cached_lookup_merged(std::string_view word) const {
  return cached_lookup(merged_cache_, merged_misses_, merged_searches_, word,
                       [this](std::string_view w) -> std::optional<std::string> {
                         if (auto r = dict_.lookup_merged(w)) return std::string(*r);
                         return std::nullopt;
                       });
}

std::optional<CommonReading> Lexicon::cached_lookup_common(std::string_view word) const {
  return cached_lookup(common_cache_, common_misses_, common_searches_, word,
                       [this](std::string_view w) -> std::optional<CommonReading> {
                         if (auto r = dict_.lookup_common(w)) {
                           return CommonReading{std::string(r->vi), std::string(r->en)};
                         }
                         return std::nullopt;
                       });
}

WordReading Lexicon::read_word(std::string_view word, CallTexts& texts) const {
  if (index_) return index_->find(word);
  StoredReadings stored = stored_readings(word);
  // The stored copies stay for the call: prepared texts may be views of them.
  auto hold = [&](std::string&& text) { return texts.keep(std::move(text)); };
  std::optional<std::string_view> merged;
  std::optional<dict::CommonView> common;
  if (stored.merged) merged = hold(std::move(*stored.merged));
  if (stored.common) {
    common = dict::CommonView{hold(std::move(stored.common->vi)), hold(std::move(stored.common->en))};
  }
  return prepare_readings(merged, common, hold);
}

size_t Lexicon::native_bytes() const {
  const size_t cache_room = merged_cache_.room_bytes() + common_cache_.room_bytes() +
                            merged_misses_.room_bytes() + common_misses_.room_bytes() +
                            segment_cache_.room_bytes();
  // Lexicons that share the file share its cost; the count may be a little
  // stale while other threads open or drop engines of it.
  const size_t sharing = static_cast<size_t>(std::max<long>(shared_.use_count(), 1));
  return sizeof(Lexicon) + cache_room + shared_->shared_bytes() / sharing;
}

void Lexicon::reset_after_fork() {
  merged_cache_.reset_after_fork();
  common_cache_.reset_after_fork();
  merged_misses_.reset_after_fork();
  common_misses_.reset_after_fork();
  segment_cache_.reset_after_fork();
}

}  // namespace qel::g2p
