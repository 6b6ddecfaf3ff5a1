// The flood peer checked with a plain POSIX client: every marker once and in
// order, in paced whole batches, the talker's packets among them and no
// keep-alive inside the talk.
#include "support/fake_vek_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "support/child_process.h"
#include "support/fake_vek_server.h"

namespace vektest {
namespace {

// Opens a blocking TCP socket to the given loopback port. A failed connect only adds a non-fatal
// failure, and the descriptor is still returned so the caller closes it either way.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  return fd;
}

// Everything the server sends until `done` holds and the line stays quiet
// for a moment.
std::string ReadUntil(int fd, const std::function<bool()>& done) {
  std::string in;
  // Reading stops in one of three ways: at the first 100 ms poll without data once done() holds,
  // when recv reports that the peer closed or failed, or at the kPeerWaitMs deadline. done() is
  // never checked while data keeps arriving.
  const uint64_t deadline = MonotonicMs() + kPeerWaitMs;
  while (MonotonicMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (done()) break;
      continue;
    }
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

TEST(FakeVekFlood, SendsEveryMarkerInPacedBatchesWithTheTalkerAmongThem) {
  FloodPlan plan;
  // Markers look like "M0;", "M1;", so the parser below can check each index in order; 1000 per
  // second for 400 ms gives the 400 markers asserted below, sent as 400 / 20 = 20 batches.
  plan.marker = [](size_t i) { return "M" + std::to_string(i) + ";"; };
  plan.per_second = 1000;
  plan.duration_ms = 400;
  plan.batch_ms = 20;
  plan.keepalive_ms = 30;
  // The tone is 100 samples short of two packets of five PCM blocks each, and the parser below
  // expects exactly two talker packets of five GSM blocks.
  plan.talker = FloodTalker{3, 100, Tone(440, 8000, 2 * 5 * kPcmBlock - 100)};
  auto progress = std::make_shared<FloodProgress>();
  Script script;
  std::atomic<uint32_t> before_flood{0};
  // before_flood is stamped from inside the script, after the first keep-alive step and before the
  // flood, and is the base for the batch timing checks. It is written by the script's Call and
  // read by the test afterwards.
  script.KeepAlives(plan.keepalive_ms).Call([&] { before_flood = FakeTickMs(); });
  AddFlood(script, plan, progress);
  script.KeepAlives(0);
  FakeVekServer server(script);
  const int fd = Connect(server.Port());
  const std::string in = ReadUntil(fd, [&] { return server.FinishedScripts() == 1; });
  close(fd);

  EXPECT_TRUE(progress->started && progress->talk_started && progress->talk_ended && progress->finished);
  EXPECT_EQ(progress->markers_sent, FloodMarkerCount(plan));
  ASSERT_EQ(FloodMarkerCount(plan), 400u);
  // The stream is walked byte by byte: 'M' starts a marker, 0x02 starts a talker packet with a
  // 3-byte header, and any other byte must be zero and counts as a keep-alive. packets == 1 means
  // the walk is between the talker's first and second packets, that is, inside the talk.
  size_t next = 0, packets = 0, keepalives_in_talk = 0, markers_in_talk = 0;
  for (size_t pos = 0; pos < in.size();) {
    const char c = in[pos];
    if (c == 'M') {
      const size_t end = in.find(';', pos);
      ASSERT_NE(end, std::string::npos);
      ASSERT_EQ(in.substr(pos + 1, end - pos - 1), std::to_string(next));
      ++next;
      if (packets == 1) ++markers_in_talk;
      pos = end + 1;
    } else if (c == '\x02') {
      ASSERT_EQ(in.substr(pos, 3), "\x02" + Be16(3));
      ++packets;
      pos += 3 + 5 * kGsmBlock;
    } else {
      ASSERT_EQ(c, '\0') << "at " << pos;
      if (packets == 1) ++keepalives_in_talk;
      ++pos;
    }
  }
  EXPECT_EQ(next, 400u);
  EXPECT_EQ(packets, 2u);
  EXPECT_GT(markers_in_talk, 0u) << "the flood goes on while the talker talks";
  EXPECT_EQ(keepalives_in_talk, 0u);

  // Whole batches, none early: batch i leaves no sooner than i * 20 ms
  // after the flood's start.
  std::vector<SentChunk> batches;
  // Each sent chunk carries the tick at which it left. Chunks starting with 'M' are the flood's
  // batches, and each must also end with ';', so no marker is split across chunks.
  for (const SentChunk& chunk : server.Sent())
    if (chunk.bytes[0] == 'M') batches.push_back(chunk);
  ASSERT_EQ(batches.size(), 20u);
  for (size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].bytes.front(), 'M');
    EXPECT_EQ(batches[i].bytes.back(), ';');
    // Batch i must leave at least i * 20 ms after before_flood; batch 5, for example, no earlier
    // than 100 ms. The difference is taken as int32_t so it stays a signed distance even if the
    // tick wraps.
    EXPECT_GE(static_cast<int32_t>(batches[i].tick - before_flood), static_cast<int32_t>(i * 20)) << i;
  }
  EXPECT_TRUE(server.Failures().empty());
}

}  // namespace
}  // namespace vektest
