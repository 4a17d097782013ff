// The registry of the dictionaries that live engines share, keyed by the
// file's version, and its fork handlers.
//
// Tested by shared_dictionary_test.cc and tests/pypy/test_open.py.
#include "g2p/shared_dictionary.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace g2p {
namespace {

struct Entry {
  FileIdentity file;
  bool indexed;
  std::weak_ptr<const SharedDictionary> dictionary;
};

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

// The live dictionary of `file`, or nullptr. Drops the entries of
// dictionaries that no engine holds any longer. Called with mu held.
std::shared_ptr<const SharedDictionary> find_live(Registry& r, const FileIdentity& file,
                                                 bool indexed) {
  std::shared_ptr<const SharedDictionary> found;
  std::erase_if(r.entries, [&](const Entry& e) {
    std::shared_ptr<const SharedDictionary> d = e.dictionary.lock();
    if (d && e.file == file && e.indexed == indexed) found = std::move(d);
    return e.dictionary.expired();
  });
  return found;
}

}  // namespace

std::variant<std::shared_ptr<const SharedDictionary>, IoError> SharedDictionary::open(
    std::string_view path, bool indexed) {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    // pthread_atfork fails only for want of memory.
    if (::pthread_atfork(lock_before_fork, unlock_after_fork, unlock_after_fork) != 0) {
      throw std::bad_alloc();
    }
  });
  FileIdentity identity;
  std::optional<PhonemeDict> dict;
  {
    std::variant<OpenFile, IoError> opened = OpenFile::open(path);
    if (IoError* error = std::get_if<IoError>(&opened)) return *error;
    const OpenFile& file = std::get<OpenFile>(opened);
    identity = file.identity();
    {
      std::lock_guard<std::mutex> lock(registry().mu);
      if (auto live = find_live(registry(), identity, indexed)) return live;
    }
    std::variant<Mapping, IoError> mapping = file.map();
    if (IoError* error = std::get_if<IoError>(&mapping)) return *error;
    std::variant<PhonemeDict, IoError> read =
        PhonemeDict::from_mapping(std::move(std::get<Mapping>(mapping)));
    if (IoError* error = std::get_if<IoError>(&read)) return *error;
    dict.emplace(std::move(std::get<PhonemeDict>(read)));
  }  // the descriptor closes once the header has been read

  // The proof and the index, with no lock held: another thread that opens
  // the same file meanwhile does the same, and one of the two is kept.
  std::unique_ptr<const DictIndex> index;
  if (indexed) index = DictIndex::build(*dict);
  // Not make_shared: the memory of a dictionary goes with its last engine,
  // while a weak pointer to it may stay in the registry a little longer.
  std::shared_ptr<const SharedDictionary> made(
      new SharedDictionary(std::move(*dict), std::move(index)));

  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto live = find_live(r, identity, indexed)) return live;  // `made` goes after the lock
  r.entries.push_back(Entry{identity, indexed, made});
  return made;
}

size_t SharedDictionary::shared_bytes() const {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t mapped = std::max<size_t>(dict_.file_length(), 1);
  return (mapped + page - 1) / page * page + (index_ ? index_->memory_bytes() : 0);
}

}  // namespace g2p
