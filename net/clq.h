// The client list shared between the protocol thread, which changes it, and
// the threads that read it. Entries are pointers to records that never change
// once made, kept in blocks of a few hundred: a change by position finds its
// block, then moves at most a block's pointers, so it costs about the same
// however long the list is; a snapshot shares the records instead of copying
// their texts.
//
// Readers only ever see a list the server had: a marker's changes are
// applied and published under one hold of the lock, so a snapshot or a count
// is taken before a marker or after it, never in its middle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/types_base.h"

using TVEKClientRecPtr = std::shared_ptr<const TVEKClientRec>;
using TVEKClientsSnapshot = std::vector<TVEKClientRecPtr>;

// The status byte of a list line into rec's visible status, M and LO marks,
// client type and UTF-8 flag.
void VekSetClientStatus(TVEKClientRec& rec, std::uint8_t status);

// One change of a changes marker. Its position (and count) are checked
// against the list as the marker's earlier changes leave it; a new record is
// made when the change is read, so applying it allocates only for a status.
struct TVEKClientChange {
  enum TKind : std::uint8_t { cch_Insert, cch_Erase, cch_Replace, cch_Status };
  TKind Kind = cch_Insert;
  std::size_t Index = 0;
  std::size_t Count = 0;     // cch_Erase
  std::uint8_t Status = 0;   // cch_Status: the entry keeps its texts
  TVEKClientRecPtr Rec;      // cch_Insert, cch_Replace

  static TVEKClientChange Insert(std::size_t index, TVEKClientRec&& rec);
  static TVEKClientChange Erase(std::size_t index, std::size_t count);
  static TVEKClientChange Replace(std::size_t index, TVEKClientRec&& rec);
  static TVEKClientChange SetStatus(std::size_t index, std::uint8_t status);
};
using TVEKClientChanges = std::vector<TVEKClientChange>;

class TVEKClientList {
 public:
  TVEKClientList() = default;
  // A list that is not yet published.
  explicit TVEKClientList(TVEKClientsArray list);
  TVEKClientList(const TVEKClientList&) = delete;
  TVEKClientList& operator=(const TVEKClientList&) = delete;

  // ----- the writer: one thread changes the list, and reads it without the
  // lock; every change takes the lock, so other threads read under it.
  std::size_t Size() const noexcept { return size_; }
  const TVEKClientRec& At(std::size_t index) const;
  // The first entry with the id, or null. Hashed: it walks the list only
  // for an id that more than one entry has.
  const TVEKClientRec* Find(const std::string& id) const;
  // Each of these publishes the list it leaves: readers see a new list from
  // now on. The changes are applied in order; the caller has checked them.
  void PublishChanges(TVEKClientChanges&& changes);
  void PublishList(TVEKClientsArray&& list);
  // count empty records, sharing one.
  void PublishEmpty(std::size_t count);
  // The list is emptied and nothing is published: what was published before
  // is no longer there to take, and nothing is until the next publish.
  void Withdraw();

  // ----- any thread
  // Entries now: after a publish, the published list's.
  std::size_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  // Published changes so far.
  uint64_t Changes() const noexcept { return changes_.load(std::memory_order_acquire); }
  // When a list was published since seen and is not withdrawn: it into out,
  // seen := the changes it holds, true. Else false, out untouched.
  bool TakeSnapshot(TVEKClientsSnapshot& out, uint64_t& seen) const;
  // The same for the number of entries alone.
  bool TakeCount(std::size_t& count, uint64_t& seen) const;
  TVEKClientsSnapshot Snapshot() const;
  // A copy of the records themselves.
  TVEKClientsArray Copy() const;

  // Entries a block holds before it is split in halves.
  static constexpr std::size_t kBlockMax = 512;
  // A block that falls below this joins a neighbour with room for it, so
  // deletes cannot leave a long run of nearly empty blocks to walk.
  static constexpr std::size_t kBlockLow = 64;

 private:
  using TBlock = std::vector<TVEKClientRecPtr>;
  // The block that holds the index and the position in it; the callers hold
  // the index below size_ (or equal to it, for Insert, with blocks).
  std::pair<std::size_t, std::size_t> Locate(std::size_t index) const;
  // The list becomes list, published or not; the old blocks are freed
  // outside the lock.
  void Replace(TVEKClientsSnapshot&& list, bool publish);
  // The steps of PublishChanges; callers hold the lock. What leaves the list
  // goes to gone, to be freed after it.
  void InsertLocked(std::size_t index, TVEKClientRecPtr&& rec);
  void EraseLocked(std::size_t index, std::size_t count, TBlock& gone);
  void SetLocked(std::size_t index, TVEKClientRecPtr&& rec, TBlock& gone);
  // Callers hold the lock.
  void Published() noexcept;
  // The entries in order; callers hold the lock.
  TVEKClientsSnapshot Gathered() const;
  void JoinSmall(std::size_t b);
  // The writer's id index; callers need not hold the lock.
  void Indexed(const TVEKClientRecPtr& rec);
  void Unindexed(const TVEKClientRecPtr& rec);
  const TVEKClientRec* Walk(const std::string& id) const;

  struct TIdEntry {
    std::size_t count = 0;
    // One entry with the id, or null when not known; the first when count
    // is 1.
    mutable const TVEKClientRec* one = nullptr;
  };
  std::unordered_map<std::string, TIdEntry> ids_;

  mutable std::mutex lock_;
  std::vector<TBlock> blocks_;
  std::size_t size_ = 0;
  // False while the list holds what was never published (made, or
  // withdrawn); readers take nothing then. Under the lock.
  bool published_ = false;
  std::atomic<std::size_t> count_{0};
  std::atomic<uint64_t> changes_{0};
};
