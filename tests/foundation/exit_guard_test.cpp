#include "foundation/exit_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/wait.h"

namespace {

// The forced end waits for a guarded run under way, but only as long as it
// was given; once it holds the guard, no run starts any more. The guard is
// never given back, so this is the program's only test.
TEST(ExitGuard, ForcedEndWaitsForARunUnderWayAndStopsLaterOnes) {
  std::atomic<bool> inside{false}, release{false};
  std::thread run([&] {
    TDaxExitGuard whole;
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(vektest::WaitUntil([&] { return inside.load(); }));
  EXPECT_FALSE(DaxHoldExitGuard(50));
  release = true;
  EXPECT_TRUE(DaxHoldExitGuard(vektest::kPeerWaitMs));
  run.join();

  // A run that would begin now waits for the end of the process.
  static std::atomic<bool> begun{false};  // the thread outlives the test
  std::thread later([&] {
    TDaxExitGuard whole;
    begun = true;
  });
  later.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(begun);
}

}  // namespace
