// Thread-safe queue of text messages; it owns the messages it holds. A
// bounded one refuses messages while it is full and counts them, so a
// peer that sends faster than the consumer takes cannot grow it without
// limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/fifo_ts.h"
#include "net/message.h"

class TVEKMessageQueue : public TFifoThreadSafe {
 public:
  // max_count and max_chars 0: no bound.
  explicit TVEKMessageQueue(int block_size, int max_count = 0, size_t max_chars = 0);
  ~TVEKMessageQueue() override;

  // The queue takes ownership; a null message is ignored (true). A bounded
  // queue that holds max_count messages, or whose texts would pass
  // max_chars characters with this one, frees it, counts it and returns
  // false; an empty queue takes any one message. The bound is checked
  // before the push: with one producer the queue never passes it.
  bool Push(std::unique_ptr<TVEKMessage> message);
  // The oldest message, or null when empty.
  std::unique_ptr<TVEKMessage> Pop();
  // Messages refused since the last call.
  uint32_t TakeDropped() { return dropped_.exchange(0); }
  // Characters of the queued messages' texts and ids.
  size_t Chars() const { return chars_.load(); }

 protected:
  void DeleteData(void* item) override;

 private:
  const int max_count_;
  const size_t max_chars_;
  std::atomic<size_t> chars_{0};
  std::atomic<uint32_t> dropped_{0};
};
