// The program recording a reception when its process does not end normally:
// killed, or ended at once by a second stop signal that came right after the
// first (two stop commands from two scripts). The recording must read back
// with sox and hold what reached it up to its last sync.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/alsa_devices.h"
#include "support/child_process.h"
#include "support/fake_vek_server.h"
#include "support/sine_fit.h"
#include "support/test_files.h"
#include "support/vekclient_rig.h"
#include "support/wait.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

// 16-bit samples at 8000 Hz.
constexpr uint32_t kBytesPerSecond = 16000;

// A talker longer than any run here.
const char kTalkerScript[] = R"(login SV=2014000 AL=OK MT=Welcome NT=Test ID=1
skip-acks on
clients tlv 1:TEST1:Here 2:TEST2:There
keepalives 1000
sleep 300
talk 2 440 60000
loop
sleep 5000
)";

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The one recording in `dir`; empty while there is none.
std::string OnlyWav(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0) found.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  return found.size() == 1 ? found[0] : std::string();
}

// The data size the recording's header gives; 0 without a header.
uint32_t HeaderData(const std::string& file) {
  const std::string bytes = file.empty() || !Exists(file) ? std::string() : ReadFile(file);
  return bytes.size() < 44 ? 0 : Le32(bytes, 40);
}

class VekClientRecorder : public ::testing::Test {
 protected:
  VekClientRecorder() : server_(Script::Parse(kTalkerScript)) {}

  // The program in the foreground, recording into `rec`, once the talker's
  // over has begun.
  std::unique_ptr<ChildProcess> Start(const std::string& rec) {
    IniTable t = BaseConfig(dir_.path(), server_.Port());
    t["Audio"] = PacedSoundCard::AudioSection();
    t["System"]["LogRx"] = "yes";
    t["Recorder"] = {{"Enabled", "yes"}, {"Dir", rec}, {"SubdirMode", "NONE"}};
    WriteIni(config_, t);
    auto child = std::make_unique<ChildProcess>(VekClientPath(), std::vector<std::string>{"debug", config_});
    EXPECT_TRUE(child->WaitForOutput("RX is started")) << child->Out() << child->Err();
    return child;
  }

  // Waits until the header of the recording in `rec` says it holds at least
  // `bytes` of samples, which it can only say once they are on the file;
  // returns what it says, 0 when it never did.
  static uint32_t WaitForSamples(const std::string& rec, uint32_t bytes) {
    uint32_t data = 0;
    WaitUntil([&] { return (data = HeaderData(OnlyWav(rec))) >= bytes; });
    return data >= bytes ? data : 0;
  }

  // A recording that reads back: sizes that agree with each other and the
  // file, at least `at_least` bytes of samples, and the talker's tone up to
  // its end.
  void ExpectReadable(const std::string& file, uint32_t at_least) {
    SCOPED_TRACE(file);
    const std::string bytes = ReadFile(file);
    ASSERT_GE(bytes.size(), 44u);
    const uint32_t data = Le32(bytes, 40);
    EXPECT_EQ(Le32(bytes, 4), data + 36);
    EXPECT_EQ(bytes.size(), 44u + data);
    EXPECT_GE(data, at_least);
    const ProcessResult soxi = RunShell("soxi -s '" + file + "'");
    EXPECT_EQ(soxi.out, std::to_string(data / 2) + "\n") << soxi.err;
    const std::string raw = dir_ / "decoded.raw";
    const ProcessResult sox = RunShell("sox '" + file + "' -t raw -e signed-integer -b 16 -L '" + raw + "'");
    EXPECT_EQ(sox.exit_code, 0);
    EXPECT_EQ(sox.err, "");
    const std::vector<int16_t> samples = TAlsaTestDevices::ReadRaw(raw);
    ASSERT_EQ(samples.size(), data / 2);
    ASSERT_GE(samples.size(), 4000u);
    const SineFit fit = FitSine(samples, samples.size() - 4000, samples.size(), 440.0, 8000);
    EXPECT_LT(fit.residual, 0.5) << "amplitude " << fit.amplitude;
  }

  PacedSoundCard sound_;
  TempDir dir_;
  FakeVekServer server_;
  const std::string config_ = dir_ / "vek.cfg";
};

TEST_F(VekClientRecorder, KilledSecondsIntoAReceptionKeepsTheOverUpToTheLastSync) {
  const std::string rec = dir_ / "rec";
  auto child = Start(rec);
  const uint32_t seconds_in = WaitForSamples(rec, 3 * kBytesPerSecond);
  ASSERT_NE(seconds_in, 0u) << child->Out();
  // Right after a sync: what the file holds now is what it must keep.
  const uint32_t synced = WaitForSamples(rec, seconds_in + 1);
  ASSERT_NE(synced, 0u) << child->Out();
  child->Signal(SIGKILL);
  EXPECT_EQ(child->Wait().signal, SIGKILL);
  ExpectReadable(OnlyWav(rec), synced);
}

// The second signal ends the process at once, however far the stop the
// first one began has got with the recording.
TEST_F(VekClientRecorder, TwoQuickStopSignalsLeaveAReadableRecording) {
  const std::chrono::microseconds gaps[] = {250us, 500us, 1000us};
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string rec = dir_ / ("rec" + std::to_string(round));
    auto child = Start(rec);
    const uint32_t synced = WaitForSamples(rec, 1);
    ASSERT_NE(synced, 0u) << child->Out();
    child->Signal(SIGTERM);
    std::this_thread::sleep_for(gaps[round % std::size(gaps)]);
    child->Signal(SIGTERM);
    const ProcessResult r = child->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ExpectReadable(OnlyWav(rec), synced);
  }
}

}  // namespace
}  // namespace vektest
