/*
 * MayReply first drops expired replies, then refuses senders that are remembered or held, then
 * checks both caps. Hold and Release count the id bytes of a pending reply. Remember appends a
 * timed entry to by_time_, so expiry only walks the queue's front.
 */
#include "app/reply_memory.h"

TVEKReplyMemory::TVEKReplyMemory(uint32_t interval_ms, size_t max_senders, size_t max_id_bytes)
    : interval_ms_(interval_ms), max_senders_(max_senders), max_id_bytes_(max_id_bytes) {}

bool TVEKReplyMemory::MayReply(const std::string& sender, uint32_t now) {
  Expire(now);
  if (last_reply_.count(sender) != 0 || held_.count(sender) != 0) return false;
  return last_reply_.size() + held_.size() < max_senders_ && id_bytes_ + sender.size() <= max_id_bytes_;
}

void TVEKReplyMemory::Hold(const std::string& sender) {
  if (held_.insert(sender).second) id_bytes_ += sender.size();
}

void TVEKReplyMemory::Release(const std::string& sender) {
  if (held_.erase(sender) != 0) id_bytes_ -= sender.size();
}

void TVEKReplyMemory::Remember(const std::string& sender, uint32_t now) {
  // Releasing first frees the held place and its bytes, so MayReply below does not refuse the
  // sender as already held.
  Release(sender);
  if (!MayReply(sender, now)) return;
  const auto entry = last_reply_.emplace(sender, now).first;
  by_time_.push_back(&*entry);
  id_bytes_ += sender.size();
}

// Replies go in in time order, so the expired ones are at the front.
void TVEKReplyMemory::Expire(uint32_t now) {
  // Unsigned subtraction keeps ages right across a wrap: a reply at 4294967290 and now 5 give an
  // age of 11.
  while (!by_time_.empty() && now - by_time_.front()->second >= interval_ms_) {
    const auto oldest = last_reply_.find(by_time_.front()->first);
    by_time_.pop_front();
    id_bytes_ -= oldest->first.size();
    last_reply_.erase(oldest);
  }
}
