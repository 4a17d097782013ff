// The final assembly: closing up the spaces before marks.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "g2p/assemble.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

TEST(Assemble, ClosingUpEqualsTheSixReplacementsInTurn) {
  std::mt19937 rng(7);
  const std::string alphabet = "  .,!?;:a(";
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(close_up_marks(s), testing_util::six_replacements(s)) << '"' << s << '"';
  }
}

}  // namespace
}  // namespace qel::g2p
