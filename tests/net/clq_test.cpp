#include "net/clq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TVEKClientRec Rec(const std::string& id, const char16_t* name = u"") {
  TVEKClientRec r;
  r.ID = id;
  r.ON = name;
  return r;
}

std::string Ids(const TVEKClientsSnapshot& list) {
  std::string ids;
  for (const TVEKClientRecPtr& c : list) ids += c->ID;
  return ids;
}

TEST(ClientList, ABurstOfChangesGivesOneSnapshotOfTheNewestList) {
  TVEKClientList list(TVEKClientsArray{Rec("a"), Rec("b"), Rec("c")});
  EXPECT_EQ(list.Count(), 3u);
  uint64_t seen = 0;
  TVEKClientsSnapshot out = {std::make_shared<const TVEKClientRec>(Rec("x"))};
  // Nothing published yet: nothing to take, out untouched.
  EXPECT_FALSE(list.TakeSnapshot(out, seen));
  EXPECT_EQ(Ids(out), "x");

  list.MarkChanged();
  list.Insert(0, Rec("d"));
  list.MarkChanged();
  list.Erase(1, 2);
  list.MarkChanged();
  list.Set(1, Rec("e"));
  list.MarkChanged();
  EXPECT_EQ(list.Count(), 2u);
  ASSERT_TRUE(list.TakeSnapshot(out, seen));
  EXPECT_EQ(Ids(out), "de");
  EXPECT_EQ(seen, 4u);
  EXPECT_FALSE(list.TakeSnapshot(out, seen));

  // A snapshot is not changed by what the writer does afterwards.
  list.Set(0, Rec("f"));
  list.Insert(2, Rec("g"));
  list.MarkChanged();
  EXPECT_EQ(Ids(out), "de");
  TVEKClientsSnapshot next;
  ASSERT_TRUE(list.TakeSnapshot(next, seen));
  EXPECT_EQ(Ids(next), "feg");
  EXPECT_EQ(list.Copy().size(), 3u);
  EXPECT_EQ(list.Copy()[2].ID, "g");

  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(Ids(next), "feg");
}

TEST(ClientList, FindGivesTheFirstEntryWithTheId) {
  TVEKClientList list(TVEKClientsArray{Rec("1", u"one"), Rec("2", u"two"), Rec("1", u"again")});
  ASSERT_NE(list.Find("1"), nullptr);
  EXPECT_EQ(list.Find("1")->ON, u"one");
  EXPECT_EQ(list.Find("2")->ON, u"two");
  EXPECT_EQ(list.Find("3"), nullptr);
  EXPECT_EQ(list.Find(""), nullptr);

  list.AssignEmpty(4);
  EXPECT_EQ(list.Size(), 4u);
  EXPECT_EQ(list.At(3).ID, "");
  EXPECT_EQ(list.Find(""), &list.At(0));
  list.AssignEmpty(0);
  EXPECT_EQ(list.Count(), 0u);
}

// Snapshots taken while the writer changes the list each show the list
// between two of its changes: in order, with every earlier insert the writer
// removed again gone (only the newest entry may still wait for its erase).
TEST(ClientList, SnapshotsTakenDuringChangesAreWhole) {
  TVEKClientList list;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      list.Insert(list.Size(), Rec(std::to_string(i)));
      if (i % 3 == 2) list.Erase(list.Size() - 1, 1);
      list.MarkChanged();
    }
    done = true;
  });
  uint64_t seen = 0;
  int taken = 0;
  for (;;) {
    const bool last = done.load();
    TVEKClientsSnapshot snap;
    if (list.TakeSnapshot(snap, seen)) {
      ++taken;
      int prev = -1;
      for (size_t k = 0; k < snap.size(); ++k) {
        const int v = std::stoi(snap[k]->ID);
        ASSERT_GT(v, prev);
        if (k + 1 < snap.size()) ASSERT_NE(v % 3, 2);
        prev = v;
      }
    }
    if (last) break;
  }
  writer.join();
  EXPECT_GE(taken, 1);
  EXPECT_EQ(seen, 2000u);
  EXPECT_EQ(list.Count(), 1334u);
}

}  // namespace
