// Tested by readings_test.cc.
#include "g2p/readings.h"

#include <utility>

#include "g2p/text.h"

namespace g2p {
namespace {

std::string cleaned(std::string reading) {
  clean_reading(reading);
  return reading;
}

}  // namespace

std::optional<Classified> classification_reading(StoredReadings stored) {
  if (stored.merged) {
    const Lang lang = stored.merged->find("<en>") != std::string::npos ? Lang::kEn : Lang::kVi;
    return Classified{lang, cleaned(std::move(*stored.merged))};
  }
  if (stored.common) return Classified{Lang::kCommon, DualReading::encode(std::move(*stored.common))};
  return std::nullopt;
}

std::optional<std::string> span_reading(StoredReadings stored) {
  if (stored.merged) return cleaned(std::move(*stored.merged));
  // Stored empty, the English reading is none: the word goes on to
  // segmentation and spelling like a word the dictionary lacks.
  if (stored.common && !stored.common->en.empty()) return cleaned(std::move(stored.common->en));
  return std::nullopt;
}

std::optional<std::string> piece_reading(StoredReadings stored, Lang lang) {
  if (stored.merged) return cleaned(std::move(*stored.merged));
  if (!stored.common) return std::nullopt;
  if (chooses_vietnamese(*stored.common, lang)) return std::string(trim(stored.common->vi));
  return cleaned(std::move(stored.common->en));
}

std::optional<std::string> spelled_reading(StoredReadings stored, Lang lang) {
  if (stored.merged) return cleaned(std::move(*stored.merged));
  if (!stored.common) return std::nullopt;
  CommonReading& pair = *stored.common;
  return cleaned(std::move(chooses_vietnamese(pair, lang) ? pair.vi : pair.en));
}

std::string DualReading::encode(CommonReading pair) {
  const std::string_view vi = trim(pair.vi);
  clean_reading(pair.en);
  std::string out;
  out.reserve(vi.size() + pair.en.size() + 3);
  out += kSeparator;
  out += vi;
  out += kSeparator;
  out += pair.en;
  out += kSeparator;
  return out;
}

std::string_view DualReading::decode(std::string_view phonemes, Lang lang) {
  const bool dual = !phonemes.empty() && phonemes.front() == kSeparator &&
                    phonemes.back() == kSeparator;
  if (!dual) return phonemes;
  if (phonemes.size() < 2) return {};
  const std::string_view inner = phonemes.substr(1, phonemes.size() - 2);
  const size_t cut = inner.find(kSeparator);
  if (lang == Lang::kEn) {
    return cut == std::string_view::npos ? std::string_view() : inner.substr(cut + 1);
  }
  return inner.substr(0, cut);
}

}  // namespace g2p
