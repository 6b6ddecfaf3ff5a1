// A fake VEK server that floods the client: after the standard login it
// sends whole batches of markers at a set pace (markers per second, for a
// set time), with a talker in the middle of the flood. Built from the
// script's own steps, so it runs on FakeVekServer or vek_test_server's
// server alike; the markers' bytes come from a callback, so one flood
// serves text messages, list changes or anything else the wire carries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_vek_script.h"

namespace vektest {

// The whole bytes of the i-th marker of a flood (i from 0), marker byte
// first.
using FloodMarkerMaker = std::function<std::string(size_t index)>;

// Voice heard while the flood runs: 200-ms packets (0x02) of one talker,
// paced in real time from `start_ms` after the flood's first batch.
// Background keep-alives pause for the talk (one would end the over); a
// keep-alive after the last packet ends it.
struct FloodTalker {
  unsigned talker = 2;         // index as Script::Talk takes it
  uint32_t start_ms = 0;
  std::vector<int16_t> pcm;    // 8000 Hz; padded with silence to whole packets
};

struct FloodPlan {
  FloodMarkerMaker marker;
  uint32_t per_second = 1000;  // markers per second
  uint32_t duration_ms = 5000;
  uint32_t batch_ms = 20;      // one batch of markers every batch_ms
  std::optional<FloodTalker> talker;
  uint32_t keepalive_ms = 1000;  // background keep-alives outside the talk; 0: none
};

// What the flood has done so far, set on the server thread as it happens
// and readable from any thread.
struct FloodProgress {
  std::atomic<size_t> markers_sent{0};
  std::atomic<bool> started{false};      // the first batch is about to go
  std::atomic<bool> talk_started{false}; // the talker's first packet is about to go
  std::atomic<bool> talk_ended{false};   // the keep-alive after its last packet went
  std::atomic<bool> finished{false};     // the last batch went
};

// The markers a flood of this plan sends in all.
size_t FloodMarkerCount(const FloodPlan& plan);

// Appends the flood to `script` (which has logged the client in): the
// batches, each on its time grid from the first, the talker's packets
// between them on theirs. A batch that cannot be written at once (the
// client reads slower than the flood comes) delays the ones after it;
// none is dropped. `progress` may be null.
Script& AddFlood(Script& script, const FloodPlan& plan, std::shared_ptr<FloodProgress> progress);

// The standard login, then the flood, then only keep-alives (every
// plan.keepalive_ms, else every 2 s) until the link ends. Acknowledgements
// ("P") are skipped throughout.
Script FloodScript(const FloodPlan& plan, std::shared_ptr<FloodProgress> progress,
                   const HandshakeReply& reply = {});

// Markers: a private message (0x85), one line of `text`, from the client
// id first_id + i, so that every message comes from a sender not seen
// before.
FloodMarkerMaker PrivateMessagesFromNewSenders(uint64_t first_id = 100000, std::string text = "flood");

}  // namespace vektest
