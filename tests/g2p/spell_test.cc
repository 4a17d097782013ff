// Letter spelling (spell.cc): characters taken one by one, each lowercased
// alone. What each character reads as is readings_test.cc's subject.
#include <gtest/gtest.h>

#include <string>

#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using test_hooks::spell_letters;

TEST(SpellLetters, Table) {
  auto e = open_fixture(R"(d.build(
      merged=[("b", "<en>bi"), ("2", "tu"), ("m", "<en>"), ("n", "  ")],
      common=[("a", "a", "ei")]))");
  ASSERT_TRUE(e);
  const struct {
    const char* word;
    Lang lang;
    const char* spelled;
  } cases[] = {
      {"BAX", Lang::kEn, "bieix"},
      {"BAX", Lang::kVi, "biax"},
      {"202", Lang::kEn, "tu0tu"},
      {"Q", Lang::kVi, "q"},
      {"\xC4\xB0", Lang::kEn, "i\xCC\x87"},             // İ → i + U+0307
      {"\xCE\x91\xCE\xA3", Lang::kEn, "\xCE\xB1\xCF\x83"},  // ΑΣ → ασ, never final ς
      {"l'x", Lang::kEn, "l'x"},
      {"a\xCC\x80", Lang::kEn, "ei\xCC\x80"},           // decomposed: two characters
      {"bmnb", Lang::kEn, "bibi"},                      // "<en>" and white space: empty pieces
      {"mn", Lang::kVi, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spell_letters(*e, c.word, c.lang), c.spelled) << c.word;
  }
}

}  // namespace
}  // namespace qel::g2p
