/*
 * Implements the player-command ring: one producer puts records under a mutex, and the consumer
 * peeks runs of records sharing a command and moves them out. Skip and Clear drop records and hand
 * their PCM block pointers back to the pool only after the queue lock is released. The record
 * count and the play-start and play-stop counters are atomics changed only under the lock, so
 * Count, HasRoom and the counters can be polled without locking. The write and read indices both
 * wrap at capacity.
 */
#include "net/qflat.h"

#include <utility>

TVEKQueueFlat::TVEKQueueFlat(int capacity, TDaxPoolBuffers* pool)
    : capacity_(capacity < 0 ? 0 : capacity), ring_(static_cast<size_t>(capacity_)), pool_(pool) {}

TVEKQueueFlat::~TVEKQueueFlat() = default;

bool TVEKQueueFlat::Put(TVEKQueueFlatCmd&& cmd) {
  std::lock_guard<std::mutex> guard(lock_);
  int count = count_.load(std::memory_order_relaxed);
  if (count >= capacity_) return false;
  // The command is read before the move because the counters below must use it and the moved-from
  // argument is not relied on.
  TVEKQueueCommandType command = cmd.Command;
  ring_[static_cast<size_t>(write_)] = std::move(cmd);
  if (++write_ == capacity_) write_ = 0;
  count_.store(count + 1, std::memory_order_release);
  if (command == QCMD_PLAY_START) play_starts_.fetch_add(1, std::memory_order_release);
  if (command == QCMD_PLAY_STOP) play_stops_.fetch_add(1, std::memory_order_release);
  return true;
}

bool TVEKQueueFlat::PutPlayStart(const TVEKClientRec& client) {
  // Checking room first avoids copying the client record when the ring is full; Put repeats the
  // test under the lock.
  if (!HasRoom()) return false;
  TVEKQueueFlatCmd cmd;
  cmd.Command = QCMD_PLAY_START;
  cmd.Client = client;
  return Put(std::move(cmd));
}

bool TVEKQueueFlat::PutPlayData(void* block) {
  TVEKQueueFlatCmd cmd;
  cmd.Command = QCMD_PLAY_DATA;
  cmd.Data = block;
  return Put(std::move(cmd));
}

bool TVEKQueueFlat::PutPlayStop(int32_t duration, int32_t audio, int32_t passes, int32_t waits) {
  TVEKQueueFlatCmd cmd;
  cmd.Command = QCMD_PLAY_STOP;
  cmd.StatDuration = duration;
  cmd.StatAudio = audio;
  cmd.StatPasses = passes;
  cmd.StatWaits = waits;
  return Put(std::move(cmd));
}

bool TVEKQueueFlat::PutClientsList(int32_t count) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_.load(std::memory_order_relaxed) > 0) {
      // The newest record sits just behind write_, wrapping: with capacity 8 and write_ 0 it is
      // slot 7.
      TVEKQueueFlatCmd& newest = ring_[static_cast<size_t>(write_ == 0 ? capacity_ - 1 : write_ - 1)];
      if (newest.Command == QCMD_CLIENTSLIST) {
        newest.ClientCount = count;
        return true;
      }
    }
  }
  // The lock is released before Put retakes it; if the consumer took the list record meanwhile, a
  // fresh record is queued instead.
  TVEKQueueFlatCmd cmd;
  cmd.Command = QCMD_CLIENTSLIST;
  cmd.ClientCount = count;
  return Put(std::move(cmd));
}

bool TVEKQueueFlat::PeekRun(TVEKQueueFlatCmd& head, int& n) {
  std::lock_guard<std::mutex> guard(lock_);
  int count = count_.load(std::memory_order_relaxed);
  n = 0;
  if (count <= 0) return false;
  const TVEKQueueFlatCmd& first = ring_[static_cast<size_t>(read_)];
  int index = read_;
  // The run starts with the head itself and never counts past the records present, so n is at
  // least 1 when true is returned.
  while (n < count && ring_[static_cast<size_t>(index)].Command == first.Command) {
    ++n;
    if (++index == capacity_) index = 0;
  }
  // The head is copied, so the ring still owns its record and any PCM block it points to.
  head = first;
  return true;
}

void TVEKQueueFlat::TakeHead(TVEKQueueFlatCmd& out) {
  TVEKQueueFlatCmd& slot = ring_[static_cast<size_t>(read_)];
  TVEKQueueCommandType command = slot.Command;
  out = std::move(slot);
  // A moved-from slot may keep capacity or values: make it truly empty.
  slot = TVEKQueueFlatCmd();
  if (++read_ == capacity_) read_ = 0;
  count_.fetch_sub(1, std::memory_order_release);
  if (command == QCMD_PLAY_START) play_starts_.fetch_sub(1, std::memory_order_release);
  if (command == QCMD_PLAY_STOP) play_stops_.fetch_sub(1, std::memory_order_release);
}

bool TVEKQueueFlat::GetOne(TVEKQueueFlatCmd& cmd) {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_.load(std::memory_order_relaxed) <= 0) return false;
  TakeHead(cmd);
  return true;
}

int TVEKQueueFlat::GetMany(TVEKQueueFlatCmd* cmds, int n) {
  std::lock_guard<std::mutex> guard(lock_);
  int taken = 0;
  while (taken < n && count_.load(std::memory_order_relaxed) > 0) TakeHead(cmds[taken++]);
  return taken;
}

void TVEKQueueFlat::ReturnBlocks(void** blocks, int n) {
  // With no pool, or nothing to return, the pointers are simply not returned.
  if (pool_ && n > 0) pool_->Buffers().PushMany(blocks, n);
}

int TVEKQueueFlat::Skip(int n) {
  int dropped = 0;
  void* blocks[kSkipBatch];
  // found counts only returned PCM blocks, while dropped counts every record taken, including
  // start, stop and list records.
  while (dropped < n) {
    int found = 0;
    // Records are destroyed outside the lock too.
    std::vector<TVEKQueueFlatCmd> gone;
    {
      std::lock_guard<std::mutex> guard(lock_);
      while (dropped < n && found < kSkipBatch && count_.load(std::memory_order_relaxed) > 0) {
        TVEKQueueFlatCmd cmd;
        TakeHead(cmd);
        ++dropped;
        if (cmd.Command == QCMD_PLAY_DATA) {
          if (cmd.Data) blocks[found++] = cmd.Data;
        } else if (cmd.Command == QCMD_PLAY_START) {
          // A start record carries the client record, so it is kept in gone and destroyed when
          // gone leaves scope, after the lock is released.
          gone.push_back(std::move(cmd));
        }
      }
    }
    // The pool's lock is never taken while the queue's is held.
    ReturnBlocks(blocks, found);
    // A short batch means n was reached or the ring ran empty.
    if (found < kSkipBatch) break;
  }
  return dropped;
}

void TVEKQueueFlat::Clear() {
  // One record is taken per lock, so returning its block never happens while the queue lock is
  // held; the loop ends when the ring is empty.
  for (;;) {
    TVEKQueueFlatCmd cmd;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (count_.load(std::memory_order_relaxed) <= 0) break;
      TakeHead(cmd);
    }
    if (cmd.Command == QCMD_PLAY_DATA && cmd.Data) ReturnBlocks(&cmd.Data, 1);
  }
}
