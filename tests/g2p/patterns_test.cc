// The pattern scanners (patterns.cc) against RE2 compiled from the literal
// pattern texts.
//
// RE2's own \w and \s are not the Unicode classes the patterns mean, so the
// oracle spells them out as explicit ranges computed from ICU (icu_oracle.h),
// by the definitions and independently of the engine's tables. RE2 is leftmost-first
// like the scanners, so both must report the same matches and groups.
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "g2p/patterns.h"
#include "util/unicode.h"
#include "icu_oracle.h"

namespace qel::g2p {
namespace {

using testing_util::icu_space;
using testing_util::icu_word;

// "[\x{30}-\x{39}...]" (or "[^...]") listing every code point that `in` accepts.
template <typename Pred>
std::string re2_class(Pred in, bool negate) {
  std::string out = negate ? "[^" : "[";
  char buf[40];
  UChar32 c = 0;
  while (c <= 0x10FFFF) {
    if (!in(c)) {
      ++c;
      continue;
    }
    UChar32 last = c;
    while (last + 1 <= 0x10FFFF && in(last + 1)) ++last;
    std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", c, last);
    out += buf;
    c = last + 1;
  }
  return out + "]";
}

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The pattern text with \w and [^\w\s] replaced by the ICU classes.
std::string spelled_out(std::string pattern) {
  static const std::string word = re2_class(icu_word, false);
  static const std::string symbol =
      re2_class([](UChar32 c) { return icu_word(c) || icu_space(c); }, true);
  replace_all(pattern, "[^\\w\\s]", symbol);
  replace_all(pattern, "\\w", word);
  return pattern;
}

const RE2& compiled(const std::string& pattern) {
  RE2::Options options;
  options.set_max_mem(256 << 20);
  auto* re = new RE2(spelled_out(pattern), options);  // lives for the test run
  EXPECT_TRUE(re->ok()) << re->error();
  return *re;
}

const RE2& oracle_token() {
  static const RE2& re = compiled("(?i)(<en>.*?</en>)|(\\w+(?:['’]\\w+)*)|([^\\w\\s])");
  return re;
}
const RE2& oracle_content() {
  static const RE2& re = compiled("(\\w+(?:['’]\\w+)*)|([^\\w\\s])");
  return re;
}
const RE2& oracle_strip() {
  static const RE2& re = compiled("(?i)</?en>");
  return re;
}

struct Found {
  std::string text;
  int group;
  size_t begin;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) {
  *os << "{\"" << f.text << "\", group " << f.group << ", at " << f.begin << "}";
}

std::vector<Found> re2_matches(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(groups + 1);
  std::vector<Found> out;
  const re2::StringPiece subject(text.data(), text.size());
  size_t pos = 0;
  while (pos < text.size() &&
         re.Match(subject, pos, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
    int group = 0;
    for (int g = 1; g <= groups; ++g) {
      if (sub[g].data() != nullptr) {
        group = g;
        break;
      }
    }
    // Each group is a whole alternative, so it spans the whole match.
    EXPECT_EQ(std::string_view(sub[group].data(), sub[group].size()),
              std::string_view(sub[0].data(), sub[0].size()));
    const size_t begin = sub[0].data() - text.data();
    out.push_back({std::string(sub[0].data(), sub[0].size()), group, begin});
    EXPECT_GT(sub[0].size(), 0u);
    pos = begin + sub[0].size();
  }
  return out;
}

template <typename Matches>
std::vector<Found> scanner_matches(Matches matches, std::string_view text) {
  std::vector<Found> out;
  PatternMatch m;
  while (matches.next(&m)) {
    out.push_back({std::string(text.substr(m.begin, m.end - m.begin)), m.group, m.begin});
  }
  return out;
}

std::vector<Found> token_matches(std::string_view text) {
  return scanner_matches(RE_TOKEN.find_iter(text), text);
}
std::vector<Found> content_matches(std::string_view text) {
  return scanner_matches(RE_TAG_CONTENT.find_iter(text), text);
}
std::vector<Found> tag_matches(std::string_view text) {
  return scanner_matches(RE_TAG_STRIP.find_iter(text), text);
}

// Expected matches written as (text, group) pairs; offsets follow from the
// input, so they are checked through the texts and their order.
using Expected = std::vector<std::pair<std::string, int>>;

Expected without_offsets(const std::vector<Found>& found) {
  Expected out;
  for (const Found& f : found) out.emplace_back(f.text, f.group);
  return out;
}

// ---------------------------------------------------------------------------
// Hand-picked cases: the expected matches are written out, and RE2 must
// agree with them, so a mistake in the oracle shows up as well.

struct TokenCase {
  std::string text;
  Expected matches;
};

const TokenCase kTokenCases[] = {
    {"", {}},
    {" \t\n\v\f\r\u0085\u00A0\u3000", {}},
    {"Xin chào, THẾ giới!", {{"Xin", 2}, {"chào", 2}, {",", 3}, {"THẾ", 2}, {"giới", 2}, {"!", 3}}},
    // Complete spans, whatever the case of the tags.
    {"<en>hello world</en>", {{"<en>hello world</en>", 1}}},
    {"<EN>a</eN>", {{"<EN>a</eN>", 1}}},
    {"<en></en>", {{"<en></en>", 1}}},
    {"<en>a\r</en>", {{"<en>a\r</en>", 1}}},
    {"x<En>b</en>y", {{"x", 2}, {"<En>b</en>", 1}, {"y", 2}}},
    {"<en>a</en> b <en>c</en>", {{"<en>a</en>", 1}, {"b", 2}, {"<en>c</en>", 1}}},
    // The first opener wins and inner openers are part of the span.
    {"<en><en>a</en>", {{"<en><en>a</en>", 1}}},
    // The span ends at the first closer; a second closer is plain text.
    {"<en>a</en></en>", {{"<en>a</en>", 1}, {"<", 3}, {"/", 3}, {"en", 2}, {">", 3}}},
    // No closer on the same line: the opener is ordinary text.
    {"<en>a", {{"<", 3}, {"en", 2}, {">", 3}, {"a", 2}}},
    {"<en>a\n</en>",
     {{"<", 3}, {"en", 2}, {">", 3}, {"a", 2}, {"<", 3}, {"/", 3}, {"en", 2}, {">", 3}}},
    {"<en>\n<en>b</en>", {{"<", 3}, {"en", 2}, {">", 3}, {"<en>b</en>", 1}}},
    // A closer that overlaps the opener does not count.
    {"<en/en>", {{"<", 3}, {"en", 2}, {"/", 3}, {"en", 2}, {">", 3}}},
    {"< en></en>", {{"<", 3}, {"en", 2}, {">", 3}, {"<", 3}, {"/", 3}, {"en", 2}, {">", 3}}},
    // Apostrophes join only between word characters.
    {"don't", {{"don't", 2}}},
    {"don’t rock'n’roll", {{"don’t", 2}, {"rock'n’roll", 2}}},
    {"'a'", {{"'", 3}, {"a", 2}, {"'", 3}}},
    {"a''b", {{"a", 2}, {"'", 3}, {"'", 3}, {"b", 2}}},
    {"a' b", {{"a", 2}, {"'", 3}, {"b", 2}}},
    {"a’", {{"a", 2}, {"’", 3}}},
    {"a'’b", {{"a", 2}, {"'", 3}, {"’", 3}, {"b", 2}}},
    // Digits and underscores are word characters; a decimal point is not.
    {"x_1 3.14", {{"x_1", 2}, {"3", 2}, {".", 3}, {"14", 2}}},
    {"--", {{"-", 3}, {"-", 3}}},
    // Pictographs are symbols one code point at a time; joiners and variation
    // selectors are word characters.
    {"😀\u200D😀", {{"😀", 3}, {"\u200D", 2}, {"😀", 3}}},
    {"😀\uFE0Fa", {{"😀", 3}, {"\uFE0Fa", 2}}},
    {"x\u200Cy", {{"x\u200Cy", 2}}},
    {"\x1f", {{"\x1f", 3}}},
    // Decomposed Vietnamese is one word: combining marks are word characters.
    {"Tie\u0302\u0301ng vie\u0323\u0302t", {{"Tie\u0302\u0301ng", 2}, {"vie\u0323\u0302t", 2}}},
    {"Привет мир 𐐀𐐨", {{"Привет", 2}, {"мир", 2}, {"𐐀𐐨", 2}}},
    {"a\u00A0b\u2028c\u202Fd", {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}}},
};

TEST(TokenPattern, HandPickedCases) {
  for (const TokenCase& c : kTokenCases) {
    EXPECT_EQ(without_offsets(token_matches(c.text)), c.matches) << testing::PrintToString(c.text);
    EXPECT_EQ(without_offsets(re2_matches(oracle_token(), c.text)), c.matches)
        << "oracle: " << testing::PrintToString(c.text);
  }
}

TEST(TokenPattern, InvalidBytesAreSingleSymbols) {
  // RE2 has no say here: it does not treat an invalid byte as a character.
  const TokenCase cases[] = {
      {"a\xFF" "b", {{"a", 2}, {"\xFF", 3}, {"b", 2}}},
      {"\xE2\x80", {{"\xE2", 3}, {"\x80", 3}}},
      {"a'\xFF", {{"a", 2}, {"'", 3}, {"\xFF", 3}}},
      {"a\xE2\x80", {{"a", 2}, {"\xE2", 3}, {"\x80", 3}}},  // an apostrophe cut short
      {"<en>\xC0\x80</en>", {{"<en>\xC0\x80</en>", 1}}},
      {"\xED\xA0\x80x", {{"\xED", 3}, {"\xA0", 3}, {"\x80", 3}, {"x", 2}}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(without_offsets(token_matches(c.text)), c.matches) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(without_offsets(content_matches("a\xFF" "b")), (Expected{{"a", 1}, {"\xFF", 2}, {"b", 1}}));
}

TEST(TokenPattern, OffsetsAreByteOffsetsIntoTheText) {
  const std::string text = " ạ <en>b</en>\n😀";
  const std::vector<Found> found = token_matches(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (Found{"ạ", 2, 1}));
  EXPECT_EQ(found[1], (Found{"<en>b</en>", 1, 5}));
  EXPECT_EQ(found[2], (Found{"😀", 3, 16}));
}

TEST(TokenPattern, LongLineOfUnclosedOpenersIsLinear) {
  // Each opener searches for a closer; without the memo this is quadratic
  // and would not finish in any reasonable time.
  std::string line;
  for (int i = 0; i < 100000; ++i) line += i % 2 ? "<EN>" : "<en>";
  EXPECT_EQ(token_matches(line).size(), 300000u);

  // A closer after a line feed rescues none of them.
  const std::string split = line + "\n</en>";
  EXPECT_EQ(token_matches(split).size(), 300004u);

  // A closer on the same line makes the first opener a single span.
  const std::string closed = line + "</en>";
  const std::vector<Found> found = token_matches(closed);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].group, 1);
  EXPECT_EQ(found[0].text.size(), closed.size());
}

TEST(ContentPattern, HandPickedCases) {
  const TokenCase cases[] = {
      {"", {}},
      {"hello, world", {{"hello", 1}, {",", 2}, {"world", 1}}},
      {"<en>a</en>", {{"<", 2}, {"en", 1}, {">", 2}, {"a", 1}, {"<", 2}, {"/", 2}, {"en", 1}, {">", 2}}},
      {"it’s 'x'", {{"it’s", 1}, {"'", 2}, {"x", 1}, {"'", 2}}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(without_offsets(content_matches(c.text)), c.matches) << testing::PrintToString(c.text);
    EXPECT_EQ(without_offsets(re2_matches(oracle_content(), c.text)), c.matches)
        << "oracle: " << testing::PrintToString(c.text);
  }
}

TEST(TagStripPattern, RemovesEveryTagInOnePass) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<en>a</EN>", "a"},
      {"<En>a<eN>b</en>", "ab"},
      // A tag that forms only through a removal stays.
      {"<e<en>n>", "<en>"},
      {"<</en>en>", "<en>"},
      {"</en", "</en"},
      {"<en", "<en"},
      {"< en>", "< en>"},
      {"<<en>>", "<>"},
      {"<en>\n</en>", "\n"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(RE_TAG_STRIP.remove_all(in), out) << testing::PrintToString(in);
    std::string oracle = in;
    RE2::GlobalReplace(&oracle, oracle_strip(), "");
    EXPECT_EQ(oracle, out) << "oracle: " << testing::PrintToString(in);
  }
  EXPECT_EQ(without_offsets(tag_matches("a<EN>b</En>")), (Expected{{"<EN>", 0}, {"</En>", 0}}));
}

// ---------------------------------------------------------------------------
// Random text from a pool of fragments chosen to meet at awkward places.

const std::vector<std::string>& fragment_pool() {
  static const std::vector<std::string> pool = {
      // tag pieces, in mixed case
      "<en>", "</en>", "<EN>", "</EN>", "<En>", "</eN>", "<eN>", "</En>", "<", ">", "/", "<e",
      "en", "EN", "n>", "</", "<en", "en>", "<\n", "en\r",
      // words, apostrophes, digits, underscores
      "a", "Z", "hello", "Xin", "chào", "ĐẶNG", "đặng", "người", "ƯỚC", "'", "’", "''", "’’",
      "don't", "rock’n", "7", "2024", "3.14", "_", "__x", "x_1",
      // combining marks and decomposed Vietnamese
      "\u0300", "\u0301", "\u0323", "\u0302", "a\u0306\u0301", "Tie\u0302\u0301ng", "\u20DD",
      // emoji, joiners, variation selectors
      "😀", "👍🏽", "👨\u200D👩", "\u200D", "\u200C", "\uFE0F", "❤\uFE0F", "🇻🇳",
      // control and symbol characters
      "\x1f", "\x01", "-", ".", ",", "!", "?", "(", ")", "«", "»", "…", "€", "\u00AD",
      // white space of every kind
      " ", "  ", "\t", "\n", "\v", "\f", "\r", "\r\n", "\u0085", "\u00A0", "\u1680", "\u2000",
      "\u2005", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\u200B",
      // other scripts and supplementary planes
      "Привет", "Ωμέγα", "ΑΣ", "עברית", "العربية", "中文", "ひらがな", "한국어", "ไทย",
      "𐐀𐐨", "𝐀𝐁", "𝟘𝟙", "𠀀", "\U0001E900",
  };
  return pool;
}

std::string random_text(std::mt19937& rng) {
  const auto& pool = fragment_pool();
  std::string out;
  const int pieces = 1 + rng() % 24;
  for (int i = 0; i < pieces; ++i) out += pool[rng() % pool.size()];
  return out;
}

TEST(Oracle, RandomTextFromThePool) {
  std::mt19937 rng(20240531);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_text(rng);
    ASSERT_TRUE(util::unicode::is_valid_utf8(text));
    ASSERT_EQ(token_matches(text), re2_matches(oracle_token(), text))
        << "RE_TOKEN on " << testing::PrintToString(text);
    ASSERT_EQ(content_matches(text), re2_matches(oracle_content(), text))
        << "RE_TAG_CONTENT on " << testing::PrintToString(text);
    ASSERT_EQ(tag_matches(text), re2_matches(oracle_strip(), text))
        << "RE_TAG_STRIP on " << testing::PrintToString(text);
    std::string stripped = text;
    RE2::GlobalReplace(&stripped, oracle_strip(), "");
    ASSERT_EQ(RE_TAG_STRIP.remove_all(text), stripped) << testing::PrintToString(text);
  }
}

TEST(Oracle, RandomTagSoup) {
  // A small alphabet makes tags, near-tags and line breaks collide often.
  const std::string_view alphabet[] = {"<",  "/",  "e",    "E",     "n", "N", ">",  "\n",
                                       "\r", " ",  "a",    "'",     "<", ">", "en", "En",
                                       "</", "<e", "<en>", "</en>", "<EN>", "</eN>"};
  std::mt19937 rng(99);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int len = rng() % 40;
    for (int i = 0; i < len; ++i) text += alphabet[rng() % std::size(alphabet)];
    ASSERT_EQ(token_matches(text), re2_matches(oracle_token(), text))
        << testing::PrintToString(text);
    ASSERT_EQ(tag_matches(text), re2_matches(oracle_strip(), text))
        << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace qel::g2p
