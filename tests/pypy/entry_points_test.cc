// The native entry points of the binding (src/pypy/entry_points.h), called
// as cffi calls them, without an interpreter: results, statuses, handles
// that name nothing, a batch closed while its chunks convert, an engine
// dropped while its batch runs, and a batch carried on in a forked child
// (run under the sanitizers by scripts/test.sh).
#include "pypy/entry_points.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "g2p/engine.h"
#include "test_util.h"

namespace qel::pypy {
namespace {

using testing_util::open_fixture;

// An engine as a G2P object holds it: by handle.
class EngineHandle {
 public:
  explicit EngineHandle(std::unique_ptr<g2p::G2PEngine> engine)
      : engine_(engine.get()), handle_(engine_handles().add(std::move(engine))) {}
  ~EngineHandle() { drop(); }
  void drop() { engine_handles().remove(std::exchange(handle_, 0)); }
  uint64_t handle() const { return handle_; }
  const g2p::G2PEngine& engine() const { return *engine_; }  // while not dropped

 private:
  const g2p::G2PEngine* engine_;
  uint64_t handle_;
};

// (status, text) of a block returned by qel_phonemize, which is freed.
std::pair<int64_t, std::string> read_block(char* block) {
  int64_t header[2];
  std::memcpy(header, block, sizeof header);
  std::string text(block + kBlockHeader, static_cast<size_t>(header[1]));
  qel_free_text(block);
  return {header[0], text};
}

// A new native batch on `engine`; 0 (and a failure) if it cannot open.
uint64_t open_batch_on(const EngineHandle& engine) {
  uint64_t batch = open_batch(engine.handle());
  EXPECT_NE(batch, 0u);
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

std::vector<std::string> converted(const g2p::G2PEngine& engine,
                                   const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(engine.phonemize(t));
  return out;
}

TEST(EntryPointsTest, PhonemizeReturnsTheResultOrTheFaultInABlock) {
  EngineHandle sound(open_fixture(kSound));
  for (const std::string& text : {std::string(), std::string("xin chào hello"),
                                  std::string("x\0y", 3)}) {
    auto [status, result] = read_block(qel_phonemize(sound.handle(), text.data(), text.size()));
    EXPECT_EQ(status, kEntryOk);
    EXPECT_EQ(result, sound.engine().phonemize(text));
  }
  EngineHandle corrupt(open_fixture(kCorrupt));
  auto [status, message] = read_block(qel_phonemize(corrupt.handle(), "xin", 3));
  EXPECT_EQ(status, kEntryFault);
  EXPECT_FALSE(message.empty());
}

// Python code can pass any integer where a handle goes: only a live one is
// used, a name outlives nothing, and a batch serves only its own thread.
TEST(EntryPointsTest, HandlesThatNameNothingLiveAreRefused) {
  EngineHandle dropped(open_fixture(kSound));
  const uint64_t stale = dropped.handle();
  dropped.drop();
  EngineHandle live(open_fixture(kSound));  // may reuse the slot of `stale`
  for (uint64_t handle : {uint64_t{0}, uint64_t{0x1000}, stale, ~uint64_t{0},
                          live.handle() ^ (uint64_t{1} << 40), live.handle() + 1}) {
    EXPECT_EQ(read_block(qel_phonemize(handle, "xin", 3)).first, kEntryRefused) << handle;
    QelText out;
    EXPECT_EQ(qel_batch_add(handle, "xin", 3, 1, &out), kEntryRefused);
    EXPECT_EQ(qel_batch_take(handle, &out), kEntryRefused);
    EXPECT_EQ(qel_batch_cancel(handle), kEntryRefused);
    EXPECT_EQ(qel_batch_ready(handle), 1);  // nothing to wait for: take says why
    EXPECT_EQ(open_batch(handle), 0u);
    close_batch(handle);  // ignored
  }
  EXPECT_EQ(read_block(qel_phonemize(live.handle(), "xin", 3)).second, "sin");

  const uint64_t batch = open_batch_on(live);
  std::thread([&] {
    QelText out;
    EXPECT_EQ(qel_batch_add(batch, "xin", 3, 1, &out), kEntryRefused);
    EXPECT_EQ(qel_batch_take(batch, &out), kEntryRefused);
    EXPECT_EQ(qel_batch_cancel(batch), kEntryRefused);
  }).join();
  close_batch(batch);
  QelText out;
  EXPECT_EQ(qel_batch_add(batch, "xin", 3, 1, &out), kEntryRefused);  // closed
}

TEST(EntryPointsTest, BatchChunksComeBackInOrder) {
  EngineHandle engine(open_fixture(kSound));
  QelText out;
  const uint64_t batch = open_batch_on(engine);
  const std::vector<size_t> counts = {1, 2, 500, 3, 1, 2000};
  for (size_t c = 0; c < counts.size(); ++c) {
    const std::string data = joined(texts_for(c, counts[c]));
    ASSERT_EQ(qel_batch_add(batch, data.data(), data.size(), counts[c], &out), kEntryOk);
  }
  for (size_t c = 0; c < counts.size(); ++c) {
    ASSERT_EQ(qel_batch_take(batch, &out), kEntryOk);
    EXPECT_EQ(std::string(out.data, out.size),
              joined(converted(engine.engine(), texts_for(c, counts[c]))))
        << "chunk " << c;
  }
  EXPECT_EQ(qel_batch_ready(batch), 1);
  EXPECT_EQ(qel_batch_take(batch, &out), kEntryRefused);  // nothing left to take
  close_batch(batch);
}

TEST(EntryPointsTest, AddRefusesFramingThatDoesNotHoldTheCount) {
  EngineHandle engine(open_fixture(kSound));
  QelText out;
  const uint64_t batch = open_batch_on(engine);
  const std::string two = std::string("xin") + kTextSeparator + "chào";
  for (size_t count : {0, 1, 3}) {
    EXPECT_EQ(qel_batch_add(batch, two.data(), two.size(), count, &out), kEntryRefused) << count;
  }
  EXPECT_EQ(qel_batch_add(batch, two.data(), two.size(), 2, &out), kEntryOk);
  ASSERT_EQ(qel_batch_take(batch, &out), kEntryOk);
  EXPECT_EQ(std::string(out.data, out.size), std::string("sin") + kTextSeparator + "ʨaːw");
  close_batch(batch);
}

// Closing drops what no worker has begun and returns once none runs, so
// that the chunks can be freed: whether nothing, some or all was taken, and
// whether the batch was cancelled first (after a fault) or not.
TEST(EntryPointsTest, CloseWhileChunksConvertStopsEveryWorkerFirst) {
  EngineHandle engine(open_fixture(kSound));
  const std::vector<std::string> texts = texts_for(0, 3000);
  const std::string data = joined(texts);
  for (size_t taken = 0; taken < 3; ++taken) {
    for (int round = 0; round < 10; ++round) {
      QelText out;
      const uint64_t batch = open_batch_on(engine);
      for (int c = 0; c < 8; ++c) {
        ASSERT_EQ(qel_batch_add(batch, data.data(), data.size(), texts.size(), &out), kEntryOk);
      }
      for (size_t t = 0; t < taken; ++t) ASSERT_EQ(qel_batch_take(batch, &out), kEntryOk);
      if (round % 2 == 1) EXPECT_EQ(qel_batch_cancel(batch), kEntryOk);
      close_batch(batch);
    }
  }
}

// A batch keeps the engine it converts with: the object that held it may go
// while chunks still convert (the engine goes when the batch closes).
TEST(EntryPointsTest, EngineDroppedWhileItsBatchConvertsStaysUntilTheBatchCloses) {
  const std::vector<std::string> texts = texts_for(3, 2000);
  const std::string data = joined(texts);
  for (int round = 0; round < 6; ++round) {
    auto engine = std::make_unique<EngineHandle>(open_fixture(kSound));
    const std::string expected = joined(converted(engine->engine(), texts));
    QelText out;
    const uint64_t batch = open_batch_on(*engine);
    for (int c = 0; c < 4; ++c) {
      ASSERT_EQ(qel_batch_add(batch, data.data(), data.size(), texts.size(), &out), kEntryOk);
    }
    const uint64_t handle = engine->handle();
    engine.reset();  // the object is deallocated
    EXPECT_EQ(read_block(qel_phonemize(handle, "xin", 3)).first, kEntryRefused);
    for (int c = 0; c < round % 5; ++c) {
      ASSERT_EQ(qel_batch_take(batch, &out), kEntryOk);
      EXPECT_EQ(std::string(out.data, out.size), expected);
    }
    close_batch(batch);
  }
}

// fork() on the thread inside a batch: the child has none of the parent's
// workers, yet finishes the batch, whatever its chunks were doing at the
// fork; the parent's batch is untouched. The child is bounded by an alarm.
TEST(EntryPointsTest, ForkedChildFinishesTheBatchItWasIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes are not fork-safe with threads running";
#endif
  EngineHandle engine(open_fixture(kSound));
  const std::vector<std::string> texts = texts_for(5, 1500);
  const std::string data = joined(texts);
  const std::string expected = joined(converted(engine.engine(), texts));
  for (int round = 0; round < 4; ++round) {
    QelText out;
    const uint64_t batch = open_batch_on(engine);
    for (int c = 0; c < 6; ++c) {
      ASSERT_EQ(qel_batch_add(batch, data.data(), data.size(), texts.size(), &out), kEntryOk);
    }
    if (round % 2 == 1) ASSERT_EQ(qel_batch_take(batch, &out), kEntryOk);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      QelText got;
      bool ok = qel_batch_add(batch, data.data(), data.size(), texts.size(), &got) == kEntryOk;
      for (int c = round % 2; ok && c < 7; ++c) {
        ok = qel_batch_take(batch, &got) == kEntryOk &&
             std::string(got.data, got.size) == expected;
      }
      close_batch(batch);
      ::_exit(ok ? 0 : 1);
    }
    for (int c = round % 2; c < 6; ++c) {
      ASSERT_EQ(qel_batch_take(batch, &out), kEntryOk);
      EXPECT_EQ(std::string(out.data, out.size), expected);
    }
    close_batch(batch);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

TEST(EntryPointsTest, FaultInAChunkComesBackWhenItIsTaken) {
  EngineHandle engine(open_fixture(kCorrupt));
  QelText out;
  const uint64_t batch = open_batch_on(engine);
  const std::string sound = joined({"", ",", " "});
  const std::string faulty = joined({",", "xin", "xin"});
  ASSERT_EQ(qel_batch_add(batch, sound.data(), sound.size(), 3, &out), kEntryOk);
  ASSERT_EQ(qel_batch_add(batch, faulty.data(), faulty.size(), 3, &out), kEntryOk);
  ASSERT_EQ(qel_batch_add(batch, sound.data(), sound.size(), 3, &out), kEntryOk);
  ASSERT_EQ(qel_batch_take(batch, &out), kEntryOk);
  EXPECT_EQ(std::string(out.data, out.size), joined({"", ",", ""}));
  ASSERT_EQ(qel_batch_take(batch, &out), kEntryFault);
  EXPECT_GT(out.size, 0u);
  qel_free_text(out.data);
  close_batch(batch);  // the third chunk is dropped or waited for
}

}  // namespace
}  // namespace qel::pypy
