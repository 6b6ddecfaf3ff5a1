/*
 * Keeps a running character total of queued messages, added on push and subtracted when a message
 * is popped or deleted, so a bounded push can check max_chars without walking the queue.
 */
#include "net/mq.h"

namespace {

size_t CharsOf(const TVEKMessage& m) {
  size_t n = m.ReceiverId.size() + m.SenderId.size() + m.SenderName.size() + m.SenderCity.size();
  for (const std::u16string& line : m.Lines) n += line.size();
  return n;
}

}  // namespace

TVEKMessageQueue::TVEKMessageQueue(int block_size, int max_count, size_t max_chars)
    : TFifoThreadSafe(block_size), max_count_(max_count), max_chars_(max_chars) {}

TVEKMessageQueue::~TVEKMessageQueue() { Clear(); }

bool TVEKMessageQueue::Push(std::unique_ptr<TVEKMessage> message) {
  if (!message) return true;
  const size_t chars = CharsOf(*message);
  const int count = Count();
  // An empty queue skips both checks, so one oversized message still gets in; with max_count 3 and
  // three queued, a fourth is refused.
  if (count > 0 && ((max_count_ > 0 && count >= max_count_) ||
                    (max_chars_ > 0 && chars_.load() + chars > max_chars_))) {
    dropped_.fetch_add(1);
    return false;
  }
  chars_.fetch_add(chars);
  TFifoThreadSafe::Push(message.get());
  // Released only after the base push returns, so a throwing push still frees the message.
  message.release();
  return true;
}

std::unique_ptr<TVEKMessage> TVEKMessageQueue::Pop() {
  void* item = nullptr;
  if (!TFifoThreadSafe::Pop(item)) return nullptr;
  std::unique_ptr<TVEKMessage> message(static_cast<TVEKMessage*>(item));
  chars_.fetch_sub(CharsOf(*message));
  return message;
}

void TVEKMessageQueue::DeleteData(void* item) {
  auto* message = static_cast<TVEKMessage*>(item);
  chars_.fetch_sub(CharsOf(*message));
  delete message;
}
