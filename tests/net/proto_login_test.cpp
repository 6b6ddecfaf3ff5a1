// Handshake and versioned login: the pure pieces on their own, then the
// protocol thread logging in to the fake server with every answer variant
// that changes the outcome.
#include "net/proto_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/message.h"
#include "net/proto_harness.h"
#include "net/proto_versions.h"
#include "support/proxy_peers.h"

using namespace vektest;
using prototest::ProtoHarness;
using ::testing::HasSubstr;

namespace {

// The reply is checked against known strings for all-zero and all-nine values, against
// ChallengeReply for two other values, and then for its failures. A leading blank throws even
// though VekIsValidControlValue accepts it.
TEST(ProtoLoginPure, ChallengeReplyDigitOrder) {
  EXPECT_EQ(VekChallengeReply("000000"), "30000");  // N = 30 -> 00030
  EXPECT_EQ(VekChallengeReply("999999"), "12081");  // N = 21018
  EXPECT_EQ(VekChallengeReply("123456"), ChallengeReply("123456"));
  EXPECT_EQ(VekChallengeReply("010203"), ChallengeReply("010203"));
  EXPECT_THROW(VekChallengeReply(" 12345"), Exception);
  // FAIL() runs only if no exception escapes. The catch then checks the exact message, not just
  // the type.
  try {
    VekChallengeReply("12a456");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Not digit character");
  }
}

// A control value passes only with exactly six characters, each a digit except possibly a leading
// blank. Five or seven characters, a minus sign, a letter or an empty string fail.
TEST(ProtoLoginPure, ControlValueAndClassTable) {
  struct {
    const char* kp;
    bool ok;
  } kps[] = {{"000000", true}, {"999999", true}, {" 12345", true}, {"12345", false},
             {"1234567", false}, {"-12345", false}, {"12x456", false}, {"", false}};
  for (const auto& c : kps) EXPECT_EQ(VekIsValidControlValue(c.kp), c.ok) << c.kp;

  // Each row gives a server version (SV), a client version and the expected class. Only 2012000
  // itself, 2013002 with client 2014004, and anything from 2014000 up (whatever the client) map to
  // vpc_2012000. 2011999, 2012001 and 2013999 fall back to vpc_2010002.
  struct {
    int32_t sv, client;
    TVekProtoClass want;
  } table[] = {
      {2010002, 2014004, vpc_2010002}, {2011999, 2014004, vpc_2010002}, {2012000, 2014004, vpc_2012000},
      {2012001, 2014004, vpc_2010002}, {2013002, 2011002, vpc_2010002}, {2013002, 2014004, vpc_2012000},
      {2013999, 2014004, vpc_2010002}, {2014000, 2011002, vpc_2012000}, {2020000, 2014004, vpc_2012000},
  };
  // The streamed pair names the failing row, because one test covers the whole table.
  for (const auto& c : table) EXPECT_EQ(VekSelectProtoClass(c.sv, c.client), c.want) << c.sv << "/" << c.client;
}

TEST(ProtoLoginPure, NewestVersionAndBackupAnnouncement) {
  // A non-numeric or empty text gives 9999999 rather than an error.
  EXPECT_EQ(VekNewestClientVersion("2014004"), 2014004);
  EXPECT_EQ(VekNewestClientVersion("abc"), 9999999);
  EXPECT_EQ(VekNewestClientVersion(""), 9999999);

  // Both BN and BP tags are required, and the port must lie in 1..65535. A host in xn-- form comes
  // back decoded, so "xn--bcher-kva" yields "bücher". The test reads host and port only for
  // accepted lines.
  struct {
    const char* line;
    bool ok;
    const char16_t* host;
    int32_t port;
  } table[] = {
      {"<BN>backup.example</BN><BP>7000</BP>", true, u"backup.example", 7000},
      {"<BN>xn--bcher-kva.example</BN><BP>65535</BP>", true, u"b\u00fccher.example", 65535},
      {"<BN>backup.example</BN><BP>65536</BP>", false, u"", 0},
      {"<BN>backup.example</BN><BP>0</BP>", false, u"", 0},
      {"<BN></BN><BP>7000</BP>", false, u"", 0},
      {"<BN>backup.example</BN>", false, u"", 0},
      {"<BP>7000</BP>", false, u"", 0},
      // Blanks, control bytes and characters that disguise a line: no host.
      {"<BN>back\x1b[2Jup.example</BN><BP>7000</BP>", false, u"", 0},
      {"<BN>backup.example\r\x07</BN><BP>7000</BP>", false, u"", 0},
      {"<BN>backup example</BN><BP>7000</BP>", false, u"", 0},
      {"<BN>xn--evil-ud7a.example</BN><BP>7000</BP>", false, u"", 0},  // U+202E
      {"<BN>back\x85up.example</BN><BP>7000</BP>", false, u"", 0},
  };
  for (const auto& c : table) {
    std::u16string host;
    int32_t port = 0;
    // The line is streamed so a failing row can be identified.
    EXPECT_EQ(VekParseBackupAnnouncement(c.line, host, port), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.line;
      EXPECT_EQ(port, c.port);
    }
  }
}

// ---------------------------------------------------------------------------
// Against the fake server

struct LoginCase {
  const char* name;
  const char* sv;
  // This is the version the thread is given; it must appear in the connection string's VX tag.
  int32_t client;
  const char* kp;  // nullptr: none sent
  // This is the class the thread must settle on after the handshake.
  TVekProtoClass want;
  const char* reply;  // expected challenge line, or nullptr
};

// Each row builds its own fake server and harness. When a reply is expected, the client's first
// line is the connection string and its second is the challenge reply. Rows without KP are exactly
// those expected to reach vpc_2012000.
TEST(ProtoLogin, VersionClassesAndChallengeReply) {
  const LoginCase cases[] = {
      {"old server", "2010002", 2014004, "000000", vpc_2010002, "30000"},
      {"2012000 no challenge", "2012000", 2014004, nullptr, vpc_2012000, nullptr},
      {"2013002 with 2011002", "2013002", 2011002, "999999", vpc_2010002, "12081"},
      {"2013002 with 2014004", "2013002", 2014004, nullptr, vpc_2012000, nullptr},
      {"2014000", "2014000", 2014004, nullptr, vpc_2012000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeReply r;
    r.sv = c.sv;
    // Leaving kp unset omits the KP tag from the answer.
    if (c.kp) r.kp = c.kp;
    Script s;
    // The pause keeps the link open so the thread can reach the idle state before the script ends.
    s.Login(r).Sleep(200);
    FakeVekServer fake(s);
    ProtoHarness h;
    h.proto->ClientVersion = c.client;
    h.Connect(fake);
    ASSERT_TRUE(h.WaitEvent("Initiated"));
    EXPECT_EQ(h.proto->ProtoClass(), c.want);
    EXPECT_EQ(h.proto->State(), PROTO_STATE_IDLE);
    EXPECT_EQ(h.proto->Privilege(), clpr_USER);
    ASSERT_TRUE(fake.WaitForScripts(1));
    // gtest evaluates the streamed front() only when the check fails, that is, only when the
    // failure list is not empty.
    EXPECT_TRUE(fake.Failures().empty()) << fake.Failures().front();
    const auto lines = fake.Lines();
    if (c.reply) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[1], c.reply);
    }
    // The connection string carries the version the thread was given.
    EXPECT_THAT(lines.at(0), HasSubstr("<VX>" + std::to_string(c.client) + "</VX>"));
  }
}

// Every optional answer field is set, so each one can be checked where the thread or its server
// settings expose it. The non-numeric first line yields 9999999 as the newest version. SEF 16
// gives header digit '8'. "Welcome" is the default message text of a HandshakeReply.
TEST(ProtoLogin, AnswerFieldsReachTheThread) {
  HandshakeReply r;
  r.line1 = "abc";
  r.sef = "16";
  r.al = "NETOWNER";
  r.nt = "Other";
  r.id = "42";
  r.bn = "backup.example";
  r.bp = "7001";
  Script s;
  // The networks list spells "other" in lower case, while NT says "Other".
  s.Login(r, {"Alpha", "other"}).Sleep(300);
  FakeVekServer fake(s);
  ProtoHarness h;
  h.server.SetMainServer(u"127.0.0.1", fake.Port());
  h.Connect(fake);
  ASSERT_TRUE(h.WaitEvent("Initiated"));
  EXPECT_EQ(h.proto->NewestClientVersion(), 9999999);
  EXPECT_EQ(h.Find("Handshaked:"), "Handshaked:9999999:2014000");
  EXPECT_EQ(h.proto->PacketHeaderDigit(), '8');
  EXPECT_EQ(h.proto->Privilege(), clpr_NETOWNER);
  // NT names a listed network (in another case): it stays as the server gave it.
  EXPECT_EQ(h.proto->CurrentNetwork(), u"Other");
  // The network is also written back into the server settings.
  EXPECT_EQ(h.server.Network(), u"Other");
  EXPECT_EQ(h.proto->OwnClientId(), u"42");
  EXPECT_EQ(h.proto->ServerMessage(), u"Welcome");
  EXPECT_EQ(h.proto->RawServerMessage(), "Welcome");
  EXPECT_EQ(h.server.BackupHost(), u"backup.example");
  EXPECT_EQ(h.server.BackupPort(), 7001);
}

// Rows cover three things. An absent SEF, a non-numeric "x16" and a "4" all give digit '1'; only
// "16" gives '8'. A configured network found in the list is kept in the list's own spelling
// ("test" becomes "TEST"). One missing from the list, or left empty, falls back to the first
// entry, "Alpha".
TEST(ProtoLogin, HeaderDigitAndNetworkChoice) {
  struct {
    const char* sef;  // nullptr: absent
    char digit;
    std::vector<std::string> networks;
    const char16_t* configured;
    const char16_t* chosen;
  } cases[] = {
      {nullptr, '1', {"Alpha", "Test"}, u"Test", u"Test"},
      {"x16", '1', {"Alpha", "Beta"}, u"Test", u"Alpha"},
      {"16", '8', {"Alpha", "TEST"}, u"test", u"TEST"},
      {"4", '1', {"Alpha"}, u"", u"Alpha"},
  };
  for (const auto& c : cases) {
    // A null SEF is traced as "none".
    SCOPED_TRACE(c.sef ? c.sef : "none");
    HandshakeReply r;
    if (c.sef) r.sef = c.sef;
    Script s;
    s.Login(r, c.networks).Sleep(200);
    FakeVekServer fake(s);
    ProtoHarness h;
    // The second argument is the configured network name.
    h.Connect(fake, c.configured);
    ASSERT_TRUE(h.WaitEvent("Initiated"));
    EXPECT_EQ(h.proto->PacketHeaderDigit(), c.digit);
    EXPECT_EQ(h.proto->CurrentNetwork(), c.chosen);
  }
}

// A login whose networks list holds no network cannot choose one: its own
// protocol error, not a generic invalid response, and no session.
TEST(ProtoLogin, EmptyNetworksListEndsTheLogin) {
  Script s;
  // The networks list is passed empty.
  s.Login(HandshakeReply(), {}).Sleep(500);
  FakeVekServer fake(s);
  ProtoHarness h;
  h.Connect(fake);
  ASSERT_TRUE(h.WaitEvent("ProtocolError:"));
  // rfind(prefix, 0) == 0 checks that the event starts with the prefix; text after the "|" is not
  // checked.
  EXPECT_EQ(h.Find("ProtocolError:").rfind("ProtocolError:empty networks list|", 0), 0u) << h.Find("ProtocolError:");
  // Find returns an empty string when no such event was logged.
  EXPECT_EQ(h.Find("Initiated"), "");
}

TEST(ProtoLogin, BackupLeftAloneByUnusableAnnouncement) {
  HandshakeReply r;
  r.bn = "backup.example";
  // Port 65536 is outside 1..65535, so the announcement is rejected, as in the pure table.
  r.bp = "65536";
  Script s;
  s.Login(r).Sleep(200);
  FakeVekServer fake(s);
  ProtoHarness h;
  // A backup set before the connect must survive the rejected announcement unchanged.
  h.server.SetBackup(u"old.example", 6000);
  h.Connect(fake);
  ASSERT_TRUE(h.WaitEvent("Initiated"));
  EXPECT_EQ(h.server.BackupHost(), u"old.example");
  EXPECT_EQ(h.server.BackupPort(), 6000);
}

// Each refusal or malformed answer ends in its own event and a closed link.
TEST(ProtoLogin, FailuresMapToTheirEvents) {
  // Each case edits a default reply. The expected event is matched by prefix and its text by
  // substring.
  struct Case {
    const char* name;
    std::function<void(HandshakeReply&)> edit;
    const char* event;  // prefix of the expected event
    const char* text;   // substring of it
  };
  // AL is matched case-sensitively, so "ok" is unknown. WRONG reports both the password sent and
  // MT. DUPL is a protocol error, not a login event. The KP rows set SV 2010002, because only that
  // class needs a control value. A blank KP passes the validity check but fails the digit
  // conversion, which names the login state it failed in.
  const Case cases[] = {
      {"no SV", [](HandshakeReply& r) { r.sv.reset(); }, "ProtocolError:", "No server version tag"},
      {"bad SV", [](HandshakeReply& r) { r.sv = "20140a0"; }, "ProtocolError:",
       "Invalid server version: \"20140a0\""},
      {"no AL", [](HandshakeReply& r) { r.al.reset(); }, "ProtocolError:", "No access level tag"},
      {"lower-case ok", [](HandshakeReply& r) { r.al = "ok"; }, "ProtocolError:",
       "Unknown access level: \"ok\""},
      {"wrong", [](HandshakeReply& r) { r.al = "WRONG"; r.mt = "bad pw"; }, "LoginWrong:",
       "secret|bad pw"},
      {"blocked", [](HandshakeReply& r) { r.al = "BLOCK"; r.mt = "go away"; }, "LoginBlocked:", "go away"},
      {"error", [](HandshakeReply& r) { r.al = "ERROR"; }, "LoginError:", "Welcome"},
      {"dupl", [](HandshakeReply& r) { r.al = "DUPL"; }, "ProtocolError:", "ACCOUNT IS ALREADY CONNECTED"},
      {"no MT", [](HandshakeReply& r) { r.mt.reset(); }, "ProtocolError:", "No access info tag"},
      {"KP too short", [](HandshakeReply& r) { r.sv = "2010002"; r.kp = "12345"; }, "ProtocolError:",
       "Invalid control value: \"12345\""},
      {"KP too long", [](HandshakeReply& r) { r.sv = "2010002"; r.kp = "1234567"; }, "ProtocolError:",
       "Invalid control value"},
      {"KP missing", [](HandshakeReply& r) { r.sv = "2010002"; }, "ProtocolError:", "No control value tag"},
      {"KP blank", [](HandshakeReply& r) { r.sv = "2010002"; r.kp = " 12345"; }, "ProtocolError:",
       "Not digit character|PROTO_STATE_LOGIN_P2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeReply r;
    c.edit(r);
    Script s;
    // The server sends only the handshake and then stays open for three seconds. The Disconnected
    // event therefore comes from the client ending the link on its own.
    s.ExpectLogin().Handshake(r).Sleep(3000);
    FakeVekServer fake(s);
    ProtoHarness h;
    // This password is what the "wrong" case expects to see in its event.
    h.info->SetPasswordToSend(u"secret");
    h.Connect(fake);
    ASSERT_TRUE(h.WaitEvent(c.event));
    EXPECT_THAT(h.Find(c.event), HasSubstr(c.text));
    ASSERT_TRUE(h.WaitEvent("Disconnected"));
    // The fake must see the link closed, not merely the client report it.
    EXPECT_TRUE(fake.WaitForDisconnects(1));
    EXPECT_EQ(h.proto->State(), PROTO_STATE_DISCONNECTED);
    EXPECT_EQ(h.Count("Initiated"), 0);
  }
}

// Two ways the connect can fail: nothing listening, and a server that closes mid-answer. Both are
// reported as ServerConnectError and leave the thread disconnected.
TEST(ProtoLogin, ConnectFailuresReportAndWait) {
  // A port nobody listens on, kept bound so that no other test takes it.
  const DeadPort dead;
  ProtoHarness h;
  h.proto->TargetHost = u"127.0.0.1";
  h.proto->TargetPort = dead.Port();
  // With the proxy disabled, the connect goes straight to the dead port.
  h.proto->TargetUseProxy = VEK_USE_PROXY_NEVER;
  h.proto->RequestConnect();
  ASSERT_TRUE(h.WaitEvent("ServerConnectError:"));
  EXPECT_EQ(h.proto->State(), PROTO_STATE_DISCONNECTED);

  // The server closing before its answer is complete.
  Script s;
  // The server sends one line and then closes before the answer is complete.
  s.ExpectLogin().SendLine("2014004").Close();
  FakeVekServer fake(s);
  h.Connect(fake);
  // The count of 2 waits for a second ServerConnectError; the first came from the dead port.
  ASSERT_TRUE(h.WaitEvent("ServerConnectError:", 2));
  // The state is polled, because it may change after the event is logged.
  EXPECT_TRUE(ProtoHarness::WaitUntil([&] { return h.proto->State() == PROTO_STATE_DISCONNECTED; }));
}

// Configuration texts with characters above U+FFFF reach the server with
// the rest intact in every charset: four bytes in UTF-8, one "?" where the
// charset lacks them, and always UTF-8 in the account record.
TEST(ProtoLogin, CharactersAboveTheBmpReachTheServerWhole) {
  // The expected ON value is "TEST1, " followed by the operator name. In UTF-8 the emoji passes
  // through whole. CP1250 and ISO-8859-2 replace it with one "?". BIN also turns "ř" into "?".
  const std::u16string name = u"Jiří 😀", description = u"Díky 👍 Jiří";
  struct {
    const char16_t* charset;
    std::string on, ds;  // also the message's text in the server charset
  } cases[] = {
      {u"UTF-8", "TEST1, Jiří 😀", "Díky 👍 Jiří"},
      {u"CP1250", "TEST1, Ji\xf8\xed ?", "D\xedky ? Ji\xf8\xed"},
      {u"ISO-8859-2", "TEST1, Ji\xf8\xed ?", "D\xedky ? Ji\xf8\xed"},
      {u"BIN", "TEST1, Ji?\xed ?", "D\xedky ? Ji?\xed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(prototest::Narrow(c.charset));
    HandshakeReply r;
    r.sef = "8";
    Script s;
    s.Login(r).ExpectMessage(Match::Prefix, "TME:").Sleep(100);
    FakeVekServer fake(s);
    ProtoHarness h;
    // Account and link settings are changed only while the harness is stopped. Start and Wire then
    // make them take effect for this connect.
    h.Stop();
    h.account.OperatorName = name;
    h.account.Description = description;
    h.account.CharsetName = c.charset;
    h.link.SetProtoUnicode(true);
    h.Start();
    h.Wire();
    h.Connect(fake);
    ASSERT_TRUE(h.WaitEvent("Initiated"));
    h.proto->QueueTextMessage(VekCreateMessage("17", description));
    ASSERT_TRUE(fake.WaitForScripts(1));
    EXPECT_TRUE(fake.Failures().empty()) << fake.Failures().front();

    const std::string login = fake.Lines().at(0);
    EXPECT_EQ(TagValue(login, "ON"), c.on);
    EXPECT_EQ(TagValue(login, "DS"), c.ds);
    // The U8TF record holds each text as a digit followed by a hex-length field, always in UTF-8
    // whatever the charset: "2" for the ON field and "4" for the DS field.
    const auto record = TagValue(login, "U8TF");
    ASSERT_TRUE(record);
    EXPECT_THAT(*record, HasSubstr("2" + HexLenField("TEST1, Jiří 😀")));
    EXPECT_THAT(*record, HasSubstr("4" + HexLenField("Díky 👍 Jiří")));

    std::string tme;
    // The last message item the fake received is the one queued at 322.
    for (const auto& it : fake.Items())
      if (it.kind == ItemKind::Message) tme = it.text;
    // Three hex-length fields are read after the four characters of "TME:". Field 1 is in the
    // server charset; field 2 is always UTF-8.
    const auto fields = ReadHexLenFields(tme, 4, 3);
    ASSERT_TRUE(fields) << tme;
    EXPECT_EQ((*fields)[1], c.ds);
    EXPECT_EQ((*fields)[2], "Díky 👍 Jiří");
  }
}

// RequestConnect throws in two cases: with no link attributes at all, and with attributes that
// name no server. The two messages tell these apart.
TEST(ProtoLogin, ConnectNeedsLinkAttributes) {
  ProtoHarness h;
  h.proto->SetLinkAttr(nullptr);
  try {
    h.proto->RequestConnect();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "connect attributes server not provided");
  }
  // Default-constructed attributes carry no server.
  TVEKLinkAttr bare;
  h.proto->SetLinkAttr(&bare);
  try {
    h.proto->RequestConnect();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "server not provided");
  }
}

}  // namespace
