// What one private message from a new sender costs, against the number of
// senders that wrote in the last minute (each of them remembered for the
// automatic reply).
//
// BM_ReplyMemory/<senders>: the reply memory alone in its steady state: it
// holds <senders> senders, each message comes from a new one and the
// oldest expires (the interval is <senders> ms of a fake clock that moves
// 1 ms per message); ns per message.
//
// BM_HandlePrivateMessage/<senders>: the front end's whole handling, with
// [Message] PrivateAutoResponse set: the engine takes the messages from the
// protocol's queue a batch per pass, and the runner logs the header, the
// line and the reply line and asks the reply memory (the engine is not
// logged in, so the reply itself is not queued). The run's clock moves a
// minute per <senders> messages, so the memory holds about <senders>
// senders; a batch of new senders per iteration; process CPU time (all
// threads) per message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/log_output.h"
#include "bench/bench_stats.h"
#include "app/reply_memory.h"
#include "app/run.h"
#include "engine/mngr.h"
#include "foundation/types.h"
#include "foundation/setup_data.h"
#include "foundation/thread.h"
#include "net/mq.h"
#include "net/proto.h"
#include "support/test_files.h"

namespace {

void BM_ReplyMemory(benchmark::State& state) {
  const size_t senders = static_cast<size_t>(state.range(0));
  // Ids cycle over twice the memory's span, so each is long expired when
  // it comes again.
  std::vector<std::string> ids;
  for (size_t i = 0; i < 2 * senders; ++i) ids.push_back(std::to_string(1000000 + i));
  TVEKReplyMemory memory(static_cast<uint32_t>(senders));
  uint32_t now = 0;
  for (size_t i = 0; i < senders; ++i) memory.Allow(ids[i], now++);
  size_t next = senders;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory.Allow(ids[next], now++));
    if (++next == ids.size()) next = 0;
  }
  state.counters["remembered"] = static_cast<double>(memory.Size());
  state.SetItemsProcessed(state.iterations());
}

// A runner and its engine, not logged in, on a clock of its own that
// moves a minute per `senders` messages: in the steady state the reply
// memory holds about that many senders.
class MessageRig {
 public:
  explicit MessageRig(size_t senders) : senders_(senders) {
    const std::u16string home = DaxAnsiToUnicodeRaw(dir_.path());
    VekSetupDefaults(setup_, home, home, home);
    setup_.System.TempDir = home;
    setup_.Message.PrivateAutoResponse = u"Away from the radio";
    vektest::WriteFile(dir_ / "vek.cfg", "");
    output_.OpenLog(dir_ / "vek.log");
    TVEKManagerSeams seams;
    seams.Clock = [this] { return clock_ms_.load(); };
    run_ = std::make_unique<TVEKRun>(ropt_NoSoundCard | ropt_NoTimers, setup_,
                                     DaxAnsiToUnicodeRaw(dir_ / "vek.cfg"), &output_, false, seams);
  }

  // Handles `count` private messages, each from a sender not seen before,
  // a batch of the engine's at a time.
  void Handle(size_t count) {
    TVEKProtocol& protocol = *run_->Engine()->Protocol();
    TVEKMessageQueue& queue = protocol.ReceivedMessages();
    while (count > 0) {
      const size_t n = std::min<size_t>(count, kVekMessageBatch);
      clock_ms_ = static_cast<uint32_t>(1000 + handled_ * kMinuteMs / senders_);
      for (size_t i = 0; i < n; ++i) {
        auto message = std::make_unique<TVEKMessage>();
        message->SenderId = std::to_string(1000000 + handled_++);
        message->Private = true;
        message->AddLine(u"flood");
        queue.Push(std::move(message));
      }
      protocol.OnMessage();
      run_->Engine()->Dispatcher().WaitServing([&] { return queue.Count() == 0; });
      count -= n;
    }
  }

 private:
  static constexpr uint64_t kMinuteMs = 60000;
  const size_t senders_;
  std::atomic<uint32_t> clock_ms_{1000};
  uint64_t handled_ = 0;
  vektest::TempDir dir_;
  TVEKSetupData setup_;
  TVEKOutputFile output_;
  std::unique_ptr<TVEKRun> run_;
};

// Process CPU (every thread) per message as the benchmark's time: on a
// loaded machine the wall time is mostly the engine thread's wake-ups.
void BM_HandlePrivateMessage(benchmark::State& state) {
  const size_t senders = static_cast<size_t>(state.range(0));
  MessageRig rig(senders);
  rig.Handle(senders);
  for (auto _ : state) {
    const double cpu = BenchCpuSeconds();
    rig.Handle(kVekMessageBatch);
    state.SetIterationTime((BenchCpuSeconds() - cpu) / kVekMessageBatch);
  }
}

}  // namespace

BENCHMARK(BM_ReplyMemory)->Arg(100)->Arg(1000)->Arg(10000)->Arg(65535);
BENCHMARK(BM_HandlePrivateMessage)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(65535)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
