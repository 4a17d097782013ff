// The handle tables (src/pypy/handles.h): names that outlive their object
// reach nothing, and an object goes with its last pin, never under one (the
// threaded case also runs under ThreadSanitizer).
#include "pypy/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qel::pypy {
namespace {

// Counts the objects alive, and marks its own end so that a use after it
// shows.
struct Tracked {
  explicit Tracked(std::atomic<int>* alive) : alive(alive) { alive->fetch_add(1); }
  ~Tracked() {
    ended.store(true);
    alive->fetch_sub(1);
  }
  std::atomic<int>* alive;
  std::atomic<bool> ended{false};
};

TEST(HandlesTest, NamesOutlivingTheirObjectReachNothing) {
  std::atomic<int> alive{0};
  Handles<Tracked> handles;
  const uint64_t first = handles.add(std::make_unique<Tracked>(&alive));
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(handles.pin(first));
  handles.remove(first);
  EXPECT_EQ(alive.load(), 0);  // no pin: gone at once
  EXPECT_FALSE(handles.pin(first));
  handles.remove(first);  // a second remove is ignored

  // The slot is reused under a new name; the old one still reaches nothing.
  const uint64_t second = handles.add(std::make_unique<Tracked>(&alive));
  EXPECT_NE(second, first);
  EXPECT_FALSE(handles.pin(first));
  handles.remove(first);
  EXPECT_TRUE(handles.pin(second));
  for (uint64_t forged : {uint64_t{0}, second + 1, second ^ (uint64_t{1} << 40), ~uint64_t{0},
                          uint64_t{HandleSlots::kChunks} * HandleSlots::kChunkSlots}) {
    EXPECT_FALSE(handles.pin(forged)) << forged;
  }
  handles.remove(second);
  EXPECT_EQ(alive.load(), 0);
}

TEST(HandlesTest, TheLastPinDestroys) {
  std::atomic<int> alive{0};
  Handles<Tracked> handles;
  const uint64_t handle = handles.add(std::make_unique<Tracked>(&alive));
  auto pin = std::make_unique<Handles<Tracked>::Pin>(handles.pin(handle));
  auto other = std::make_unique<Handles<Tracked>::Pin>(handles.pin(handle));
  handles.remove(handle);
  EXPECT_FALSE(handles.pin(handle));  // the name is over at once
  EXPECT_EQ(alive.load(), 1);         // the object is not
  EXPECT_FALSE((*pin)->ended.load());
  pin.reset();
  EXPECT_EQ(alive.load(), 1);
  other.reset();
  EXPECT_EQ(alive.load(), 0);
}

TEST(HandlesTest, ManyObjectsGetDistinctNames) {
  std::atomic<int> alive{0};
  Handles<Tracked> handles;
  std::vector<uint64_t> names;
  for (int i = 0; i < 3000; ++i) names.push_back(handles.add(std::make_unique<Tracked>(&alive)));
  for (size_t i = 0; i < names.size(); i += 2) handles.remove(names[i]);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<bool>(handles.pin(names[i])), i % 2 == 1) << i;
  }
  for (size_t i = 1; i < names.size(); i += 2) handles.remove(names[i]);
  EXPECT_EQ(alive.load(), 0);
}

// Threads pin and use names while their objects are removed and new ones
// added: every pin that succeeds sees a live object, and each object is
// destroyed exactly once.
TEST(HandlesThreadTest, PinsRaceWithRemovalAndReuse) {
  std::atomic<int> alive{0};
  Handles<Tracked> handles;
  constexpr int kNames = 8;
  std::atomic<uint64_t> names[kNames];
  for (auto& name : names) name = handles.add(std::make_unique<Tracked>(&alive));
  std::atomic<bool> stop{false};
  std::atomic<long> used{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (unsigned i = t; !stop.load(std::memory_order_relaxed); ++i) {
        auto pin = handles.pin(names[i % kNames].load());
        if (pin) {
          EXPECT_FALSE(pin->ended.load());
          used.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (int round = 0; round < 20000; ++round) {
    const uint64_t old = names[round % kNames].exchange(
        handles.add(std::make_unique<Tracked>(&alive)));
    handles.remove(old);
  }
  stop = true;
  for (auto& t : users) t.join();
  for (auto& name : names) handles.remove(name.load());
  EXPECT_EQ(alive.load(), 0);
  EXPECT_GT(used.load(), 0);
}

}  // namespace
}  // namespace qel::pypy
