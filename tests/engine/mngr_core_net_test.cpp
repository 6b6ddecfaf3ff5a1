// The engine wired to real workers on the network: the system manager
// (directly and through a SOCKS5 proxy), a VEK server reached through the
// protocol accessor, and recordings of received voice.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/mngr.h"
#include "foundation/types.h"
#include "net/conn_mk.h"
#include "net/logininfo.h"
#include "net/proto.h"
#include "net/server.h"
#include "support/engine_rig.h"
#include "support/fake_manager.h"
#include "support/fake_vek_server.h"
#include "support/proxy_peers.h"

namespace {

using vektest::EngineRig;
using vektest::ServerLink;
using vektest::FakeVekServer;
using vektest::Script;

TEST(EngineNet, RegistrationReportsEachStepDirectlyAndThroughASocks5Proxy) {
  vektest::FakeManager manager({vektest::Answer("OK")});
  EngineRig rig;
  rig.setup.Manager.ManagerAddress = u"127.0.0.1";
  rig.setup.Manager.ManagerPort = manager.Port();
  TVEKManager& e = rig.Create();
  e.WaitThreadsStarted();
  e.RegisterAccount(rig.setup.Account);
  // PumpUntil returns once the named event is logged, so the list read below holds this
  // registration's steps and must hold exactly these four, in this order.
  ASSERT_TRUE(rig.PumpUntil("NewStaticPasswordSent"));
  const std::string port = std::to_string(manager.Port());
  const std::vector<std::string> events = rig.log.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "DynPassConnecting:127.0.0.1:" + port);
  EXPECT_EQ(events[1], "DynPassConnected");
  // Only the prefix of the third event is fixed; the text after it is not compared.
  EXPECT_EQ(events[2].rfind("StaticPasswordRequested:IG:", 0), 0u) << events[2];
  EXPECT_EQ(events[3], "NewStaticPasswordSent");

  // The skip comes after the direct registration, so that part is still checked where microsocks
  // is absent.
  if (vektest::ProxySkipAllowed(vektest::ProxyKind::Microsocks)) GTEST_SKIP() << "microsocks not installed";
  std::string why;
  auto proxy = vektest::ProxyPeer::Start(vektest::ProxyKind::Microsocks, {}, &why);
  ASSERT_NE(proxy, nullptr) << why;
  TVEKInternetParameters internet = rig.setup.Internet;
  internet.ProxyType = VEK_PROXY_TYPE_SOCKS5;
  internet.ProxyAddress = u"127.0.0.1";
  internet.ProxyPort = proxy->Port();
  e.ApplyProtocolSettings(internet);
  // Clearing the log keeps the next PumpUntil from being met at once by the first registration's
  // event.
  rig.log.Clear();
  e.RegisterAccount(rig.setup.Account);
  ASSERT_TRUE(rig.PumpUntil("NewStaticPasswordSent"));
  // A SOCKS connection reports no proxy steps (only the HTTP tunnel does);
  // the proxy's own log shows the way.
  EXPECT_NE(proxy->LogText().find("connected to 127.0.0.1:" + port), std::string::npos) << proxy->LogText();
  // Two connections reached the fake manager, one per registration, the second by way of the
  // proxy.
  EXPECT_EQ(manager.Connections(), 2);
  EXPECT_EQ(rig.OffThreadCalls(), 0);
}

TEST(EngineNet, LoginListsMessagesAndMarkersReachTheOwner) {
  // The fake server logs in with two networks, sends a 0x04 marker carrying a text message, then a
  // 0x7F marker that the engine hands on through PopUnknownMarker.
  Script s;
  s.Login({}, {"Test", "Other"})
      .Marker(0x04, vektest::TextMessagePayload("77", {"hello"}, false))
      .Sleep(200)
      .Marker(0x7F)
      .Sleep(1000);
  FakeVekServer fake(s);
  EngineRig rig;
  rig.setup.Manager.DynamicPasswordMode = dpm_NO;
  TVEKManager& e = rig.Create();
  e.WaitThreadsStarted();
  ServerLink link(e, rig.setup.Account);
  link.Connect(e, fake.Port());
  // On a timeout the engine's events, its error texts and the fake's own failures are all printed
  // before failing.
  if (!rig.PumpUntil("Markers")) {
    for (auto& ev : rig.log.Events()) ADD_FAILURE() << ev;
    std::u16string t;
    while (e.PopErrorText(t)) ADD_FAILURE() << vektest::Narrow(t);
    for (auto& f : fake.Failures()) ADD_FAILURE() << "fake: " << f;
    FAIL();
  }
  // CountOf matches these as prefixes, so steps that carry an address, a port or other detail are
  // found too; "Networks:2" matches the two networks given to Login.
  for (const char* step : {"ServerConnecting:127.0.0.1:", "ServerConnected", "Handshaked:", "LoginPhase1",
                           "LoggedInPhase1", "LoginPhase2", "LoggedInPhase2", "Networks:2", "Messages"})
    EXPECT_GE(rig.CountOf(step), 1) << step;
  std::unique_ptr<TVEKMessage> message = e.PopMessage();
  ASSERT_NE(message, nullptr);
  uint8_t marker = 0;
  EXPECT_TRUE(e.PopUnknownMarker(marker));
  EXPECT_EQ(marker, 0x7F);
  EXPECT_EQ(rig.OffThreadCalls(), 0);
}

TEST(EngineNet, ReceivedVoiceIsRecordedAndTheScriptGetsTheTalker) {
  vektest::FakeClient talker;
  talker.id = "42";
  talker.name = "Talker";
  talker.city = "Town";
  talker.band = "2m";
  talker.description = "desc";
  talker.country = "Land";
  Script s;
  s.Login()
      .KeepAlives(250)
      .Marker(0x03, vektest::ClientListTagsPayload({talker}))
      .Sleep(300)
      .Talk(1, vektest::Tone(440, 8000, 8000))
      .Sleep(1500);
  FakeVekServer fake(s);
  EngineRig rig;
  const std::string args_file = rig.Path("script-args");
  vektest::WriteFile(rig.Path("rec.sh"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args_file + "\n");
  vektest::Sh("chmod +x " + rig.Path("rec.sh"));
  // The recorder is on and runs rec.sh, which writes each of its arguments on a line of its own.
  rig.setup.Recorder.Enabled = true;
  rig.setup.Recorder.Dir = DaxAnsiToUnicodeRaw(rig.Path("rec"));
  rig.setup.Recorder.Script = DaxAnsiToUnicodeRaw(rig.Path("rec.sh"));
  rig.setup.Manager.DynamicPasswordMode = dpm_NO;
  TVEKManager& e = rig.Create();
  e.WaitThreadsStarted();
  ServerLink link(e, rig.setup.Account);
  link.Connect(e, fake.Port());
  ASSERT_TRUE(rig.PumpUntil("Networks"));
  e.Protocol()->EnableReceive();
  ASSERT_TRUE(rig.PumpUntil("RecorderFile:"));
  // The shell's redirection creates the file before printf writes it, so the wait is for content
  // and not only for the file.
  ASSERT_TRUE(rig.Pump([&] { return vektest::Exists(args_file) && !vektest::ReadFile(args_file).empty(); }));
  std::string wav;
  for (const std::string& ev : rig.log.Events())
    if (ev.rfind("RecorderFile:", 0) == 0) wav = ev.substr(13);
  const std::string info = rig.Path("soxi");
  // soxi prints rate, channel count and duration in seconds, one per line, read back in that
  // order.
  vektest::Sh("soxi -r '" + wav + "' > " + info + " && soxi -c '" + wav + "' >> " + info + " && soxi -D '" +
              wav + "' >> " + info);
  std::istringstream lines(vektest::ReadFile(info));
  int rate = 0, channels = 0;
  double seconds = 0;
  lines >> rate >> channels >> seconds;
  EXPECT_EQ(rate, 8000);
  EXPECT_EQ(channels, 1);
  EXPECT_NEAR(seconds, 1.0, 0.45);
  const std::string args = vektest::ReadFile(args_file);
  // After the wav path and a fixed "S" the script gets the talker's band, description, name, city
  // and country, in that order.
  EXPECT_EQ(args, wav + "\nS\n2m\ndesc\nTalker\nTown\nLand\n");
}

// List changes travel with the voice as "the list changed": the count the
// engine keeps follows them in order with the talkers, and the owner takes
// the list itself only when it asks, so a burst that came while it was busy
// arrives as one list, the one the server described.
TEST(EngineNet, AListChangeBurstGivesOneNewestListAndKeepsItsPlaceWithTheVoice) {
  std::vector<vektest::FakeClient> model;
  auto client = [](const std::string& id) {
    vektest::FakeClient c;
    c.id = id;
    c.name = "N" + id;
    return c;
  };
  // Three hundred clients, c0 to c299, are sent as one full list; the script then holds until
  // burst is set.
  for (int i = 0; i < 300; ++i) model.push_back(client("c" + std::to_string(i)));
  std::atomic<bool> burst{false}, done{false};
  Script s;
  s.Login().Marker(0x83, vektest::ClientListTlvPayload(model)).Hold([&] { return burst.load(); });
  int changes = 0;
  // Inserts and deletes in turn at spread places: the list grows by one
  // every three changes.
  auto change = [&](int k) {
    std::string line;
    // Two inserts for each delete: k = 0 inserts at 0 (301 entries), k = 1 inserts at 37 % 301 =
    // 37 (302), k = 2 deletes at 106 % 302 = 106 (301).
    if (k % 3 != 2) {
      // The modulus is size + 1, so an insert may also append at the end.
      const int at = (k * 37) % static_cast<int>(model.size() + 1);
      const auto c = client("n" + std::to_string(k));
      line = vektest::DiffInsert(at, c);
      // The model changes in step with each diff, so later positions refer to the same list the
      // engine holds.
      model.insert(model.begin() + at, c);
    } else {
      const int at = (k * 53) % static_cast<int>(model.size());
      line = vektest::DiffDelete(at, 1);
      model.erase(model.begin() + at);
    }
    s.Marker(0x84, vektest::ClientDiffPayload({line}));
    ++changes;
  };
  for (int k = 0; k < 150; ++k) change(k);
  // 150 changes make 50 rounds of +1, so the engine must report 350 entries, with model[0] as the
  // talker, when the voice starts.
  const size_t count_at_talk = model.size();
  const std::string talker_at_talk = model[0].id;
  s.Talk(1, vektest::Tone(440, 8000, 3200)).KeepAlive();
  // The talker's entry moves on right after the over.
  s.Marker(0x84, vektest::ClientDiffPayload({vektest::DiffInsert(0, client("after"))}));
  model.insert(model.begin(), client("after"));
  ++changes;
  // With the "after" insert and 150 more changes, 301 changes leave 401 entries.
  for (int k = 150; k < 300; ++k) change(k);
  s.Hold([&] { return done.load(); });
  FakeVekServer fake(s);

  EngineRig rig;
  rig.setup.Manager.DynamicPasswordMode = dpm_NO;
  std::vector<TVEKClientsSnapshot> taken;
  std::vector<std::pair<int32_t, std::string>> at_rx;
  // The engine's count is read in its callbacks, while it waits for them.
  int32_t count = -1;
  TVEKManager& e = rig.Create(mopt_NoSoundCard, [&](TVEKManager& m) {
    m.OnClientList = [&] {
      count = m.ClientCount();
      TVEKClientsSnapshot list;
      if (m.PopClientList(list)) taken.push_back(std::move(list));
    };
    m.OnRxStarted = [&] { at_rx.emplace_back(m.ClientCount(), m.CurrentTalker().ID); };
  });
  e.WaitThreadsStarted();
  ServerLink link(e, rig.setup.Account);
  link.Connect(e, fake.Port());
  // The first callback takes the full list of 300.
  ASSERT_TRUE(rig.Pump([&] { return taken.size() == 1; }));
  EXPECT_EQ(taken[0].size(), 300u);
  e.Protocol()->EnableReceive();

  // The owner is busy (nobody serves the engine) while the whole burst,
  // the talker and more changes come and are acknowledged.
  burst = true;
  TVEKProtocol& p = *e.Protocol();
  // The initial full list counts as one change, hence 1 + changes.
  ASSERT_TRUE(vektest::WaitUntil([&] { return p.ClientList().Changes() == 1u + static_cast<uint64_t>(changes); }));
  ASSERT_TRUE(rig.Pump([&] { return count == static_cast<int32_t>(model.size()) && !at_rx.empty(); }));
  // Extra time for any further OnClientList; only two lists in all shows the burst arrived as a
  // single one.
  rig.PumpFor(200);
  // Releases the fake's last Hold so the server can finish.
  done = true;

  ASSERT_EQ(taken.size(), 2u);
  ASSERT_EQ(taken[1].size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(taken[1][i]->ID, model[i].id) << i;
    ASSERT_EQ(vektest::Narrow(taken[1][i]->ON), model[i].name) << i;
  }
  ASSERT_EQ(at_rx.size(), 1u);
  // The count seen at the start of the voice is 350, not the final 401: list changes are applied
  // in order with the voice.
  EXPECT_EQ(at_rx[0].first, static_cast<int32_t>(count_at_talk));
  EXPECT_EQ(at_rx[0].second, talker_at_talk);
  EXPECT_EQ(rig.CountOf("ErrorText:"), 0);
}

}  // namespace
