// Who got an automatic reply lately: each sender at most one reply per
// interval, so two gateways answering each other cannot loop. A hashed
// map with the replies in time order beside it, so a message costs the
// same however many senders wrote in the last interval. A reply on its way
// holds its sender's place until its outcome: remembered when it went out,
// let go when it did not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

class TVEKReplyMemory {
 public:
  static constexpr uint32_t kDefaultIntervalMs = 60000;
  // Enough for every client of a large network writing within a minute.
  static constexpr size_t kDefaultMaxSenders = 65536;
  static constexpr size_t kDefaultMaxIdBytes = 4u * 1024u * 1024u;

  explicit TVEKReplyMemory(uint32_t interval_ms = kDefaultIntervalMs, size_t max_senders = kDefaultMaxSenders,
                           size_t max_id_bytes = kDefaultMaxIdBytes);

  // True when `sender` may get a reply at `now` (a DaxTickMs value): it got
  // none within the interval, none is on its way to it, and the memory has
  // room for it (held senders count). While the
  // memory is full (max_senders remembered, or their ids take
  // max_id_bytes) a sender it does not hold gets no reply until older ones
  // expire: a reply is never given to a sender that already had one within
  // the interval, and a flood of new senders gets at most max_senders
  // replies per interval. Times may wrap; a gap of a whole wrap (49.7
  // days) between two messages is taken for no gap.
  bool MayReply(const std::string& sender, uint32_t now);
  // A reply to `sender` is on its way (after MayReply said yes).
  void Hold(const std::string& sender);
  // The reply went out at `now`: the sender is remembered for the interval.
  void Remember(const std::string& sender, uint32_t now);
  // The reply did not go out: the sender's turn stays unspent.
  void Release(const std::string& sender);

  // Senders remembered, and senders held.
  size_t Size() const { return last_reply_.size(); }
  size_t Held() const { return held_.size(); }

 private:
  void Expire(uint32_t now);

  uint32_t interval_ms_;
  size_t max_senders_;
  size_t max_id_bytes_;
  size_t id_bytes_ = 0;  // of the remembered and the held
  // Sender -> time of its reply.
  std::unordered_map<std::string, uint32_t> last_reply_;
  // The entries of last_reply_ (whose nodes stay put) in the order of
  // their replies, oldest first.
  std::deque<const std::pair<const std::string, uint32_t>*> by_time_;
  std::unordered_set<std::string> held_;
};
