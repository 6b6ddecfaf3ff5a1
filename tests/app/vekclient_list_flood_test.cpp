// The program on a network whose client list keeps changing. A server that
// logs it in, sends a long list, then changes it at a fast pace (an insert
// and a delete in turn) with a talker in the middle: the talker is keyed and
// played, and every change is acknowledged. A server whose markers each
// change many entries: every list the program logs is one the server had.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/case_name.h"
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

// A list long enough that a copy of it per change would fall far behind
// the changes.
constexpr int kEntries = 30000;
constexpr uint32_t kChangesPerSecond = 250;
constexpr uint32_t kFloodMs = 6000;
constexpr double kToneHz = 440;
constexpr uint32_t kTalkMs = 2000;

FakeClient Entry(size_t i) {
  FakeClient c;
  c.id = std::to_string(100000 + i);
  c.name = "Station " + std::to_string(i);
  c.city = "City " + std::to_string(i % 97);
  c.band = "145.500 MHz FM";
  c.client_type = 1;
  return c;
}

// Change i: an insert, then a delete of the entry after it, at places spread
// over the list behind its first entry (the talker's, which stays put); the
// list grows by one for each insert not yet followed by its delete.
std::string Change(size_t i) {
  const size_t at = 1 + (i / 2 * 7919) % (kEntries - 1);
  const std::string line = i % 2 == 0 ? DiffInsert(static_cast<int>(at), Entry(kEntries + i))
                                       : DiffDelete(static_cast<int>(at) + 1, 1);
  return std::string(1, '\x84') + ClientDiffPayload({line});
}

// Milliseconds of 20-ms windows that hold the tone.
size_t ToneMs(const std::vector<int16_t>& samples) {
  constexpr size_t kWindow = 160;
  size_t windows = 0;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const SineFit fit = FitSine(samples, at, at + kWindow, kToneHz, 8000);
    if (fit.amplitude > 1000 && fit.residual < 0.5) ++windows;
  }
  return windows * 20;
}

// A server that logs the program in, sends `list` whole, then the flood; it
// serves the link until the test is done with it.
class ListFloodServer {
 public:
  ListFloodServer(const std::vector<FakeClient>& list, const FloodPlan& plan)
      : progress(std::make_shared<FloodProgress>()), server(Made(list, plan)) {}
  ~ListFloodServer() { done = true; }
  // The acknowledgements ("P") the program sent.
  size_t Acks() const {
    const std::vector<std::string> lines = server.Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "P"));
  }

  std::atomic<bool> done{false};
  std::shared_ptr<FloodProgress> progress;
  FakeVekServer server;

 private:
  Script Made(const std::vector<FakeClient>& list, const FloodPlan& plan) {
    Script s;
    s.Login().SkipAcks(true).Marker(0x83, ClientListTlvPayload(list));
    AddFlood(s, plan, progress);
    s.Hold([this] { return done.load(); });
    return s;
  }
};

TEST(VekClientListFlood, ATalkerDuringFastChangesOfALongListIsPlayedAndEveryChangeAcknowledged) {
  PacedSoundCard sound;
  TempDir dir;
  const std::string ptt = dir / "ptt";

  std::vector<FakeClient> list;
  for (size_t i = 0; i < kEntries; ++i) list.push_back(Entry(i));
  FloodPlan plan;
  plan.marker = Change;
  plan.per_second = kChangesPerSecond;
  plan.duration_ms = kFloodMs;
  plan.keepalive_ms = 0;  // the changes keep the link alive
  plan.talker = FloodTalker{1, 1500, Tone(kToneHz, 8000, kTalkMs * 8)};
  const size_t changes = FloodMarkerCount(plan);
  ListFloodServer peer(list, plan);

  IniTable t = BaseConfig(dir.path(), peer.server.Port());
  t["Audio"] = PacedSoundCard::AudioSection();
  t["System"]["LogRx"] = "yes";
  t["Radio"] = {{"PTT", "FILE:" + ptt + ":FILE"}};
  t["Sounds"]["EnableRoger"] = "no";
  WriteIni(dir / "vek.cfg", t);
  SignalFileWatch keyed(ptt);
  ChildProcess client(VekClientPath(), {"debug", dir / "vek.cfg"});
  ASSERT_TRUE(client.WaitForOutput("Clients: " + std::to_string(kEntries))) << client.Out();

  // Acknowledged: the networks list, the long list, each change, each voice
  // packet and the keep-alive that ends the over; nothing else is sent.
  const size_t acks = 3 + changes + kTalkMs / 200;
  ASSERT_TRUE(WaitUntil([&] { return peer.progress->finished.load(); }, kFloodMs + kPeerWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return peer.Acks() >= acks; })) << peer.Acks() << " of " << acks;
  ASSERT_TRUE(client.WaitForOutput("RX is stopped")) << client.Out();

  EXPECT_GE(keyed.Ons(), 1);
  EXPECT_GE(ToneMs(sound.drainer->Samples()), kTalkMs / 2);
  // The last list logged is the one after every change.
  const size_t last = kEntries + changes % 2;
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<std::string> lines = UnstampedLines(client.Out());
    const auto it = std::find_if(lines.rbegin(), lines.rend(),
                                 [](const std::string& l) { return l.rfind("Clients: ", 0) == 0; });
    return it != lines.rend() && *it == "Clients: " + std::to_string(last);
  })) << client.Out().substr(client.Out().size() > 4000 ? client.Out().size() - 4000 : 0);
  client.Signal(SIGINT);
  const ProcessResult r = client.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(peer.server.Failures(), std::vector<std::string>{});
}

// Markers that keep a list of 300 entries at 300, but leave 299 in their
// middle: marker k deletes entry 0, replaces the next 200 entries and
// inserts a new entry 0, each named "M<k>".
constexpr int kKeptEntries = 300;
constexpr int kReplacedEntries = 200;

std::string KeepingMarker(size_t k) {
  FakeClient c;
  c.name = "M" + std::to_string(k);
  c.client_type = 1;
  std::vector<std::string> lines{DiffDelete(0, 1)};
  for (int i = 0; i < kReplacedEntries; ++i) {
    c.id = std::to_string(k * 1000 + static_cast<size_t>(i) + 1);
    lines.push_back(DiffReplace(i, c));
  }
  c.id = std::to_string(k * 1000);
  lines.push_back(DiffInsert(0, c));
  return std::string(1, '\x84') + ClientDiffPayload(lines);
}

// The name field of a logged "Client: " line (the sixth, after the status,
// the marks, the band and the description).
std::string LoggedName(const std::string& line) {
  size_t at = line.find(": ") + 2;
  for (int field = 0; field < 5; ++field) at = line.find(';', at) + 1;
  return line.substr(at, line.find(';', at) - at);
}

class VekClientListMarkers : public ::testing::TestWithParam<const char*> {};

TEST_P(VekClientListMarkers, EveryLoggedListIsOneTheServerHad) {
  const bool full = std::string(GetParam()) == "FULL";
  TempDir dir;
  std::vector<FakeClient> list;
  for (size_t i = 0; i < kKeptEntries; ++i) list.push_back(Entry(i));
  FloodPlan plan;
  plan.marker = KeepingMarker;
  plan.per_second = 200;
  plan.duration_ms = 4000;
  plan.keepalive_ms = 0;
  const size_t markers = FloodMarkerCount(plan);
  ListFloodServer peer(list, plan);

  IniTable t = BaseConfig(dir.path(), peer.server.Port());
  t["System"]["LogClientList"] = GetParam();
  WriteIni(dir / "vek.cfg", t);
  ChildProcess client(VekClientPath(), {"debug", dir / "vek.cfg"});
  ASSERT_TRUE(WaitUntil([&] { return peer.progress->finished.load(); }, plan.duration_ms + kPeerWaitMs))
      << client.Out();
  // Acknowledged: the networks list, the first list and every marker.
  EXPECT_TRUE(WaitUntil([&] { return peer.Acks() >= 2 + markers; })) << peer.Acks() << " of " << 2 + markers;
  client.Signal(SIGINT);
  const ProcessResult r = client.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::vector<std::string> lines = UnstampedLines(client.Out());
  size_t lists = 0;
  long newest = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Clients: ", 0) != 0) continue;
    ++lists;
    ASSERT_EQ(lines[i], "Clients: " + std::to_string(kKeptEntries)) << "list " << lists;
    if (!full || lists == 1) continue;
    // The first 201 entries all of one marker, never older than the list
    // logged before.
    ASSERT_LE(i + kKeptEntries, lines.size() - 1);
    const std::string name = LoggedName(lines[i + 1]);
    ASSERT_EQ(name.rfind('M', 0), 0u) << lines[i + 1];
    for (int e = 0; e <= kReplacedEntries; ++e)
      ASSERT_EQ(LoggedName(lines[i + 1 + e]), name) << "list " << lists << ", entry " << e;
    const long k = std::stol(name.substr(1));
    EXPECT_GE(k, newest);
    newest = k;
  }
  // The first list and at least some of those the markers left.
  EXPECT_GE(lists, 10u) << client.Out().substr(0, 4000);
  if (full) {
    EXPECT_EQ(newest, static_cast<long>(markers - 1));
  }
  EXPECT_EQ(peer.server.Failures(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(LogClientList, VekClientListMarkers, ::testing::Values("NUMBER", "FULL"),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace vektest
