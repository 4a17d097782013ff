// The proof that a dictionary is sound (dict_proof.cc): what it hands over
// and where its limits cut. Which dictionaries it refuses is tested through
// the index against the checked path, in dict_index_test.cc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "dict/dict_proof.h"
#include "dict/phoneme_dict.h"
#include "test_util.h"

namespace qel::dict {
namespace {

PhonemeDict open_dict(std::string_view build_expr) {
  const std::string path = testing_util::write_fixture(build_expr);
  std::variant<PhonemeDict, IoError> d = PhonemeDict::open(path);
  std::remove(path.c_str());  // the mapping outlives the name
  return std::move(std::get<PhonemeDict>(d));
}

constexpr DictProof::Limits kNoLimits = {UINT64_MAX, UINT64_MAX, UINT64_MAX};

// Both tables as the proof hands them over, common first (as the index asks
// for them), "key=reading" or "key=vi|en" each; nothing when not proven.
std::optional<std::string> handed_over(const PhonemeDict& dict, const DictProof::Limits& limits) {
  std::optional<DictProof> proof = DictProof::begin(dict, limits);
  if (!proof) return std::nullopt;
  std::string out;
  const bool proven =
      proof->prove_common([&](std::string_view key, CommonView pair) {
        out += std::string(key) + "=" + std::string(pair.vi) + "|" + std::string(pair.en) + " ";
        return true;
      }) &&
      proof->prove_merged([&](std::string_view key, std::string_view reading) {
        out += std::string(key) + "=" + std::string(reading) + " ";
        return true;
      });
  if (!proven) return std::nullopt;
  return out;
}

TEST(DictProof, HandsOverEachEntryAsTheCheckedReaderReadsIt) {
  // An invalid reading and one numbered past the strings both read as empty.
  const PhonemeDict dict = open_dict(R"(d.build_raw(strings=["a", "b", b"\xc3\x28", "c", "v"],
      merged=[(0, 3), (1, 2), (3, 7)], common=[(0, 4, 9)]))");
  EXPECT_EQ(handed_over(dict, kNoLimits), "a=v| a=c b= c= ");

  // A count whose signed upper bound is negative names no entry a search reads.
  const PhonemeDict beyond = open_dict(
      R"(d.build(merged=[("a", "x")], header_overrides={"merged_count": 0x80000001}))");
  std::optional<DictProof> proof = DictProof::begin(beyond, kNoLimits);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->merged_entries(), 0u);
  EXPECT_EQ(handed_over(beyond, kNoLimits), "");
}

TEST(DictProof, GivesUpWhereVisitDoes) {
  const PhonemeDict dict = open_dict(R"(d.build(merged=[("a", "x"), ("b", "y")]))");
  std::optional<DictProof> proof = DictProof::begin(dict, kNoLimits);
  ASSERT_TRUE(proof);
  int visits = 0;
  EXPECT_FALSE(proof->prove_merged([&](std::string_view, std::string_view) {
    ++visits;
    return false;
  }));
  EXPECT_EQ(visits, 1);
}

TEST(DictProof, EachLimitCutsJustPastWhatTheDictionaryTakes) {
  // 3 entries; 16 bytes of merged entries, 12 of common ones; 10 bytes of
  // strings read, both tables together.
  const PhonemeDict dict =
      open_dict(R"(d.build(merged=[("a", "xx"), ("b", "yyy")], common=[("c", "v", "e")]))");
  const struct {
    DictProof::Limits limits;
    bool proven;
  } cases[] = {
      {{3, 16, 10}, true},
      {{2, 16, 10}, false},
      {{3, 15, 10}, false},
      {{3, 16, 9}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handed_over(dict, c.limits).has_value(), c.proven)
        << c.limits.max_entries << " " << c.limits.max_table_bytes << " "
        << c.limits.max_scanned;
  }
}

}  // namespace
}  // namespace qel::dict
