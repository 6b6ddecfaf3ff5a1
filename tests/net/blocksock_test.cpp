#include "net/blocksock.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "foundation/wire_text.h"
#include "net/idn.h"
#include "support/proxy_peers.h"
#include "support/wait.h"

using namespace vektest;

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::u16string P(int port) { return U(std::to_string(port)); }

// Echoes what arrives until the client closes.
void Echo(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0 || !WriteAll(fd, std::string(buf, static_cast<std::size_t>(r)))) return;
  }
}

struct Recorder {
  std::mutex m;
  std::string bytes;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    bytes += s;
  }
  std::string Get() {
    std::lock_guard<std::mutex> l(m);
    return bytes;
  }
};

// Knows no name, whatever the machine's resolver would say.
struct NoNamesResolver : TDaxResolver {
  std::unique_ptr<TDaxHostEntry> HostByName(const std::string&) override { return nullptr; }
  std::vector<in6_addr> HostIPv6(const std::string&, int) override { return {}; }
};

void NewSocket(TTCPBlockSocket& s) {
  s.RaiseExcept = false;
  s.ConnectionTimeout = kPeerWaitMs;
}

// Talks through an open connection and checks the echo.
void ExpectEcho(TTCPBlockSocket& s, const std::string& text) {
  s.SendText(text);
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.ReceiveText(static_cast<int>(text.size()), kPeerWaitMs), text);
  EXPECT_EQ(s.LastError(), 0);
}

TEST(BlockSocket, QueuedOptionsApplyInOrderAtCreationAndLaterOnesAtOnce) {
  TcpPeer peer(Echo);
  TTCPBlockSocket s;
  NewSocket(s);
  s.SetNonBlockMode(true);
  s.SetNonBlockMode(false);  // the later setting wins
  EXPECT_EQ(s.DelayedOptionCount(), 2u);
  s.Connect(u"127.0.0.1", P(peer.Port()));
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.DelayedOptionCount(), 0u);
  EXPECT_FALSE(s.NonBlockMode());
  s.TcpNoDelay(true);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(s.Socket(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  EXPECT_EQ(s.GetRemoteIP(), u"127.0.0.1");
  EXPECT_EQ(s.RemotePortNumber(), peer.Port());
  ExpectEcho(s, "ping");
}

TEST(BlockSocket, ConnectFailuresLeaveTheirErrors) {
  NoNamesResolver resolver;
  TDaxResolverScope scope(resolver);
  BlackholeListener hole;
  const DeadPort dead;
  struct Case {
    std::u16string host;
    int port;
    std::uint32_t timeout;
    std::int32_t error;
  } cases[] = {
      {u"127.0.0.1", dead.Port(), 5000, ECONNREFUSED},
      {u"127.0.0.1", dead.Port(), 0, ECONNREFUSED},
      {u"127.0.0.1", hole.Port(), 200, ETIMEDOUT},
      {u"no-such-host.invalid", 80, 5000, DAX_SOCK_ERR_HOST_NOT_FOUND},
  };
  for (const Case& c : cases) {
    TTCPBlockSocket s;
    NewSocket(s);
    s.ConnectionTimeout = c.timeout;
    s.Connect(c.host, P(c.port));
    EXPECT_EQ(s.LastError(), c.error) << c.port;
  }
  TTCPBlockSocket raising;
  raising.ConnectionTimeout = 5000;
  try {
    raising.Connect(u"127.0.0.1", P(dead.Port()));
    ADD_FAILURE();
  } catch (const EBlockSocketError& e) {
    EXPECT_EQ(e.ErrorCode, ECONNREFUSED);
    EXPECT_EQ(e.Message(), "SSocket error " + std::to_string(ECONNREFUSED) + ": Connection refused");
  }
}

TEST(BlockSocket, ErrorTextsAreKeyedByThePlatformNumbers) {
  EXPECT_EQ(TBlockSocket::GetErrorDesc(1), u"Other socket error (1)");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(ECONNREFUSED), u"Connection refused");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(ETIMEDOUT), u"Connection timed out");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(ECONNRESET), u"Connection reset by peer");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(DAX_SOCK_ERR_HOST_NOT_FOUND), u"Host not found");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(0), u"");
}

TEST(BlockSocket, ReceiveUntilAcrossPacketsAndOrderlyClose) {
  TcpPeer peer([](int fd) {
    WriteAll(fd, "abc\r");
    ::usleep(50000);
    WriteAll(fd, "\ndef");
    ReadExactly(fd, 1, kPeerWaitMs);  // the client's go-ahead
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.Connect(u"127.0.0.1", P(peer.Port()));
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.ReceiveCrLfLine(kPeerWaitMs), "abc");
  EXPECT_EQ(s.LineBuffer(), "def");
  EXPECT_EQ(s.ReceiveText(3, kPeerWaitMs), "def");
  s.SendText("x");
  EXPECT_EQ(s.ReceiveChunk(kPeerWaitMs), "");
  EXPECT_EQ(s.LastError(), ECONNRESET);
  EXPECT_EQ(s.LastErrorDesc(), u"Connection reset by peer");
}

TEST(BlockSocket, LineCapAndTimeoutOfReceiveUntil) {
  TcpPeer peer([](int fd) {
    WriteAll(fd, std::string(20000, 'x'));
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.MaxLineLength = 16384;
  s.Connect(u"127.0.0.1", P(peer.Port()));
  EXPECT_EQ(s.ReceiveUntil(kPeerWaitMs, "\n"), "");
  EXPECT_EQ(s.LastError(), ENOBUFS);
  s.MaxLineLength = 0;
  s.ReceiveUntil(100, "\n");
  EXPECT_EQ(s.LastError(), ETIMEDOUT);
  s.SendText("x");
}

TEST(BlockSocket, BlockedSendWaitsThroughTheHookAndKeepsGoing) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  TTCPBlockSocket s;
  s.RaiseExcept = false;
  s.AttachHandle(sv[0]);
  s.SetNonBlockMode(true);
  const std::string block(256 * 1024, 'q');

  // The wait fails: the send stops with a timeout and has sent only a part.
  int waits = 0;
  s.OnExtCanWrite = [&](TBlockSocket&, std::uint32_t timeout, std::int32_t& error) {
    EXPECT_GT(timeout, 0u);
    EXPECT_LE(timeout, 15000u);
    ++waits;
    error = ETIMEDOUT;
    return false;
  };
  const int sent = s.SendBytes(block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(s.LastError(), ETIMEDOUT);
  EXPECT_EQ(waits, 1);
  EXPECT_LT(sent, static_cast<int>(block.size()));
  std::string drained = ReadExactly(sv[1], static_cast<std::size_t>(sent), kPeerWaitMs);
  EXPECT_EQ(drained.size(), static_cast<std::size_t>(sent));

  // A reader that keeps up: every byte arrives, however many waits it takes.
  std::string got;
  std::thread reader([&] { got = ReadExactly(sv[1], block.size(), kPeerWaitMs); });
  s.OnExtCanWrite = [&](TBlockSocket& sock, std::uint32_t, std::int32_t& error) {
    pollfd p{sock.Socket(), POLLOUT, 0};
    error = 0;
    return ::poll(&p, 1, static_cast<int>(kPeerWaitMs)) == 1;
  };
  EXPECT_EQ(s.SendBytes(block.data(), static_cast<int>(block.size())), static_cast<int>(block.size()));
  EXPECT_EQ(s.LastError(), 0);
  reader.join();
  EXPECT_EQ(got, block);
  ::close(sv[1]);
}

TEST(BlockSocket, StopFlagEndsTheNextReceive) {
  TcpPeer peer([](int fd) { ReadExactly(fd, 1, kPeerWaitMs); });
  TTCPBlockSocket s;
  NewSocket(s);
  s.Connect(u"127.0.0.1", P(peer.Port()));
  s.StopFlag = true;
  char c;
  EXPECT_EQ(s.ReceiveBytes(&c, 1), 0);
  EXPECT_EQ(s.LastError(), ECONNABORTED);
  EXPECT_FALSE(s.StopFlag.load());
  s.SendText("x");
}

TEST(BlockSocket, CloseDrainsOnlyABoundedAmount) {
  std::atomic<bool> stop{false};
  TcpPeer flood([&](int fd) {
    const std::string block(65536, 'f');
    while (!stop && WriteAll(fd, block)) {
    }
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.Connect(u"127.0.0.1", P(flood.Port()));
  ASSERT_EQ(s.LastError(), 0);
  ASSERT_TRUE(WaitUntil([&] { return s.PendingBytes() > 0; }, kPeerWaitMs, 1));
  s.Close();  // returns although the peer never stops sending
  EXPECT_EQ(s.Socket(), -1);
  EXPECT_LE(s.RecvCounter(), 2u << 20);
  stop = true;
}

// ---- SOCKS against a scripted peer

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

struct SocksStep {
  std::string expect;  // bytes the client must send
  std::string reply;   // what the fake proxy answers to them
};

struct SocksCase {
  const char* name;
  TSocksType type;
  std::u16string user, password;
  std::u16string host;
  std::vector<SocksStep> steps;  // after the last, the fake closes
  std::int32_t error;            // resulting last error
};

TEST(SocksClient, ExactBytesAndReplyJudgement) {
  const std::string port = B({0x1F, 0x90});  // 8080
  const std::string ok5 = B({5, 0, 0, 1, 10, 0, 0, 9, 0x30, 0x39});
  const std::string name = B({5, 1, 0, 3, 11}) + "example.org" + port;
  const SocksCase cases[] = {
      {"socks5 plain", ST_Socks5, u"", u"", u"example.org", {{B({5, 1, 0}), B({5, 0})}, {name, ok5}}, 0},
      {"socks5 user", ST_Socks5, u"u", u"p", u"10.1.2.3",
       {{B({5, 2, 2, 0}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 0})}, {B({5, 1, 0, 1, 10, 1, 2, 3}) + port, ok5}},
       0},
      {"socks5 ipv6", ST_Socks5, u"", u"", u"::1",
       {{B({5, 1, 0}), B({5, 0})}, {B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port, ok5}}, 0},
      {"socks5 idn name goes as ascii", ST_Socks5, u"", u"", u"b\u00FCcher.example",
       {{B({5, 1, 0}), B({5, 0})}, {B({5, 1, 0, 3, 21}) + "xn--bcher-kva.example" + port, ok5}}, 0},
      {"socks5 name reply", ST_Socks5, u"", u"", u"example.org",
       {{B({5, 1, 0}), B({5, 0})}, {name, B({5, 0, 0, 3, 2, 'h', 'x', 0, 80})}}, 0},
      {"socks5 refused method", ST_Socks5, u"", u"", u"example.org", {{B({5, 1, 0}), B({5, 0xFF})}},
       DAX_SOCK_ERR_UNUSABLE},
      {"socks5 bad auth", ST_Socks5, u"u", u"p", u"example.org",
       {{B({5, 2, 2, 0}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 1})}}, DAX_SOCK_ERR_UNUSABLE},
      {"socks5 wrong version", ST_Socks5, u"", u"", u"example.org", {{B({5, 1, 0}), B({4, 0})}},
       DAX_SOCK_ERR_UNUSABLE},
      {"socks5 reply code", ST_Socks5, u"", u"", u"example.org",
       {{B({5, 1, 0}), B({5, 0})}, {name, B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}, DAX_SOCK_ERR_UNUSABLE},
      {"socks5 bad address type", ST_Socks5, u"", u"", u"example.org",
       {{B({5, 1, 0}), B({5, 0})}, {name, B({5, 0, 0, 7})}}, DAX_SOCK_ERR_UNUSABLE},
      {"socks5 short reply", ST_Socks5, u"", u"", u"example.org",
       {{B({5, 1, 0}), B({5, 0})}, {name, B({5, 0, 0, 1, 10})}}, ECONNRESET},
      {"socks5 short greeting answer", ST_Socks5, u"", u"", u"example.org", {{B({5, 1, 0}), B({5})}}, ECONNRESET},
      {"socks4a", ST_Socks4, u"id", u"", u"example.org",
       {{B({4, 1}) + port + B({0, 0, 0, 1}) + "id" + B({0}) + "example.org" + B({0}), B({0, 90, 0, 0, 0, 0, 0, 0})}},
       0},
      {"socks4 address", ST_Socks4, u"", u"", u"10.1.2.3",
       {{B({4, 1}) + port + B({10, 1, 2, 3, 0}), B({0, 90, 0x1F, 0x90, 10, 1, 2, 3})}}, 0},
      {"socks4 refused", ST_Socks4, u"", u"", u"10.1.2.3",
       {{B({4, 1}) + port + B({10, 1, 2, 3, 0}), B({0, 91, 0, 0, 0, 0, 0, 0})}}, DAX_SOCK_ERR_UNUSABLE},
      {"socks4 bad version", ST_Socks4, u"", u"", u"10.1.2.3",
       {{B({4, 1}) + port + B({10, 1, 2, 3, 0}), B({4, 90, 0, 0, 0, 0, 0, 0})}}, DAX_SOCK_ERR_UNUSABLE},
      {"socks4 short", ST_Socks4, u"", u"", u"10.1.2.3", {{B({4, 1}) + port + B({10, 1, 2, 3, 0}), B({0, 90, 0})}},
       ECONNRESET},
  };
  for (const SocksCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::string expected;
    for (const SocksStep& st : c.steps) expected += st.expect;
    TcpPeer fake([&](int fd) {
      for (const SocksStep& st : c.steps) {
        rec.Add(ReadExactly(fd, st.expect.size(), kPeerWaitMs));
        WriteAll(fd, st.reply);
      }
      ::shutdown(fd, SHUT_WR);
      rec.Add(ReadExactly(fd, 1, 300));  // nothing more may come
    });
    TTCPBlockSocket s;
    NewSocket(s);
    s.SocksIP = u"127.0.0.1";
    s.SocksPort = P(fake.Port());
    s.SocksType = c.type;
    s.SocksUsername = c.user;
    s.SocksPassword = c.password;
    s.SocksTimeout = kPeerWaitMs;
    s.Connect(c.host, u"8080");
    EXPECT_EQ(s.LastError(), c.error);
    EXPECT_EQ(s.UsingSocks(), c.error == 0);
    s.Close();
    EXPECT_EQ(rec.Get(), expected);
  }
}

TEST(SocksClient, ReplyAddressIsReported) {
  TcpPeer fake([](int fd) {
    ReadExactly(fd, 3, kPeerWaitMs);
    WriteAll(fd, B({5, 0}));
    ReadExactly(fd, 10, kPeerWaitMs);
    WriteAll(fd, B({5, 0, 0, 1, 10, 0, 0, 9, 0x30, 0x39}));
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.SocksIP = u"127.0.0.1";
  s.SocksPort = P(fake.Port());
  s.Connect(u"10.9.8.7", u"80");
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_TRUE(s.UsingSocks());
  EXPECT_EQ(s.LocalAddressText(), u"10.0.0.9");
  EXPECT_EQ(s.LocalPortNumber(), 12345);
  EXPECT_EQ(s.GetRemoteIP(), u"10.9.8.7");
  s.SendText("x");
}

TEST(SocksClient, ReplyNameBytesAboveAsciiWidenToLatin1) {
  TcpPeer fake([](int fd) {
    ReadExactly(fd, 3, kPeerWaitMs);
    WriteAll(fd, B({5, 0}));
    ReadExactly(fd, 10, kPeerWaitMs);
    WriteAll(fd, B({5, 0, 0, 3, 3, 'h', 0xE9, 0xFF, 0, 80}));
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.SocksIP = u"127.0.0.1";
  s.SocksPort = P(fake.Port());
  s.Connect(u"10.9.8.7", u"80");
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.SocksResponseIP(), u"h\u00e9\u00ff");
  s.SendText("x");
}

TEST(SocksClient, NameLongerThanALengthByteIsRefusedBeforeSending) {
  Recorder rec;
  TcpPeer fake([&](int fd) {
    rec.Add(ReadExactly(fd, 3, kPeerWaitMs));
    WriteAll(fd, B({5, 0}));
    rec.Add(ReadExactly(fd, 1, 300));
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.SocksIP = u"127.0.0.1";
  s.SocksPort = P(fake.Port());
  s.Connect(U(std::string(200, 'a') + "." + std::string(60, 'b')), u"80");
  EXPECT_EQ(s.LastError(), DAX_SOCK_ERR_UNUSABLE);
  s.Close();
  EXPECT_EQ(rec.Get(), B({5, 1, 0}));
}

// ---- HTTP CONNECT against a scripted peer

struct HttpResult {
  std::int32_t error = 0;
  std::int32_t code = -99;
  std::string reason;
  std::string request;
};

HttpResult RunTunnel(const std::string& answer, const std::u16string& target, std::uint32_t timeout = kPeerWaitMs,
                     std::function<void(int)> trickle = nullptr) {
  HttpResult r;
  Recorder rec;
  TcpPeer fake([&](int fd) {
    rec.Add(ReadUntil(fd, "\r\n\r\n", kPeerWaitMs));
    WriteAll(fd, answer);
    if (trickle) trickle(fd);
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.HTTPTunnelIP = u"127.0.0.1";
  s.HTTPTunnelPort = P(fake.Port());
  s.HTTPTunnelTimeout = timeout;
  s.OnHTTPTunnelConnectAnswer = [&](TBlockSocket&, std::int32_t code, const std::string& text) {
    r.code = code;
    r.reason = text;
  };
  s.Connect(target, u"7000");
  r.error = s.LastError();
  if (r.error == 0) {
    EXPECT_TRUE(s.HTTPTunnel());
    EXPECT_EQ(s.GetRemoteIP(), VekIsIPv6Text(target) ? u"[" + target + u"]" : target);
  }
  s.Close();
  r.request = rec.Get();
  return r;
}

TEST(HttpTunnel, AnswersAndTheirResults) {
  auto ok = RunTunnel("HTTP/1.1 200 Connection established\r\nA: 1\r\nB: 2\r\n\r\n", u"vek.example");
  EXPECT_EQ(ok.error, 0);
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.reason, "Connection established");
  EXPECT_EQ(ok.request, "CONNECT vek.example:7000 HTTP/1.0\r\n\r\n");

  auto v6 = RunTunnel("HTTP/1.0 200 OK\r\n\r\n", u"2001:db8::1");
  EXPECT_EQ(v6.error, 0);
  EXPECT_EQ(v6.request, "CONNECT [2001:db8::1]:7000 HTTP/1.0\r\n\r\n");

  auto garbage = RunTunnel("SSH-2.0-OpenSSH\r\n", u"vek.example");
  EXPECT_EQ(garbage.code, -1);
  EXPECT_EQ(garbage.error, ECONNREFUSED);

  auto denied = RunTunnel("HTTP/1.0 403 Forbidden\r\n\r\n", u"vek.example");
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(denied.reason, "Forbidden");
  EXPECT_EQ(denied.error, ECONNREFUSED);
}

TEST(HttpTunnel, AnswerIsBoundedInSizeAndTime) {
  // A status line without end: cut at the line cap.
  EXPECT_EQ(RunTunnel(std::string(20000, 'H'), u"vek.example").error, ENOBUFS);
  // Headers that never end, one byte now and then: one deadline for all.
  auto slow = RunTunnel("HTTP/1.0 200 OK\r\n", u"vek.example", 300, [](int fd) {
    for (int i = 0; i < 100; ++i) {
      if (!WriteAll(fd, i % 2 ? "\n" : "X")) return;
      ::usleep(20000);
    }
  });
  EXPECT_EQ(slow.code, 200);
  EXPECT_EQ(slow.error, ETIMEDOUT);
}

TEST(HttpTunnel, BasicAuthorisationLine) {
  Recorder rec;
  TcpPeer fake([&](int fd) {
    rec.Add(ReadUntil(fd, "\r\n\r\n", kPeerWaitMs));
    WriteAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    ReadExactly(fd, 1, 300);
  });
  TTCPBlockSocket s;
  NewSocket(s);
  s.HTTPTunnelIP = u"127.0.0.1";
  s.HTTPTunnelPort = P(fake.Port());
  s.HTTPTunnelUser = u"Aladdin";
  s.HTTPTunnelPass = u"open sesame";
  s.Connect(u"h", u"1");
  EXPECT_EQ(s.LastError(), 0);
  s.Close();
  EXPECT_EQ(rec.Get(), "CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(VekBase64Encode(""), "");
  EXPECT_EQ(VekBase64Encode("a"), "YQ==");
  EXPECT_EQ(VekBase64Encode("ab"), "YWI=");
}

TEST(HttpTunnel, TargetThatWouldAddRequestLinesIsNotSent) {
  for (const std::u16string target : {u"vek.example\rX-Injected: 1", u"vek example", u"vek\x7F"}) {
    Recorder rec;
    TcpPeer fake([&](int fd) { rec.Add(ReadExactly(fd, 1, 300)); });
    TTCPBlockSocket s;
    NewSocket(s);
    s.HTTPTunnelIP = u"127.0.0.1";
    s.HTTPTunnelPort = P(fake.Port());
    s.Connect(target, u"7000");
    EXPECT_EQ(s.LastError(), DAX_SOCK_ERR_HOST_NOT_FOUND);
    EXPECT_FALSE(s.HTTPTunnel());
    s.Close();
    EXPECT_EQ(rec.Get(), "");
  }
}

// ---- real proxies

#define REQUIRE_PROXY(kind)                                             \
  do {                                                                  \
    if (ProxySkipAllowed(kind)) GTEST_SKIP() << "proxy not installed"; \
  } while (0)

std::unique_ptr<ProxyPeer> StartProxy(ProxyKind kind, ProxyPeer::Options options = {}) {
  std::string why;
  auto p = ProxyPeer::Start(kind, options, &why);
  EXPECT_NE(p, nullptr) << why;
  return p;
}

TEST(RealProxies, DanteSocks4AndSocks5) {
  REQUIRE_PROXY(ProxyKind::Dante);
  auto proxy = StartProxy(ProxyKind::Dante);
  ASSERT_NE(proxy, nullptr);
  TcpPeer target(Echo);
  for (TSocksType type : {ST_Socks4, ST_Socks5}) {
    TTCPBlockSocket s;
    NewSocket(s);
    s.SocksIP = u"127.0.0.1";
    s.SocksPort = P(proxy->Port());
    s.SocksType = type;
    s.SocksTimeout = 5000;
    s.Connect(u"127.0.0.1", P(target.Port()));
    ASSERT_EQ(s.LastError(), 0) << proxy->LogText();
    ExpectEcho(s, type == ST_Socks4 ? "via socks4" : "via socks5");
    s.Close();
  }
  // A target that refuses: the proxy says so, the client fails cleanly.
  TTCPBlockSocket s;
  NewSocket(s);
  s.SocksIP = u"127.0.0.1";
  s.SocksPort = P(proxy->Port());
  const DeadPort dead;
  s.Connect(u"127.0.0.1", P(dead.Port()));
  EXPECT_EQ(s.LastError(), DAX_SOCK_ERR_UNUSABLE);
}

TEST(RealProxies, MicrosocksWithAndWithoutAuthentication) {
  REQUIRE_PROXY(ProxyKind::Microsocks);
  TcpPeer target(Echo);
  {
    auto proxy = StartProxy(ProxyKind::Microsocks);
    ASSERT_NE(proxy, nullptr);
    TTCPBlockSocket s;
    NewSocket(s);
    s.SocksIP = u"127.0.0.1";
    s.SocksPort = P(proxy->Port());
    s.Connect(u"localhost", P(target.Port()));  // the proxy resolves the name
    ASSERT_EQ(s.LastError(), 0);
    ExpectEcho(s, "microsocks");
  }
  auto proxy = StartProxy(ProxyKind::Microsocks, {"vekuser", "vekpass"});
  ASSERT_NE(proxy, nullptr);
  struct Case {
    std::u16string user, password;
    std::int32_t error;
  } cases[] = {{u"vekuser", u"vekpass", 0}, {u"vekuser", u"wrong", DAX_SOCK_ERR_UNUSABLE},
               {u"", u"", DAX_SOCK_ERR_UNUSABLE}};
  for (const Case& c : cases) {
    TTCPBlockSocket s;
    NewSocket(s);
    s.SocksIP = u"127.0.0.1";
    s.SocksPort = P(proxy->Port());
    s.SocksUsername = c.user;
    s.SocksPassword = c.password;
    s.Connect(u"127.0.0.1", P(target.Port()));
    EXPECT_EQ(s.LastError(), c.error);
    if (c.error == 0) ExpectEcho(s, "authenticated");
  }
}

TEST(RealProxies, TinyproxyConnect) {
  REQUIRE_PROXY(ProxyKind::Tinyproxy);
  TcpPeer target(Echo);
  auto run = [&](ProxyPeer& proxy, int port, const std::u16string& user, std::int32_t* code) {
    TTCPBlockSocket s;
    NewSocket(s);
    s.HTTPTunnelIP = u"127.0.0.1";
    s.HTTPTunnelPort = P(proxy.Port());
    s.HTTPTunnelUser = user;
    s.HTTPTunnelPass = u"vekpass";
    s.OnHTTPTunnelConnectAnswer = [&](TBlockSocket&, std::int32_t c, const std::string&) { *code = c; };
    s.Connect(u"127.0.0.1", P(port));
    const std::int32_t error = s.LastError();
    if (error == 0) ExpectEcho(s, "through tinyproxy");
    return error;
  };
  {
    auto proxy = StartProxy(ProxyKind::Tinyproxy);
    ASSERT_NE(proxy, nullptr);
    std::int32_t code = 0;
    EXPECT_EQ(run(*proxy, target.Port(), u"", &code), 0) << proxy->LogText();
    EXPECT_EQ(code, 200);
    const DeadPort dead;
    EXPECT_EQ(run(*proxy, dead.Port(), u"", &code), ECONNREFUSED);
    EXPECT_EQ(code, 500);
  }
  auto proxy = StartProxy(ProxyKind::Tinyproxy, {"vekuser", "vekpass"});
  ASSERT_NE(proxy, nullptr);
  std::int32_t code = 0;
  EXPECT_EQ(run(*proxy, target.Port(), u"", &code), ECONNREFUSED);
  EXPECT_EQ(code, 407);
  EXPECT_EQ(run(*proxy, target.Port(), u"vekuser", &code), 0);
  EXPECT_EQ(code, 200);
}

}  // namespace
