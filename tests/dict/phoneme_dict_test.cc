// The dictionary reader: string access, binary search, bounds and UTF-8;
// and the writer beside it laying files out as the reader reads them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dict/format.h"
#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "util/fault.h"
#include "test_util.h"

namespace qel::dict {
namespace {

using testing_util::open_fixture;
using g2p::test_hooks::lexicon;

// The writer has constants of its own: the magic, the header's size and its
// fields in order after the magic and the reserved value, and the sizes of
// the offset table's values and of the tables' entries. Each must be where
// the reader looks.
TEST(DictFormat, TheWriterLaysOutWhatTheReaderReads) {
  using namespace format;
  const std::optional<std::string> writer = testing_util::run_writer_script(
      "print(d.MAGIC.decode(), d.HEADER_SIZE,"
      " *('%s@%d' % (f, 8 + 4 * i) for i, f in enumerate(d.HEADER_FIELDS)),"
      " *('%s=%d' % (a, d.ENTRY_SIZES[a]) for a in ('index', 'merged', 'common')))",
      "");
  ASSERT_TRUE(writer);
  auto at = [](const char* name, uint64_t pos) {
    return " " + std::string(name) + "@" + std::to_string(pos);
  };
  const std::string reader =
      std::string(kMagic) + " " + std::to_string(kHeaderSize) +
      at("string_count", kStringCountAt) + at("merged_count", kMergedCountAt) +
      at("common_count", kCommonCountAt) + at("string_index_offset", kStringIndexOffsetAt) +
      at("merged_offset", kMergedOffsetAt) + at("common_offset", kCommonOffsetAt) +
      " index=" + std::to_string(kStringIndexEntrySize) +
      " merged=" + std::to_string(kMergedEntrySize) +
      " common=" + std::to_string(kCommonEntrySize) + "\n";
  EXPECT_EQ(*writer, reader);
}

TEST(PhonemeDict, EmptyTablesReadNothing) {
  // Exactly a header: all counts 0, offsets pointing far outside the file.
  auto e = open_fixture(
      R"(d.build_raw(strings=[], header_overrides={"string_index_offset": 999999,)"
      R"( "merged_offset": 999999, "common_offset": 999999}))");
  ASSERT_TRUE(e);
  EXPECT_EQ(lexicon(*e).dict().file_length(), 32u);
  EXPECT_FALSE(lexicon(*e).dict().lookup_merged("a"));
  EXPECT_FALSE(lexicon(*e).dict().lookup_common("a"));
  EXPECT_EQ(lexicon(*e).dict().get_string(0), "");
  EXPECT_EQ(lexicon(*e).dict().get_string(0xFFFFFFFF), "");
}

TEST(PhonemeDict, StringCountZeroReadsEveryNumberAsEmpty) {
  auto e = open_fixture(
      R"(d.build(merged=[("a", "x")], header_overrides={"string_count": 0}))");
  ASSERT_TRUE(e);
  // The key reads as empty, so "a" is not found; the empty word is.
  EXPECT_FALSE(lexicon(*e).dict().lookup_merged("a"));
  EXPECT_EQ(lexicon(*e).dict().lookup_merged(""), std::optional<std::string_view>(""));
}

TEST(PhonemeDict, StringBoundsTerminatorAndUtf8) {
  // Strings: 0 "ok", 1 C3 28 (bad), 2 C3 A0 ("à"), 3 overlong "/", 4 a
  // surrogate, 5 above U+10FFFF, then offsets at the end and one past it,
  // and a last string without terminator.
  auto e = open_fixture(R"(d.build_raw(
      strings=[b"ok", b"\xc3\x28", b"\xc3\xa0", b"\xc0\xaf", b"\xed\xa0\x80",
               b"\xf4\x90\x80\x80", b"tail"],
      order=("index", "merged", "common", "strings"), terminate_last=False))");
  ASSERT_TRUE(e);
  const PhonemeDict& d = lexicon(*e).dict();
  EXPECT_EQ(d.get_string(0), "ok");
  EXPECT_EQ(d.get_string(1), "");
  EXPECT_EQ(d.get_string(2), "à");
  EXPECT_EQ(d.get_string(3), "");
  EXPECT_EQ(d.get_string(4), "");
  EXPECT_EQ(d.get_string(5), "");
  EXPECT_EQ(d.get_string(6), "tail");  // runs to the end of the file
  EXPECT_EQ(d.get_string(7), "");      // not below string_count
}

TEST(PhonemeDict, StringStartAtEndIsEmptyOnePastIsFault) {
  // File: header (32) + offset table of 2 values (8) = 40 bytes. Value v
  // starts at 32 + v: v = 8 is the end, v = 9 one past it.
  auto e = open_fixture(R"(d.build_raw(strings=[], string_offsets=[8, 9]))");
  ASSERT_TRUE(e);
  ASSERT_EQ(lexicon(*e).dict().file_length(), 40u);
  EXPECT_EQ(lexicon(*e).dict().get_string(0), "");
  EXPECT_THROW(lexicon(*e).dict().get_string(1), util::InternalFault);
  EXPECT_EQ(lexicon(*e).dict().get_string(0), "");  // still usable
}

TEST(PhonemeDict, OffsetSlotOutsideFileIsFault) {
  auto e = open_fixture(
      R"(d.build(merged=[("a", "x")], header_overrides={"string_count": 1000}))");
  ASSERT_TRUE(e);
  EXPECT_THROW(lexicon(*e).dict().get_string(999), util::InternalFault);
}

TEST(PhonemeDict, KeyOrderIsUnsignedBytes) {
  auto e = open_fixture(R"(d.build(merged=[("a", "1"), ("ab", "2"), ("b", "3"),
      ("z", "4"), ("à", "5"), ("ạ", "6"), ("\u4e00", "7")]))");
  ASSERT_TRUE(e);
  const char* words[] = {"a", "ab", "b", "z", "à", "ạ", "\u4e00"};
  for (int i = 0; i < 7; ++i) {
    auto r = lexicon(*e).dict().lookup_merged(words[i]);
    ASSERT_TRUE(r) << words[i];
    EXPECT_EQ(*r, std::to_string(i + 1));
  }
  for (const char* absent : {"", "aa", "abc", "c", "á", "\xff"}) {
    EXPECT_FALSE(lexicon(*e).dict().lookup_merged(absent)) << absent;
  }
}

TEST(PhonemeDict, CommonTableAndOddOffsets) {
  auto e = open_fixture(R"(d.build(
      merged=[("x", "mx")],
      common=[("me", "mɛ", "miː"), ("to", "", "<en> tuː ")],
      order=("common", "strings", "merged", "index"), gap=3, reserved=0xDEADBEEF))");
  ASSERT_TRUE(e);
  auto me = lexicon(*e).dict().lookup_common("me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->vi, "mɛ");
  EXPECT_EQ(me->en, "miː");
  auto to = lexicon(*e).dict().lookup_common("to");
  ASSERT_TRUE(to);
  EXPECT_EQ(to->vi, "");
  EXPECT_EQ(to->en, "<en> tuː ");
  EXPECT_EQ(lexicon(*e).dict().lookup_merged("x"), std::optional<std::string_view>("mx"));
  EXPECT_FALSE(lexicon(*e).dict().lookup_common("x"));
}

TEST(PhonemeDict, UnreadableReadingIsFoundEmpty) {
  auto e = open_fixture(R"(d.build_raw(strings=[b"a", b"r"], merged=[(0, 77)]))");
  ASSERT_TRUE(e);
  EXPECT_EQ(lexicon(*e).dict().lookup_merged("a"), std::optional<std::string_view>(""));
}

// A table whose count reaches past the end of the file: entries 0 and 1 are
// real, entry 2 lies outside. With n = 5 the probe path starts at entry 2,
// so every search faults; with n = 2 the path is entry 0, then entry 1.
TEST(PhonemeDict, ProbePathsAndTablePastTheEnd) {
  auto two = open_fixture(R"(d.build(merged=[("b", "1"), ("d", "2")],
      order=("strings", "index", "common", "merged"), header_overrides={"merged_count": 3}))");
  ASSERT_TRUE(two);
  // n = 3: first probe entry 1 ("d"); a word below it probes entry 0; a word
  // above it probes entry 2, outside the file.
  EXPECT_EQ(lexicon(*two).dict().lookup_merged("d"), std::optional<std::string_view>("2"));
  EXPECT_EQ(lexicon(*two).dict().lookup_merged("b"), std::optional<std::string_view>("1"));
  EXPECT_FALSE(lexicon(*two).dict().lookup_merged("a"));
  EXPECT_THROW(lexicon(*two).dict().lookup_merged("e"), util::InternalFault);
  EXPECT_EQ(lexicon(*two).dict().lookup_merged("b"), std::optional<std::string_view>("1"));

  auto one = open_fixture(R"(d.build(merged=[("m", "1")], order=("strings", "index", "common", "merged")))");
  EXPECT_FALSE(lexicon(*one).dict().lookup_merged("a"));
  EXPECT_FALSE(lexicon(*one).dict().lookup_merged("z"));

  // n = 2 with entry 1 outside: a word below entry 0's key never reaches it.
  auto n2 = open_fixture(R"(d.build(merged=[("m", "1")], order=("strings", "index", "common", "merged"),
      header_overrides={"merged_count": 2}))");
  EXPECT_FALSE(lexicon(*n2).dict().lookup_merged("a"));
  EXPECT_EQ(lexicon(*n2).dict().lookup_merged("m"), std::optional<std::string_view>("1"));
  EXPECT_THROW(lexicon(*n2).dict().lookup_merged("z"), util::InternalFault);
}

TEST(PhonemeDict, HugeCountsDoNotReadOutsideTheFile) {
  // 2^32 - 1 reads as a negative count: empty. 2^31 wraps to a huge upper
  // bound whose probes lie outside the file: a fault, never a wild read.
  auto neg = open_fixture(R"(d.build(merged=[("a", "x")],
      header_overrides={"merged_count": 0xFFFFFFFF}))");
  EXPECT_FALSE(lexicon(*neg).dict().lookup_merged("a"));
  auto big = open_fixture(R"(d.build(merged=[("a", "x")],
      header_overrides={"merged_count": 0x80000000}))");
  EXPECT_THROW(lexicon(*big).dict().lookup_merged("a"), util::InternalFault);
  auto offset = open_fixture(R"(d.build(common=[("a", "x", "y")],
      header_overrides={"common_offset": 0xFFFFFFFF}))");
  EXPECT_THROW(lexicon(*offset).dict().lookup_common("a"), util::InternalFault);
}

TEST(PhonemeDict, CommonEntryCutByEndOfFileIsFault) {
  // The last common entry loses its final 4 bytes: both reading indices are
  // tested before either string is read.
  auto e = open_fixture(R"(d.build(common=[("a", "x", "y")],
      order=("strings", "index", "merged", "common"), truncate=None))");
  ASSERT_TRUE(e);
  const uint64_t len = lexicon(*e).dict().file_length();
  auto cut = open_fixture("d.build(common=[(\"a\", \"x\", \"y\")], "
                          "order=(\"strings\", \"index\", \"merged\", \"common\"), truncate=" +
                          std::to_string(len - 4) + ")");
  ASSERT_TRUE(cut);
  EXPECT_THROW(lexicon(*cut).dict().lookup_common("a"), util::InternalFault);
}

}  // namespace
}  // namespace qel::dict
