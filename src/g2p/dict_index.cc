// DictIndex: the build of its records, prefix filter and ASCII table from
// what the proof of a dictionary hands over, and the lookups that read them.
//
// Tested by dict_index_test.cc.
#include "g2p/dict_index.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "dict/dict_proof.h"
#include "util/coding.h"
#include "util/hash.h"
#include "util/string_table.h"

namespace qel::g2p {

size_t DictIndex::record_texts(const char* rec) {
  const uint32_t flags = util::decode_fixed32(rec + 4);
  return (flags & kInMerged ? 1 : 0) + (flags & kInCommon ? 4 : 0);
}

std::string_view DictIndex::record_key(const char* rec) {
  return std::string_view(rec + 8 + 4 * record_texts(rec), util::decode_fixed32(rec));
}

size_t DictIndex::record_size(const char* rec) {
  const size_t texts = record_texts(rec);
  size_t size = 8 + 4 * texts + util::decode_fixed32(rec);
  for (size_t k = 0; k < texts; ++k) size += util::decode_fixed32(rec + 8 + 4 * k);
  return size;
}

void DictIndex::add_prefix(uint64_t prefix_hash) {
  const uint64_t f = util::hash::spread(prefix_hash);
  prefix_filter_[f >> prefix_shift_] |= (uint64_t{1} << (f & 63)) | (uint64_t{1} << ((f >> 6) & 63));
}

bool DictIndex::may_begin_key(uint64_t prefix_hash) const {
  const uint64_t f = util::hash::spread(prefix_hash);
  const uint64_t bits = (uint64_t{1} << (f & 63)) | (uint64_t{1} << ((f >> 6) & 63));
  return (prefix_filter_[f >> prefix_shift_] & bits) == bits;
}

size_t DictIndex::key_prefix_reach(std::string_view text) const {
  const size_t limit = std::min(text.size(), longest_key_);
  uint64_t h = util::hash::empty_prefix(key_);
  for (size_t p = 0; p < limit; ++p) {
    h = util::hash::extend(h, static_cast<unsigned char>(text[p]));
    if (!may_begin_key(h)) return p;
  }
  return limit;
}

const char* DictIndex::find_record(std::string_view word, uint64_t hash) const {
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.record == 0) return nullptr;
    if (s.tag != tag) continue;
    const char* rec = records_.data() + (s.record - 1);
    if (util::decode_fixed32(rec) != word.size()) continue;
    if (util::hash::same_bytes(record_key(rec).data(), word.data(), word.size())) return rec;
  }
}

uint64_t DictIndex::budget(const dict::PhonemeDict& dict) {
  return std::min(2 * dict.data_bytes() + kSmallFileBudget, kMaxIndexBytes);
}

std::unique_ptr<const DictIndex> DictIndex::build(const dict::PhonemeDict& dict) {
  // Entries may name overlapping or shared strings, so a file can make the
  // proof read, and the records copy, far more bytes than it holds. The
  // index is sized by the entries, which must be data the file holds, not
  // the holes of a sparse file (there, entries read as zeros, which name one
  // key again and again and fail the proof anyway).
  const uint64_t limit = budget(dict);
  std::optional<dict::DictProof> proof = dict::DictProof::begin(
      dict, {.max_entries = kMaxIndexedEntries,
             .max_table_bytes = dict.data_bytes() + kSmallFileBudget,
             .max_scanned = limit});
  if (!proof) return nullptr;

  // The common table is small: its keys wait until the merged table has been
  // recorded, so that a key in both is recorded once, as a merged key (its
  // pair is never asked for).
  std::vector<std::pair<std::string_view, dict::CommonView>> commons;
  if (!proof->prove_common([&](std::string_view key, dict::CommonView pair) {
        commons.emplace_back(key, pair);
        return true;
      })) {
    return nullptr;
  }

  std::unique_ptr<DictIndex> index(new DictIndex());
  index->key_ = util::random_hash_key();
  index->make_slots(size_t{proof->merged_entries()} + commons.size());
  // Texts that preparing one key makes; copied into its record at once.
  std::deque<std::string> made;
  auto hold = [&](std::string&& text) -> std::string_view {
    return made.emplace_back(std::move(text));
  };
  // add_record gives up when the records or the probes pass their bounds.
  if (!proof->prove_merged([&](std::string_view key, std::string_view reading) {
        const bool within =
            index->add_record(key, prepare_readings(reading, std::nullopt, hold), limit);
        made.clear();
        return within;
      })) {
    return nullptr;
  }
  for (const auto& [key, pair] : commons) {
    if (index->find_record(key, index->hash(key)) == nullptr &&
        !index->add_record(key, prepare_readings(std::nullopt, pair, hold), limit)) {
      return nullptr;
    }
    made.clear();
  }
  index->records_.shrink_to_fit();
  index->make_prefix_filter();
  index->make_ascii_table();
  return index;
}

void DictIndex::make_slots(size_t keys) {
  size_t slot_count = 16;
  while (slot_count / 4 * 3 < keys) slot_count *= 2;
  slots_.assign(slot_count, Slot{});
  mask_ = slot_count - 1;
}

// Record layout: see Slot in the header.
bool DictIndex::add_record(std::string_view key, const WordReading& r, uint64_t limit) {
  const uint64_t hash = this->hash(key);
  size_t i = hash & mask_;
  while (slots_[i].record != 0) {
    i = (i + 1) & mask_;
    // Under a random key, keys land apart, and the probes of all insertions
    // together stay near 1.5 per key. Keys that pile up anyway would make
    // every lookup walk them: the checked path is cheaper then.
    if (++probes_ > kProbesPerKey * slots_.size()) return false;
  }
  slots_[i] = Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(records_.size() + 1)};
  uint32_t flags = 0;
  std::string_view texts[4];
  size_t n = 0;
  if (r.kind == WordReading::Kind::kMerged) {
    flags = kInMerged;
    if (r.english) flags |= kEnglish;
    texts[n++] = r.merged;
  } else {
    flags = kInCommon;
    if (r.vi_empty) flags |= kViEmpty;
    if (r.en_empty) flags |= kEnEmpty;
    for (const std::string_view t : {r.vi, r.vi_clean, r.en, r.dual}) texts[n++] = t;
  }
  util::put_fixed32(records_, static_cast<uint32_t>(key.size()));
  util::put_fixed32(records_, flags);
  for (size_t k = 0; k < n; ++k) util::put_fixed32(records_, static_cast<uint32_t>(texts[k].size()));
  records_ += key;
  for (size_t k = 0; k < n; ++k) records_ += texts[k];
  longest_key_ = std::max(longest_key_, key.size());
  key_bytes_ += key.size();
  // Record offsets (plus one) and text lengths are 32-bit.
  return records_.size() <= std::min<uint64_t>(limit, 0xFFFFFFFEu);
}

void DictIndex::make_prefix_filter() {
  // Four bits per byte of the keys: as the keys share most of their
  // prefixes, about eight bits per distinct prefix.
  size_t words = 64;
  int shift = 58;
  while (words * 16 < key_bytes_) {
    words *= 2;
    --shift;
  }
  prefix_filter_.assign(words, 0);
  prefix_shift_ = shift;
  // The records in the order they were written: the merged keys sorted, so
  // that a key shares most of its prefixes with the one before, whose
  // prefixes' hashes are at hand; those are in the filter already.
  std::vector<uint64_t> prefix_hashes(longest_key_ + 1);  // of the previous key
  prefix_hashes[0] = util::hash::empty_prefix(key_);
  std::string_view previous;
  const char* const end = records_.data() + records_.size();
  for (const char* rec = records_.data(); rec < end; rec += record_size(rec)) {
    const std::string_view key = record_key(rec);
    const size_t shared = static_cast<size_t>(
        std::mismatch(key.begin(), key.begin() + std::min(key.size(), previous.size()),
                      previous.begin())
            .first -
        key.begin());
    for (size_t p = shared; p < key.size(); ++p) {
      prefix_hashes[p + 1] = util::hash::extend(prefix_hashes[p], static_cast<unsigned char>(key[p]));
      add_prefix(prefix_hashes[p + 1]);
    }
    previous = key;
  }
}

void DictIndex::make_ascii_table() {
  // Letters are spelled one by one: the records of the one-byte keys are
  // found without hashing.
  for (int b = 1; b < 128; ++b) {
    const char byte = static_cast<char>(b);
    const std::string_view key(&byte, 1);
    const char* rec = find_record(key, hash(key));
    if (rec != nullptr) ascii_records_[b] = static_cast<uint32_t>(rec - records_.data()) + 1;
  }
}

WordReading DictIndex::find(std::string_view word) const {
  WordReading r;
  if (word.size() > longest_key_) return r;
  const char* rec;
  if (word.size() == 1 && static_cast<unsigned char>(word[0]) < 0x80) {
    const uint32_t at = ascii_records_[static_cast<unsigned char>(word[0])];
    rec = at == 0 ? nullptr : records_.data() + (at - 1);
  } else {
    rec = find_record(word, hash(word));
  }
  if (rec == nullptr) return r;
  const uint32_t flags = util::decode_fixed32(rec + 4);
  const size_t count = (flags & kInMerged ? 1 : 0) + (flags & kInCommon ? 4 : 0);
  const char* text = rec + 8 + 4 * count + word.size();
  auto next = [&](size_t k) {
    const uint32_t len = util::decode_fixed32(rec + 8 + 4 * k);
    const std::string_view t(text, len);
    text += len;
    return t;
  };
  if (flags & kInMerged) {
    r.kind = WordReading::Kind::kMerged;
    r.english = flags & kEnglish;
    r.merged = next(0);
    return r;
  }
  r.kind = WordReading::Kind::kCommon;
  r.vi_empty = flags & kViEmpty;
  r.en_empty = flags & kEnEmpty;
  r.vi = next(0);
  r.vi_clean = next(1);
  r.en = next(2);
  r.dual = next(3);
  return r;
}

size_t DictIndex::memory_bytes() const {
  return slots_.capacity() * sizeof(Slot) + records_.capacity() +
         prefix_filter_.capacity() * sizeof(uint64_t);
}

}  // namespace qel::g2p
