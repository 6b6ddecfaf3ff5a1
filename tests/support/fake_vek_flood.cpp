/*
 * Turns a FloodPlan into script steps for the fake server: batches of markers spread evenly over
 * the plan's duration and, when a talker is given, its audio cut into 200 ms packets on the same
 * timeline. Every batch, every packet and the talker's end become grid entries sorted by offset,
 * each preceded by a Hold until the flood clock reaches it. The shared FloodProgress flags move as
 * the server thread reaches each step.
 */
#include "support/fake_vek_flood.h"

#include <algorithm>
#include <utility>

#include "support/fake_vek_wire.h"

namespace vektest {

namespace {

constexpr uint32_t kPacketMs = 200;
constexpr size_t kPacketSamples = 5 * kPcmBlock;
constexpr uint32_t kQuietKeepAliveMs = 2000;

// The flood's start, taken on the server thread when its first step runs.
struct FloodClock {
  uint32_t start = 0;
};

// What goes at one offset of the flood's grid.
struct GridEntry {
  uint32_t at_ms;
  int order;      // at equal offsets: talker end, batch, packet
  size_t index;   // batch or packet number
};

// Markers due in the first ms milliseconds, capped at the total: at 50 per second, 100 ms gives 5.
size_t MarkersBefore(const FloodPlan& plan, uint64_t ms) {
  const size_t total = FloodMarkerCount(plan);
  return std::min<size_t>(total, static_cast<size_t>(ms * plan.per_second / 1000));
}

}  // namespace

size_t FloodMarkerCount(const FloodPlan& plan) {
  // Widened to 64 bits before the product; 1000 ms at 50 per second gives 50 markers.
  return static_cast<size_t>(static_cast<uint64_t>(plan.duration_ms) * plan.per_second / 1000);
}

Script& AddFlood(Script& script, const FloodPlan& plan, std::shared_ptr<FloodProgress> progress) {
  if (!progress) progress = std::make_shared<FloodProgress>();
  auto clock = std::make_shared<FloodClock>();
  // A zero batch length becomes 1 ms, so the division below is never by zero.
  const uint32_t batch_ms = std::max<uint32_t>(1, plan.batch_ms);
  // Rounded up: 250 ms in 100 ms batches is 3 batches, the last one reaching past the end but
  // capped by MarkersBefore.
  const size_t batches = (plan.duration_ms + batch_ms - 1) / batch_ms;

  std::vector<GridEntry> grid;
  for (size_t i = 0; i < batches; ++i) grid.push_back({static_cast<uint32_t>(i * batch_ms), 1, i});
  std::vector<std::vector<int16_t>> packets;
  if (plan.talker) {
    std::vector<int16_t> pcm = plan.talker->pcm;
    // The talker's samples are padded with zeros to whole packets, so 2.5 packets' worth becomes
    // 3.
    pcm.resize((pcm.size() + kPacketSamples - 1) / kPacketSamples * kPacketSamples, 0);
    for (size_t k = 0; k * kPacketSamples < pcm.size(); ++k) {
      packets.emplace_back(pcm.begin() + static_cast<long>(k * kPacketSamples),
                           pcm.begin() + static_cast<long>((k + 1) * kPacketSamples));
      grid.push_back({plan.talker->start_ms + static_cast<uint32_t>(k) * kPacketMs, 2, k});
    }
    // The talker's end sits one packet after the last one, with order 0 so it comes before a batch
    // at the same offset.
    grid.push_back({plan.talker->start_ms + static_cast<uint32_t>(packets.size()) * kPacketMs, 0, 0});
  }
  std::stable_sort(grid.begin(), grid.end(), [](const GridEntry& a, const GridEntry& b) {
    return a.at_ms != b.at_ms ? a.at_ms < b.at_ms : a.order < b.order;
  });

  script.Call([clock, progress] {
    clock->start = FakeTickMs();
    progress->started = true;
  });
  for (const GridEntry& e : grid) {
    if (e.at_ms > 0) {
      const uint32_t at = e.at_ms;
      // The signed difference keeps the comparison right across a wrap of the tick counter; the
      // hold gives up after the offset plus kPeerWaitMs.
      script.Hold([clock, at] { return static_cast<int32_t>(FakeTickMs() - (clock->start + at)) >= 0; },
                  at + kPeerWaitMs);
    }
    if (e.order == 1) {
      const size_t from = MarkersBefore(plan, static_cast<uint64_t>(e.index) * batch_ms);
      const size_t to = MarkersBefore(plan, static_cast<uint64_t>(e.index + 1) * batch_ms);
      // An empty batch sends nothing and leaves markers_sent as it was.
      if (from == to) continue;
      std::string bytes;
      for (size_t i = from; i < to; ++i) bytes += plan.marker(i);
      script.Send(std::move(bytes));
      const bool last = e.index + 1 == batches;
      script.Call([progress, to, last] {
        progress->markers_sent = to;
        if (last) progress->finished = true;
      });
    } else if (e.order == 2) {
      if (e.index == 0) {
        // Keep-alives pause while the talker speaks.
        script.KeepAlives(0);
        script.Call([progress] { progress->talk_started = true; });
      }
      script.Sound(plan.talker->talker, packets[e.index]);
    } else {
      script.KeepAlive();
      script.Call([progress] { progress->talk_ended = true; });
      // Keep-alives resume at the plan's interval after the talker's last packet.
      script.KeepAlives(plan.keepalive_ms);
    }
  }
  // A plan without batches (no time or no rate) still ends.
  script.Call([progress] { progress->finished = true; });
  return script;
}

Script FloodScript(const FloodPlan& plan, std::shared_ptr<FloodProgress> progress, const HandshakeReply& reply) {
  Script s;
  s.Login(reply).SkipAcks(true).KeepAlives(plan.keepalive_ms);
  AddFlood(s, plan, std::move(progress));
  // A plan with keepalive_ms of 0 still gets keep-alives every 2000 ms once the flood is over.
  s.KeepAlives(plan.keepalive_ms > 0 ? plan.keepalive_ms : kQuietKeepAliveMs).Loop().Sleep(5000);
  return s;
}

FloodMarkerMaker PrivateMessagesFromNewSenders(uint64_t first_id, std::string text) {
  return [first_id, text = std::move(text)](size_t index) {
    // The marker index picks the sender id first_id + index, so each marker comes from a sender
    // not seen before.
    return std::string(1, '\x85') + TextMessagePayload(std::to_string(first_id + index), {text}, true);
  };
}

}  // namespace vektest
