// A pids cgroup of a test's own (root only): a process that writes its PID
// into ProcsFile() joins it, and the group's processes together may have
// at most Max tasks, threads included. Under cgroup v2 when its pids
// controller can be enabled, else under the v1 pids hierarchy; removed at
// the end (its processes must have ended by then).
#pragma once

#include <memory>
#include <string>

namespace vektest {

class PidsCgroup {
 public:
  // Null when no pids cgroup can be made here; `why` says what failed.
  static std::unique_ptr<PidsCgroup> Make(std::string* why);
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // False when the limit cannot be written.
  bool SetMax(int max);
  std::string ProcsFile() const { return path_ + "/cgroup.procs"; }

 private:
  explicit PidsCgroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace vektest
