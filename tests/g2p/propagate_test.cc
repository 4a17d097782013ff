// Language propagation of "common" tokens.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "g2p/propagate.h"

namespace qel::g2p {
namespace {

// A sequence written one letter per token: V, E, C for words tagged "vi",
// "en", "common"; any other character is a punctuation token of that
// character, and "…" stands for U+2026.
std::vector<Token> tokens_of(std::string_view seq) {
  // Tokens refer to their texts; these outlive every sequence.
  static const std::string kBytes = [] {
    std::string b(256, '\0');
    for (int i = 0; i < 256; ++i) b[i] = static_cast<char>(i);
    return b;
  }();
  std::vector<Token> out;
  for (size_t i = 0; i < seq.size(); ++i) {
    const char c = seq[i];
    if (c == 'V') out.push_back({Lang::kVi, "vi", std::nullopt});
    else if (c == 'E') out.push_back({Lang::kEn, "en", std::nullopt});
    else if (c == 'C') out.push_back({Lang::kCommon, "co", std::nullopt});
    else if (c == '~') out.push_back({Lang::kPunct, "\xE2\x80\xA6", "\xE2\x80\xA6"});
    else {
      const std::string_view one =
          std::string_view(kBytes).substr(static_cast<unsigned char>(c), 1);
      out.push_back({Lang::kPunct, one, one});
    }
  }
  return out;
}

std::string tags_of(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    out += t.lang == Lang::kVi ? 'V' : t.lang == Lang::kEn ? 'E' : t.lang == Lang::kCommon ? 'C' : '.';
  }
  return out;
}

// The resolution written as plainly as it can be: runs left to right, both
// searches walking token by token.
void reference_propagate(std::vector<Token>& t) {
  auto anchor = [](Lang l) { return l == Lang::kVi || l == Lang::kEn; };
  const long n = static_cast<long>(t.size());
  for (long s = 0; s < n; ++s) {
    if (t[s].lang != Lang::kCommon) continue;
    long e = s;
    while (e + 1 < n && t[e + 1].lang == Lang::kCommon) ++e;
    long ld = -1, rd = -1;
    Lang l = Lang::kVi, r = Lang::kVi;
    for (long j = s - 1; j >= 0; --j) {
      if (is_boundary(t[j].surface)) break;
      if (anchor(t[j].lang)) { ld = s - j; l = t[j].lang; break; }
    }
    for (long j = e + 1; j < n; ++j) {
      if (is_boundary(t[j].surface)) break;
      if (anchor(t[j].lang)) { rd = j - e; r = t[j].lang; break; }
    }
    Lang chosen = Lang::kVi;
    if (ld >= 0 && rd >= 0) chosen = ld < rd ? l : r;
    else if (ld >= 0) chosen = l;
    else if (rd >= 0) chosen = r;
    for (long k = s; k <= e; ++k) t[k].lang = chosen;
    s = e;
  }
}

TEST(PropagateLanguage, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"V,CE", "V.EE"},  {"E,CV", "E.VV"},  {"VCE", "VEE"},     {"VC,E", "VV.E"},
      {"VCC,E", "VVV.E"}, {"V,CCE", "V.EEE"}, {"V.CE", "V.EE"},  {"VC.E", "VV.E"},
      {"E(C)E", "E.V.E"}, {"C", "V"},        {"CCC", "VVV"},     {"C,C", "V.V"},
      {"E,,C", "E..E"},  {"E~C", "E.E"},    {"VC,C,,E", "VV.V..E"},
      {"V,,CE", "V..EE"}, {"", ""},         {"V,E", "V.E"},      {"E[C", "E.V"},
      {"E{C};E", "E.V..E"}, {"E:C", "E.V"}, {"E!C?E", "E.V.E"},  {"C-E", "E.E"},
  };
  for (const Case& c : cases) {
    std::vector<Token> t = tokens_of(c.in);
    propagate_language(t);
    EXPECT_EQ(tags_of(t), c.out) << c.in;
  }
}

TEST(PropagateLanguage, NoDistanceLimit) {
  std::vector<Token> t = tokens_of("E" + std::string(2000, ',') + "C");
  propagate_language(t);
  EXPECT_EQ(t.back().lang, Lang::kEn);

  // Ten thousand "common" words separated by commas, an anchor at the end.
  std::string seq;
  for (int i = 0; i < 10000; ++i) seq += "C,";
  t = tokens_of(seq + "E");
  propagate_language(t);
  for (const Token& tok : t) EXPECT_NE(tok.lang, Lang::kCommon);
  EXPECT_EQ(t[0].lang, Lang::kEn);  // right anchor only, far away
}

TEST(PropagateLanguage, OnlyOneCharacterSurfacesAreBoundaries) {
  std::vector<Token> t = {{Lang::kEn, "x", std::nullopt},
                          {Lang::kPunct, "..", ".."},
                          {Lang::kCommon, "c", std::nullopt},
                          {Lang::kVi, "(", std::nullopt}};  // boundary by surface, whatever its tag
  propagate_language(t);
  EXPECT_EQ(t[2].lang, Lang::kEn);
}

TEST(PropagateLanguage, MatchesTheStraightforwardResolution) {
  std::mt19937 rng(12345);
  const std::string alphabet = "VECCCC,,.(~-";
  for (int round = 0; round < 5000; ++round) {
    std::string seq;
    const int len = static_cast<int>(rng() % 30);
    for (int i = 0; i < len; ++i) seq += alphabet[rng() % alphabet.size()];
    std::vector<Token> fast = tokens_of(seq), slow = tokens_of(seq);
    propagate_language(fast);
    reference_propagate(slow);
    ASSERT_EQ(tags_of(fast), tags_of(slow)) << seq;
  }
}

}  // namespace
}  // namespace qel::g2p

namespace qel::g2p {
namespace {

// A conversion hands its tokens over in parts, cut where no "common" token
// is waiting or the last token is an anchor or boundary punctuation; with
// the context carried from part to part, the tags are those of the whole.
TEST(PropagateLanguage, InPartsWithContextAsAWhole) {
  std::mt19937 rng(31);
  const std::string alphabet = "VECCCC,,.(~-";
  for (int round = 0; round < 5000; ++round) {
    std::string seq;
    const int len = static_cast<int>(rng() % 30);
    for (int i = 0; i < len; ++i) seq += alphabet[rng() % alphabet.size()];
    std::vector<Token> whole = tokens_of(seq);
    reference_propagate(whole);

    std::vector<Token> all = tokens_of(seq), part, done;
    LeftContext before;
    for (const Token& t : all) {
      part.push_back(t);
      bool waiting = false;
      for (const Token& p : part) waiting |= p.lang == Lang::kCommon;
      const bool stop = t.lang == Lang::kVi || t.lang == Lang::kEn || is_boundary(t.surface);
      if (waiting && !stop) continue;  // a part may only end where its tags are final
      if (!waiting && !stop && rng() % 2) continue;  // and need not end there
      propagate_language(part, before);
      before = context_after(part, before);
      done.insert(done.end(), part.begin(), part.end());
      part.clear();
    }
    propagate_language(part, before);
    done.insert(done.end(), part.begin(), part.end());
    ASSERT_EQ(tags_of(done), tags_of(whole)) << seq;
  }
}

}  // namespace
}  // namespace qel::g2p
