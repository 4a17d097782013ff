// The registry of the dictionaries that live engines share, keyed by the
// file's version, and its fork handlers.
//
// Tested by shared_dictionary_test.cc and tests/pypy/test_open.py.
#include "g2p/shared_dictionary.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "util/fork_hooks.h"

namespace qel::g2p {
namespace {

// A dictionary whose file changed too recently for its identity to tell
// versions apart is shared only with an open that reads the same bytes: its
// entry keeps a hash of them.
struct Entry {
  dict::FileIdentity file;
  bool indexed;
  std::optional<size_t> content;  // set for a file that was recent when read
  std::weak_ptr<const SharedDictionary> dictionary;
};

// The most that a recent file is read whole to be compared; a larger one is
// not shared while it is recent.
constexpr uint64_t kMostComparedBytes = uint64_t{256} << 20;

std::optional<size_t> content_hash(const dict::Mapping& mapping) {
  if (mapping.length() > kMostComparedBytes) return std::nullopt;
  return std::hash<std::string_view>()(std::string_view(
      reinterpret_cast<const char*>(mapping.data()), static_cast<size_t>(mapping.length())));
}

struct Registry {
  // Held only to find, add or sweep entries, never while a file is proven,
  // and across fork(), so that the child never inherits the list half
  // changed.
  std::mutex mu;
  std::vector<Entry> entries;  // guarded by mu; few: one per open file
};

Registry& registry() {
  // Never destroyed: an engine may outlive static destruction.
  static Registry* const r = new Registry;
  return *r;
}

void lock_before_fork() { registry().mu.lock(); }
void unlock_after_fork() { registry().mu.unlock(); }

// The live dictionary of `file` whose content is `content` (for a file that
// is recent now: nullopt matches only entries of settled files), or
// nullptr. Drops the entries of dictionaries that no engine holds any
// longer. Called with mu held.
std::shared_ptr<const SharedDictionary> find_live(Registry& r, const dict::FileIdentity& file,
                                                 bool indexed, std::optional<size_t> content) {
  std::shared_ptr<const SharedDictionary> found;
  std::erase_if(r.entries, [&](const Entry& e) {
    std::shared_ptr<const SharedDictionary> d = e.dictionary.lock();
    if (d && e.file == file && e.indexed == indexed && e.content == content) found = std::move(d);
    return e.dictionary.expired();
  });
  return found;
}

timespec wall_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

bool identity_is_settled(const dict::FileIdentity& file, timespec now) {
  // A change stamps the file with the file system's clock, in steps as coarse
  // as two seconds (FAT; one on ext3 and some network file systems), and a
  // later change within the same step leaves the identity as it was. As in
  // version control ("racy" timestamps), an identity proves the version only
  // once its times are a whole window behind the time it is read; a time in
  // the future (a clock that differs from ours) never does.
  constexpr int64_t kWindowSeconds = 2;
  auto settled = [&](int64_t sec, int64_t nsec) {
    const int64_t behind = now.tv_sec - sec;
    return behind > kWindowSeconds || (behind == kWindowSeconds && nsec <= now.tv_nsec);
  };
  return settled(file.mtime_sec, file.mtime_nsec) && settled(file.ctime_sec, file.ctime_nsec);
}

dict::OpenResult<std::shared_ptr<const SharedDictionary>> SharedDictionary::open(
    std::string_view path, bool indexed) {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    util::add_fork_handlers({lock_before_fork, unlock_after_fork, unlock_after_fork});
  });
  dict::FileIdentity identity;
  bool recent = false;
  std::optional<size_t> content;  // for a recent file: the bytes that were read
  std::optional<dict::PhonemeDict> dict;
  {
    dict::OpenResult<dict::OpenFile> opened = dict::OpenFile::open(path);
    if (dict::IoError* error = std::get_if<dict::IoError>(&opened)) return *error;
    const dict::OpenFile& file = std::get<dict::OpenFile>(opened);
    identity = file.identity();
    recent = !identity_is_settled(identity, wall_clock_now());
    if (!recent) {
      std::lock_guard<std::mutex> lock(registry().mu);
      if (auto live = find_live(registry(), identity, indexed, std::nullopt)) return live;
    }
    dict::OpenResult<dict::Mapping> mapping = file.map();
    if (dict::IoError* error = std::get_if<dict::IoError>(&mapping)) return *error;
    if (recent) {
      // Compared with what live engines read, before anything is read from it.
      content = content_hash(std::get<dict::Mapping>(mapping));
      if (content) {
        std::lock_guard<std::mutex> lock(registry().mu);
        if (auto live = find_live(registry(), identity, indexed, content)) return live;
      }
    }
    dict::OpenResult<dict::PhonemeDict> read =
        dict::PhonemeDict::from_mapping(std::move(std::get<dict::Mapping>(mapping)));
    if (dict::IoError* error = std::get_if<dict::IoError>(&read)) return *error;
    dict.emplace(std::move(std::get<dict::PhonemeDict>(read)));
  }  // the descriptor closes once the header has been read

  // The proof and the index, with no lock held: another thread that opens
  // the same file meanwhile does the same, and one of the two is kept.
  std::unique_ptr<const DictIndex> index;
  if (indexed) index = DictIndex::build(*dict);
  // Not make_shared: the memory of a dictionary goes with its last engine,
  // while a weak pointer to it may stay in the registry a little longer.
  std::shared_ptr<const SharedDictionary> made(
      new SharedDictionary(std::move(*dict), std::move(index)));

  // A recent file is shared only if its bytes did not change while they
  // were read, and are known.
  if (recent && (!content || content_hash(made->dict().mapping()) != content)) return made;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto live = find_live(r, identity, indexed, content)) return live;  // `made` goes after the lock
  r.entries.push_back(Entry{identity, indexed, content, made});
  return made;
}

size_t SharedDictionary::shared_bytes() const {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t mapped = std::max<size_t>(dict_.file_length(), 1);
  return (mapped + page - 1) / page * page + (index_ ? index_->memory_bytes() : 0);
}

}  // namespace qel::g2p
