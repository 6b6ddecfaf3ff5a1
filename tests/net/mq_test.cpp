/*
 * Tests the VEK message queue from a single thread, and with a producer thread running against a
 * polling consumer. Push hands a message in; on a bounded queue it returns false when the message
 * would pass the count bound or the character bound. Pop returns the oldest message, or null when
 * the queue is empty, and never waits. Refusals are tallied until TakeDropped reads the tally and
 * resets it. Chars tracks the characters queued, and messages still queued when the queue is
 * destroyed are freed.
 */
#include "net/mq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MessageQueue, HandsOverOwnershipInOrderAndFreesTheRest) {
  TVEKMessageQueue q(16);
  EXPECT_EQ(q.Pop(), nullptr);
  for (int i = 0; i < 40; ++i) q.Push(VekCreateMessage(std::to_string(i), u"text"));
  // A null push is ignored: the count stays at 40.
  q.Push(nullptr);
  EXPECT_EQ(q.Count(), 40);
  for (int i = 0; i < 20; ++i) {
    auto m = q.Pop();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ReceiverId, std::to_string(i));
  }
  // The other 20 are freed by the destructor (the leak checker watches).
}

TEST(MessageQueue, CrossesThreadsIntact) {
  TVEKMessageQueue q(16);
  constexpr int kCount = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) q.Push(VekCreateMessage(std::to_string(i), std::u16string(50, u'm')));
  });
  int next = 0;
  while (next < kCount) {
    auto m = q.Pop();
    // Pop never blocks, so the consumer yields and retries until the producer has pushed the next
    // message.
    if (!m) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(m->ReceiverId, std::to_string(next));
    ASSERT_EQ(m->GetLine(0).size(), 50u);
    ++next;
  }
  producer.join();
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
}

// A bounded queue refuses what passes its count or its characters, counts
// it, and takes again once the consumer made room; an empty queue takes a
// message of any size.
TEST(MessageQueue, ABoundedQueueDropsAndCountsWhatPassesItsBounds) {
  TVEKMessageQueue by_count(16, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(by_count.Push(VekCreateMessage(std::to_string(i), u"t")), i < 3) << i;
  EXPECT_EQ(by_count.TakeDropped(), 2u);
  EXPECT_EQ(by_count.TakeDropped(), 0u);
  EXPECT_EQ(by_count.Pop()->ReceiverId, "0");
  // Popping "0" made room for one more: "5" is taken and "6" refused, adding one new drop.
  EXPECT_TRUE(by_count.Push(VekCreateMessage("5", u"t")));
  EXPECT_FALSE(by_count.Push(VekCreateMessage("6", u"t")));
  for (const char* id : {"1", "2", "5"}) EXPECT_EQ(by_count.Pop()->ReceiverId, id);
  EXPECT_EQ(by_count.TakeDropped(), 1u);

  TVEKMessageQueue by_chars(16, 100, 10);
  EXPECT_TRUE(by_chars.Push(VekCreateMessage("1", std::u16string(20, u'x'))));
  // The 21 characters are the 20 of the text plus the 1 of the receiver id. An empty message is
  // then refused, because the queue is no longer empty and is already past its bound of 10.
  EXPECT_EQ(by_chars.Chars(), 21u);
  EXPECT_FALSE(by_chars.Push(VekCreateMessage("", u"")));
  EXPECT_NE(by_chars.Pop(), nullptr);
  EXPECT_EQ(by_chars.Chars(), 0u);
  EXPECT_TRUE(by_chars.Push(VekCreateMessage("1", std::u16string(4, u'x'))));
  EXPECT_TRUE(by_chars.Push(VekCreateMessage("1", std::u16string(4, u'x'))));
  // Two messages of 5 characters each fill the bound of 10 exactly, so even a 2-character message
  // is refused.
  EXPECT_FALSE(by_chars.Push(VekCreateMessage("1", u"x")));
  by_chars.Clear();
  EXPECT_EQ(by_chars.Chars(), 0u);
  EXPECT_EQ(by_chars.TakeDropped(), 2u);
}

TEST(MessageQueue, ABoundedQueueHandsOverWhatItTookInOrderWhileAConsumerRuns) {
  TVEKMessageQueue q(16, 64);
  constexpr int kCount = 20000;
  int accepted = 0;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) accepted += q.Push(VekCreateMessage(std::to_string(i), u"m")) ? 1 : 0;
    done = true;
  });
  int taken = 0, last = -1;
  for (;;) {
    // done is read before Pop, so an empty Pop after the producer has finished proves nothing was
    // left to take.
    const bool finished = done.load();
    auto m = q.Pop();
    if (!m) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    const int id = std::stoi(m->ReceiverId);
    ASSERT_GT(id, last);
    last = id;
    ++taken;
  }
  producer.join();
  EXPECT_EQ(taken, accepted);
  EXPECT_EQ(static_cast<int>(q.TakeDropped()), kCount - accepted);
  EXPECT_EQ(q.Chars(), 0u);
}

}  // namespace
