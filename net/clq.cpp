#include "net/clq.h"

#include <utility>

const TVEKClientRec* TVEKClientList::Find(const std::string& id) const {
  for (const TVEKClientRecPtr& c : list_)
    if (c->ID == id) return c.get();
  return nullptr;
}

void TVEKClientList::Insert(std::size_t index, TVEKClientRec&& rec) {
  // The record is made before the lock: readers wait only for the move.
  TVEKClientRecPtr made = std::make_shared<const TVEKClientRec>(std::move(rec));
  std::lock_guard<std::mutex> g(lock_);
  list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(index), std::move(made));
  Counted();
}

void TVEKClientList::Erase(std::size_t index, std::size_t count) {
  TVEKClientsSnapshot gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    const auto first = list_.begin() + static_cast<std::ptrdiff_t>(index);
    const auto last = first + static_cast<std::ptrdiff_t>(count);
    gone.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    list_.erase(first, last);
    Counted();
  }
  // Records are freed outside the lock.
}

void TVEKClientList::Set(std::size_t index, TVEKClientRec&& rec) {
  TVEKClientRecPtr made = std::make_shared<const TVEKClientRec>(std::move(rec));
  std::lock_guard<std::mutex> g(lock_);
  list_[index].swap(made);
}

void TVEKClientList::Assign(TVEKClientsArray&& list) {
  TVEKClientsSnapshot made;
  made.reserve(list.size());
  for (TVEKClientRec& rec : list) made.push_back(std::make_shared<const TVEKClientRec>(std::move(rec)));
  {
    std::lock_guard<std::mutex> g(lock_);
    list_.swap(made);
    Counted();
  }
}

void TVEKClientList::AssignEmpty(std::size_t count) {
  TVEKClientsSnapshot made(count, count ? std::make_shared<const TVEKClientRec>() : nullptr);
  std::lock_guard<std::mutex> g(lock_);
  list_.swap(made);
  Counted();
}

void TVEKClientList::Clear() {
  TVEKClientsSnapshot gone;
  std::lock_guard<std::mutex> g(lock_);
  list_.swap(gone);
  Counted();
}

bool TVEKClientList::TakeSnapshot(TVEKClientsSnapshot& out, uint64_t& seen) const {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t now = changes_.load(std::memory_order_acquire);
  if (now == seen) return false;
  out = list_;
  seen = now;
  return true;
}

TVEKClientsSnapshot TVEKClientList::Snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return list_;
}

TVEKClientsArray TVEKClientList::Copy() const {
  TVEKClientsArray copy;
  std::lock_guard<std::mutex> g(lock_);
  copy.reserve(list_.size());
  for (const TVEKClientRecPtr& c : list_) copy.push_back(*c);
  return copy;
}
