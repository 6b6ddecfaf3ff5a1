// Automatic private replies as the link changes state: a message while the
// login is still under way, a message in one write with the server's
// close, a message shortly before a close. The replies the server gets are
// counted against the program's "sent" lines, and a sender who could not
// be answered gets a reply when it writes again once the program is
// logged in.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/fake_vek_server.h"
#include "support/test_files.h"
#include "support/vekclient_rig.h"
#include "support/wait.h"

namespace vektest {
namespace {

std::string PrivateMessage(const std::string& sender, const std::string& text) {
  return '\x04' + TextMessagePayload(sender, {text}, true);
}

// The login up to the networks list, which the case sends itself.
Script LoginWithoutNetworks() {
  Script s;
  s.ExpectLogin().Handshake({}).ExpectChallengeReply(true).ExpectRxState(-1).SkipAcks(true);
  return s;
}

// The link stays up until the run ends.
Script& StayUp(Script& s) { return s.Loop().Sleep(5000); }

struct Case {
  const char* name;
  std::vector<Script> scripts;  // one a connection
  // The text of the message the program handles last.
  std::string last_text;
  // Replies the server gets: (connection, addressee) -> count.
  std::map<std::pair<int, std::string>, int> replies;
  // The reasons of the "Automatic private reply is not sent" lines, in
  // order; "a|b" takes either.
  std::vector<std::string> not_sent;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr char kSent[] = "Automatic private reply is sent";
constexpr char kNotSent[] = "Automatic private reply is not sent: ";
constexpr char kNotLoggedIn[] = "not logged in";
// Refused by the protocol, or taken by it and dropped as the server went:
// which, depends on which thread sees the close first.
constexpr char kLinkGone[] = "not logged in|the link went down";

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    // After the login answer, the networks list held back for a second:
    // the program is not logged in yet.
    Script s = LoginWithoutNetworks();
    s.Send(PrivateMessage("2", "During the login")).Sleep(1000).Networks({"Test"});
    s.Sleep(1000).Send(PrivateMessage("2", "Logged in now"));
    cases.push_back({"a message while the login is under way", {StayUp(s)}, "Logged in now",
                     {{{1, "2"}, 1}}, {kNotLoggedIn}});
  }
  {
    // The message and the close in one write; after the re-login the same
    // sender and another one write right behind the networks list.
    Script first;
    first.Login().SkipAcks(true).Send(PrivateMessage("2", "Bye")).Close();
    Script second = LoginWithoutNetworks();
    second.Send('\x05' + NetworksPayload({"Test"}) + PrivateMessage("2", "Back again") +
                PrivateMessage("3", "Me too"));
    cases.push_back({"a message in one write with the close", {first, StayUp(second)}, "Me too",
                     {{{2, "2"}, 1}, {{2, "3"}, 1}}, {kLinkGone}});
  }
  {
    // Answered before the close; the same sender within the minute after
    // the re-login gets no second reply.
    Script first;
    first.Login().SkipAcks(true).Send(PrivateMessage("2", "Bye")).Sleep(1000).Close();
    Script second;
    second.Login().SkipAcks(true).Sleep(500).Send(PrivateMessage("2", "Back again"));
    cases.push_back({"a message a second before the close", {first, StayUp(second)}, "Back again",
                     {{{1, "2"}, 1}}, {}});
  }
  {
    // A reply without an addressee would go to everyone as a public message.
    Script s;
    s.Login().SkipAcks(true).Send(PrivateMessage("", "From nobody")).Send(PrivateMessage("2", "From two"));
    cases.push_back({"a private message without a sender id", {StayUp(s)}, "From two", {{{1, "2"}, 1}},
                     {"the sender has no client id"}});
  }
  return cases;
}

class VekClientAutoReply : public ::testing::TestWithParam<Case> {};

TEST_P(VekClientAutoReply, OnlyRepliesThatGoOutAreLoggedAndSpendTheSendersTurn) {
  const Case& c = GetParam();
  std::mutex lock;
  std::map<std::pair<int, std::string>, int> replies;
  FakeVekServer server(c.scripts);
  server.SetOnItem([&](const ClientItem& item) {
    if (item.kind != ItemKind::Message) return;
    std::lock_guard<std::mutex> guard(lock);
    // A public message carries an empty ID.
    ++replies[{item.connection, TagValue(item.text, "ID").value_or("?")}];
  });
  TempDir dir;
  IniTable t = BaseConfig(dir.path(), server.Port());
  t["Server"]["ServerReconnectInterval"] = "3000";
  t["Message"] = {{"PrivateAutoResponse", "Away from the radio"}};
  WriteIni(dir / "vek.cfg", t);
  ChildProcess client(VekClientPath(), {"debug", dir / "vek.cfg"});

  // Every message answered or not: a line each.
  size_t replies_expected = 0;
  for (const auto& [who, count] : c.replies) replies_expected += static_cast<size_t>(count);
  const auto reply_lines = [&] {
    const std::vector<std::string> lines = UnstampedLines(client.Out());
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Automatic private reply is ", 0) == 0;
    }));
  };
  ASSERT_TRUE(client.WaitForOutput("> " + c.last_text)) << client.Out();
  EXPECT_TRUE(WaitUntil([&] { return reply_lines() >= replies_expected + c.not_sent.size(); }))
      << client.Out();
  client.Signal(SIGINT);
  const ProcessResult r = client.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The server has read all the program sent once it saw the link end.
  ASSERT_TRUE(server.WaitForDisconnects(static_cast<int>(c.scripts.size())));

  const std::vector<std::string> lines = UnstampedLines(r.out);
  size_t sent_lines = 0;
  std::vector<std::string> not_sent;
  for (const std::string& line : lines) {
    sent_lines += line == kSent;
    if (line.rfind(kNotSent, 0) == 0) not_sent.push_back(line.substr(std::strlen(kNotSent)));
  }
  std::lock_guard<std::mutex> guard(lock);
  size_t received = 0;
  for (const auto& [who, count] : replies) received += static_cast<size_t>(count);
  EXPECT_EQ(sent_lines, received) << r.out;
  EXPECT_EQ(replies, c.replies) << r.out;
  ASSERT_EQ(not_sent.size(), c.not_sent.size()) << r.out;
  for (size_t i = 0; i < not_sent.size(); ++i) {
    std::vector<std::string> reasons;
    std::stringstream alternatives(c.not_sent[i]);
    for (std::string reason; std::getline(alternatives, reason, '|');) reasons.push_back(reason);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), not_sent[i]), reasons.end()) << r.out;
  }
  EXPECT_TRUE(server.Failures().empty());
}

INSTANTIATE_TEST_SUITE_P(VekClientAutoReply, VekClientAutoReply, ::testing::ValuesIn(Cases()), RowName());

}  // namespace
}  // namespace vektest
