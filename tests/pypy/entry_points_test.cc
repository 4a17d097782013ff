// The native entry points of the binding (src/pypy/entry_points.h), called
// as cffi calls them, without an interpreter: results, statuses, and a batch
// closed while its chunks convert (run under the sanitizers by
// scripts/test.sh).
#include "pypy/entry_points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace qel {
namespace {

using g2p::testing_util::open_fixture;

using Phonemize = char* (*)(uintptr_t, const char*, size_t);
using FreeText = void (*)(char*);
using BatchOpen = int (*)(uintptr_t, void**, QelText*);
using BatchAdd = int (*)(void*, const char*, size_t, size_t, QelText*);
using BatchReady = int (*)(void*);
using BatchTake = int (*)(void*, QelText*);
using BatchClose = void (*)(void*);

template <class F>
F entry(std::string_view name) {
  for (const EntryPoint& e : entry_point_table()) {
    if (name == e.name) return reinterpret_cast<F>(e.address);
  }
  ADD_FAILURE() << "no entry point " << name;
  return nullptr;
}

const auto phonemize = entry<Phonemize>("phonemize");
const auto free_text = entry<FreeText>("free_text");
const auto batch_open = entry<BatchOpen>("batch_open");
const auto batch_add = entry<BatchAdd>("batch_add");
const auto batch_ready = entry<BatchReady>("batch_ready");
const auto batch_take = entry<BatchTake>("batch_take");
const auto batch_close = entry<BatchClose>("batch_close");

uintptr_t address(const g2p::G2PEngine& engine) { return reinterpret_cast<uintptr_t>(&engine); }

// (status, text) of a block returned by phonemize, which is freed.
std::pair<int64_t, std::string> read_block(char* block) {
  int64_t header[2];
  std::memcpy(header, block, sizeof header);
  std::string text(block + kBlockHeader, static_cast<size_t>(header[1]));
  free_text(block);
  return {header[0], text};
}

// A new native batch on `engine`; nullptr (and a failure) if it cannot open.
void* open_batch(const g2p::G2PEngine& engine) {
  QelText out;
  void* batch = nullptr;
  EXPECT_EQ(batch_open(address(engine), &batch, &out), kEntryOk);
  return batch;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += kTextSeparator;
    out += texts[i];
  }
  return out;
}

constexpr char kSound[] =
    R"(d.build(merged=[("xin", "sin"), ("chào", "ʨaːw"), ("hello", "<en>həloʊ")]))";
// The merged count reaches far past the end of the file: every lookup faults.
constexpr char kCorrupt[] =
    R"(d.build(merged=[("xin", "sin")], header_overrides={"merged_count": 1000000}))";

std::vector<std::string> texts_for(size_t chunk, size_t count) {
  static const char* const kWords[] = {"xin", "chào", "hello", "zzz", "", ",", "Xin chào!"};
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    texts.push_back(std::string(kWords[(chunk + i) % 7]) + " " + kWords[i % 7]);
  }
  return texts;
}

TEST(EntryPointsTest, PhonemizeReturnsTheResultOrTheFaultInABlock) {
  auto engine = open_fixture(kSound);
  for (const std::string& text : {std::string(), std::string("xin chào hello"),
                                  std::string("x\0y", 3)}) {
    auto [status, result] = read_block(phonemize(address(*engine), text.data(), text.size()));
    EXPECT_EQ(status, kEntryOk);
    EXPECT_EQ(result, engine->phonemize(text));
  }
  auto corrupt = open_fixture(kCorrupt);
  auto [status, message] = read_block(phonemize(address(*corrupt), "xin", 3));
  EXPECT_EQ(status, kEntryFault);
  EXPECT_FALSE(message.empty());
}

TEST(EntryPointsTest, BatchChunksComeBackInOrder) {
  auto engine = open_fixture(kSound);
  QelText out;
  void* batch = open_batch(*engine);
  ASSERT_NE(batch, nullptr);
  const std::vector<size_t> counts = {1, 2, 500, 3, 1, 2000};
  for (size_t c = 0; c < counts.size(); ++c) {
    const std::string data = joined(texts_for(c, counts[c]));
    ASSERT_EQ(batch_add(batch, data.data(), data.size(), counts[c], &out), kEntryOk);
  }
  for (size_t c = 0; c < counts.size(); ++c) {
    ASSERT_EQ(batch_take(batch, &out), kEntryOk);
    std::vector<std::string> expected;
    for (const std::string& t : texts_for(c, counts[c])) expected.push_back(engine->phonemize(t));
    EXPECT_EQ(std::string(out.data, out.size), joined(expected)) << "chunk " << c;
  }
  EXPECT_EQ(batch_ready(batch), 0);
  EXPECT_EQ(batch_take(batch, &out), kEntryRefused);  // nothing left to take
  batch_close(batch);
}

TEST(EntryPointsTest, AddRefusesFramingThatDoesNotHoldTheCount) {
  auto engine = open_fixture(kSound);
  QelText out;
  void* batch = open_batch(*engine);
  ASSERT_NE(batch, nullptr);
  const std::string two = std::string("xin") + kTextSeparator + "chào";
  for (size_t count : {0, 1, 3}) {
    EXPECT_EQ(batch_add(batch, two.data(), two.size(), count, &out), kEntryRefused) << count;
  }
  EXPECT_EQ(batch_add(batch, two.data(), two.size(), 2, &out), kEntryOk);
  ASSERT_EQ(batch_take(batch, &out), kEntryOk);
  EXPECT_EQ(std::string(out.data, out.size), std::string("sin") + kTextSeparator + "ʨaːw");
  batch_close(batch);
}

// Closing drops what no worker has begun and returns once none runs, so
// that the chunks can be freed: whether nothing, some or all was taken.
TEST(EntryPointsTest, CloseWhileChunksConvertStopsEveryWorkerFirst) {
  auto engine = open_fixture(kSound);
  const std::vector<std::string> texts = texts_for(0, 3000);
  const std::string data = joined(texts);
  for (size_t taken = 0; taken < 3; ++taken) {
    for (int round = 0; round < 10; ++round) {
      QelText out;
      void* batch = open_batch(*engine);
      ASSERT_NE(batch, nullptr);
      for (int c = 0; c < 8; ++c) {
        ASSERT_EQ(batch_add(batch, data.data(), data.size(), texts.size(), &out), kEntryOk);
      }
      for (size_t t = 0; t < taken; ++t) ASSERT_EQ(batch_take(batch, &out), kEntryOk);
      batch_close(batch);
    }
  }
}

TEST(EntryPointsTest, FaultInAChunkComesBackWhenItIsTaken) {
  auto engine = open_fixture(kCorrupt);
  QelText out;
  void* batch = open_batch(*engine);
  ASSERT_NE(batch, nullptr);
  const std::string sound = joined({"", ",", " "});
  const std::string faulty = joined({",", "xin", "xin"});
  ASSERT_EQ(batch_add(batch, sound.data(), sound.size(), 3, &out), kEntryOk);
  ASSERT_EQ(batch_add(batch, faulty.data(), faulty.size(), 3, &out), kEntryOk);
  ASSERT_EQ(batch_add(batch, sound.data(), sound.size(), 3, &out), kEntryOk);
  ASSERT_EQ(batch_take(batch, &out), kEntryOk);
  EXPECT_EQ(std::string(out.data, out.size), joined({"", ",", ""}));
  ASSERT_EQ(batch_take(batch, &out), kEntryFault);
  EXPECT_GT(out.size, 0u);
  free_text(out.data);
  batch_close(batch);  // the third chunk is dropped or waited for
}

}  // namespace
}  // namespace qel
