// The engine: its opening and closing, the cached lookups through which the
// stages read the dictionary, and the caches' upkeep.
//
// Tested by engine_test.cc.
#include "g2p/engine.h"

#include <algorithm>
#include <variant>

#include "g2p/live_engines.h"

namespace g2p {
namespace {

constexpr size_t kMergedCacheRoom = 2048;
constexpr size_t kCommonCacheRoom = 1024;
constexpr size_t kSegmentCacheRoom = 512;

}  // namespace

OpenResult G2PEngine::open(std::string_view path, Lookups lookups) {
  const bool indexed = lookups == Lookups::kIndexedWhenSound;
  std::variant<std::shared_ptr<const SharedDictionary>, IoError> opened =
      SharedDictionary::open(path, indexed);
  OpenResult result;
  if (IoError* error = std::get_if<IoError>(&opened)) {
    result.error = *error;
  } else {
    // The file is closed by now; the caches come after it.
    result.engine.reset(new G2PEngine(
        std::move(std::get<std::shared_ptr<const SharedDictionary>>(opened)), indexed));
  }
  return result;
}

// A cache and its miss set share hash keys; each such pair, and the segment
// cache, has keys of its own.
G2PEngine::G2PEngine(std::shared_ptr<const SharedDictionary> shared, bool indexed)
    : G2PEngine(std::move(shared), indexed, SipHasher::with_random_keys(),
                SipHasher::with_random_keys()) {}

G2PEngine::G2PEngine(std::shared_ptr<const SharedDictionary> shared, bool indexed,
                     const SipHasher& merged_keys, const SipHasher& common_keys)
    : shared_(std::move(shared)),
      dict_(shared_->dict()),
      index_(indexed ? shared_->index() : nullptr),
      merged_cache_(merged_keys, kMergedCacheLimit, WhenFull::kEmpty, kMergedCacheRoom),
      common_cache_(common_keys, kCommonCacheLimit, WhenFull::kEmpty, kCommonCacheRoom),
      merged_misses_(merged_keys, kMissSetLimit, WhenFull::kKeep),
      common_misses_(common_keys, kMissSetLimit, WhenFull::kKeep),
      segment_cache_(SipHasher::with_random_keys(), kSegmentCacheLimit, kSegmentCacheRoom) {
  add_live_engine(this, [](void* engine) { static_cast<G2PEngine*>(engine)->reset_after_fork(); });
}

G2PEngine::~G2PEngine() {
  remove_live_engine(this);
  // The mapping goes first (with the last engine of the file); every cache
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
std::optional<V> cached_lookup(Cache<V>& cache, KeySet& misses, std::atomic<uint64_t>& searches,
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
    misses.remember(word, hash, NoValue{});
  }
  return found;
}

}  // namespace

std::optional<std::string> G2PEngine::cached_lookup_merged(std::string_view word) const {
  return cached_lookup(merged_cache_, merged_misses_, merged_searches_, word,
                       [this](std::string_view w) -> std::optional<std::string> {
                         if (auto r = dict_.lookup_merged(w)) return std::string(*r);
                         return std::nullopt;
                       });
}

std::optional<CommonReading> G2PEngine::cached_lookup_common(std::string_view word) const {
  return cached_lookup(common_cache_, common_misses_, common_searches_, word,
                       [this](std::string_view w) -> std::optional<CommonReading> {
                         if (auto r = dict_.lookup_common(w)) {
                           return CommonReading{std::string(r->vi), std::string(r->en)};
                         }
                         return std::nullopt;
                       });
}

WordReading G2PEngine::read_word(std::string_view word, CallTexts& texts) const {
  if (index_) return index_->find(word);
  StoredReadings stored = stored_readings(word);
  // The stored copies stay for the call: prepared texts may be views of them.
  auto hold = [&](std::string&& text) { return texts.keep(std::move(text)); };
  std::optional<std::string_view> merged;
  std::optional<CommonView> common;
  if (stored.merged) merged = hold(std::move(*stored.merged));
  if (stored.common) {
    common = CommonView{hold(std::move(stored.common->vi)), hold(std::move(stored.common->en))};
  }
  return prepare_readings(merged, common, hold);
}

size_t G2PEngine::cache_room_bytes() const {
  return merged_cache_.room_bytes() + common_cache_.room_bytes() + merged_misses_.room_bytes() +
         common_misses_.room_bytes() + segment_cache_.room_bytes();
}

size_t G2PEngine::native_bytes() const {
  // Engines that share the file share its cost; the count may be a little
  // stale while other threads open or drop engines of it.
  const size_t sharing = static_cast<size_t>(std::max<long>(shared_.use_count(), 1));
  return sizeof(G2PEngine) + cache_room_bytes() + shared_->shared_bytes() / sharing;
}

void G2PEngine::reset_after_fork() {
  merged_cache_.reset_after_fork();
  common_cache_.reset_after_fork();
  merged_misses_.reset_after_fork();
  common_misses_.reset_after_fork();
  segment_cache_.reset_after_fork();
}

EngineStats G2PEngine::stats() const {
  EngineStats s;
  s.merged_cache = merged_cache_.size();
  s.common_cache = common_cache_.size();
  s.merged_misses = merged_misses_.size();
  s.common_misses = common_misses_.size();
  s.segment_cache = segment_cache_.size();
  s.room = merged_cache_.room() + common_cache_.room() + merged_misses_.room() +
           common_misses_.room() + segment_cache_.room();
  s.merged_searches = merged_searches_.load(std::memory_order_relaxed);
  s.common_searches = common_searches_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace g2p
