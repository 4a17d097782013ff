// The index of a dictionary proven sound against the checked search, the
// proof against dictionaries on which a lookup could fault, and the fast
// segmentation and output assembly against the plain algorithms they replace.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "g2p/propagate.h"
#include "util/fault.h"
#include "util/lowercase.h"
#include "g2p/readings.h"
#include "util/text.h"
#include "util/unicode.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using testing_util::write_fixture;
using test_hooks::lexicon;
using test_hooks::segment_word;
using test_hooks::spell_letters;
using test_hooks::tokenize;

// A Python bytes literal holding `s`.
std::string py_bytes(std::string_view s) {
  std::string out = "b'";
  for (unsigned char c : s) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out + "'";
}

// A random dictionary over a few syllables, with readings that hold markers
// in every position, spaces, marks and separators.
struct RandomDict {
  std::vector<std::pair<std::string, std::string>> merged;
  std::vector<std::array<std::string, 3>> common;

  std::string expr() const {
    std::string e = "d.build(merged=[";
    for (const auto& [k, r] : merged) e += "(" + py_bytes(k) + "," + py_bytes(r) + "),";
    e += "], common=[";
    for (const auto& c : common) {
      e += "(" + py_bytes(c[0]) + "," + py_bytes(c[1]) + "," + py_bytes(c[2]) + "),";
    }
    return e + "])";
  }
};

const std::vector<std::string> kSyllables = {"b", "a", "n", "o", "đ", "ơ", "x", "y",
                                             "ba", "an", "1", "'", "ồ", "ta"};
const std::vector<std::string> kReadingParts = {"<en>", " ", "x", "ʔ", ".", ",", " .", " ,",
                                                "\x1f", "<EN>", "<e", "n>", "ab", "\xC2\xA0"};

std::string random_join(std::mt19937& rng, const std::vector<std::string>& parts, int max) {
  std::string s;
  const int n = static_cast<int>(rng() % (max + 1));
  for (int i = 0; i < n; ++i) s += parts[rng() % parts.size()];
  return s;
}

RandomDict random_dict(std::mt19937& rng) {
  RandomDict d;
  std::set<std::string> merged_keys, common_keys;
  const int n = 5 + static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) {
    std::string key = random_join(rng, kSyllables, 4);
    if (key.empty()) continue;
    if (rng() % 3 != 0) {
      if (merged_keys.insert(key).second) {
        d.merged.push_back({key, random_join(rng, kReadingParts, 4)});
      }
    } else if (common_keys.insert(key).second) {
      d.common.push_back(
          {key, random_join(rng, kReadingParts, 3), random_join(rng, kReadingParts, 3)});
    }
  }
  if (rng() % 2) {  // "ba" in the dictionary makes every even prefix of "baba..." segmentable
    if (merged_keys.insert("ba").second) d.merged.push_back({"ba", "BA"});
  }
  return d;
}

// A word to look up or convert: syllables in any letter case.
std::string random_word(std::mt19937& rng) {
  std::string w = random_join(rng, kSyllables, 6);
  if (rng() % 4 == 0) w = util::to_lower(w) == w && !w.empty() && w[0] >= 'a' && w[0] <= 'z'
                              ? std::string(1, static_cast<char>(w[0] - 32)) + w.substr(1)
                              : w;
  return w;
}

struct Engines {
  std::unique_ptr<G2PEngine> indexed;
  std::unique_ptr<G2PEngine> checked;
};

Engines open_both(const std::string& expr) {
  const std::string path = write_fixture(expr);
  Engines e;
  e.indexed = testing_util::engine_of(G2PEngine::open(path));
  e.checked = testing_util::engine_of(G2PEngine::open(path, G2PEngine::Lookups::kChecked));
  std::remove(path.c_str());
  return e;
}

// The readings of a word as the stages see them, made from the checked
// search's results exactly as stored.
std::string reference_reading(const dict::PhonemeDict& dict, std::string_view word) {
  if (std::optional<std::string_view> m = dict.lookup_merged(word)) {
    std::string clean(*m);
    clean_reading(clean);
    return std::string("merged en=") + (m->find("<en>") != std::string_view::npos ? "1" : "0") +
           " [" + clean + "]";
  }
  if (std::optional<dict::CommonView> c = dict.lookup_common(word)) {
    std::string vi_clean(c->vi), en(c->en);
    clean_reading(vi_clean);
    clean_reading(en);
    const std::string vi(util::trim(c->vi));
    return "common vi_empty=" + std::to_string(c->vi.empty()) +
           " en_empty=" + std::to_string(c->en.empty()) + " [" + vi + "][" + vi_clean + "][" +
           en + "][" + DualReading::encode_prepared(vi, en) + "]";
  }
  return "none";
}

std::string shown(const WordReading& r) {
  switch (r.kind) {
    case WordReading::Kind::kMerged:
      return std::string("merged en=") + (r.english ? "1" : "0") + " [" + std::string(r.merged) +
             "]";
    case WordReading::Kind::kCommon:
      return "common vi_empty=" + std::to_string(r.vi_empty) +
             " en_empty=" + std::to_string(r.en_empty) + " [" + std::string(r.vi) + "][" +
             std::string(r.vi_clean) + "][" + std::string(r.en) + "][" + std::string(r.dual) + "]";
    case WordReading::Kind::kNone:
      break;
  }
  return "none";
}

TEST(DictIndex, AnswersAsTheCheckedSearchOnRandomDictionaries) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 12; ++round) {
    const RandomDict d = random_dict(rng);
    Engines e = open_both(d.expr());
    ASSERT_TRUE(e.indexed && e.checked);
    ASSERT_NE(lexicon(*e.indexed).index(), nullptr) << d.expr();
    ASSERT_EQ(lexicon(*e.checked).index(), nullptr);
    std::vector<std::string> words;
    for (const auto& [k, r] : d.merged) words.push_back(k);
    for (const auto& c : d.common) words.push_back(c[0]);
    for (int i = 0; i < 300; ++i) words.push_back(util::to_lower(random_word(rng)));
    words.push_back("");
    for (const std::string& w : words) {
      const std::string expected = reference_reading(lexicon(*e.checked).dict(), w);
      CallTexts texts;
      ASSERT_EQ(shown(lexicon(*e.indexed).read_word(w, texts)), expected) << w << "\n" << d.expr();
      ASSERT_EQ(shown(lexicon(*e.checked).read_word(w, texts)), expected) << w;
    }
  }
}

// The plain search the fast one must equal: a prefix table of texts,
// every start that has one, every end from the longest piece down, the piece
// rebuilt, tested and lowercased each time, the first candidate for an end
// winning.
std::optional<std::string> reference_segment(const dict::PhonemeDict& dict, std::string_view surface,
                                             Lang lang) {
  const std::string word = util::to_lower(surface);
  std::vector<std::string> chars;
  for (size_t i = 0; i < word.size();) {
    const size_t len = util::unicode::decode(word, i).len;
    chars.push_back(word.substr(i, len));
    i += len;
  }
  const size_t n = chars.size();
  std::vector<std::optional<std::string>> prefix(n + 1);
  prefix[0] = "";
  for (size_t i = 0; i < n; ++i) {
    if (!prefix[i]) continue;
    for (size_t j = n; j > i; --j) {
      std::string piece;
      bool vowel = false, consonant = false;
      for (size_t k = i; k < j; ++k) {
        piece += chars[k];
        const char32_t lower = util::lower_first(util::unicode::decode(chars[k], 0).cp);
        if (is_vowel(lower)) {
          vowel = true;
        } else if (util::unicode::is_alphabetic(lower)) {
          consonant = true;
        }
      }
      if (!vowel || !consonant) continue;
      const std::string key = util::to_lower(piece);
      std::optional<std::string> reading;
      if (std::optional<std::string_view> m = dict.lookup_merged(key)) {
        reading = std::string(*m);
        clean_reading(*reading);
      } else if (std::optional<dict::CommonView> c = dict.lookup_common(key)) {
        const bool vi = lang == Lang::kEn ? c->en.empty() && !c->vi.empty() : !c->vi.empty();
        if (vi) {
          reading = std::string(util::trim(c->vi));
        } else {
          reading = std::string(c->en);
          clean_reading(*reading);
        }
      }
      if (!reading || prefix[j]) continue;
      prefix[j] = prefix[i]->empty() ? *reading : *prefix[i] + " " + *reading;
    }
  }
  return prefix[n];
}

TEST(Segmentation, MatchesTheSpecifiedSearchOnRandomWordsAndDictionaries) {
  std::mt19937 rng(77);
  size_t segmented = 0;
  for (int round = 0; round < 12; ++round) {
    const RandomDict d = random_dict(rng);
    Engines e = open_both(d.expr());
    ASSERT_TRUE(e.indexed && e.checked);
    std::vector<std::string> words;
    std::vector<std::string> keys;
    for (const auto& [k, r] : d.merged) keys.push_back(k);
    for (const auto& c : d.common) keys.push_back(c[0]);
    for (int i = 0; i < 200; ++i) {
      words.push_back(random_word(rng) + random_word(rng));
      std::string joined;  // keys run together, now and then with a stray syllable
      for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
        joined += rng() % 5 ? keys[rng() % keys.size()] : kSyllables[rng() % kSyllables.size()];
      }
      words.push_back(joined);
    }
    for (const size_t letters : {2, 3, 40, 41, 120}) {  // "ba" repeated, the costliest shape
      std::string w;
      while (w.size() < letters) w += "ba";
      words.push_back(w.substr(0, letters));
      words.push_back("Ba" + w.substr(0, letters) + "n");
    }
    for (const std::string& w : words) {
      for (const Lang lang : {Lang::kVi, Lang::kEn}) {
        const std::optional<std::string> expected =
            reference_segment(lexicon(*e.checked).dict(), w, lang);
        segmented += expected.has_value();
        ASSERT_EQ(segment_word(*e.indexed, w, lang), expected) << w << "\n" << d.expr();
        ASSERT_EQ(segment_word(*e.checked, w, lang), expected) << w;
      }
    }
  }
  EXPECT_GT(segmented, 1000u);  // the words are not all beyond segmentation
}

// What output makes of a token's phonemes, written plainly.
std::string reference_output_of_phonemes(std::string_view p, Lang lang) {
  if (!p.empty() && p.front() == '\x1f' && p.back() == '\x1f') {
    const std::string_view inner = p.size() < 2 ? std::string_view() : p.substr(1, p.size() - 2);
    const size_t cut = inner.find('\x1f');
    if (lang == Lang::kEn) {
      p = cut == std::string_view::npos ? std::string_view() : inner.substr(cut + 1);
    } else {
      p = inner.substr(0, cut);
    }
  }
  return std::string(util::trim(p));
}

// The conversion's last stages written plainly: every token's output, joined
// with single spaces, then the six replacements.
std::string reference_phonemize(const G2PEngine& e, std::string_view text) {
  std::vector<Token> tokens;
  CallTexts texts;
  tokenize(e, text, tokens, texts);
  propagate_language(tokens);
  std::string joined;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (k > 0) joined += ' ';
    if (t.lang == Lang::kPunct) {
      joined += t.surface;
    } else if (t.phonemes) {
      joined += reference_output_of_phonemes(*t.phonemes, t.lang);
    } else if (std::optional<std::string> s = segment_word(e, t.surface, t.lang)) {
      joined += util::trim(*s);
    } else {
      joined += util::trim(spell_letters(e, t.surface, t.lang));
    }
  }
  return testing_util::six_replacements(joined);
}

TEST(Phonemize, IndexedCheckedAndPlainAssemblyAgreeOnRandomTexts) {
  std::mt19937 rng(99);
  const std::vector<std::string> extras = {".", ",", "!", " ", "  ", "<en>", "</en>", "(",
                                           "\x1f", "\xff", "ồ.", ":"};
  for (int round = 0; round < 10; ++round) {
    const RandomDict d = random_dict(rng);
    Engines e = open_both(d.expr());
    ASSERT_TRUE(e.indexed && e.checked);
    for (int i = 0; i < 150; ++i) {
      std::string text;
      const int n = static_cast<int>(rng() % 12);
      for (int k = 0; k < n; ++k) {
        text += rng() % 3 ? random_word(rng) : extras[rng() % extras.size()];
        if (rng() % 2) text += ' ';
      }
      const std::string expected = reference_phonemize(*e.checked, text);
      ASSERT_EQ(e.indexed->phonemize(text), expected) << text << "\n" << d.expr();
      ASSERT_EQ(e.checked->phonemize(text), expected) << text;
    }
  }
}

// The outcome of converting `text`: the result, or the fault's message.
std::string outcome(const G2PEngine& e, std::string_view text) {
  try {
    return "ok: " + e.phonemize(text);
  } catch (const util::InternalFault& f) {
    return "fault: " + f.message();
  }
}

TEST(DictIndex, ProofRefusesEveryDictionaryOnWhichALookupCouldFault) {
  const struct {
    const char* expr;
    bool indexed;
  } cases[] = {
      {R"(d.build(merged=[("a", "x"), ("b", "<en>y")],
                 common=[("a", "v", "e"), ("c", "", "")]))", true},
      {R"(d.build())", true},
      // An unreadable key reads as the empty text: once, first, it is in order.
      {R"(d.build(merged=[(b"\xff", "x"), ("b", "y")], sort=False))", true},
      {R"(d.build(merged=[(b"\xff", "x"), (b"\xc3\x28", "y")]))", false},
      {R"(d.build(merged=[("b", "x"), (b"\xff", "y")]))", false},
      // Counts that the search never reads (upper bound negative in 32 bits).
      {R"(d.build(merged=[("a", "x")], header_overrides={"merged_count": 0x80000001}))", true},
      {R"(d.build(merged=[("a", "x")], header_overrides={"merged_count": 0x80000000}))", false},
      {R"(d.build(merged=[("b", "1"), ("d", "2")], order=("strings", "index", "common", "merged"),
                 header_overrides={"merged_count": 3}))", false},
      {R"(d.build(common=[("b", "1", "2")], order=("strings", "index", "merged", "common"),
                 header_overrides={"common_count": 2}))", false},
      {R"(d.build(merged=[("b", "x"), ("a", "y")], sort=False))", false},
      {R"(d.build(merged=[("a", "x"), ("a", "y")]))", false},
      {R"(d.build(common=[("a", "x", "y"), ("a", "x", "z")]))", false},
      {R"(d.build_raw(strings=["a", "x"], string_offsets=[0, 999999], merged=[(0, 1)]))", false},
      {R"(d.build_raw(strings=["a", "x"], merged=[(0, 1)],
                     header_overrides={"string_index_offset": 999999}))", false},
      // A reading that no string holds reads as the empty text.
      {R"(d.build_raw(strings=["a"], merged=[(0, 7)]))", true},
      {R"(d.build(merged=[("a", "x")], truncate=40))", false},
      // Sound, but its entries share one long reading: indexing it would copy
      // far more than the file holds, so it keeps the checked path.
      {R"(d.build(merged=[("k%05d" % i, "x" * 10000) for i in range(2000)]))", false},
  };
  const std::vector<std::string> texts = {"a",  "b",   "c",    "d",         "e",
                                          "ab", "zzz", "A b.", "<en>a</en>"};
  for (const auto& c : cases) {
    Engines e = open_both(c.expr);
    ASSERT_TRUE(e.indexed && e.checked) << c.expr;
    EXPECT_EQ(lexicon(*e.indexed).index() != nullptr, c.indexed) << c.expr;
    // Sound or not, every conversion ends as on the checked path, faults
    // and their messages included.
    for (const std::string& t : texts) {
      EXPECT_EQ(outcome(*e.indexed, t), outcome(*e.checked, t)) << c.expr << " / " << t;
    }
  }
}

// On a dictionary that may fault, which fault ends a call depends on the
// order of the lookups: every word of the text is looked up before any word
// is segmented or spelled. Here "d" and "z" are found with readings that
// start beyond the end of the file (strings 4 and 5): spelling "ad" would
// fault on string 4, but looking up "z" comes first and faults on string 5.
TEST(Phonemize, OnACorruptDictionaryWordsAreLookedUpBeforeAnyOutput) {
  auto e = open_fixture(R"(d.build_raw(strings=["b", "1", "d", "z"],
      string_offsets=[0, 2, 4, 6, 999990, 999991], merged=[(0, 1), (2, 4), (3, 5)]))");
  ASSERT_TRUE(e);
  ASSERT_EQ(lexicon(*e).index(), nullptr);
  const std::string spelling_fault = outcome(*e, "ad");
  const std::string lookup_fault = outcome(*e, "z");
  ASSERT_NE(spelling_fault, lookup_fault);
  EXPECT_EQ(outcome(*e, "ad z"), lookup_fault);
}

}  // namespace
}  // namespace qel::g2p
