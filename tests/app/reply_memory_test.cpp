#include "app/reply_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace {

struct Message {
  std::string sender;
  uint32_t now;  // the fake clock
  bool replied;
};

struct Row {
  const char* name;
  size_t max_senders;
  size_t max_id_bytes;
  std::vector<Message> messages;
  size_t remembered;  // after the last message
};

constexpr uint32_t kMinute = 60000;

// A reply that goes out whenever the memory allows one.
bool Reply(TVEKReplyMemory& memory, const std::string& sender, uint32_t now) {
  if (!memory.MayReply(sender, now)) return false;
  memory.Remember(sender, now);
  return true;
}
constexpr uint32_t kNearWrap = 0xFFFFFF00u;

const Row kRows[] = {
    {"one reply a minute per sender",
     100, 1000,
     {{"7", 0, true}, {"7", 1, false}, {"8", kMinute - 1, true}, {"7", kMinute - 1, false},
      {"7", kMinute, true}, {"8", kMinute, false}, {"8", 2 * kMinute - 1, true}},
     2},
    {"the minute runs across the wrap of the tick",
     100, 1000,
     {{"7", kNearWrap, true}, {"7", kNearWrap + 512, false}, {"8", 1000, true},
      {"7", kNearWrap + kMinute - 1, false}, {"7", kNearWrap + kMinute, true}},
     2},
    {"at the bound new senders wait until old ones expire",
     2, 1000,
     {{"a", 0, true}, {"b", 10, true}, {"c", 20, false}, {"a", 30, false}, {"c", kMinute, true},
      {"d", kMinute + 5, false}, {"b", kMinute + 5, false}, {"d", kMinute + 10, true}},
     2},
    {"ids beyond the byte bound wait too",
     100, 10,
     {{"12345", 0, true}, {"123456", 1, false}, {"abcde", 2, true}, {"x", 3, false},
      {"123456", kMinute, false}, {"123456", kMinute + 2, true}},
     1},
    {"a long quiet forgets everyone at the next message",
     100, 1000,
     {{"a", 0, true}, {"b", 1, true}, {"c", 2, true}, {"a", 5 * kMinute, true}},
     1},
};

class ReplyMemoryRow : public ::testing::TestWithParam<Row> {};

TEST_P(ReplyMemoryRow, RepliesAsTheClockAndTheBoundsAllow) {
  const Row& row = GetParam();
  TVEKReplyMemory memory(kMinute, row.max_senders, row.max_id_bytes);
  for (size_t i = 0; i < row.messages.size(); ++i) {
    const Message& m = row.messages[i];
    EXPECT_EQ(Reply(memory, m.sender, m.now), m.replied) << "message " << i << " from " << m.sender;
  }
  EXPECT_EQ(memory.Size(), row.remembered);
}

INSTANTIATE_TEST_SUITE_P(ReplyMemory, ReplyMemoryRow, ::testing::ValuesIn(kRows), vektest::RowName());

// A flood of new senders fills the memory to its bound and no further;
// once the minute has passed, they are all forgotten again.
TEST(ReplyMemory, AFloodOfNewSendersStaysWithinTheBound) {
  TVEKReplyMemory memory(kMinute, 1000);
  size_t replies = 0;
  for (uint32_t i = 0; i < 5000; ++i) replies += Reply(memory, std::to_string(i), i) ? 1 : 0;
  EXPECT_EQ(replies, 1000u);
  EXPECT_EQ(memory.Size(), 1000u);
  EXPECT_TRUE(Reply(memory, "late", 999 + kMinute));
  EXPECT_EQ(memory.Size(), 1u);
}

// A reply on its way holds its sender's turn and a place: no second reply
// meanwhile. One that did not go out gives both back; one that went out
// is remembered for the interval.
TEST(ReplyMemory, AHeldTurnIsSpentOnlyWhenTheReplyWentOut) {
  TVEKReplyMemory memory(kMinute, 2);
  ASSERT_TRUE(memory.MayReply("7", 0));
  memory.Hold("7");
  EXPECT_FALSE(memory.MayReply("7", 1));
  ASSERT_TRUE(memory.MayReply("8", 1));
  memory.Hold("8");
  EXPECT_FALSE(memory.MayReply("9", 2));  // both places are held
  memory.Release("7");
  EXPECT_TRUE(memory.MayReply("7", 3));
  memory.Remember("8", 3);
  EXPECT_EQ(memory.Size(), 1u);
  EXPECT_EQ(memory.Held(), 0u);
  EXPECT_FALSE(memory.MayReply("8", kMinute + 2));
  EXPECT_TRUE(memory.MayReply("8", kMinute + 3));
}

}  // namespace
