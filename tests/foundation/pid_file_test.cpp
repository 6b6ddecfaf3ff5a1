/*
 * Checks the PID file functions against real processes. VekTakePidFile writes "<pid>\n" in place
 * of whatever stands at the name, but only when its holder is gone. VekPidFileState reports the
 * holder without changing the folder, and VekReadPidFile parses content strictly. The helpers
 * supply PIDs of each kind a file can name: one already reaped, one ended but not reaped, and live
 * holders kept blocked on a pipe. The parameterised test queries the state before taking, and the
 * race test has eight threads take one name at once, requiring exactly one winner.
 */
#include "foundation/pid_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/exception.h"
#include "support/case_name.h"
#include "support/test_files.h"
#include "support/thrown.h"

namespace {

using vektest::ReadFile;
using vektest::TempDir;
using vektest::ThrownMessage;
using vektest::WriteFile;

// The PID of a process that has ended and been reaped.
pid_t GonePid() {
  // The PID is returned only after waitpid has reaped the child, so it names no process unless the
  // number has been reused.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A child that has ended but is not collected yet: kill(pid, 0) still finds
// it. Collected when the object ends.
class TZombie {
 public:
  // fork runs in the member initialiser, so the child exits before the body runs.
  TZombie() : pid_(fork()) {
    if (pid_ == 0) _exit(0);
    siginfo_t info{};
    // WNOWAIT waits until the child has ended but leaves it unreaped, so the zombie stays until
    // the destructor's waitpid.
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  ~TZombie() { waitpid(pid_, nullptr, 0); }
  // Copying is deleted so that exactly one destructor reaps the child.
  TZombie(const TZombie&) = delete;
  TZombie& operator=(const TZombie&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Throws filesystem_error if the folder cannot be listed, and sorts so that before and after
// listings compare directly.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool IsRegular(const std::string& name) {
  struct stat st;
  // lstat does not follow links, so a symlink standing at the name does not count as regular.
  return lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TEST(PidFile, TakeReplacesAndReadParsesStrictly) {
  TempDir dir;
  const std::string name = dir / "v.pid";
  // The old content is longer than "4321\n", so the exact match below shows no tail of the old
  // file survives.
  WriteFile(name, "old content that is longer");
  ASSERT_TRUE(VekTakePidFile(name, 4321).Taken);
  EXPECT_EQ(ReadFile(name), "4321\n");
  pid_t pid = 0;
  VekReadPidFile(name, pid);
  EXPECT_EQ(pid, 4321);

  // A link in the PID file's place is replaced, not written through.
  WriteFile(dir / "target", "precious");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "l.pid").c_str()), 0);
  // The link's target holds "precious", which is no number, so the holder counts as gone and the
  // take goes ahead.
  ASSERT_TRUE(VekTakePidFile(dir / "l.pid", 99).Taken);
  EXPECT_EQ(ReadFile(dir / "target"), "precious");
  EXPECT_EQ(ReadFile(dir / "l.pid"), "99\n");

  struct {
    std::string content;
    pid_t expected;  // 0: "invalid PID value"
  } cases[] = {
      {"1234\nmore text", 1234},
      {" \t77 \r\n", 77},
      {std::string("12\0 34", 6), 12},
      {"12345678901234567890123", 0},  // the first 20 digits overflow
      {"                   5 and more", 5},
      {"                    5", 0},  // the digit is beyond the first 20 bytes
      {"", 0},
      {"0", 0},
      {"-1", 0},
      {"-4321", 0},
      {"12 34", 0},
      {"0x10", 0},
      {"2147483647", 2147483647},
  };
  // From the table: only the first 20 bytes are read, blanks may surround one positive decimal
  // number that fits pid_t, and a line break or NUL ends it. Zero, signs, hex, a second number and
  // overflow are rejected.
  for (auto& c : cases) {
    WriteFile(name, c.content);
    // -7 is a sentinel: rejected content must leave pid untouched.
    pid = -7;
    std::string got = ThrownMessage([&] { VekReadPidFile(name, pid); });
    if (c.expected == 0) {
      EXPECT_EQ(got, "invalid PID value") << c.content;
      EXPECT_EQ(pid, -7);
    } else {
      EXPECT_EQ(got, "<none>") << c.content;
      EXPECT_EQ(pid, c.expected) << c.content;
    }
  }
  // Read errors carry only the system text, without the errno number and file name that the take's
  // create errors have.
  EXPECT_EQ(ThrownMessage([&] { VekReadPidFile(dir / "none", pid); }), "No such file or directory");
  EXPECT_EQ(ThrownMessage([&] { VekReadPidFile(dir.path(), pid); }), "Is a directory");
}

namespace {

// The PID a take writes; a file naming it is as old as one naming nobody.
constexpr pid_t kTaker = 2147483000;

// Chooses which PID the prepared file names. po_Text leaves pid at 0 and writes TakeCase::text
// verbatim.
enum TPidOf { po_Text, po_Test, po_Init, po_Gone, po_Zombie, po_Taker };

struct TakeCase {
  const char* name;
  // What stands at v.pid before the calls. A link points at dir/holder, which dangling_link never
  // creates.
  enum { nothing, file, link, dangling_link, directory } stands;
  TPidOf pid_of;     // the PID the file names; po_Text: `text` instead
  std::string text;
  bool test_is_starter;  // the test's own PID is passed as the taker's starter
  TVEKPidHolder holder;
  bool taken;
};

// Makes gtest print a row by its name in failure messages.
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class PidFileTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(PidFileTake, ReplacesOnlyAFileWhoseHolderIsGone) {
  const TakeCase& c = GetParam();
  TempDir dir;
  const std::string name = dir / "v.pid";
  const std::string holder_file = dir / "holder";
  pid_t pid = 0;
  // Kept in an optional so that a zombie exists only for po_Zombie rows, and is reaped when the
  // test body ends, after both calls have seen it.
  std::optional<TZombie> zombie;
  switch (c.pid_of) {
    case po_Text: break;
    case po_Test: pid = getpid(); break;
    case po_Init: pid = 1; break;
    case po_Gone: pid = GonePid(); break;
    case po_Zombie: pid = zombie.emplace().pid(); break;
    case po_Taker: pid = kTaker; break;
  }
  // For po_Text rows pid stays 0, so Found.Pid is expected to be 0 even when the file holds text.
  const std::string text = pid > 0 ? std::to_string(pid) + "\n" : c.text;
  switch (c.stands) {
    case TakeCase::nothing: break;
    case TakeCase::file: WriteFile(name, text); break;
    case TakeCase::link:
      WriteFile(holder_file, text);
      ASSERT_EQ(symlink(holder_file.c_str(), name.c_str()), 0);
      break;
    case TakeCase::dangling_link: ASSERT_EQ(symlink(holder_file.c_str(), name.c_str()), 0); break;
    case TakeCase::directory: ASSERT_EQ(mkdir(name.c_str(), 0755), 0); break;
  }
  const std::vector<std::string> before = Names(dir.path());
  // Passing the test's own PID as starter makes a file naming this live process count as gone, and
  // 0 passes no starter.
  const pid_t starter = c.test_is_starter ? getpid() : 0;

  // The query runs first and must leave both the folder listing and the file content exactly as
  // they were.
  const TVEKPidFileState state = VekPidFileState(name, kTaker, starter);
  EXPECT_EQ(state.Holder, c.holder);
  EXPECT_EQ(state.Pid, pid);
  EXPECT_EQ(Names(dir.path()), before);
  if (c.stands == TakeCase::file) {
    EXPECT_EQ(ReadFile(name), text);
  }

  // The take then runs on the same setup and must report the same holder and PID that the query
  // found.
  const TVEKPidTake take = VekTakePidFile(name, kTaker, starter);
  EXPECT_EQ(take.Taken, c.taken);
  EXPECT_EQ(take.Found.Holder, c.holder);
  EXPECT_EQ(take.Found.Pid, pid);
  // No staging file stays behind, and a link's target is never touched.
  EXPECT_EQ(Names(dir.path()), before.empty() ? std::vector<std::string>{"v.pid"} : before);
  if (c.stands == TakeCase::link) {
    EXPECT_EQ(ReadFile(holder_file), text);
  }
  if (c.taken) {
    // Because IsRegular uses lstat, a taken link must have been replaced by a plain file.
    EXPECT_TRUE(IsRegular(name));
    EXPECT_EQ(ReadFile(name), std::to_string(kTaker) + "\n");
  } else if (c.stands == TakeCase::directory) {
    EXPECT_TRUE(std::filesystem::is_directory(name));
  } else {
    EXPECT_EQ(ReadFile(name), text);
  }
}

// Each row gives what stands at the name, whose PID it names, its text, whether the test is the
// starter, the holder expected and whether the take succeeds. Files whose holder is live, and
// directories, are kept. Empty, non-numeric and dangling entries, and files naming the taker or
// starter, count as gone and are replaced.
INSTANTIATE_TEST_SUITE_P(
    Stands, PidFileTake,
    ::testing::Values(
        TakeCase{"nothing", TakeCase::nothing, po_Text, "", false, pfh_None, true},
        TakeCase{"this test's PID", TakeCase::file, po_Test, "", false, pfh_Live, false},
        TakeCase{"init's PID", TakeCase::file, po_Init, "", false, pfh_Live, false},
        TakeCase{"a link to a live holder's file", TakeCase::link, po_Test, "", false, pfh_Live,
                 false},
        TakeCase{"a directory", TakeCase::directory, po_Text, "", false, pfh_Unknown, false},
        TakeCase{"a gone process's PID", TakeCase::file, po_Gone, "", false, pfh_Gone, true},
        TakeCase{"an ended, uncollected process's PID", TakeCase::file, po_Zombie, "", false,
                 pfh_Gone, true},
        TakeCase{"the taker's own PID", TakeCase::file, po_Taker, "", false, pfh_Gone, true},
        TakeCase{"the starter's PID", TakeCase::file, po_Test, "", true, pfh_Gone, true},
        TakeCase{"a link to a gone holder's file", TakeCase::link, po_Gone, "", false, pfh_Gone,
                 true},
        TakeCase{"an empty file", TakeCase::file, po_Text, "", false, pfh_Gone, true},
        TakeCase{"no number", TakeCase::file, po_Text, "running\n", false, pfh_Gone, true},
        TakeCase{"a link to nothing", TakeCase::dangling_link, po_Text, "", false, pfh_Gone,
                 true}),
    vektest::RowName());

// A folder that cannot hold the file holds no holder either: the take
// names the file and the real error.
TEST(PidFileTakeErrors, AFolderThatCannotHoldTheFileRaisesTheCreateError) {
  TempDir dir;
  // "plain" is a regular file, so creating a path under it fails with ENOTDIR (20).
  WriteFile(dir / "plain", "");
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {dir / "none/v.pid", "error [2] of creating file \"" + (dir / "none/v.pid") +
                               "\": No such file or directory"},
      {dir / "plain/v.pid",
       "error [20] of creating file \"" + (dir / "plain/v.pid") + "\": Not a directory"},
  };
  for (const auto& c : cases) {
    // The query finds no holder where the folder is missing or not a folder, yet the take must
    // throw the create error instead of succeeding.
    EXPECT_EQ(VekPidFileState(c.name, kTaker).Holder, pfh_None) << c.name;
    EXPECT_EQ(ThrownMessage([&] { VekTakePidFile(c.name, kTaker); }), c.error);
  }
}

// Takes from several threads at one time, each for the PID of a live
// process of its own: exactly one wins.
struct RaceCase {
  const char* name;
  bool gone_holder;  // the file of a gone process stands there
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class PidFileRace : public ::testing::TestWithParam<RaceCase> {
 protected:
  static constexpr int kRacers = 8;
  // Forks eight children that block reading the pipe. Their PIDs serve as live holders, one for
  // each racing thread.
  PidFileRace() {
    EXPECT_EQ(pipe2(hold_, O_CLOEXEC), 0);
    for (int i = 0; i < kRacers; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        char byte;
        // Each child closes its copy of the write end, so read returns once the parent closes its
        // own copy in the destructor.
        close(hold_[1]);
        (void)!read(hold_[0], &byte, 1);  // lives until the test ends
        _exit(0);
      }
      holders_.push_back(pid);
    }
    // The parent keeps only the write end, and closing it releases every child.
    close(hold_[0]);
  }
  ~PidFileRace() override {
    close(hold_[1]);
    // Each child exits once its read returns, so no holder outlives the fixture.
    for (pid_t pid : holders_) waitpid(pid, nullptr, 0);
  }

  int hold_[2] = {-1, -1};
  std::vector<pid_t> holders_;
};

TEST_P(PidFileRace, ExactlyOneTakeWins) {
  ASSERT_EQ(holders_.size(), static_cast<size_t>(kRacers));
  // Thirty rounds in fresh folders make a two-winner interleaving more likely to show.
  for (int round = 0; round < 30; ++round) {
    TempDir dir;
    const std::string name = dir / "v.pid";
    // In this row every racer starts from a file naming a reaped PID, so each must judge that
    // holder gone and try to replace it.
    if (GetParam().gone_holder) WriteFile(name, std::to_string(GonePid()) + "\n");
    // The latch releases all eight threads together so that their takes overlap.
    std::latch start(kRacers);
    std::atomic<int> winners{0}, raised{0};
    std::atomic<pid_t> winner{0};
    std::vector<std::thread> racers;
    for (pid_t pid : holders_)
      racers.emplace_back([&, pid] {
        start.arrive_and_wait();
        try {
          // Each racer uses a different live PID, so once one file stands, every other racer sees
          // a live holder and must return false rather than throw.
          if (VekTakePidFile(name, pid).Taken) {
            ++winners;
            winner = pid;
          }
        } catch (...) {
          ++raised;
        }
      });
    for (std::thread& t : racers) t.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_EQ(raised.load(), 0);
    EXPECT_EQ(ReadFile(name), std::to_string(winner.load()) + "\n");
    // Losing racers must leave no staging file behind.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"v.pid"});
  }
}

INSTANTIATE_TEST_SUITE_P(Takes, PidFileRace,
                         ::testing::Values(RaceCase{"a free name", false},
                                           RaceCase{"a gone holder's file", true}),
                         vektest::RowName());

}  // namespace
