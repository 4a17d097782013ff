#include "g2p/engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "g2p/unicode.h"

namespace g2p {
namespace {

constexpr size_t kMergedCacheRoom = 2048;
constexpr size_t kCommonCacheRoom = 1024;
constexpr size_t kSegmentCacheRoom = 512;

IoError os_error(int err) { return IoError{IoError::Kind::kOs, err}; }

// The file size from the open descriptor: statx, or fstat where the kernel
// or a seccomp filter refuses statx.
bool file_size(int fd, uint64_t* size, int* err) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &stx) == 0) {
    *size = stx.stx_size;
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) {
    *err = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unicode::Decoded d = unicode::decode(s, i);
    if (d.cp == unicode::kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace

std::string IoError::message() const {
  switch (kind) {
    case Kind::kInvalidInput:
      return "file name contained an unexpected NUL byte";
    case Kind::kInvalidData:
      return "Invalid dictionary format";
    case Kind::kOs: {
      char buf[256];
      const char* text = ::strerror_r(os_errno, buf, sizeof buf);
      return to_valid_utf8(text) + " (os error " + std::to_string(os_errno) + ")";
    }
  }
  return {};
}

OpenResult G2PEngine::open(std::string_view path) {
  OpenResult result;
  if (path.find('\0') != std::string_view::npos) {
    result.error = IoError{IoError::Kind::kInvalidInput};
    return result;
  }
  const std::string cpath(path);
  int fd;
  do {
    fd = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = os_error(errno);
    return result;
  }

  uint64_t size = 0;
  int err = 0;
  if (!file_size(fd, &size, &err)) {
    ::close(fd);
    result.error = os_error(err);
    return result;
  }
  // The platform refuses an empty mapping, so an empty file maps one byte;
  // the recorded length stays 0 and the byte is never read.
  const size_t mapped_length = size == 0 ? 1 : static_cast<size_t>(size);
  void* data = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    err = errno;
    ::close(fd);
    result.error = os_error(err);
    return result;
  }
  Mapping mapping(static_cast<const uint8_t*>(data), size, mapped_length);

  // The length test comes first, so the bytes of a short file are never read.
  if (size < PhonemeDict::kHeaderSize || std::memcmp(data, "QELP", 4) != 0) {
    mapping.reset();
    ::close(fd);
    result.error = IoError{IoError::Kind::kInvalidData};
    return result;
  }
  PhonemeDict dict(std::move(mapping));
  ::close(fd);
  result.engine.reset(new G2PEngine(std::move(dict)));
  return result;
}

// A cache and its miss set share hash keys, so that a lookup hashes its word
// once for both probes; each such pair, and the segment cache, has keys of
// its own.
G2PEngine::G2PEngine(PhonemeDict dict) : G2PEngine(std::move(dict), SipHasher::with_random_keys(),
                                                   SipHasher::with_random_keys()) {}

G2PEngine::G2PEngine(PhonemeDict dict, const SipHasher& merged_keys, const SipHasher& common_keys)
    : dict_(std::move(dict)),
      merged_cache_{{}, StringMap<std::string>(merged_keys, kMergedCacheRoom)},
      common_cache_{{}, StringMap<CommonReading>(common_keys, kCommonCacheRoom)},
      merged_misses_{{}, StringSet(merged_keys)},
      common_misses_{{}, StringSet(common_keys)},
      segment_cache_{{}, StringMap<std::optional<std::string>>(SipHasher::with_random_keys(),
                                                              kSegmentCacheRoom)} {}

G2PEngine::~G2PEngine() {
  // The mapping goes first; every cache entry is an owned copy, so freeing
  // the caches afterwards touches nothing inside it.
  dict_.unmap();
}

// The shared steps of the two cached lookups: the cache under its read lock,
// then the miss set under its read lock, then the search with no lock held,
// then one write lock to remember the outcome. `search` yields the table's
// result as an owned value, or nothing.
template <class V, class Search>
std::optional<V> G2PEngine::cached_lookup(LockedMap<V>& cache, LockedSet& misses, size_t limit,
                                          std::atomic<uint64_t>& searches, std::string_view word,
                                          Search search) {
  const uint64_t hash = cache.map.hash(word);  // a cache and its miss set share keys
  {
    ReadGuard guard(cache.lock);
    if (const V* found = cache.map.find(word, hash)) return *found;
  }
  {
    ReadGuard guard(misses.lock);
    if (misses.set.find(word, hash) != nullptr) return std::nullopt;
  }
  searches.fetch_add(1, std::memory_order_relaxed);
  std::optional<V> found = search(word);
  if (found) {
    std::string key(word);
    V value = *found;
    WriteGuard guard(cache.lock);
    if (cache.map.size() >= limit) cache.map.clear();
    cache.map.insert_or_assign(std::move(key), std::move(value));
    return found;
  }
  std::string key(word);
  WriteGuard guard(misses.lock);
  if (misses.set.size() < kMissSetLimit) misses.set.insert_or_assign(std::move(key), NoValue{});
  return std::nullopt;
}

std::optional<std::string> G2PEngine::cached_lookup_merged(std::string_view word) const {
  return cached_lookup(merged_cache_, merged_misses_, kMergedCacheLimit, merged_searches_, word,
                       [this](std::string_view w) -> std::optional<std::string> {
                         if (auto r = dict_.lookup_merged(w)) return std::string(*r);
                         return std::nullopt;
                       });
}

std::optional<CommonReading> G2PEngine::cached_lookup_common(std::string_view word) const {
  return cached_lookup(common_cache_, common_misses_, kCommonCacheLimit, common_searches_, word,
                       [this](std::string_view w) -> std::optional<CommonReading> {
                         if (auto r = dict_.lookup_common(w)) {
                           return CommonReading{std::string(r->vi), std::string(r->en)};
                         }
                         return std::nullopt;
                       });
}

EngineStats G2PEngine::stats() const {
  EngineStats s;
  {
    ReadGuard g(merged_cache_.lock);
    s.merged_cache = merged_cache_.map.size();
  }
  {
    ReadGuard g(common_cache_.lock);
    s.common_cache = common_cache_.map.size();
  }
  {
    ReadGuard g(merged_misses_.lock);
    s.merged_misses = merged_misses_.set.size();
  }
  {
    ReadGuard g(common_misses_.lock);
    s.common_misses = common_misses_.set.size();
  }
  {
    ReadGuard g(segment_cache_.lock);
    s.segment_cache = segment_cache_.map.size();
  }
  s.merged_searches = merged_searches_.load(std::memory_order_relaxed);
  s.common_searches = common_searches_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace g2p
