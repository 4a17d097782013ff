// The cache tables: open addressing over a dense entry array.
#include <gtest/gtest.h>

#include <string>

#include "util/string_table.h"

namespace qel::util {
namespace {

TEST(StringMap, InsertFindReplaceClear) {
  StringMap<int> m(SipHasher(1, 2), 4);
  EXPECT_EQ(m.find("a"), nullptr);
  for (int i = 0; i < 5000; ++i) m.insert_or_assign("k" + std::to_string(i), i);
  EXPECT_EQ(m.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const int* v = m.find("k" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(m.find("k5000"), nullptr);
  EXPECT_EQ(m.find(""), nullptr);
  m.insert_or_assign("k7", -7);  // replaces
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_EQ(*m.find("k7"), -7);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.find("k7"), nullptr);
  m.insert_or_assign("", 1);  // the empty key is a key like any other
  EXPECT_EQ(*m.find(""), 1);
}

TEST(StringMap, LookupUsesTheGivenHash) {
  StringMap<std::string> m(SipHasher(0, 0));
  for (int i = 0; i < 100; ++i) m.insert_or_assign("x" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 100; ++i) {
    const std::string key = "x" + std::to_string(i);
    const std::string* v = m.find(key, m.hash(key));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, std::to_string(i));
  }
  // A hash that is not the key's finds nothing, never another entry.
  EXPECT_EQ(m.find("x1", m.hash("x2")), nullptr);
}

}  // namespace
}  // namespace qel::util
