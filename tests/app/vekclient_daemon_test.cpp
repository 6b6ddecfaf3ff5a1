// The program as a daemon: the start result reaches the parent, the PID
// file belongs to the running child, and "stop" and "reopenlog" reach it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/fake_vek_server.h"
#include "support/test_files.h"
#include "support/vekclient_rig.h"
#include "support/wait.h"

namespace vektest {
namespace {

const char kLoginScript[] = R"(login SV=2014000 AL=OK MT=Welcome NT=Test ID=1
skip-acks on
keepalives 1000
loop
sleep 5000
)";

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

pid_t ReadPid(const std::string& file) {
  const std::string text = ReadFile(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

std::vector<std::string> LogLines(const std::string& file) {
  return UnstampedLines(Exists(file) ? ReadFile(file) : std::string());
}

size_t LogCount(const std::string& file, const std::string& line) {
  const std::vector<std::string> lines = LogLines(file);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool LogHas(const std::string& file, const std::string& line) { return LogCount(file, line) > 0; }

// The PID of a process that has ended and been reaped.
pid_t GonePid() {
  ChildProcess done("/bin/true", {});
  const pid_t pid = done.pid();
  done.Wait();
  return pid;
}

class VekClientDaemon : public ::testing::Test {
 protected:
  VekClientDaemon()
      : server_(Script::Parse(kLoginScript)),
        config_(dir_ / "vek.cfg"),
        log_(dir_ / "logs/vekclient.log"),
        pid_file_(dir_ / "vekclient.pid") {
    mkdir((dir_ / "logs").c_str(), 0755);
    table_ = BaseConfig(dir_.path(), server_.Port());
    table_["System"]["LogFile"] = log_;
    WriteIni(config_, table_);
  }
  ~VekClientDaemon() override {
    // Whatever a failed test left running, with or without a PID file.
    for (pid_t pid : ProcessesWithArgument(config_)) kill(pid, SIGKILL);
  }
  ProcessResult Command(const std::string& command) {
    return RunProcess(VekClientPath(), {command, config_});
  }
  // Starts the daemon; returns its PID once it has logged in. `out`: what
  // the start writes on standard output.
  pid_t StartDaemon(const std::string& out = "") {
    const size_t logins = LogCount(log_, kLoggedIn);
    const ProcessResult r = Command("daemon");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_TRUE(Exists(pid_file_));
    const pid_t pid = ReadPid(pid_file_);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(Alive(pid));
    EXPECT_TRUE(WaitUntil([&] { return LogCount(log_, kLoggedIn) > logins; })) << ReadFile(log_);
    return pid;
  }
  std::string AlreadyRunning() const {
    return "VEK client daemon already running? (check " + pid_file_ + ")\n";
  }
  std::string StaleNotice(pid_t pid) const {
    return "Stale PID-file [" + pid_file_ + "]: process " + std::to_string(pid) +
           " is not running; replacing it\n";
  }
  void StopDaemon(pid_t pid) {
    const ProcessResult r = Command("stop");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(pid_file_); }));
  }

  static constexpr const char* kLoggedIn = "Logged in at phase 3";
  TempDir dir_;
  FakeVekServer server_;
  std::string config_, log_, pid_file_;
  IniTable table_;
};

TEST_F(VekClientDaemon, StartsOnceAndStops) {
  const pid_t pid = StartDaemon();
  // A second daemon finds the PID file and leaves it alone.
  const ProcessResult second = Command("daemon");
  EXPECT_EQ(second.exit_code, 4);
  EXPECT_EQ(second.err, AlreadyRunning());
  EXPECT_EQ(ReadPid(pid_file_), pid);
  EXPECT_TRUE(Alive(pid));

  StopDaemon(pid);
  const std::vector<std::string> lines = LogLines(log_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Aborted [SIGTERM]");
}

TEST_F(VekClientDaemon, StartsAgainAfterTheDaemonWasKilled) {
  const pid_t killed = StartDaemon();
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(killed); }));
  ASSERT_EQ(ReadPid(pid_file_), killed);

  const pid_t pid = StartDaemon(StaleNotice(killed));
  EXPECT_NE(pid, killed);
  StopDaemon(pid);
  EXPECT_TRUE(ProcessesWithArgument(config_).empty());
}

TEST_F(VekClientDaemon, APidFileOfAnotherLiveProcessIsLeftAlone) {
  // Whatever process it is: this test's own.
  const std::string text = std::to_string(getpid()) + "\n";
  WriteFile(pid_file_, text);
  const ProcessResult r = Command("daemon");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, AlreadyRunning());
  EXPECT_EQ(ReadFile(pid_file_), text);
  EXPECT_TRUE(ProcessesWithArgument(config_).empty());
}

// Exit code 4 is for a PID file that exists; a folder that cannot hold one
// is a start-up error that names the file and the real cause.
TEST_F(VekClientDaemon, APidFileFolderThatIsAFileIsAStartupError) {
  WriteFile(dir_ / "plain", "");
  const std::string pid_file = dir_ / "plain/vekclient.pid";
  table_["System"]["PidFile"] = pid_file;
  WriteIni(config_, table_);
  const ProcessResult r = Command("daemon");
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(r.err, "ERROR: error [20] of creating file \"" + pid_file + "\": Not a directory\n");
  EXPECT_TRUE(ProcessesWithArgument(config_).empty());
}

TEST_F(VekClientDaemon, HoldsNoDescriptorOfItsStarter) {
  // A starter's pipe without close-on-exec, as a shell or service manager
  // may hand on: once the starting parent has ended, only this test may
  // hold its write end.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const pid_t pid = StartDaemon();
  close(fds[1]);
  pollfd wait_end{fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&wait_end, 1, static_cast<int>(kPeerWaitMs)), 1);
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 0);  // no writer left, rather than EAGAIN
  close(fds[0]);
  EXPECT_TRUE(Alive(pid));
  StopDaemon(pid);
}

// Daemons started at one time: exactly one runs, the others end with 4.
struct RaceCase {
  const char* name;
  bool stale_file;  // a PID file whose process is gone stands there
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class VekClientDaemonRace : public VekClientDaemon,
                            public ::testing::WithParamInterface<RaceCase> {};

TEST_P(VekClientDaemonRace, ExactlyOneOfThemRuns) {
  const pid_t gone = GetParam().stale_file ? GonePid() : 0;
  if (gone > 0) WriteFile(pid_file_, std::to_string(gone) + "\n");
  const std::vector<std::string> args{"daemon", config_};
  std::vector<std::unique_ptr<ChildProcess>> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(std::make_unique<ChildProcess>(VekClientPath(), args));
  int running = 0;
  for (auto& start : starts) {
    const ProcessResult r = start->Wait();
    // A start that saw the gone process's file says so, whether it wins or not.
    EXPECT_TRUE(r.out.empty() || (gone > 0 && r.out == StaleNotice(gone))) << r.out;
    if (r.exit_code == 0) {
      ++running;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
      EXPECT_EQ(r.err, AlreadyRunning());
    }
  }
  ASSERT_EQ(running, 1);
  const pid_t pid = ReadPid(pid_file_);
  // The losers end without logging in.
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWithArgument(config_).size() == 1; }));
  EXPECT_EQ(ProcessesWithArgument(config_), std::vector<pid_t>{pid});
  EXPECT_TRUE(WaitUntil([&] { return LogHas(log_, kLoggedIn); })) << ReadFile(log_);
  EXPECT_EQ(LogCount(log_, kLoggedIn), 1u) << ReadFile(log_);
  StopDaemon(pid);
  EXPECT_TRUE(ProcessesWithArgument(config_).empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, VekClientDaemonRace,
                         ::testing::Values(RaceCase{"no PID file", false},
                                           RaceCase{"a stale PID file", true}),
                         RowName());

TEST_F(VekClientDaemon, ReopenLogFollowsARenamedLog) {
  const pid_t pid = StartDaemon();
  const std::string rotated = dir_ / "logs/vekclient.log.1";
  ASSERT_EQ(rename(log_.c_str(), rotated.c_str()), 0);
  const ProcessResult r = Command("reopenlog");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Exists(log_));
  StopDaemon(pid);
  EXPECT_TRUE(LogHas(log_, "Aborted [SIGTERM]")) << ReadFile(log_);
  EXPECT_FALSE(LogHas(rotated, "Aborted [SIGTERM]"));
}

TEST_F(VekClientDaemon, FailedReopenKeepsTheOldLog) {
  const pid_t pid = StartDaemon();
  // The log's folder moves away and a file takes its name: no reopen can work.
  const std::string moved = dir_ / "logs.old";
  ASSERT_EQ(rename((dir_ / "logs").c_str(), moved.c_str()), 0);
  WriteFile(dir_ / "logs", "");
  const ProcessResult r = Command("reopenlog");
  EXPECT_EQ(r.exit_code, 0);
  const std::string old_log = moved + "/vekclient.log";
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : LogLines(old_log))
          if (line.rfind("ERROR: ", 0) == 0) return true;
        return false;
      }))
      << ReadFile(old_log);
  EXPECT_TRUE(Alive(pid));
  StopDaemon(pid);
  EXPECT_TRUE(LogHas(old_log, "Aborted [SIGTERM]")) << ReadFile(old_log);
}

// The log's folder is shared (world-writable, sticky). After the operator
// moved the log away, the user "nobody" plants a link at its name: the
// reopen refuses it with an error line, logging goes on in the moved file,
// and the link's target stays as it was.
TEST_F(VekClientDaemon, ReopenRefusesALinkPlantedAtTheLogName) {
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "logs").c_str(), 01777);
  const std::string target = dir_ / "target";
  WriteFile(target, "precious\n");
  const pid_t pid = StartDaemon();
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // created readable by its owner only
  const std::string moved = dir_ / "logs/vekclient.log.1";
  ASSERT_EQ(rename(log_.c_str(), moved.c_str()), 0);
  if (RunShell("runuser -u nobody -- ln -s '" + target + "' '" + log_ + "'").exit_code != 0) {
    StopDaemon(pid);
    GTEST_SKIP() << "cannot run a command as nobody";
  }
  EXPECT_EQ(Command("reopenlog").exit_code, 0);
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& line : LogLines(moved))
      if (line.rfind("ERROR: ", 0) == 0 && line.find("not a regular file") != std::string::npos)
        return true;
    return false;
  })) << ReadFile(moved);
  EXPECT_TRUE(Alive(pid));
  StopDaemon(pid);
  EXPECT_TRUE(LogHas(moved, "Aborted [SIGTERM]")) << ReadFile(moved);
  EXPECT_EQ(ReadFile(target), "precious\n");
  ASSERT_EQ(::lstat(log_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(VekClientDaemon, StopGivesUpWhenThePidFileStays) {
  // A run in the foreground named by a PID file it does not own: it gets
  // SIGTERM, and "stop" returns once its wait for the file is over.
  ChildProcess run(VekClientPath(), {"debug", config_});
  ASSERT_TRUE(run.WaitForOutput("Logged in at phase 3")) << run.Out();
  WriteFile(pid_file_, std::to_string(run.pid()) + "\n");
  const uint64_t start = MonotonicMs();
  const ProcessResult r = Command("stop");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(MonotonicMs() - start, 900u);
  EXPECT_TRUE(Exists(pid_file_));
  const ProcessResult ended = run.Wait();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE(ended.out.find("Aborted [SIGTERM]"), std::string::npos);
  unlink(pid_file_.c_str());
}

TEST_F(VekClientDaemon, ParentReportsTheChildsFailure) {
  // The log cannot be created: the child's 6 reaches the caller.
  table_["System"]["LogFile"] = dir_ / "missing/dir/vekclient.log";
  WriteIni(config_, table_);
  const ProcessResult r = Command("daemon");
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  EXPECT_FALSE(Exists(pid_file_));
}

// The daemon's start hangs: the sound library's device scan blocks in the
// open of a capture pipe that nobody writes. (A start that is never
// confirmed meets the parent's 30 s bound: daemon_test.cpp, with short
// bounds.)
class VekClientDaemonStart : public VekClientDaemon {
 protected:
  VekClientDaemonStart() {
    alsa_.AddCapture("vekcap", alsa_.MakeFifo("capture"));
    alsa_.Install();
  }
  TAlsaTestDevices alsa_;
};

TEST_F(VekClientDaemonStart, StopSignalToTheWaitingParentStopsTheStart) {
  ChildProcess parent(VekClientPath(), {"daemon", config_});
  // Parent and child run, the child in its start.
  ASSERT_TRUE(WaitUntil([&] { return ProcessesWithArgument(config_).size() == 2; }));
  parent.Signal(SIGINT);
  const ProcessResult r = parent.Wait();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "ERROR: Daemon start interrupted [SIGINT]\n");
  // The parent ended after the child, which could only end by its bound.
  EXPECT_TRUE(ProcessesWithArgument(config_).empty());
  EXPECT_TRUE(LogHas(log_, "Stop is not done within 5 s: ending the process")) << ReadFile(log_);
  EXPECT_FALSE(Exists(pid_file_));
}

// A child killed in its start cannot report or remove its PID file: the
// parent says how it ended and removes the file.
TEST_F(VekClientDaemonStart, AChildKilledInItsStartLeavesNoPidFile) {
  ChildProcess parent(VekClientPath(), {"daemon", config_});
  ASSERT_TRUE(WaitUntil([&] { return ProcessesWithArgument(config_).size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Exists(pid_file_); }));
  const pid_t child = ReadPid(pid_file_);
  ASSERT_NE(child, parent.pid());
  ASSERT_EQ(kill(child, SIGKILL), 0);
  const ProcessResult r = parent.Wait();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "ERROR: Daemon start failed: process " + std::to_string(child) + " ended by SIGKILL\n");
  EXPECT_FALSE(Exists(pid_file_));
  EXPECT_TRUE(ProcessesWithArgument(config_).empty());
}

}  // namespace
}  // namespace vektest
