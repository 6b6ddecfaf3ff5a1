// The program at the machine's limits, as a service manager or a loaded
// machine sets them. A start that cannot have a thread or its memory ends
// with exit code 3 and the error on standard error, never by a signal, and
// leaves no PID file and no process; a sound card that cannot be opened for
// want of descriptors is reported with that cause.
//
// Every run has a /dev/shm of its own: the sound library's JACK client keeps
// a lock database there, and a run that fails inside it must not leave it
// locked for the machine's other programs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/fake_vek_server.h"
#include "support/pids_cgroup.h"
#include "support/test_files.h"
#include "support/vekclient_rig.h"
#include "support/wait.h"

namespace vektest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// unshare's arguments that run `command` with a private /dev/shm, after
// joining the cgroup whose procs file is `procs` (none when empty). The
// shell joins and then becomes the command: no task of its own is left.
std::vector<std::string> Isolated(const std::string& procs, const std::vector<std::string>& command) {
  std::vector<std::string> args{
      "--mount", "/bin/sh", "-c",
      "mount -t tmpfs tmpfs /dev/shm && { [ -z \"$0\" ] || echo $$ > \"$0\"; } && exec \"$@\"",
      procs};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// A leak check at the end would need a thread of its own.
std::vector<std::string> SanitizerEnv() {
  const char* inherited = getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") +
          "detect_leaks=0"};
}

class VekClientLimits : public ::testing::Test {
 protected:
  VekClientLimits() : config_(dir_ / "vek.cfg"), pid_file_(dir_ / "vekclient.pid") {
    table_ = BaseConfig(dir_.path());
    table_["System"]["LogFile"] = dir_ / "vekclient.log";
    WriteIni(config_, table_);
  }
  ~VekClientLimits() override {
    for (pid_t pid : ProcessesWithArgument(config_)) kill(pid, SIGKILL);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private /dev/shm needs root";
    const ProcessResult probe = RunProcess("/usr/bin/unshare", Isolated("", {"/bin/true"}));
    if (probe.exit_code != 0) GTEST_SKIP() << "unshare --mount refused: " << probe.err;
  }
  ProcessResult Run(const std::string& procs, const std::vector<std::string>& command) {
    return RunProcess("/usr/bin/unshare", Isolated(procs, command), SanitizerEnv());
  }

  TempDir dir_;
  std::string config_, pid_file_;
  IniTable table_;
};

// One start under one limit.
struct LimitCase {
  const char* name;
  const char* command;
  int address_space_mb;  // RLIMIT_AS through prlimit; 0: none
  int pids_max;          // a pids cgroup's limit, threads included; 0: none
  int user_processes;    // RLIMIT_NPROC, run as "nobody" (root has none); 0: none
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class VekClientStartLimits : public VekClientLimits, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(VekClientStartLimits, EndsWithThreeAndTheErrorOnStandardError) {
  const LimitCase& c = GetParam();
  // A row run as another user runs a copy of the program in the test's own
  // folder: the build folder may lie in a checkout only its owner enters.
  const std::string program = c.user_processes > 0 ? CopyVekClient(dir_.path()) : VekClientPath();
  std::vector<std::string> command{program, c.command, config_};
  std::string procs;
  std::unique_ptr<PidsCgroup> group;
  if (c.address_space_mb > 0) {
    // The sanitizers' runtimes reserve far more address space than this.
    if (kSanitized) GTEST_SKIP() << "an address-space limit leaves a sanitizer no room";
    command.insert(command.begin(),
                   {"/usr/bin/prlimit", "--as=" + std::to_string(c.address_space_mb << 20)});
  }
  if (c.user_processes > 0) {
    // Its files must be open to that user too.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(config_.c_str(), 0644), 0);
    command.insert(command.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--", "/usr/bin/prlimit",
                                     "--nproc=" + std::to_string(c.user_processes)});
  }
  if (c.pids_max > 0) {
    std::string why;
    group = PidsCgroup::Make(&why);
    if (!group) GTEST_SKIP() << why;
    ASSERT_TRUE(group->SetMax(c.pids_max));
    procs = group->ProcsFile();
  }
  const ProcessResult r = Run(procs, command);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  // A thread, a process or their memory that could not be had.
  EXPECT_NE(r.err.find("Resource temporarily unavailable"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with('\n')) << r.err;
  EXPECT_FALSE(Exists(pid_file_));
  EXPECT_TRUE(ProcessesWithArgument(config_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, VekClientStartLimits,
    ::testing::Values(LimitCase{"debug in 16 MB", "debug", 16, 0, 0},
                      LimitCase{"debug in 32 MB", "debug", 32, 0, 0},
                      LimitCase{"debug with 1 task", "debug", 0, 1, 0},
                      LimitCase{"debug with 2 tasks", "debug", 0, 2, 0},
                      LimitCase{"debug with 3 tasks", "debug", 0, 3, 0},
                      LimitCase{"debug with 9 tasks", "debug", 0, 9, 0},
                      LimitCase{"debug with 1 process of its user", "debug", 0, 0, 1},
                      LimitCase{"daemon in 16 MB", "daemon", 16, 0, 0},
                      LimitCase{"daemon in 32 MB", "daemon", 32, 0, 0},
                      // No second process for the daemon: the fork fails.
                      LimitCase{"daemon with 1 task", "daemon", 0, 1, 0},
                      // No thread for the daemon's child.
                      LimitCase{"daemon with 2 tasks", "daemon", 0, 2, 0},
                      LimitCase{"daemon with 3 tasks", "daemon", 0, 3, 0},
                      LimitCase{"daemon with 9 tasks", "daemon", 0, 9, 0},
                      LimitCase{"daemon with 1 process of its user", "daemon", 0, 0, 1},
                      LimitCase{"daemon with 2 processes of its user", "daemon", 0, 0, 2}),
    RowName());

// Limits on open descriptors, from too few for the start upwards: a start
// that cannot have its descriptors ends with 3 and says why; the first run
// that starts has no descriptors left for the sound card, and its line
// names that, not a wrong device combination.
TEST_F(VekClientLimits, OutOfDescriptorsTheSoundCardLineNamesTheLimit) {
  // Its type checks probe an object's memory through a pipe: out of
  // descriptors, each one fails.
  if (kSanitized) GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own";
  PacedSoundCard card;
  FakeVekServer server(Script::Parse(kIdleLoginScript));
  table_ = BaseConfig(dir_.path(), server.Port());
  table_["Audio"] = PacedSoundCard::AudioSection();
  WriteIni(config_, table_);
  const std::string capture_line = "ERROR: AUDIO: CAPT: ";
  // Fewer descriptors than this stall the JACK client's database, which
  // retries its opens for good.
  for (int limit = 16; limit <= 64; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    ChildProcess run("/usr/bin/unshare",
                     Isolated("", {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit),
                                   VekClientPath(), "debug", config_}));
    ASSERT_TRUE(WaitUntil([&] {
      return run.Out().find(capture_line) != std::string::npos || !ProcessRunning(run.pid());
    })) << run.Out();
    if (run.Out().find(capture_line) == std::string::npos) {
      const ProcessResult r = run.Wait();
      EXPECT_EQ(r.signal, 0) << r.err;
      ASSERT_EQ(r.exit_code, 3) << r.out << r.err;
      EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
      continue;
    }
    const std::string out = run.Out();
    const size_t at = out.find(capture_line);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait().exit_code, 0);
    return;
  }
  ADD_FAILURE() << "no limit let the program start without the sound card";
}

}  // namespace
}  // namespace vektest
