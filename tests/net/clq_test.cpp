#include "net/clq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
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

  list.PublishChanges({TVEKClientChange::Insert(0, Rec("d"))});
  list.PublishChanges({TVEKClientChange::Erase(1, 2)});
  list.PublishChanges({TVEKClientChange::Replace(1, Rec("e")), TVEKClientChange::SetStatus(0, 0x81)});
  EXPECT_EQ(list.Count(), 2u);
  ASSERT_TRUE(list.TakeSnapshot(out, seen));
  EXPECT_EQ(Ids(out), "de");
  EXPECT_EQ(out[0]->VisibleStatus, vs_NotAvailable);
  EXPECT_EQ(seen, 3u);
  EXPECT_FALSE(list.TakeSnapshot(out, seen));
  // The number alone is taken the same way.
  uint64_t counted = 0;
  size_t count = 99;
  ASSERT_TRUE(list.TakeCount(count, counted));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(counted, 3u);
  count = 99;
  EXPECT_FALSE(list.TakeCount(count, counted));
  EXPECT_EQ(count, 99u);

  // A snapshot is not changed by what the writer does afterwards, a status
  // change included.
  list.PublishChanges({TVEKClientChange::Replace(0, Rec("f")), TVEKClientChange::Insert(2, Rec("g")),
                 TVEKClientChange::SetStatus(1, 0x01)});
  EXPECT_EQ(Ids(out), "de");
  EXPECT_EQ(out[1]->VisibleStatus, vs_Available);
  TVEKClientsSnapshot next;
  ASSERT_TRUE(list.TakeSnapshot(next, seen));
  EXPECT_EQ(Ids(next), "feg");
  EXPECT_EQ(list.Copy().size(), 3u);
  EXPECT_EQ(list.Copy()[2].ID, "g");

  // A withdrawn list (a lost link) is no list to take, even when a publish
  // went untaken before; the next publish is.
  list.PublishChanges({TVEKClientChange::Erase(0, 1)});
  list.Withdraw();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(list.TakeSnapshot(out, seen));
  EXPECT_FALSE(list.TakeCount(count, counted));
  EXPECT_EQ(Ids(next), "feg");
  list.PublishList(TVEKClientsArray{Rec("h")});
  ASSERT_TRUE(list.TakeSnapshot(out, seen));
  EXPECT_EQ(Ids(out), "h");
  EXPECT_EQ(seen, 6u);
}

TEST(ClientList, FindGivesTheFirstEntryWithTheId) {
  TVEKClientList list(TVEKClientsArray{Rec("1", u"one"), Rec("2", u"two"), Rec("1", u"again")});
  ASSERT_NE(list.Find("1"), nullptr);
  EXPECT_EQ(list.Find("1")->ON, u"one");
  EXPECT_EQ(list.Find("2")->ON, u"two");
  EXPECT_EQ(list.Find("3"), nullptr);
  EXPECT_EQ(list.Find(""), nullptr);
  // Within one marker: the first "1" goes, a new one comes at the end.
  list.PublishChanges({TVEKClientChange::Erase(0, 1), TVEKClientChange::Insert(2, Rec("1", u"last"))});
  EXPECT_EQ(list.Find("1")->ON, u"again");
  list.PublishChanges({TVEKClientChange::Replace(1, Rec("4"))});
  EXPECT_EQ(list.Find("1")->ON, u"last");

  list.PublishEmpty(4);
  EXPECT_EQ(list.Size(), 4u);
  EXPECT_EQ(list.At(3).ID, "");
  EXPECT_EQ(list.Find(""), &list.At(0));
  list.PublishEmpty(0);
  EXPECT_EQ(list.Count(), 0u);
}

// Snapshots and counts taken on other threads while the writer applies
// markers of many lines are each a list as a whole marker left it. Every
// marker deletes entry 0, replaces the next 200 entries and inserts a new
// entry 0, all tagged with the marker's number: the list has 300 entries
// before and after each marker, but 299 in the middle of one.
TEST(ClientList, SnapshotsAndCountsTakenDuringMarkersAreWholeMarkers) {
  constexpr int kMarkers = 400;
  constexpr size_t kSize = 300, kReplaced = 200;
  TVEKClientsArray start;
  for (size_t i = 0; i < kSize; ++i) start.push_back(Rec("0"));
  TVEKClientList list(std::move(start));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int m = 1; m <= kMarkers; ++m) {
      const std::string tag = std::to_string(m);
      TVEKClientChanges changes;
      changes.push_back(TVEKClientChange::Erase(0, 1));
      for (size_t i = 0; i < kReplaced; ++i) changes.push_back(TVEKClientChange::Replace(i, Rec(tag)));
      changes.push_back(TVEKClientChange::Insert(0, Rec(tag)));
      list.PublishChanges(std::move(changes));
    }
    done = true;
  });
  std::atomic<int> counts{0};
  std::thread counter([&] {
    uint64_t seen = 0;
    while (!done.load()) {
      size_t count = 0;
      if (!list.TakeCount(count, seen)) continue;
      ++counts;
      if (count != kSize) ADD_FAILURE() << "a count of " << count << " after " << seen << " markers";
    }
  });
  uint64_t seen = 0;
  int taken = 0;
  for (;;) {
    const bool last = done.load();
    TVEKClientsSnapshot snap;
    if (list.TakeSnapshot(snap, seen)) {
      ++taken;
      ASSERT_EQ(snap.size(), kSize) << "after " << seen << " markers";
      // The first 201 entries all of the newest marker taken.
      for (size_t i = 0; i <= kReplaced; ++i) ASSERT_EQ(snap[i]->ID, std::to_string(seen)) << i;
    }
    if (last) break;
  }
  writer.join();
  counter.join();
  EXPECT_GE(taken, 1);
  EXPECT_EQ(seen, static_cast<uint64_t>(kMarkers));
  EXPECT_EQ(list.Count(), kSize);
}

// Positions and look-ups by id stay right across the blocks the list is kept
// in: random inserts, deletes (also of long runs over several blocks) and
// replacements, some with ids other entries have, against a plain vector,
// through growth far past a block and back to empty.
TEST(ClientList, ChangesByPositionMatchAPlainListAcrossBlocks) {
  TVEKClientList list;
  std::vector<std::string> model;
  uint32_t seed = 12345;
  auto next = [&](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return below ? (seed >> 8) % below : 0u;
  };
  // Steps go out in markers of about 8 changes.
  TVEKClientChanges pending;
  auto flush = [&] {
    list.PublishChanges(std::move(pending));
    pending.clear();
  };
  auto check = [&](const char* phase) {
    SCOPED_TRACE(phase);
    flush();
    ASSERT_EQ(list.Size(), model.size());
    ASSERT_EQ(list.Count(), model.size());
    const TVEKClientsSnapshot snap = list.Snapshot();
    ASSERT_EQ(snap.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(snap[i]->ID, model[i]) << i;
      ASSERT_EQ(list.At(i).ID, model[i]) << i;
    }
    // The hashed look-up gives the first entry with an id, or none.
    for (int k = 0; k < 200 && !model.empty(); ++k) {
      const size_t i = next(static_cast<uint32_t>(model.size()));
      const TVEKClientRec* found = list.Find(model[i]);
      ASSERT_NE(found, nullptr) << model[i];
      const size_t first = static_cast<size_t>(std::find(model.begin(), model.end(), model[i]) - model.begin());
      ASSERT_EQ(found, &list.At(first)) << model[i];
    }
    ASSERT_EQ(list.Find("none"), nullptr);
  };
  int made = 0;
  // A new id, or now and then one an entry already has.
  auto id_for = [&](const char* prefix) {
    if (!model.empty() && next(4) == 0) return model[next(static_cast<uint32_t>(model.size()))];
    return prefix + std::to_string(made++);
  };
  // Of every 100 steps: insert ones insert, long ones delete a run of up
  // to 1500 entries, 10 replace an entry, the rest delete one.
  const auto step = [&](uint32_t insert, uint32_t longs) {
    const uint32_t what = next(100);
    if (model.empty() || what < insert) {
      const size_t at = next(static_cast<uint32_t>(model.size() + 1));
      const std::string id = id_for("");
      pending.push_back(TVEKClientChange::Insert(at, Rec(id)));
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), id);
    } else if (what >= 90) {
      const size_t at = next(static_cast<uint32_t>(model.size()));
      const std::string id = id_for("r");
      pending.push_back(TVEKClientChange::Replace(at, Rec(id)));
      model[at] = id;
    } else {
      const size_t at = next(static_cast<uint32_t>(model.size()));
      const size_t count = std::min<size_t>(model.size() - at, what >= 90 - longs ? 1 + next(1500) : 1);
      pending.push_back(TVEKClientChange::Erase(at, count));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at),
                  model.begin() + static_cast<std::ptrdiff_t>(at + count));
    }
    if (next(8) == 0) flush();
  };
  for (int k = 0; k < 8000; ++k) step(85, 0);
  check("grown");
  for (int k = 0; k < 8000; ++k) step(50, 0);
  check("churned");
  for (int k = 0; k < 150; ++k) step(40, 2);
  check("long deletes");
  while (!model.empty()) step(30, 1);
  check("emptied");
  for (int k = 0; k < 700; ++k) step(100, 0);
  check("grown again");

  // A whole list comes in blocks too; every position still answers.
  TVEKClientsArray whole;
  model.clear();
  for (int i = 0; i < 2000; ++i) {
    whole.push_back(Rec("w" + std::to_string(i)));
    model.push_back("w" + std::to_string(i));
  }
  list.PublishList(std::move(whole));
  check("assigned");
  for (int k = 0; k < 3000; ++k) step(50, 0);
  check("assigned and churned");
}

}  // namespace
