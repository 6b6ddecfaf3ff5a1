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
// [Message] PrivateAutoResponse set and the engine logged in to the
// in-process test server: the engine takes the messages from the
// protocol's queue a batch per pass, the runner logs the header and the
// line, asks the reply memory and queues the reply; the protocol sends it
// and reports it sent, and the runner logs the reply line and remembers
// the sender. The runner's clock moves a minute per <senders>
// messages, so the memory holds about <senders> senders; a batch of new
// senders per iteration; CPU time of the client's threads per message
// (the process's, less the test server's thread). Counters: `replied`,
// the share of messages whose reply reached the server (1 when every
// reply went out); `server_us`, the server thread's CPU per message.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/log_output.h"
#include "bench/bench_stats.h"
#include "app/reply_memory.h"
#include "app/run.h"
#include "engine/mngr.h"
#include "engine/mngr_events.h"
#include "foundation/clock.h"
#include "foundation/types.h"
#include "foundation/setup_data.h"
#include "foundation/thread.h"
#include "net/mq.h"
#include "net/proto.h"
#include "support/engine_rig.h"
#include "support/fake_vek_server.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace {

void BM_ReplyMemory(benchmark::State& state) {
  const size_t senders = static_cast<size_t>(state.range(0));
  // Ids cycle over twice the memory's span, so each is long expired when
  // it comes again.
  std::vector<std::string> ids;
  for (size_t i = 0; i < 2 * senders; ++i) ids.push_back(std::to_string(1000000 + i));
  TVEKReplyMemory memory(static_cast<uint32_t>(senders));
  uint32_t now = 0;
  for (size_t i = 0; i < senders; ++i, ++now) memory.Remember(ids[i], now);
  size_t next = senders;
  for (auto _ : state) {
    const bool reply = memory.MayReply(ids[next], now);
    if (reply) memory.Remember(ids[next], now);
    benchmark::DoNotOptimize(reply);
    ++now;
    if (++next == ids.size()) next = 0;
  }
  state.counters["remembered"] = static_cast<double>(memory.Size());
  state.SetItemsProcessed(state.iterations());
}

// A runner whose engine is logged in to the in-process test server, which
// counts the replies it gets. The runner reads a clock of its own that
// moves a minute per `senders` messages: in the steady state the reply
// memory holds about that many senders.
class MessageRig {
 public:
  explicit MessageRig(size_t senders) : senders_(senders), server_(KeptAliveLogin()) {
    server_.SetRecordLimit(16);
    server_.SetOnItem([this](const vektest::ClientItem& item) {
      if (!server_clock_known_.load(std::memory_order_relaxed) &&
          pthread_getcpuclockid(pthread_self(), &server_clock_) == 0)
        server_clock_known_.store(true, std::memory_order_release);
      if (item.kind == vektest::ItemKind::Message) replies_.fetch_add(1, std::memory_order_relaxed);
    });
    const std::u16string home = DaxAnsiToUnicodeRaw(dir_.path());
    VekSetupDefaults(setup_, home, home, home);
    setup_.System.TempDir = home;
    setup_.Manager.DynamicPasswordMode = dpm_NO;
    setup_.Message.PrivateAutoResponse = u"Away from the radio";
    vektest::WriteFile(dir_ / "vek.cfg", "");
    output_.OpenLog(dir_ / "vek.log");
    // The runner reads the clock on this thread, which serves the owner
    // callbacks; the engine's threads get the real tick, as its link
    // supervision would drop the link after a jump of several seconds.
    TVEKManagerSeams seams;
    seams.Clock = [this] {
      return std::this_thread::get_id() == runner_thread_ ? clock_ms_.load() : DaxTickMs();
    };
    run_ = std::make_unique<TVEKRun>(ropt_NoSoundCard | ropt_NoTimers, setup_,
                                     DaxAnsiToUnicodeRaw(dir_ / "vek.cfg"), &output_, false, seams);
  }

  // Goes online and serves the owner callbacks until the engine is logged
  // in; false when it is not within the peers' bound.
  bool LogIn() {
    TVEKManager& engine = *run_->Engine();
    link_ = std::make_unique<vektest::ServerLink>(engine, setup_.Account);
    link_->Connect(engine, server_.Port());
    return Serve([&] {
      return VekStateHas(engine.LinkState(), msp_LoggedIn) && engine.Protocol()->IsLoggedIn();
    });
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

  // Waits until the server has a reply to every message handled so far;
  // false when some did not come within the peers' bound.
  bool WaitForReplies() {
    return Serve([&] { return replies_.load(std::memory_order_relaxed) >= handled_; });
  }

  uint64_t Handled() const { return handled_; }
  uint64_t Replies() const { return replies_.load(std::memory_order_relaxed); }

  // CPU seconds of the server's thread so far (0 before it served).
  double ServerCpuSeconds() const {
    timespec ts{};
    if (!server_clock_known_.load(std::memory_order_acquire) || clock_gettime(server_clock_, &ts) != 0)
      return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  // The login, then keep-alives the client answers, so the link stays up
  // however long the run takes.
  static vektest::Script KeptAliveLogin() {
    vektest::Script script;
    script.Login().KeepAlives(1000);
    return script;
  }

  bool Serve(const std::function<bool()>& done) {
    const uint32_t start = DaxTickMs();
    run_->Engine()->Dispatcher().WaitServing(
        [&] { return done() || DaxTickMs() - start >= vektest::kPeerWaitMs; }, 5);
    return done();
  }

  static constexpr uint64_t kMinuteMs = 60000;
  const size_t senders_;
  const std::thread::id runner_thread_ = std::this_thread::get_id();
  std::atomic<uint32_t> clock_ms_{1000};
  uint64_t handled_ = 0;
  // Written on the server's thread.
  std::atomic<uint64_t> replies_{0};
  std::atomic<bool> server_clock_known_{false};
  clockid_t server_clock_{};
  vektest::TempDir dir_;
  TVEKSetupData setup_;
  TVEKOutputFile output_;
  // The server outlives the engine, whose end closes the link first.
  vektest::FakeVekServer server_;
  std::unique_ptr<vektest::ServerLink> link_;
  std::unique_ptr<TVEKRun> run_;
};

// Process CPU (every thread) per message as the benchmark's time: on a
// loaded machine the wall time is mostly the engine thread's wake-ups. The
// test server's thread is left out: it is not the client's work.
void BM_HandlePrivateMessage(benchmark::State& state) {
  const size_t senders = static_cast<size_t>(state.range(0));
  MessageRig rig(senders);
  if (!rig.LogIn()) {
    state.SkipWithError("the engine did not log in to the test server");
    return;
  }
  rig.Handle(senders);
  if (!rig.WaitForReplies()) {
    state.SkipWithError("the replies did not reach the test server");
    return;
  }
  double server_cpu = 0;
  for (auto _ : state) {
    const double cpu = BenchCpuSeconds();
    const double server = rig.ServerCpuSeconds();
    rig.Handle(kVekMessageBatch);
    const double server_used = rig.ServerCpuSeconds() - server;
    server_cpu += server_used;
    state.SetIterationTime((BenchCpuSeconds() - cpu - server_used) / kVekMessageBatch);
  }
  rig.WaitForReplies();
  state.counters["replied"] = static_cast<double>(rig.Replies()) / static_cast<double>(rig.Handled());
  state.counters["server_us"] = server_cpu * 1e6 / static_cast<double>(state.iterations() * kVekMessageBatch);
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
