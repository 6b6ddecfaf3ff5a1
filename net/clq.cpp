/*
 * Keeps the client list as blocks of shared pointers to records that are never changed, plus an id
 * hash that the writer updates on every insert, erase and replace. Each publishing call changes
 * the list under one hold of the lock and then raises changes_; TakeSnapshot and TakeCount compare
 * that with the caller's seen value and hand out only what is new. Records that leave go into a
 * local container declared before the lock guard, so they are freed after the lock is released.
 */
#include "net/clq.h"

#include <algorithm>
#include <iterator>

// Bits 0 and 1 are the visible status, bit 2 LO, bit 3 M, bits 4 and 5 the client type, bit 7
// UTF-8; bit 6 is not read. 0x95 gives status 1, LO 1, M 0, type 1, UTF-8 1.
void VekSetClientStatus(TVEKClientRec& rec, std::uint8_t status) {
  rec.VisibleStatus = status & 3;
  rec.MarkLO = status >> 2 & 1;
  rec.MarkM = status >> 3 & 1;
  rec.ClientType = status >> 4 & 3;
  rec.Utf8 = status >> 7 & 1;
}

TVEKClientChange TVEKClientChange::Insert(std::size_t index, TVEKClientRec&& rec) {
  return {cch_Insert, index, 0, 0, std::make_shared<const TVEKClientRec>(std::move(rec))};
}

TVEKClientChange TVEKClientChange::Erase(std::size_t index, std::size_t count) {
  return {cch_Erase, index, count, 0, nullptr};
}

TVEKClientChange TVEKClientChange::Replace(std::size_t index, TVEKClientRec&& rec) {
  return {cch_Replace, index, 0, 0, std::make_shared<const TVEKClientRec>(std::move(rec))};
}

TVEKClientChange TVEKClientChange::SetStatus(std::size_t index, std::uint8_t status) {
  return {cch_Status, index, 0, status, nullptr};
}

// Subtracts block sizes but never passes the last block, so index == size lands at its end. With
// blocks of 300 and 200, index 450 gives (1, 150), 300 gives (1, 0) and 500 gives (1, 200).
std::pair<std::size_t, std::size_t> TVEKClientList::Locate(std::size_t index) const {
  std::size_t b = 0;
  while (b + 1 < blocks_.size() && index >= blocks_[b].size()) index -= blocks_[b++].size();
  return {b, index};
}

const TVEKClientRec& TVEKClientList::At(std::size_t index) const {
  const auto [b, i] = Locate(index);
  return *blocks_[b][i];
}

const TVEKClientRec* TVEKClientList::Walk(const std::string& id) const {
  for (const TBlock& block : blocks_)
    for (const TVEKClientRecPtr& c : block)
      if (c->ID == id) return c.get();
  return nullptr;
}

// With one entry the pointer is cached; with several, the cached one is the last indexed, not the
// first in order, so the list is walked.
const TVEKClientRec* TVEKClientList::Find(const std::string& id) const {
  const auto it = ids_.find(id);
  if (it == ids_.end()) return nullptr;
  if (it->second.count > 1) return Walk(id);
  if (!it->second.one) it->second.one = Walk(id);
  return it->second.one;
}

void TVEKClientList::Indexed(const TVEKClientRecPtr& rec) {
  TIdEntry& e = ids_[rec->ID];
  e.one = rec.get();
  ++e.count;
}

// Clearing a cached pointer to the leaving record makes the next Find walk for a survivor.
void TVEKClientList::Unindexed(const TVEKClientRecPtr& rec) {
  const auto it = ids_.find(rec->ID);
  if (it == ids_.end()) return;
  if (--it->second.count == 0)
    ids_.erase(it);
  else if (it->second.one == rec.get())
    it->second.one = nullptr;
}

// Indexed reads rec before it is moved. A block that reaches kBlockMax splits into two halves of
// 256 side by side.
void TVEKClientList::InsertLocked(std::size_t index, TVEKClientRecPtr&& rec) {
  if (blocks_.empty()) blocks_.emplace_back();
  const auto [b, i] = Locate(index);
  TBlock& block = blocks_[b];
  Indexed(rec);
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(i), std::move(rec));
  if (block.size() >= kBlockMax) {
    const auto half = block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2);
    TBlock upper(std::make_move_iterator(half), std::make_move_iterator(block.end()));
    block.erase(half, block.end());
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
  }
  ++size_;
}

// An empty block is dropped, which can leave blocks_ empty for InsertLocked to restart. A block
// under kBlockLow moves into the one before if both fit under kBlockMax, else takes in the one
// after, else stays: blocks 300, 40, 100 at b = 1 become 340, 100.
void TVEKClientList::JoinSmall(std::size_t b) {
  if (blocks_[b].empty()) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    return;
  }
  if (blocks_[b].size() >= kBlockLow) return;
  // Into the neighbour before it, else take in the one after it.
  if (b > 0 && blocks_[b - 1].size() + blocks_[b].size() < kBlockMax) --b;
  else if (b + 1 >= blocks_.size() || blocks_[b].size() + blocks_[b + 1].size() >= kBlockMax) return;
  TBlock& into = blocks_[b];
  TBlock& from = blocks_[b + 1];
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1));
}

// Each pass takes at most up to its block's end, and Locate then maps the same index to what
// followed. With blocks of 300 and 200, erasing 100 at 250 takes 50 from block 0, then Locate(250)
// gives (1, 0) and 50 more leave block 1.
void TVEKClientList::EraseLocked(std::size_t index, std::size_t count, TBlock& gone) {
  size_ -= count;
  while (count > 0) {
    const auto [b, i] = Locate(index);
    TBlock& block = blocks_[b];
    const std::size_t n = std::min(count, block.size() - i);
    const auto first = block.begin() + static_cast<std::ptrdiff_t>(i);
    const auto last = first + static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != last; ++it) Unindexed(*it);
    gone.insert(gone.end(), std::make_move_iterator(first), std::make_move_iterator(last));
    block.erase(first, last);
    count -= n;
    JoinSmall(b);
  }
}

void TVEKClientList::SetLocked(std::size_t index, TVEKClientRecPtr&& rec, TBlock& gone) {
  const auto [b, i] = Locate(index);
  TVEKClientRecPtr& at = blocks_[b][i];
  Unindexed(at);
  Indexed(rec);
  gone.push_back(std::move(at));
  at = std::move(rec);
}

// count_ is stored before changes_ rises, so a reader that sees the new change number also sees
// its count.
void TVEKClientList::Published() noexcept {
  count_.store(size_, std::memory_order_release);
  published_ = true;
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

void TVEKClientList::PublishChanges(TVEKClientChanges&& changes) {
  // Records leave the list under the lock and are freed after it.
  TBlock gone;
  std::lock_guard<std::mutex> g(lock_);
  for (TVEKClientChange& c : changes) {
    switch (c.Kind) {
      case TVEKClientChange::cch_Insert: InsertLocked(c.Index, std::move(c.Rec)); break;
      case TVEKClientChange::cch_Erase: EraseLocked(c.Index, c.Count, gone); break;
      case TVEKClientChange::cch_Replace: SetLocked(c.Index, std::move(c.Rec), gone); break;
      case TVEKClientChange::cch_Status: {
        // A new record: snapshots taken before keep the old one.
        TVEKClientRec rec = At(c.Index);
        VekSetClientStatus(rec, c.Status);
        SetLocked(c.Index, std::make_shared<const TVEKClientRec>(std::move(rec)), gone);
        break;
      }
    }
  }
  Published();
}

// Ids are indexed before the pointers are moved out of list. Blocks start half full so early
// inserts do not split them, and 600 records give 256, 256, 88. When not publishing, count_ moves
// but changes_ does not, so takers get nothing until the next publish.
void TVEKClientList::Replace(TVEKClientsSnapshot&& list, bool publish) {
  std::vector<TBlock> gone;
  std::lock_guard<std::mutex> g(lock_);
  blocks_.swap(gone);
  ids_.clear();
  for (const TVEKClientRecPtr& c : list) Indexed(c);
  size_ = list.size();
  for (std::size_t at = 0; at < list.size(); at += kBlockMax / 2) {
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min(kBlockMax / 2, list.size() - at));
    blocks_.emplace_back(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  if (publish) {
    Published();
  } else {
    count_.store(size_, std::memory_order_release);
    published_ = false;
  }
}

namespace {

TVEKClientsSnapshot Made(TVEKClientsArray&& list) {
  TVEKClientsSnapshot made;
  made.reserve(list.size());
  for (TVEKClientRec& rec : list) made.push_back(std::make_shared<const TVEKClientRec>(std::move(rec)));
  return made;
}

}  // namespace

TVEKClientList::TVEKClientList(TVEKClientsArray list) { Replace(Made(std::move(list)), false); }

void TVEKClientList::PublishList(TVEKClientsArray&& list) { Replace(Made(std::move(list)), true); }

// A count of 0 gives an empty list; otherwise every entry shares one record, so its id has count
// entries and Find walks.
void TVEKClientList::PublishEmpty(std::size_t count) {
  Replace(TVEKClientsSnapshot(count, count ? std::make_shared<const TVEKClientRec>() : nullptr), true);
}

void TVEKClientList::Withdraw() { Replace({}, false); }

bool TVEKClientList::TakeSnapshot(TVEKClientsSnapshot& out, uint64_t& seen) const {
  TVEKClientsSnapshot list;
  {
    std::lock_guard<std::mutex> g(lock_);
    const uint64_t now = changes_.load(std::memory_order_acquire);
    if (now == seen || !published_) return false;
    list = Gathered();
    seen = now;
  }
  // What out held is let go outside the lock.
  out.swap(list);
  return true;
}

bool TVEKClientList::TakeCount(std::size_t& count, uint64_t& seen) const {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t now = changes_.load(std::memory_order_acquire);
  if (now == seen || !published_) return false;
  count = size_;
  seen = now;
  return true;
}

TVEKClientsSnapshot TVEKClientList::Gathered() const {
  TVEKClientsSnapshot list;
  list.reserve(size_);
  for (const TBlock& block : blocks_) list.insert(list.end(), block.begin(), block.end());
  return list;
}

TVEKClientsSnapshot TVEKClientList::Snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return Gathered();
}

TVEKClientsArray TVEKClientList::Copy() const {
  TVEKClientsArray copy;
  std::lock_guard<std::mutex> g(lock_);
  copy.reserve(size_);
  for (const TBlock& block : blocks_)
    for (const TVEKClientRecPtr& c : block) copy.push_back(*c);
  return copy;
}
