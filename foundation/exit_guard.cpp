#include "foundation/exit_guard.h"

#include <chrono>
#include <mutex>

namespace {

// Never destroyed: a thread may still hold it while the process ends.
std::timed_mutex& ExitLock() {
  static auto* lock = new std::timed_mutex;
  return *lock;
}

}  // namespace

TDaxExitGuard::TDaxExitGuard() { ExitLock().lock(); }

TDaxExitGuard::~TDaxExitGuard() { ExitLock().unlock(); }

bool DaxHoldExitGuard(std::uint32_t timeout_ms) {
  return ExitLock().try_lock_for(std::chrono::milliseconds(timeout_ms));
}
