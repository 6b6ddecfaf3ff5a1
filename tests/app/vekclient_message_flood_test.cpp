// The program under a flood of private messages, each from a sender not
// seen before, with automatic replies on: a talker in the middle of the
// flood still keys PTT and is heard, no sender gets two replies, and a
// SIGTERM ends the run cleanly.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "support/child_process.h"
#include "support/engine_voice_rig.h"
#include "support/fake_vek_flood.h"
#include "support/fake_vek_server.h"
#include "support/sine_fit.h"
#include "support/test_files.h"
#include "support/vekclient_rig.h"
#include "support/wait.h"

namespace vektest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 440;
constexpr size_t kWindow = kPcmBlock;  // 40 ms at 8000 Hz

// The 40-ms windows of the playback that carry the talker's tone.
size_t ToneWindows(const std::vector<int16_t>& played) {
  size_t n = 0;
  for (size_t at = 0; at + kWindow <= played.size(); at += kWindow) {
    const SineFit fit = FitSine(played, at, at + kWindow, kToneHz, 8000);
    if (fit.amplitude > 1000 && fit.residual < 0.5) ++n;
  }
  return n;
}

// The addressee of a reply the program sent ("TM:" or "TME:").
std::string ReplyReceiver(const ClientItem& item) {
  if (item.text.rfind("TME:", 0) == 0) {
    const auto fields = ReadHexLenFields(item.text, 4, 3);
    return fields ? (*fields)[0] : std::string();
  }
  return TagValue(item.text, "ID").value_or("");
}

TEST(VekClientMessageFlood, ATalkerInTheFloodIsKeyedAndHeardAndEachSenderGetsOneReply) {
  constexpr uint32_t kTalkMs = 2000;
  FloodPlan plan;
  plan.marker = PrivateMessagesFromNewSenders();
  plan.per_second = 10000;
  plan.duration_ms = 5000;
  plan.talker = FloodTalker{2, 1500, Tone(kToneHz, 8000, kTalkMs * 8)};
  auto progress = std::make_shared<FloodProgress>();
  std::atomic<int64_t> flood_end{0};  // Clock ticks
  Script script;
  script.Login().SkipAcks(true).KeepAlives(plan.keepalive_ms);
  AddFlood(script, plan, progress);
  script.Call([&] { flood_end = Clock::now().time_since_epoch().count(); })
      .Loop()
      .Sleep(5000);

  std::mutex replies_lock;
  std::map<std::string, int> replies;  // addressee -> replies
  FakeVekServer server(script);
  server.SetRecordLimit(1000);
  server.SetOnItem([&](const ClientItem& item) {
    if (item.kind != ItemKind::Message) return;
    std::lock_guard<std::mutex> guard(replies_lock);
    ++replies[ReplyReceiver(item)];
  });

  PacedSoundCard sound;
  TempDir dir;
  const std::string ptt = dir / "ptt";
  IniTable t = BaseConfig(dir.path(), server.Port());
  t["Audio"] = PacedSoundCard::AudioSection();
  t["Radio"] = {{"PTT", "FILE:" + ptt + ":FILE"}};
  t["Sounds"]["EnableRoger"] = "no";
  t["Message"] = {{"PrivateAutoResponse", "Away from the radio"}};
  WriteIni(dir / "vek.cfg", t);
  SignalFileWatch ptt_watch(ptt);
  ChildProcess client(VekClientPath(), {"debug", dir / "vek.cfg"});

  ASSERT_TRUE(WaitUntil([&] { return ptt_watch.Ons() > 0 || flood_end.load() != 0; })) << client.Err();
  ASSERT_TRUE(WaitUntil([&] { return flood_end.load() != 0; }));
  ASSERT_GT(ptt_watch.Ons(), 0) << "PTT never keyed";
  EXPECT_LT(ptt_watch.FirstOn().time_since_epoch().count(), flood_end.load())
      << "PTT was keyed only after the flood";
  // At least half of the talk is heard.
  EXPECT_TRUE(WaitUntil([&] { return ToneWindows(sound.drainer->Samples()) * 40 >= kTalkMs / 2; }))
      << ToneWindows(sound.drainer->Samples()) * 40 << " ms of the tone played";

  client.Signal(SIGTERM);
  const ProcessResult r = client.Wait();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard<std::mutex> guard(replies_lock);
  EXPECT_GT(replies.size(), 0u);
  for (const auto& [receiver, count] : replies) {
    EXPECT_EQ(count, 1) << receiver;
    if (count != 1) break;
  }
  EXPECT_EQ(replies.count(""), 0u);
  EXPECT_TRUE(server.Failures().empty());
}

// Messages that come right behind the networks list, in one write with
// it: the engine takes them in the pass that also brings the login, and
// each still gets its reply.
TEST(VekClientMessageFlood, MessagesThatComeWithTheLoginAreAnswered) {
  constexpr size_t kMessages = 40;
  const FloodMarkerMaker message = PrivateMessagesFromNewSenders();
  std::string bytes = std::string(1, '\x05') + NetworksPayload({"Test"});
  for (size_t i = 0; i < kMessages; ++i) bytes += message(i);
  std::mutex replies_lock;
  std::map<std::string, int> replies;  // addressee -> replies
  std::atomic<bool> done{false};
  Script script;
  script.ExpectLogin().Handshake({}).ExpectChallengeReply(true).ExpectRxState(-1).SkipAcks(true);
  script.Send(bytes).Hold([&] { return done.load(); });
  FakeVekServer server(script);
  server.SetOnItem([&](const ClientItem& item) {
    if (item.kind != ItemKind::Message) return;
    std::lock_guard<std::mutex> guard(replies_lock);
    ++replies[ReplyReceiver(item)];
  });

  TempDir dir;
  IniTable t = BaseConfig(dir.path(), server.Port());
  t["Message"] = {{"PrivateAutoResponse", "Away from the radio"}};
  WriteIni(dir / "vek.cfg", t);
  ChildProcess client(VekClientPath(), {"debug", dir / "vek.cfg"});
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(replies_lock);
    return replies.size() == kMessages;
  })) << replies.size() << " of " << kMessages << " senders answered\n" << client.Out();
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait().exit_code, 0);
  done = true;
  std::lock_guard<std::mutex> guard(replies_lock);
  for (const auto& [receiver, count] : replies) EXPECT_EQ(count, 1) << receiver;
}

}  // namespace
}  // namespace vektest
