/*
 * Tests a fixed-capacity ring of queue commands whose data records carry blocks taken from a
 * TDaxPoolBuffers pool. The tests cover refusal when the ring is full and wrapping back to slot
 * zero. They also check that PeekRun counts a run of equal head commands into a copy, that
 * client-list changes merge into the newest untaken record, and that Skip and Clear hand blocks
 * back to the pool. A last test runs a producer thread and a consumer thread together. Tests take
 * blocks with PopOne and push them back, so pool counts show where each block ended up.
 */
#include "net/qflat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Builds the client record that play-start commands carry; only ID varies between calls.
TVEKClientRec Talker(const char* id) {
  TVEKClientRec r;
  r.ID = id;
  r.ON = u"Operator";
  return r;
}

TEST(QueueFlat, RefusesWhenFullAndWrapsToSlotZero) {
  // Eight blocks of 640 bytes each, enough for 320 16-bit samples per block.
  TDaxPoolBuffers pool(640, 8);
  TVEKQueueFlat q(3, &pool);
  void* a = pool.Buffers().PopOne();
  EXPECT_TRUE(q.PutPlayStart(Talker("1")));
  EXPECT_TRUE(q.PutPlayData(a));
  EXPECT_TRUE(q.PutPlayStop(1000, 960, 30, 25));
  // The ring holds three records, so both puts below are refused. The list change is refused
  // because the newest record is a play stop, not a list change.
  EXPECT_FALSE(q.HasRoom());
  EXPECT_FALSE(q.PutPlayData(a));
  EXPECT_FALSE(q.PutClientsList(3));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.PlayStartCount(), 1);
  EXPECT_EQ(q.PlayStopCount(), 1);
  TVEKQueueFlatCmd cmd;
  ASSERT_TRUE(q.GetOne(cmd));
  EXPECT_EQ(cmd.Command, QCMD_PLAY_START);
  EXPECT_EQ(cmd.Client.ID, "1");
  EXPECT_EQ(q.PlayStartCount(), 0);
  EXPECT_TRUE(q.PutClientsList(2));  // goes into slot 0
  int n = 0;
  const TVEKQueueCommandType order[] = {QCMD_PLAY_DATA, QCMD_PLAY_STOP, QCMD_CLIENTSLIST};
  for (TVEKQueueCommandType want : order) {
    ASSERT_TRUE(q.PeekRun(cmd, n));
    EXPECT_EQ(cmd.Command, want);
    // Each remaining command differs from the one after it, so every run has length 1.
    EXPECT_EQ(n, 1);
    if (want == QCMD_PLAY_STOP) {
      EXPECT_EQ(cmd.StatDuration, 1000);
      EXPECT_EQ(cmd.StatAudio, 960);
      EXPECT_EQ(cmd.StatPasses, 30);
      EXPECT_EQ(cmd.StatWaits, 25);
    }
    ASSERT_TRUE(q.GetOne(cmd));
    EXPECT_EQ(cmd.Command, want);
  }
  EXPECT_EQ(cmd.ClientCount, 2);
  EXPECT_FALSE(q.GetOne(cmd));
  // On an empty ring PeekRun fails and sets n to 0.
  EXPECT_FALSE(q.PeekRun(cmd, n));
  EXPECT_EQ(n, 0);
  TVEKQueueFlat none(-5, &pool);
  // A negative capacity becomes 0, so every put on this ring is refused.
  EXPECT_EQ(none.Capacity(), 0);
  EXPECT_FALSE(none.PutPlayData(a));
  pool.Buffers().PushOne(a);
}

TEST(QueueFlat, PeekRunCountsEqualCommandsAndReturnsACopy) {
  TDaxPoolBuffers pool(640, 8);
  TVEKQueueFlat q(2400, &pool);
  q.PutPlayStart(Talker("42"));
  for (int i = 0; i < 3; ++i) q.PutPlayData(pool.Buffers().PopOne());
  q.PutPlayStop(0, 0, 0, 0);
  TVEKQueueFlatCmd head;
  int n = 0;
  ASSERT_TRUE(q.PeekRun(head, n));
  EXPECT_EQ(head.Command, QCMD_PLAY_START);
  EXPECT_EQ(n, 1);
  // The copy stays valid after the record leaves the ring.
  TVEKQueueFlatCmd taken;
  ASSERT_TRUE(q.GetOne(taken));
  EXPECT_EQ(head.Client.ID, "42");
  EXPECT_EQ(head.Client.ON, u"Operator");
  ASSERT_TRUE(q.PeekRun(head, n));
  EXPECT_EQ(head.Command, QCMD_PLAY_DATA);
  EXPECT_EQ(n, 3);
  TVEKQueueFlatCmd run[64];
  // GetMany returns only the four records left, though it asks for 64. The caller then owns the
  // blocks in the three data records.
  EXPECT_EQ(q.GetMany(run, 64), 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run[i].Command, QCMD_PLAY_DATA);
    pool.Buffers().PushOne(run[i].Data);
  }
  EXPECT_EQ(run[3].Command, QCMD_PLAY_STOP);
  // All eight blocks are back: the loop above returned the three it had taken.
  EXPECT_EQ(pool.Buffers().Count(), 8);
}

// A burst of list changes takes one record, with the newest count, at its
// place between the voice commands; a change after a voice command, or after
// the record was taken, takes a new one.
TEST(QueueFlat, ListChangesShareTheNewestUntakenRecord) {
  TDaxPoolBuffers pool(640, 8);
  TVEKQueueFlat q(4, &pool);
  // 1000 list changes in a row merge into one record, which ends up holding 1000.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(q.PutClientsList(i));
  EXPECT_EQ(q.Count(), 1);
  q.PutPlayStart(Talker("1"));
  q.PutClientsList(7);
  q.PutClientsList(8);
  q.PutPlayStop(0, 0, 0, 0);
  // Four records: list(1000), start, list(8) merged from 7 and 8, and stop.
  EXPECT_EQ(q.Count(), 4);
  // Full, but the newest is no list change: refused.
  EXPECT_FALSE(q.PutClientsList(9));
  const struct {
    TVEKQueueCommandType command;
    int32_t count;
  } want[] = {{QCMD_CLIENTSLIST, 1000}, {QCMD_PLAY_START, 0}, {QCMD_CLIENTSLIST, 8}, {QCMD_PLAY_STOP, 0}};
  for (const auto& w : want) {
    TVEKQueueFlatCmd cmd;
    ASSERT_TRUE(q.GetOne(cmd));
    EXPECT_EQ(cmd.Command, w.command);
    EXPECT_EQ(cmd.ClientCount, w.count);
  }
  // Taken records are not changed afterwards; the ring wraps for the next.
  q.PutClientsList(1);
  // 1 and 2 merge into one untaken record; once it is taken, 3 needs a record of its own.
  q.PutClientsList(2);
  TVEKQueueFlatCmd cmd;
  ASSERT_TRUE(q.GetOne(cmd));
  EXPECT_EQ(cmd.ClientCount, 2);
  q.PutClientsList(3);
  ASSERT_TRUE(q.GetOne(cmd));
  EXPECT_EQ(cmd.ClientCount, 3);
  EXPECT_EQ(q.Count(), 0);
}

TEST(QueueFlat, SkipAndClearReturnEveryBlockToThePool) {
  TDaxPoolBuffers pool(640, 400);
  TVEKQueueFlat q(2400, &pool);
  q.PutClientsList(100);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.PutPlayData(pool.Buffers().PopOne()));
  q.PutPlayStart(Talker("7"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.PutPlayData(pool.Buffers().PopOne()));
  // 400 blocks minus the 310 taken leaves 90.
  EXPECT_EQ(pool.Buffers().Count(), 90);
  // 301 records in three passes (128 blocks each at most).
  EXPECT_EQ(q.Skip(301), 301);
  // The 300 data blocks come back (90 + 300); the list record carried none.
  EXPECT_EQ(pool.Buffers().Count(), 390);
  // Left: the play start and its ten data records.
  EXPECT_EQ(q.Count(), 11);
  EXPECT_EQ(q.PlayStartCount(), 1);
  EXPECT_EQ(q.Skip(0), 0);
  // Clear returns the ten remaining blocks and resets PlayStartCount.
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.PlayStartCount(), 0);
  EXPECT_EQ(pool.Buffers().Count(), 400);
  // Every block came back exactly once.
  std::set<void*> blocks;
  while (pool.Buffers().Count() > 0) blocks.insert(pool.Buffers().PopOne());
  EXPECT_EQ(blocks.size(), 400u);
  EXPECT_EQ(q.Skip(5), 0);
}

TEST(QueueFlat, ProducerAndConsumerThreadsKeepOrderAndBlocks) {
  TDaxPoolBuffers pool(640, 256);
  // Only 100 slots and 256 blocks, so the producer often waits for room.
  TVEKQueueFlat q(100, &pool);
  constexpr int kBlocks = 20000;
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    int sent = 0;
    while (sent < kBlocks) {
      // Every 500th block follows a play start and so needs two free slots. Both slots are checked
      // before either put.
      int need = sent % 500 == 0 ? 2 : 1;
      if (pool.Buffers().Count() == 0 || q.Capacity() - q.Count() < need) {
        std::this_thread::yield();
        continue;
      }
      // The block's first int holds its sequence number, so the consumer can check order.
      auto* b = static_cast<uint8_t*>(pool.Buffers().PopOne());
      *reinterpret_cast<int*>(b) = sent;
      // Room seen without the lock stays: the consumer only takes.
      if (need == 2 && !q.PutPlayStart(Talker("t"))) refused = true;
      if (!q.PutPlayData(b)) refused = true;
      if (refused) return;
      ++sent;
    }
  });
  int expected = 0;
  TVEKQueueFlatCmd run[64];
  while (expected < kBlocks && !refused) {
    TVEKQueueFlatCmd head;
    int n = 0;
    if (!q.PeekRun(head, n)) {
      std::this_thread::yield();
      continue;
    }
    // A play-start run at the head is dropped whole; it carries no block.
    if (head.Command == QCMD_PLAY_START) {
      ASSERT_EQ(q.Skip(n), n);
      continue;
    }
    ASSERT_EQ(head.Command, QCMD_PLAY_DATA);
    // Takes at most the peeked run, capped at the array's 64 entries.
    int got = q.GetMany(run, std::min(n, 64));
    for (int i = 0; i < got; ++i) {
      if (run[i].Command != QCMD_PLAY_DATA) {
        ASSERT_EQ(run[i].Command, QCMD_PLAY_START);
        continue;
      }
      // Blocks must arrive in the producer's order, each exactly once.
      ASSERT_EQ(*static_cast<int*>(run[i].Data), expected);
      ++expected;
      pool.Buffers().PushOne(run[i].Data);
    }
  }
  producer.join();
  EXPECT_FALSE(refused.load());
  q.Clear();
  // After Clear, all 256 blocks are in the pool.
  EXPECT_EQ(pool.Buffers().Count(), 256);
}

}  // namespace
