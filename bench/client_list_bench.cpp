// The cost of one client-list change against the number of entries.
//
// BM_ListChange/<entries>: what the protocol and the engine do for a 0x84
// marker of one change line: parse it, apply and publish it on the shared
// list (an insert and a delete in turn at spread places, so the size stays),
// put "the list changed" into the player queue and take it out as the
// engine does. It should not grow with the list.
//
// BM_MarkerOf64/<entries>: a marker of 64 such lines, applied and published
// as one; per line.
//
// BM_ListSnapshot/<entries>: one snapshot as the owner takes it when it
// logs the list (at most once per notification, however many changes it
// holds): pointers to the shared records, not copies of them.
//
// BM_FindSender/<entries>: the look-up of a message's sender by id (the
// first entry with it), hashed.
//
// BM_WholeListCopy/<entries>: a copy of the whole list with its texts, which
// each change used to cost several times over; for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/pool_buffers.h"
#include "foundation/types_base.h"
#include "net/clq.h"
#include "net/proto_lists.h"
#include "net/qflat.h"
#include "support/fake_vek_wire.h"

namespace {

const std::vector<int64_t> kEntries = {100, 1000, 10000, 65535};

vektest::FakeClient Client(int i) {
  vektest::FakeClient c;
  c.id = std::to_string(100000 + i);
  c.name = "Station " + std::to_string(i);
  c.city = "Some city name";
  c.country = "Country";
  c.band = "145.500 MHz FM";
  c.description = "A gateway somewhere";
  c.client_type = 1;
  return c;
}

TVEKClientsArray Records(int n, TAnsiUnicodeConverter& conv) {
  TVEKClientsArray list(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) VekParseClientLineTlv(vektest::ClientLineTlv(Client(i)), 0, list[static_cast<size_t>(i)], conv);
  return list;
}

void BM_ListChange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TAnsiUnicodeConverter conv;
  TVEKClientList list(Records(n, conv));
  TDaxPoolBuffers pool(640, 8);
  TVEKQueueFlat queue(2400, &pool);
  // 64 change lines: a delete then an insert at the same spread place, so
  // the list keeps its size (and never passes the 16-bit limit).
  std::vector<std::string> lines;
  for (int k = 0; k < 32; ++k) {
    const int at = static_cast<int>((static_cast<int64_t>(k) * 7919) % (n - 1));
    lines.push_back(vektest::DiffDelete(at, 1));
    lines.push_back(vektest::DiffInsert(at, Client(n + k)));
  }
  size_t i = 0;
  TVEKQueueFlatCmd taken;
  for (auto _ : state) {
    size_t length = list.Size();
    TVEKClientChanges marker;
    marker.push_back(VekParseClientListChange(lines[i], length, conv));
    list.PublishChanges(std::move(marker));
    queue.PutClientsList(static_cast<int32_t>(list.Count()));
    queue.GetOne(taken);
    if (++i == lines.size()) i = 0;
  }
  if (list.Size() != static_cast<size_t>(n) && list.Size() != static_cast<size_t>(n - 1))
    state.SkipWithError("the list changed its size");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListChange)->ArgsProduct({kEntries});

void BM_MarkerOf64(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TAnsiUnicodeConverter conv;
  TVEKClientList list(Records(n, conv));
  std::vector<std::string> lines;
  for (int k = 0; k < 32; ++k) {
    const int at = static_cast<int>((static_cast<int64_t>(k) * 7919) % (n - 1));
    lines.push_back(vektest::DiffDelete(at, 1));
    lines.push_back(vektest::DiffInsert(at, Client(n + k)));
  }
  for (auto _ : state) {
    size_t length = list.Size();
    TVEKClientChanges marker;
    marker.reserve(lines.size());
    for (const std::string& line : lines) marker.push_back(VekParseClientListChange(line, length, conv));
    list.PublishChanges(std::move(marker));
  }
  if (list.Size() != static_cast<size_t>(n)) state.SkipWithError("the list changed its size");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_MarkerOf64)->ArgsProduct({kEntries});

void BM_ListSnapshot(benchmark::State& state) {
  TAnsiUnicodeConverter conv;
  TVEKClientList list(Records(static_cast<int>(state.range(0)), conv));
  uint64_t seen = 0;
  for (auto _ : state) {
    list.PublishChanges({});
    TVEKClientsSnapshot snapshot;
    list.TakeSnapshot(snapshot, seen);
    benchmark::DoNotOptimize(snapshot.data());
  }
}
BENCHMARK(BM_ListSnapshot)->ArgsProduct({kEntries});

void BM_FindSender(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TAnsiUnicodeConverter conv;
  TVEKClientList list(Records(n, conv));
  std::vector<std::string> ids;
  for (int k = 0; k < 64; ++k) ids.push_back(Client((k * 7919) % n).id);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.Find(ids[i]));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_FindSender)->ArgsProduct({kEntries});

void BM_WholeListCopy(benchmark::State& state) {
  TAnsiUnicodeConverter conv;
  const TVEKClientsArray list = Records(static_cast<int>(state.range(0)), conv);
  for (auto _ : state) {
    TVEKClientsArray copy = list;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_WholeListCopy)->ArgsProduct({kEntries});

}  // namespace

BENCHMARK_MAIN();
