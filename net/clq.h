// The client list shared between the protocol thread, which changes it, and
// the threads that read it. Entries are pointers to records that never change
// once made, kept in blocks of a few hundred: a change by position finds its
// block, then moves at most a block's pointers, so it costs about the same
// however long the list is; a snapshot shares the records instead of copying
// their texts.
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

class TVEKClientList {
 public:
  TVEKClientList() = default;
  explicit TVEKClientList(TVEKClientsArray list) { Assign(std::move(list)); }
  TVEKClientList(const TVEKClientList&) = delete;
  TVEKClientList& operator=(const TVEKClientList&) = delete;

  // ----- the writer: one thread changes the list, and reads it without the
  // lock; every change takes the lock, so other threads read under it.
  std::size_t Size() const noexcept { return size_; }
  const TVEKClientRec& At(std::size_t index) const;
  // The first entry with the id, or null. Hashed: it walks the list only
  // for an id that more than one entry has.
  const TVEKClientRec* Find(const std::string& id) const;
  // The caller has checked the index (0..Size, or below Size) or range.
  void Insert(std::size_t index, TVEKClientRec&& rec);
  void Erase(std::size_t index, std::size_t count);
  void Set(std::size_t index, TVEKClientRec&& rec);
  void Assign(TVEKClientsArray&& list);
  // count empty records, sharing one.
  void AssignEmpty(std::size_t count);
  void Clear();
  // Counts one published change: readers see a new list from now on.
  void MarkChanged() noexcept { changes_.fetch_add(1, std::memory_order_acq_rel); }

  // ----- any thread
  // Entries now; the writer's own changes since the last MarkChanged are
  // seen too.
  std::size_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  // Published changes so far.
  uint64_t Changes() const noexcept { return changes_.load(std::memory_order_acquire); }
  // When a change was published since seen: the list as it is now into
  // out, seen := the changes it holds, true. Else false, out untouched.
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
  // The list becomes list; the old blocks are freed outside the lock.
  void Replace(TVEKClientsSnapshot&& list);
  // The entries in order; callers hold the lock.
  TVEKClientsSnapshot Gathered() const;
  void JoinSmall(std::size_t b);
  void Counted() noexcept { count_.store(size_, std::memory_order_release); }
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
  std::atomic<std::size_t> count_{0};
  std::atomic<uint64_t> changes_{0};
};
