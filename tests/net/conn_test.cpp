#include "net/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "foundation/charset.h"
#include "foundation/clock.h"
#include "net/conn_mk.h"
#include "net/conn_sock.h"
#include "net/exception.h"
#include "support/env_guard.h"
#include "support/case_name.h"
#include "support/proxy_peers.h"
#include "support/thrown.h"
#include "support/wait.h"

using namespace vektest;

namespace {

TVEKConnectionParams DirectParams() {
  TVEKConnectionParams p;
  p.ConnectTimeout = kPeerWaitMs;
  p.ProxyConnectTimeout = kPeerWaitMs;
  p.ReadTimeout = kPeerWaitMs;
  p.CharsetName = u"UTF-8";
  return p;
}

std::unique_ptr<TVEKConnSock> Open(int port, bool peerDisconnectIsError, TVEKConnectionParams p = DirectParams()) {
  auto c = std::make_unique<TVEKConnSock>(peerDisconnectIsError);
  c->SetParams(p);
  c->SetHost(u"127.0.0.1");
  c->SetPort(port);
  c->Connect();
  return c;
}

// Sends `bytes` in random pieces with short pauses, then closes.
void SendChunked(int fd, const std::string& bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - pos, 1 + rng() % (rng() % 4 ? 50 : 9000));
    if (!WriteAll(fd, bytes.substr(pos, n))) return;
    pos += n;
    if (rng() % 3 == 0) ::usleep(rng() % 2000);
  }
}

// What a line reader must yield for a byte stream, whatever its chunking.
std::vector<std::string> ExpectedLines(const std::string& stream, std::size_t max, bool keepTail) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = stream.find('\n', start);
    std::string line = stream.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (lf == std::string::npos && !keepTail) break;
    if (line.size() > max) line.resize(max);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lf == std::string::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

std::string SampleStream(unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = "abc\r\nabc\r\r\n\nHELLO 1\n";
  s += std::string(20000, 'L') + "\n" + "after long\n";
  for (int i = 0; i < 40; ++i) {
    const int n = static_cast<int>(rng() % 300);
    for (int k = 0; k < n; ++k) s += static_cast<char>('a' + rng() % 26);
    s += rng() % 2 ? "\r\n" : "\n";
  }
  s += "tail without end";
  return s;
}

TEST(ConnLines, SameLinesWhateverTheChunking) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const std::string stream = SampleStream(seed);
    TcpPeer peer([&](int fd) { SendChunked(fd, stream, seed * 77); });
    const bool toBuffer = seed % 2 == 0;
    auto c = Open(peer.Port(), false);
    const auto expected = ExpectedLines(stream, 16384, !toBuffer);
    std::vector<std::string> got;
    TDaxByteBuffer buffer;
    DaxByteBufferInit(buffer, 2048);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (toBuffer) {
        c->ReadLineToBuffer(buffer, 16384);
        got.emplace_back(reinterpret_cast<const char*>(buffer.Data), buffer.Length);
      } else {
        std::string line;
        c->ReadLine(line, 16384);
        got.push_back(line);
      }
    }
    EXPECT_EQ(got, expected);
    if (toBuffer) {
      // The unterminated tail with the flag clear: the reader keeps polling
      // until its deadline.
      c->Params.ReadTimeout = 300;
      EXPECT_THROW(c->ReadLineToBuffer(buffer, 16384), EVEKErrorReadTimedout);
    }
  }
}

TEST(ConnLines, CloseWithoutLineEnd) {
  TcpPeer peer([](int fd) { WriteAll(fd, "one\npartial"); });
  {
    auto c = Open(peer.Port(), false);
    std::string line;
    c->ReadLine(line, 100);
    EXPECT_EQ(line, "one");
    c->ReadLine(line, 100);
    EXPECT_EQ(line, "partial");
  }
  {
    auto c = Open(peer.Port(), true);
    std::string line;
    c->ReadLine(line, 100);
    EXPECT_EQ(line, "one");
    try {
      c->ReadLine(line, 100);
      ADD_FAILURE();
    } catch (const EVEKErrorPeerDisconnected& e) {
      // Either the fill saw the close ("Socket error 104: ...") or the final check did.
      EXPECT_FALSE(e.Message().empty());
    }
    EXPECT_FALSE(c->IsConnected());
  }
}

TEST(ConnBlocks, ReadBufferTakesBufferedBytesFirstAndAvailableNeverWaits) {
  const std::string first(100, 'a'), rest(225, 'b');
  TcpPeer peer([&](int fd) {
    WriteAll(fd, "x\n" + first);
    ReadExactly(fd, 1, kPeerWaitMs);
    WriteAll(fd, rest);
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  auto c = Open(peer.Port(), true);
  std::string line;
  c->ReadLine(line, 100);
  ASSERT_TRUE(WaitUntil([&] { return c->Available() >= 100; }, kPeerWaitMs, 1));
  EXPECT_EQ(c->Available(), 100);
  c->WriteBuffer("g", 1);
  std::string block(325, '\0');
  c->ReadBuffer(block.data(), 325);
  EXPECT_EQ(block, first + rest);
  EXPECT_EQ(c->Available(), 0);
  c->WriteBuffer("g", 1);
}

TEST(ConnDeadlines, ReadTimesOutAcrossAClockWrap) {
  TcpPeer peer([](int fd) {
    WriteAll(fd, "no line end");
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  auto c = Open(peer.Port(), true);
  const std::uint32_t base = DaxTickMs();
  c->Clock = [base] { return 0xFFFFFF00u + (DaxTickMs() - base); };  // wraps 256 ms in
  c->Params.ReadTimeout = 600;
  int timeouts = 0;
  c->SetOnReadTimedOut([&] { ++timeouts; });
  std::string line;
  EXPECT_THROW(c->ReadLine(line, 100), EVEKErrorReadTimedout);
  EXPECT_TRUE(c->ReadTimedOut);
  EXPECT_EQ(timeouts, 1);
  EXPECT_THROW(c->CheckReadTimedOut(), EVEKErrorReadTimedout);
  c->WriteBuffer("x", 1);
}

TEST(ConnDeadlines, TricklingPeerCannotHoldARead) {
  TcpPeer peer([](int fd) {
    for (int i = 0; i < 400; ++i) {
      if (!WriteAll(fd, "x")) return;
      ::usleep(5000);
    }
  });
  auto c = Open(peer.Port(), true);
  c->Params.ReadTimeout = 200;
  std::string line;
  EXPECT_THROW(c->ReadLine(line, 100), EVEKErrorReadTimedout);
}

// With the close not taken as an error, a block read on a connection the
// peer has closed ends at its deadline as a timeout; it must sleep there, not
// spin on the ever-readable socket.
TEST(ConnDeadlines, ClosedPeerBlockReadSleepsToItsDeadline) {
  TcpPeer peer([](int fd) { WriteAll(fd, "ab"); });
  auto c = Open(peer.Port(), false);
  c->Params.ReadTimeout = 600;
  char block[10];
  timespec before{}, after{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  EXPECT_THROW(c->ReadBuffer(block, sizeof block), EVEKErrorReadTimedout);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  const double cpu_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 200.0) << "the read spun on the closed socket";
  EXPECT_EQ(std::string(block, 2), "ab");
}

TEST(ConnWakeup, ReadGoesOnAfterAWakeupAndEndsOnStop) {
  TcpPeer peer([](int fd) { ReadExactly(fd, 1, kPeerWaitMs); });
  auto c = Open(peer.Port(), true);
  c->Params.ReadTimeout = 20000;
  std::atomic<int> phase{0};
  std::thread other([&] {
    ::usleep(100000);
    c->Wakeup();  // alone it does not end the read
    ::usleep(100000);
    phase = 1;
    c->RequestStop();
  });
  std::string line = "stale";
  EXPECT_NO_THROW(c->ReadLine(line, 100));
  EXPECT_EQ(phase.load(), 1);
  EXPECT_EQ(line, "");
  other.join();
  EXPECT_TRUE(c->Stopping.load());
}

// A connection whose next raw read or write first meets a stop request from
// another thread: the request shut the socket down just before the call.
class StopBeforeRawConnection : public TVEKConnSock {
 public:
  StopBeforeRawConnection() : TVEKConnSock(true) {}
  std::atomic<bool> stopBeforeRead{false};
  std::atomic<bool> stopBeforeWrite{false};
  std::uint8_t ReadRaw(void* buffer, std::int32_t length, std::int32_t& count) override {
    if (stopBeforeRead.exchange(false)) StopFromAnotherThread();
    return TVEKConnSock::ReadRaw(buffer, length, count);
  }
  std::uint8_t WriteRaw(const void* buffer, std::int32_t length, std::int32_t& count) override {
    if (stopBeforeWrite.exchange(false)) StopFromAnotherThread();
    return TVEKConnSock::WriteRaw(buffer, length, count);
  }

 private:
  void StopFromAnotherThread() { std::thread([this] { RequestStop(); }).join(); }
};

// The read or write the stop's shutdown fails is the stop's, not the peer's:
// it ends quietly with Stopping kept for the owner, who closes.
TEST(ConnWakeup, StopThatFailsARawReadOrWriteEndsItQuietly) {
  TcpPeer peer([](int fd) { ReadExactly(fd, 1 << 20, kPeerWaitMs); });
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    StopBeforeRawConnection c;
    c.SetParams(DirectParams());
    c.SetHost(u"127.0.0.1");
    c.SetPort(peer.Port());
    c.Connect();
    if (write) {
      c.stopBeforeWrite = true;
      EXPECT_NO_THROW(c.WriteBuffer("P\r\n", 3));
    } else {
      c.stopBeforeRead = true;
      std::int32_t available = -1;
      EXPECT_NO_THROW(available = c.Available());
      EXPECT_EQ(available, 0);
      EXPECT_NE(c.LastReadResult, VEK_RAW_CLOSED);
    }
    EXPECT_TRUE(c.Stopping.load());
    EXPECT_TRUE(c.IsConnected());
    c.Disconnect();
  }
}

// A wake-up from another thread ends a wait inside Connect; the connect fails
// with the socket layer's timeout. The wake-up goes once `waiting` holds: one
// sent before the connect began would be cleared by it.
void ExpectWakeupEndsConnect(TVEKConnSock& c, const std::function<bool()>& waiting) {
  std::thread other([&] {
    EXPECT_TRUE(WaitUntil(waiting, kPeerWaitMs, 1));
    c.Wakeup();
  });
  try {
    c.Connect();
    ADD_FAILURE() << "connect succeeded";
  } catch (const EVEKErrorConnectError& e) {
    // A wake-up that ends a wait is a timeout; one that lands while a
    // handshake is sending ends the send as aborted.
    auto text = [](int code) {
      return "Socket error " + std::to_string(code) + ": " +
             DaxUnicodeToSys(VekSocketSystemErrorText(code));
    };
    EXPECT_THAT(e.Message(), ::testing::AnyOf(text(ETIMEDOUT), text(ECONNABORTED)));
  }
  other.join();
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.Waiter().Count(), TVEKConnSock(true).Waiter().Count());  // only the wake-up pipe
}

TEST(ConnWakeup, EndsTcpConnectAndEveryHandshake) {
  {
    BlackholeListener hole;
    TVEKConnSock c(true);
    auto p = DirectParams();
    p.ConnectTimeout = 600000;  // only the wake-up can end it within the test's time
    c.SetParams(p);
    c.SetHost(u"127.0.0.1");
    c.SetPort(hole.Port());
    ExpectWakeupEndsConnect(c, [&] { return c.Connecting.load(); });
  }
  // Proxies that accept and then say nothing; the client waits for their
  // answer once they have its first bytes.
  std::atomic<int> greeted{0};
  TcpPeer silent([&](int fd) {
    if (!ReadExactly(fd, 1, kPeerWaitMs).empty()) ++greeted;
    ReadExactly(fd, 1 << 20, kPeerWaitMs);
  });
  for (std::uint8_t type : {VEK_PROXY_TYPE_SOCKS5, VEK_PROXY_TYPE_SOCKS4, VEK_PROXY_TYPE_HTTP}) {
    SCOPED_TRACE(int(type));
    TVEKConnSock c(true);
    auto p = DirectParams();
    p.ProxyType = type;
    p.ProxyHost = u"127.0.0.1";
    p.ProxyPort = silent.Port();
    p.ConnectTimeout = p.ProxyConnectTimeout = 600000;
    c.SetParams(p);
    c.SetHost(u"vek.example");
    c.SetPort(5000);
    const int before = greeted.load();
    ExpectWakeupEndsConnect(c, [&] { return greeted.load() > before; });
  }
}

TEST(ConnProxy, HttpProxyFailuresAndRecovery) {
  TcpPeer target([](int fd) {
    WriteAll(fd, "HELLO\n");
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  auto viaHttp = [&](int proxyPort) {
    auto p = DirectParams();
    p.ProxyType = VEK_PROXY_TYPE_HTTP;
    p.ProxyHost = u"127.0.0.1";
    p.ProxyPort = proxyPort;
    return p;
  };
  TVEKConnSock c(true);
  c.SetHost(u"127.0.0.1");
  c.SetPort(target.Port());

  // Unreachable proxy: a proxy error, and nothing left open or registered.
  const DeadPort dead;
  c.SetParams(viaHttp(dead.Port()));
  try {
    c.Connect();
    ADD_FAILURE();
  } catch (const EVEKErrorProxyConnectError& e) {
    EXPECT_EQ(e.Code, 2);
    EXPECT_EQ(e.Message(), "Socket error " + std::to_string(ECONNREFUSED) + ": Connection refused");
  }
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.Waiter().Count(), TVEKConnSock(true).Waiter().Count());  // only the wake-up pipe

  // Answers of a scripted proxy.
  struct Case {
    const char* answer;
    bool proxyError;
    const char* message;
  } cases[] = {
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", true,
       "HTTP Proxy error 407: Proxy Authentication Required"},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", false, "HTTP Proxy error 503: Service Unavailable"},
      {"garbage\r\n", true, "HTTP Proxy error -1: "},
  };
  for (const Case& k : cases) {
    TcpPeer proxy([&](int fd) {
      ReadUntil(fd, "\r\n\r\n", 2000);
      WriteAll(fd, k.answer);
    });
    c.SetParams(viaHttp(proxy.Port()));
    try {
      c.Connect();
      ADD_FAILURE();
    } catch (const EVEKErrorConnection& e) {
      EXPECT_EQ(dynamic_cast<const EVEKErrorProxyConnectError*>(&e) != nullptr, k.proxyError) << k.answer;
      EXPECT_EQ(e.Message(), k.message);
    }
    EXPECT_EQ(c.Waiter().Count(), TVEKConnSock(true).Waiter().Count());  // only the wake-up pipe
  }

  // The same object connects directly afterwards.
  c.SetParams(DirectParams());
  c.Connect();
  std::string line;
  c.ReadLine(line, 100);
  EXPECT_EQ(line, "HELLO");
  EXPECT_EQ(c.GetPeerIP(), u"127.0.0.1");
  EXPECT_THROW(c.WaitWakeup(10), EWaiterTooManyResources);
  c.Disconnect();
  EXPECT_EQ(c.WaitWakeup(10), wr_Timeout);
}

TEST(ConnProxy, BytesBehindTheProxyAnswerAreNotLost) {
  TcpPeer proxy([](int fd) {
    ReadExactly(fd, 3, kPeerWaitMs);
    WriteAll(fd, std::string("\x05\x00", 2));
    ReadExactly(fd, 10, kPeerWaitMs);
    // The reply and the server's first line in one packet.
    WriteAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x13\x88", 10) + "HELLO\n");
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  auto p = DirectParams();
  p.ProxyType = VEK_PROXY_TYPE_SOCKS5;
  p.ProxyHost = u"127.0.0.1";
  p.ProxyPort = proxy.Port();
  auto c = Open(5000, true, p);
  std::string line;
  c->ReadLine(line, 100);
  EXPECT_EQ(line, "HELLO");
}

TEST(ConnProxy, ProxyTypeWithoutAddressIsAnError) {
  for (std::uint8_t type : {VEK_PROXY_TYPE_HTTP, VEK_PROXY_TYPE_SOCKS4, VEK_PROXY_TYPE_SOCKS5}) {
    TVEKConnSock c(true);
    auto p = DirectParams();
    p.ProxyType = type;
    p.ProxyPort = 1080;
    c.SetParams(p);
    c.SetHost(u"127.0.0.1");
    const DeadPort dead;
    c.SetPort(dead.Port());
    EXPECT_THROW(c.Connect(), EVEKErrorProxyConnectError) << int(type);
  }
}

TEST(ConnProxy, ThroughRealProxiesThePeerAddressIsHidden) {
  TcpPeer target([](int fd) {
    WriteAll(fd, "HELLO\n");
    ReadExactly(fd, 1, kPeerWaitMs);
  });
  struct Case {
    ProxyKind kind;
    std::uint8_t type;
  } cases[] = {{ProxyKind::Dante, VEK_PROXY_TYPE_SOCKS4},
               {ProxyKind::Microsocks, VEK_PROXY_TYPE_SOCKS5},
               {ProxyKind::Tinyproxy, VEK_PROXY_TYPE_HTTP}};
  for (const Case& k : cases) {
    if (ProxySkipAllowed(k.kind)) continue;
    std::string why;
    auto proxy = ProxyPeer::Start(k.kind, {}, &why);
    ASSERT_NE(proxy, nullptr) << why;
    auto p = DirectParams();
    p.ProxyType = k.type;
    p.ProxyHost = u"127.0.0.1";
    p.ProxyPort = proxy->Port();
    SCOPED_TRACE(int(k.type));
    auto c = Open(target.Port(), true, p);
    std::string line;
    c->ReadLine(line, 100);
    EXPECT_EQ(line, "HELLO");
    EXPECT_EQ(c->GetPeerIP(), u"");
  }
}

// ---- the maker

TVEKInternetParameters Internet(std::uint8_t type) {
  TVEKInternetParameters i;
  i.ProxyType = type;
  i.ProxyAddress = u"proxy.example";
  i.ProxyPort = 8080;
  i.ProxyCharsetName = u"UTF-8";
  return i;
}

// The environment's proxy value as people write it: with or without the
// scheme, usually with a trailing slash. A user name cannot be sent, so it
// makes the value unreadable rather than silently dropped.
struct ProxyValueRow {
  const char* name;
  const char* value;
  bool ok;
  const char* host;
  int port;
};

const ProxyValueRow kProxyValues[] = {
    {"scheme in any case", "hTtP://proxy.example:3128", true, "proxy.example", 3128},
    {"no scheme", "proxy.example:3128", true, "proxy.example", 3128},
    {"trailing slash", "http://proxy.example:3128/", true, "proxy.example", 3128},
    {"no scheme trailing slash", "proxy.example:3128/", true, "proxy.example", 3128},
    {"path after the slash", "http://proxy.example:3128/a/b@c", true, "proxy.example", 3128},
    {"blanks around", " http://10.1.2.3:8080/ ", true, "10.1.2.3", 8080},
    {"empty host read, refused later", ":3128", true, "", 3128},
    {"port zero read, refused later", "proxy.example:0", true, "proxy.example", 0},
    {"user name", "http://user@proxy.example:3128/", false, "", 0},
    {"user and password", "user:secret@proxy.example:3128", false, "", 0},
    {"no port", "http://proxy.example/", false, "", 0},
    {"no port no slash", "proxy.example", false, "", 0},
    {"empty port", "proxy.example:/", false, "", 0},
    {"port not a number", "proxy.example:http", false, "", 0},
    {"port with junk", "proxy.example:3128x", false, "", 0},
    {"port overflow", "proxy.example:99999999999", false, "", 0},
    {"other scheme", "https://proxy.example:3128/", false, "", 0},
};

class ConnProxyValue : public ::testing::TestWithParam<ProxyValueRow> {};

TEST_P(ConnProxyValue, Parsed) {
  const ProxyValueRow& row = GetParam();
  std::u16string host = u"unchanged";
  std::int32_t port = -1;
  const std::string value = row.value;
  ASSERT_EQ(VekParseHttpProxyValue(std::u16string(value.begin(), value.end()), host, port), row.ok);
  if (!row.ok) return;
  EXPECT_EQ(DaxUnicodeToUtf8(host), row.host);
  EXPECT_EQ(port, row.port);
}

INSTANTIATE_TEST_SUITE_P(ConnMaker, ConnProxyValue, ::testing::ValuesIn(kProxyValues), RowName());

TEST(ConnMaker, SystemProxyFromTheEnvironment) {
  const std::string kUnreadable = "Invalid default proxy: cannot read HTTP_PROXY (wanted [http://]host:port)";
  struct Case {
    const char* value;
    std::uint8_t type;  // when there is no error
    const char* host;
    int port;
    std::string error;
  } cases[] = {
      {"http://proxy.example:3128/", VEK_PROXY_TYPE_HTTP, "proxy.example", 3128, ""},
      {"proxy.example:3128", VEK_PROXY_TYPE_HTTP, "proxy.example", 3128, ""},
      {"", VEK_PROXY_TYPE_NONE, "", 0, ""},
      {"  ", VEK_PROXY_TYPE_NONE, "", 0, ""},
      // Set but not readable: an error, never a direct connection.
      {"proxy.example", 0, "", 0, kUnreadable},
      {"http://proxy.example:3128x/", 0, "", 0, kUnreadable},
      {"http://user:secret@proxy.example:3128/", 0, "", 0, kUnreadable},
      {":3128", 0, "", 0, "Invalid default proxy"},
      {"proxy.example:0", 0, "", 0, "Invalid default proxy"},
      {"proxy.example:70000", 0, "", 0, "Invalid default proxy"},
  };
  EnvGuard lower("http_proxy"), upper("HTTP_PROXY");
  lower.Unset();
  TVEKConnectionMaker maker(Internet(VEK_PROXY_TYPE_SYSTEM), nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    upper.Set(k.value);
    TVEKConnectionParams p;
    if (!k.error.empty()) {
      EXPECT_THROW(maker.ApplyParams(p, VEK_USE_PROXY_CONFIGURED), EVEKErrorInvalidDefaultProxy);
      EXPECT_EQ(ThrownMessage([&] { maker.ApplyParams(p, VEK_USE_PROXY_CONFIGURED); }), k.error);
      continue;
    }
    maker.ApplyParams(p, VEK_USE_PROXY_CONFIGURED);
    EXPECT_EQ(p.ProxyType, k.type);
    if (k.type == VEK_PROXY_TYPE_HTTP) {
      EXPECT_EQ(p.ProxyHost, std::u16string(k.host, k.host + std::strlen(k.host)));
      EXPECT_EQ(p.ProxyPort, k.port);
    }
  }
  // A proxy that is not used is not read.
  upper.Set("proxy.example");
  TVEKConnectionParams never;
  maker.ApplyParams(never, VEK_USE_PROXY_NEVER);
  EXPECT_EQ(never.ProxyType, VEK_PROXY_TYPE_NONE);
  // The workers' connections are made at start: the error waits for their
  // connects, which report it.
  EXPECT_NO_THROW(maker.NewConnection(false));

  upper.Unset();
  lower.Set("lower.example:3128/");
  TVEKConnectionParams p;
  maker.ApplyParams(p, VEK_USE_PROXY_CONFIGURED);
  EXPECT_EQ(p.ProxyHost, u"lower.example");
  // The error names the variable as the environment spells it.
  lower.Set("lower.example");
  EXPECT_EQ(ThrownMessage([&] { maker.ApplyParams(p, VEK_USE_PROXY_CONFIGURED); }),
            "Invalid default proxy: cannot read http_proxy (wanted [http://]host:port)");
  // Both spellings: the names match without regard to case, the first entry wins.
  lower.Set("lower.example:3128");
  upper.Set("upper.example:3128");
  maker.ApplyParams(p, VEK_USE_PROXY_CONFIGURED);
  EXPECT_EQ(p.ProxyHost, u"lower.example");
}

TEST(ConnMaker, ModesTypesAndTimeouts) {
  TVEKConnectionMaker socks(Internet(VEK_PROXY_TYPE_SOCKS5), nullptr);
  TVEKConnectionParams p;
  socks.ApplyParams(p, VEK_USE_PROXY_NEVER);
  EXPECT_EQ(p.ProxyType, VEK_PROXY_TYPE_NONE);
  socks.ApplyParams(p, VEK_USE_PROXY_ALWAYS);
  EXPECT_EQ(p.ProxyType, VEK_PROXY_TYPE_SOCKS5);
  EXPECT_EQ(p.ProxyHost, u"proxy.example");
  EXPECT_EQ(p.ProxyPort, 8080);
  EXPECT_EQ(p.ReadTimeout, 8000);
  EXPECT_EQ(p.ConnectTimeout, 10000);      // unset: 10 s
  EXPECT_EQ(p.ProxyConnectTimeout, 5000);  // unset: 5 s
  TVEKConnectionMaker bad(Internet(9), nullptr);
  EXPECT_THROW(bad.ApplyParams(p, VEK_USE_PROXY_CONFIGURED), EVEKErrorInvalidProxyType);
  auto c = socks.NewConnection(true);
  EXPECT_EQ(c->Params.ProxyType, VEK_PROXY_TYPE_SOCKS5);
  EXPECT_TRUE(c->PeerDisconnectIsError);
}

}  // namespace
