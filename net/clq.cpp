#include "net/clq.h"

#include <algorithm>
#include <iterator>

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

void TVEKClientList::Unindexed(const TVEKClientRecPtr& rec) {
  const auto it = ids_.find(rec->ID);
  if (it == ids_.end()) return;
  if (--it->second.count == 0)
    ids_.erase(it);
  else if (it->second.one == rec.get())
    it->second.one = nullptr;
}

void TVEKClientList::Insert(std::size_t index, TVEKClientRec&& rec) {
  // The record is made before the lock: readers wait only for the pointers.
  TVEKClientRecPtr made = std::make_shared<const TVEKClientRec>(std::move(rec));
  std::lock_guard<std::mutex> g(lock_);
  if (blocks_.empty()) blocks_.emplace_back();
  const auto [b, i] = Locate(index);
  TBlock& block = blocks_[b];
  Indexed(made);
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(i), std::move(made));
  if (block.size() >= kBlockMax) {
    const auto half = block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2);
    TBlock upper(std::make_move_iterator(half), std::make_move_iterator(block.end()));
    block.erase(half, block.end());
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
  }
  ++size_;
  Counted();
}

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

void TVEKClientList::Erase(std::size_t index, std::size_t count) {
  TBlock gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    size_ -= count;
    while (count > 0) {
      const auto [b, i] = Locate(index);
      TBlock& block = blocks_[b];
      const std::size_t n = std::min(count, block.size() - i);
      const auto first = block.begin() + static_cast<std::ptrdiff_t>(i);
      const auto last = first + static_cast<std::ptrdiff_t>(n);
      gone.insert(gone.end(), std::make_move_iterator(first), std::make_move_iterator(last));
      block.erase(first, last);
      count -= n;
      JoinSmall(b);
    }
    Counted();
  }
  // Records are freed outside the lock.
  for (const TVEKClientRecPtr& c : gone) Unindexed(c);
}

void TVEKClientList::Set(std::size_t index, TVEKClientRec&& rec) {
  const TVEKClientRecPtr made = std::make_shared<const TVEKClientRec>(std::move(rec));
  TVEKClientRecPtr old = made;
  {
    std::lock_guard<std::mutex> g(lock_);
    const auto [b, i] = Locate(index);
    blocks_[b][i].swap(old);
  }
  Unindexed(old);
  Indexed(made);
}

void TVEKClientList::Replace(TVEKClientsSnapshot&& list) {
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
  Counted();
}

void TVEKClientList::Assign(TVEKClientsArray&& list) {
  TVEKClientsSnapshot made;
  made.reserve(list.size());
  for (TVEKClientRec& rec : list) made.push_back(std::make_shared<const TVEKClientRec>(std::move(rec)));
  Replace(std::move(made));
}

void TVEKClientList::AssignEmpty(std::size_t count) {
  Replace(TVEKClientsSnapshot(count, count ? std::make_shared<const TVEKClientRec>() : nullptr));
}

void TVEKClientList::Clear() { Replace({}); }

bool TVEKClientList::TakeSnapshot(TVEKClientsSnapshot& out, uint64_t& seen) const {
  TVEKClientsSnapshot list;
  {
    std::lock_guard<std::mutex> g(lock_);
    const uint64_t now = changes_.load(std::memory_order_acquire);
    if (now == seen) return false;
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
  if (now == seen) return false;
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
