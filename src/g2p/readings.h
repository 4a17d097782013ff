// The readings a word has in the dictionary, and what each context makes of
// them: one home for the rules, so that their differences show side by side.
//
// Every context looks a lowercase key up the same way: the merged table
// first, the common table only when the merged one lacks the key
// (G2PEngine::stored_readings). What it then takes differs:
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
// Tested by readings_test.cc (context x tag x stored readings, through the
// stages that use each rule) and phonemize_test.cc (decoding at output).
#ifndef QEL_G2P_READINGS_H_
#define QEL_G2P_READINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "g2p/text.h"
#include "g2p/token.h"

namespace g2p {

// An owned pair of readings of a common-table entry, exactly as stored.
struct CommonReading {
  std::string vi;
  std::string en;
  bool operator==(const CommonReading&) const = default;
};

// What the dictionary holds for one key, exactly as stored: the merged
// reading, or else the common pair, or neither.
struct StoredReadings {
  std::optional<std::string> merged;
  std::optional<CommonReading> common;  // looked up only without `merged`
};

// Under "en" the English reading wins unless it is stored empty; under any
// other tag the Vietnamese one does. Emptiness is judged on the readings as
// stored, so a reading that holds only "<en>" or white space still wins.
inline bool chooses_vietnamese(const CommonReading& r, Lang lang) {
  if (lang == Lang::kEn) return r.en.empty() && !r.vi.empty();
  return !r.vi.empty();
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

  // What a token tagged `lang` outputs for `phonemes`. A text whose first
  // and last byte are the separator, whoever built it (a merged reading may
  // look so too), is cut at the first separator inside: "en" keeps what
  // follows it, any other tag what precedes it; the single separator gives
  // the empty text, as two do. Any other text comes back as it is.
  static std::string_view decode(std::string_view phonemes, Lang lang);
};

// One function per context, side by side. Each takes the stored readings
// over and cleans the one it keeps in place, so that a reading is not copied
// on its way from the cache to the token. Inline, since every word of every
// text goes through one of them.

namespace readings_detail {

inline std::optional<std::string> cleaned(std::string& reading) {
  clean_reading(reading);
  return std::move(reading);
}

}  // namespace readings_detail

// A word outside a tagged span: its tag and phonemes.
struct Classified {
  Lang lang;
  std::string phonemes;
};
inline std::optional<Classified> classification_reading(StoredReadings&& stored) {
  if (stored.merged) {
    std::string& reading = *stored.merged;
    const Lang lang = reading.find("<en>") != std::string::npos ? Lang::kEn : Lang::kVi;
    clean_reading(reading);
    return std::optional<Classified>(std::in_place, lang, std::move(reading));
  }
  if (!stored.common) return std::nullopt;
  return std::optional<Classified>(std::in_place, Lang::kCommon,
                                   DualReading::encode(std::move(*stored.common)));
}

// A word inside a tagged span, which is "en" whatever it reads. Stored
// empty, the English reading is none: the word goes on to segmentation and
// spelling like a word the dictionary lacks.
inline std::optional<std::string> span_reading(StoredReadings&& stored) {
  if (stored.merged) return readings_detail::cleaned(*stored.merged);
  if (!stored.common || stored.common->en.empty()) return std::nullopt;
  return readings_detail::cleaned(stored.common->en);
}

// A piece that segmentation cuts from a word tagged `lang`.
inline std::optional<std::string> piece_reading(StoredReadings&& stored, Lang lang) {
  if (stored.merged) return readings_detail::cleaned(*stored.merged);
  if (!stored.common) return std::nullopt;
  if (chooses_vietnamese(*stored.common, lang)) return std::string(trim(stored.common->vi));
  return readings_detail::cleaned(stored.common->en);
}

// One character of a word tagged `lang`, spelled letter by letter.
inline std::optional<std::string> spelled_reading(StoredReadings&& stored, Lang lang) {
  if (stored.merged) return readings_detail::cleaned(*stored.merged);
  if (!stored.common) return std::nullopt;
  CommonReading& pair = *stored.common;
  return readings_detail::cleaned(chooses_vietnamese(pair, lang) ? pair.vi : pair.en);
}

}  // namespace g2p

#endif  // QEL_G2P_READINGS_H_
