// Byte queue: growth, taking, prepending, clearing and wiping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/KRVQueue.h"

namespace {

std::string Bytes(const CKRVQueue& q) { return std::string(reinterpret_cast<const char*>(q.GetData()), q.GetLength()); }

TEST(KRVQueue, NewQueueHas64ZeroedBytesAndGrowsExactly) {
  CKRVQueue q;
  EXPECT_EQ(q.GetCapacity(), 64u);
  EXPECT_EQ(q.GetLength(), 0u);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(q.GetData()[i], 0) << i;
  std::vector<uint8_t> data(100, 0xAB);
  EXPECT_EQ(q.Append(data.data(), 100), 100u);
  EXPECT_EQ(q.GetCapacity(), 100u);
  EXPECT_EQ(q.AppendByte(1), 1u);
  EXPECT_EQ(q.GetCapacity(), 101u);
  EXPECT_EQ(q.Append(data.data(), 0), 0u);
  EXPECT_EQ(q.GetCapacity(), 101u);
  CKRVQueue small(4);
  small.AppendText("ab");
  EXPECT_EQ(small.GetCapacity(), 4u);  // no growth while it fits
  small.Grow(10);
  EXPECT_EQ(small.GetCapacity(), 12u);
  EXPECT_EQ(Bytes(small), "ab");
  EXPECT_EQ(small.GetData()[2], 0);
}

TEST(KRVQueue, TakeMovesTheRestForwardAndWipesTheTail) {
  CKRVQueue q;
  q.AppendText("abcdef");
  char buf[8] = {};
  EXPECT_EQ(q.Take(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(Bytes(q), "cdef");
  EXPECT_EQ(q.GetData()[4], 0);
  EXPECT_EQ(q.GetData()[5], 0);
  EXPECT_EQ(q.TakeUpTo(buf, 3), 3u);
  EXPECT_EQ(Bytes(q), "f");
  EXPECT_EQ(q.Take(buf, 100), 1u);
  EXPECT_EQ(buf[0], 'f');
  EXPECT_EQ(q.GetData()[0], 0);
  EXPECT_EQ(q.TakeUpTo(buf, 0), 0u);  // empty queue: nothing
}

TEST(KRVQueue, TakeUpToZeroEmptiesTheQueue) {
  CKRVQueue q;
  q.AppendText("hello");
  char buf[16] = {};
  EXPECT_EQ(q.TakeUpTo(buf, 0), 5u);
  EXPECT_EQ(std::string(buf), "hello");
  EXPECT_TRUE(q.IsEmpty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.GetData()[i], 0);
}

TEST(KRVQueue, PrependClearResetAndAppendQueue) {
  CKRVQueue q(3);
  q.AppendText("cd");
  EXPECT_EQ(q.Prepend("ab", 2), 0u);
  EXPECT_EQ(Bytes(q), "abcd");
  EXPECT_EQ(q.GetCapacity(), 4u);
  q.Prepend("_", 1);
  EXPECT_EQ(Bytes(q), "_abcd");
  CKRVQueue other;
  other.AppendQueue(q);
  other.AppendQueue(other);
  EXPECT_EQ(Bytes(other), "_abcd_abcd");
  q.Clear();
  EXPECT_EQ(q.GetLength(), 0u);
  EXPECT_EQ(q.GetCapacity(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.GetData()[i], 0) << "former bytes read as zero";
  q.Reset(16);
  EXPECT_EQ(q.GetCapacity(), 16u);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(KRVQueue, AppendsOfItsOwnBytesCopyThemWhetherOrNotItGrows) {
  CKRVQueue q(8);
  q.AppendText("abcd");
  EXPECT_EQ(q.Append(q.GetData() + 1, 2), 2u);  // fits: copied in place
  EXPECT_EQ(Bytes(q), "abcdbc");
  EXPECT_EQ(q.Append(q.GetData(), 6), 6u);  // grows: copied before the old buffer goes
  EXPECT_EQ(Bytes(q), "abcdbcabcdbc");
  EXPECT_EQ(q.AppendByte('!'), 1u);
  EXPECT_EQ(Bytes(q), "abcdbcabcdbc!");
}

TEST(KRVQueue, WideTextGoesThroughTheAnsiCodePage) {
  CKRVQueue q;
  q.AppendText(W("A\xC3\xA9"));  // "Aé" -> 1252
  EXPECT_EQ(Bytes(q), "A\xE9");
}

TEST(KRVQueue, CopiesAreDeepAndMovedFromQueuesStayUsable) {
  CKRVQueue a;
  a.AppendText("xyz");
  CKRVData b;
  b.AppendText("old");
  static_cast<CKRVQueue&>(b) = a;
  a.Clear();
  EXPECT_EQ(Bytes(b), "xyz");
  CKRVQueue c(std::move(b));
  EXPECT_EQ(Bytes(c), "xyz");
  b.AppendText("again");  // NOLINT(bugprone-use-after-move): a moved-from queue grows again
  EXPECT_EQ(Bytes(b), "again");
}

std::atomic<int> g_released{0};
std::atomic<int> g_dirty{0};

void CheckReleased(const void* p, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) {
      ++g_dirty;
      break;
    }
  ++g_released;
}

TEST(KRVQueue, ReleasedBuffersAreZero) {
  g_released = 0;
  g_dirty = 0;
  krv::SetReleaseHook(&CheckReleased);
  {
    CKRVQueue q;
    q.AppendText("secret-pin-block-0123456789");
    std::vector<uint8_t> big(200, 0x5A);
    q.Append(big.data(), big.size());  // growth
    q.Prepend("head", 4);              // growth through the joined buffer
    q.Grow(1000);
    CKRVQueue copy(q);
    copy = q;
    q.Reset(8);
  }
  krv::SetReleaseHook(nullptr);
  EXPECT_GE(g_released.load(), 6);
  EXPECT_EQ(g_dirty.load(), 0);
}

}  // namespace
