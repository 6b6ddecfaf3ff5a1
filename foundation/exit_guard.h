// Writes that leave a file consistent only as a whole (a recording's samples
// and then the header that counts them) run under a TDaxExitGuard. A forced
// end of the process from another thread (std::_Exit while workers still
// run) first takes the guard for good with DaxHoldExitGuard, so it ends the
// process between such runs of writes, never inside one.
#pragma once

#include <cstdint>

class TDaxExitGuard {
 public:
  TDaxExitGuard();
  ~TDaxExitGuard();
  TDaxExitGuard(const TDaxExitGuard&) = delete;
  TDaxExitGuard& operator=(const TDaxExitGuard&) = delete;
};

// Waits at most timeout_ms for a guarded run of writes to end and keeps
// every later one from starting; true when it got the guard. Only for a
// caller about to end the process: the guard is never given back.
bool DaxHoldExitGuard(std::uint32_t timeout_ms);
