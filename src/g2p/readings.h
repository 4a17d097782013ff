// The readings a word has in the dictionary, and what each context makes of
// them: one home for the rules, so that their differences show side by side.
//
// Every context looks a lowercase key up the same way: the merged table
// first, the common table only when the merged one lacks the key
// (Lexicon::stored_readings). What it then takes differs:
//
//   context          merged reading     common pair (vi, en)
//   classification   cleaned; tag "en"  the dual reading (below); tag "common"
//                    if it held "<en>"
//   tagged span      cleaned            en cleaned; none when en is stored empty
//   segment piece    cleaned            the tag's choice: vi trimmed with any
//                                       marker kept, or en cleaned
//   spelled char     cleaned            the tag's choice, cleaned (the marker
//                                       leaves vi too)
//
// "Cleaned" is clean_reading: every "<en>" removed, then trimmed. The tag's
// choice is chooses_vietnamese. A key that neither table holds has no
// reading in any context; the caller decides what stands in for it.
//
// Every text a context can take is prepared once per key (prepare_readings):
// for a dictionary proven sound when it is opened, into its index; else per
// lookup, from the cached lookups' copies. The contexts then only choose
// among prepared views, and no word costs a copy.
//
// Tested by readings_test.cc (context x tag x stored readings, through the
// stages that use each rule) and phonemize_test.cc (decoding at output).
#ifndef QEL_G2P_READINGS_H_
#define QEL_G2P_READINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dict/phoneme_dict.h"
#include "util/text.h"
#include "g2p/token.h"

namespace qel::g2p {

// An owned pair of readings of a common-table entry, exactly as stored.
struct CommonReading {
  std::string vi;
  std::string en;
  bool operator==(const CommonReading&) const = default;
};
// Its bytes beyond its fixed size, as a cache counts them (cache.h).
inline size_t text_bytes(const CommonReading& r) { return r.vi.size() + r.en.size(); }

// What the dictionary holds for one key, exactly as stored: the merged
// reading, or else the common pair, or neither.
struct StoredReadings {
  std::optional<std::string> merged;
  std::optional<CommonReading> common;  // looked up only without `merged`
};

// What the contexts take from one key's stored readings, prepared: views
// that live as long as the index (proven dictionary) or the call (checked
// dictionary) that made them.
struct WordReading {
  enum class Kind : uint8_t { kNone, kMerged, kCommon };
  Kind kind = Kind::kNone;
  bool english = false;   // kMerged: the reading as stored holds "<en>"
  bool vi_empty = false;  // kCommon: the Vietnamese reading is stored empty
  bool en_empty = false;  // kCommon: the English reading is stored empty
  std::string_view merged;    // kMerged: cleaned
  std::string_view vi;        // kCommon: trimmed, any marker kept
  std::string_view vi_clean;  // kCommon: cleaned
  std::string_view en;        // kCommon: cleaned
  std::string_view dual;      // kCommon: the dual reading (below)
};

// Under "en" the English reading wins unless it is stored empty; under any
// other tag the Vietnamese one does. Emptiness is judged on the readings as
// stored, so a reading that holds only "<en>" or white space still wins.
inline bool chooses_vietnamese(const WordReading& r, Lang lang) {
  if (lang == Lang::kEn) return r.en_empty && !r.vi_empty;
  return !r.vi_empty;
}

// The phonemes of a "common" token carry both readings until language
// propagation has chosen its tag: U+001F, Vietnamese reading, U+001F,
// English reading, U+001F. Output keeps one half.
class DualReading {
 public:
  static constexpr char kSeparator = '\x1f';

  // The Vietnamese reading trimmed (any "<en>" kept), the English one
  // cleaned, framed and split by the separator.
  static std::string encode(CommonReading&& pair);
  // The same from the two readings already so prepared.
  static std::string encode_prepared(std::string_view vi, std::string_view en);

  // What a token tagged `lang` outputs for `phonemes`. A text whose first
  // and last byte are the separator, whoever built it (a merged reading may
  // look so too), is cut at the first separator inside: "en" keeps what
  // follows it, any other tag what precedes it; the single separator gives
  // the empty text, as two do. Any other text comes back as it is.
  static std::string_view decode(std::string_view phonemes, Lang lang);
};

// The marker that a stored reading holds to say it is English. A merged
// reading that holds it tags its word "en"; every context drops it from
// what it takes (the Vietnamese reading of a segment piece excepted).
inline constexpr std::string_view kEnMarker = "<en>";

// A copy of `reading` with every "<en>" removed: byte-exact, found from the
// left without overlap in one pass (a marker that only forms through a
// removal stays).
std::string strip_en_marker(std::string_view reading);

// strip_en_marker followed by trim, in place: how every reading that loses
// its marker is cleaned. Saves the two copies on the path of every word.
void clean_reading(std::string& reading);

// A stored reading cleaned: a view of `stored` when every marker leads it
// (as in "<en>" and the phonemes), else the text made in `buffer`.
std::string_view cleaned_reading(std::string_view stored, std::string& buffer);

// Prepares every text the contexts can take from a key's stored readings:
// the merged reading, or else the common pair, or neither. A prepared text
// is a view of a stored one where it can be, so the stored texts must
// outlive the result; `hold(std::string&&)` keeps a text made here and
// returns a view of it.
template <class Hold>
WordReading prepare_readings(std::optional<std::string_view> merged,
                             std::optional<dict::CommonView> common, Hold&& hold) {
  WordReading r;
  std::string buffer;
  auto clean = [&](std::string_view stored) {
    const std::string_view c = cleaned_reading(stored, buffer);
    return c.data() == buffer.data() && !c.empty() ? hold(std::move(buffer)) : c;
  };
  if (merged) {
    r.kind = WordReading::Kind::kMerged;
    r.english = merged->find(kEnMarker) != std::string_view::npos;
    r.merged = clean(*merged);
  } else if (common) {
    r.kind = WordReading::Kind::kCommon;
    r.vi_empty = common->vi.empty();
    r.en_empty = common->en.empty();
    r.vi = util::trim(common->vi);
    r.vi_clean = clean(common->vi);
    r.en = clean(common->en);
    r.dual = hold(DualReading::encode_prepared(r.vi, r.en));
  }
  return r;
}

// One function per context, side by side, choosing among the prepared
// texts. Inline, since every word of every text goes through one of them.

// A word outside a tagged span: its tag and phonemes.
struct Classified {
  Lang lang;
  std::string_view phonemes;
};
inline std::optional<Classified> classification_reading(const WordReading& r) {
  switch (r.kind) {
    case WordReading::Kind::kMerged:
      return Classified{r.english ? Lang::kEn : Lang::kVi, r.merged};
    case WordReading::Kind::kCommon:
      return Classified{Lang::kCommon, r.dual};
    case WordReading::Kind::kNone:
      break;
  }
  return std::nullopt;
}

// A word inside a tagged span, which is "en" whatever it reads. Stored
// empty, the English reading is none: the word goes on to segmentation and
// spelling like a word the dictionary lacks.
inline std::optional<std::string_view> span_reading(const WordReading& r) {
  if (r.kind == WordReading::Kind::kMerged) return r.merged;
  if (r.kind != WordReading::Kind::kCommon || r.en_empty) return std::nullopt;
  return r.en;
}

// A piece that segmentation cuts from a word tagged `lang`.
inline std::optional<std::string_view> piece_reading(const WordReading& r, Lang lang) {
  if (r.kind == WordReading::Kind::kMerged) return r.merged;
  if (r.kind != WordReading::Kind::kCommon) return std::nullopt;
  return chooses_vietnamese(r, lang) ? r.vi : r.en;
}

// One character of a word tagged `lang`, spelled letter by letter.
inline std::optional<std::string_view> spelled_reading(const WordReading& r, Lang lang) {
  if (r.kind == WordReading::Kind::kMerged) return r.merged;
  if (r.kind != WordReading::Kind::kCommon) return std::nullopt;
  return chooses_vietnamese(r, lang) ? r.vi_clean : r.en;
}

}  // namespace qel::g2p

#endif  // QEL_G2P_READINGS_H_
