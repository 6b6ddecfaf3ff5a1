/*
 * Makes a pids cgroup for one test, as root only. PidsRoot picks /sys/fs/cgroup when cgroup v2
 * lists pids and its subtree_control has or takes +pids, and falls back to the v1 pids hierarchy
 * otherwise. Make then creates a uniquely named folder there and writes pids.max to check that the
 * limit works. The destructor removes the folder, retrying while the kernel still reports it busy.
 */
#include "support/pids_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/test_files.h"
#include "support/wait.h"

namespace vektest {
namespace {

// Flushing before the stream is tested means a refused write to a control file shows up as false
// here; a failed open also gives false.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Words are split on whitespace, so only a whole entry matches; a missing file gives false.
bool HasWord(const std::string& path, const std::string& word) {
  std::ifstream in(path);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// The folder new groups go into, or empty.
std::string PidsRoot(std::string* why) {
  const std::string v2 = "/sys/fs/cgroup";
  if (HasWord(v2 + "/cgroup.controllers", "pids")) {
    // Child groups get a pids.max only once pids is enabled in the parent's subtree_control.
    if (HasWord(v2 + "/cgroup.subtree_control", "pids") ||
        WriteText(v2 + "/cgroup.subtree_control", "+pids"))
      return v2;
    if (why) *why = "cgroup v2: the pids controller cannot be enabled";
    return {};
  }
  const std::string v1 = "/sys/fs/cgroup/pids";
  if (Exists(v1 + "/cgroup.procs")) return v1;
  if (why) *why = "no pids controller under /sys/fs/cgroup (v2) nor /sys/fs/cgroup/pids (v1)";
  return {};
}

}  // namespace

std::unique_ptr<PidsCgroup> PidsCgroup::Make(std::string* why) {
  if (geteuid() != 0) {
    if (why) *why = "making a cgroup needs root";
    return nullptr;
  }
  const std::string root = PidsRoot(why);
  if (root.empty()) return nullptr;
  // The PID plus a process-wide counter gives names such as vektest-4242-0 and then
  // vektest-4242-1, so groups of one run never clash.
  static std::atomic<int> made{0};
  const std::string path =
      root + "/vektest-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  if (::mkdir(path.c_str(), 0755) != 0) {
    if (why) *why = "mkdir " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<PidsCgroup> group(new PidsCgroup(path));
  // Writing 1 checks that pids.max is writable and starts at the tightest limit; on failure the
  // group's destructor removes the new folder.
  if (!Exists(path + "/pids.max") || !group->SetMax(1)) {
    if (why) *why = path + ": no writable pids.max";
    return nullptr;
  }
  return group;
}

PidsCgroup::~PidsCgroup() {
  // An ended process may still count until its parent collected it.
  WaitUntil([&] { return ::rmdir(path_.c_str()) == 0 || errno != EBUSY; });
}

bool PidsCgroup::SetMax(int max) { return WriteText(path_ + "/pids.max", std::to_string(max)); }

}  // namespace vektest
