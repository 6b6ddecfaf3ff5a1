/*
 * Checks how names are turned into absolute paths and how DaxCheckWritable probes a folder.
 * Relative names are joined to a base or program directory and normalised, while absolute ones
 * pass through as given. Blank settings fall back to default names and directories. The probe
 * tests run against real temporary folders and list them afterwards, to show that the probe left
 * no file behind and that entries already at guessable names were neither followed nor removed.
 * Each failure test compares the exact thrown message, which carries the errno number, the name as
 * given and the system text.
 */
#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>

#include "foundation/charset.h"
#include "foundation/setup_data.h"
#include "support/test_files.h"
#include "support/thrown.h"

namespace {

using vektest::TempDir;
using vektest::ThrownMessage;
using vektest::WriteFile;
using vektest::ReadFile;
using vektest::Exists;

// Copies each byte into one UTF-16 unit, so the comparisons built with it hold only for ASCII
// paths.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

TEST(ResolvePath, RelativeJoinedAndExpandedAbsoluteUnchanged) {
  // Worked case: "sub/../x.cfg" on "/opt/app" joins to "/opt/app/sub/../x.cfg", and the ".."
  // removes "sub". Three ".." steps from a two-level base stop at the root instead of failing.
  struct {
    std::u16string path, base, expected;
  } cases[] = {
      {u"sub/../x.cfg", u"/opt/app", u"/opt/app/x.cfg"},
      {u"x.cfg", u"/opt/app/", u"/opt/app/x.cfg"},
      {u"./a//b/", u"/opt", u"/opt/a/b"},
      {u"../../../x", u"/opt/app", u"/x"},
      {u"/etc/x.cfg", u"/opt/app", u"/etc/x.cfg"},
      {u"/etc/../x//", u"/opt/app", u"/etc/../x//"},  // absolute paths are not normalised
  };
  // Doubled slashes collapse and a trailing slash is dropped, so a base with or without "/" gives
  // the same result.
  for (auto& c : cases) EXPECT_EQ(DaxResolvePath(c.path, c.base), c.expected);
}

TEST(ResolvePath, FileNameSettingsWithDefaultsAndBareNames) {
  const std::u16string prog = u"/opt/vek";
  struct {
    std::u16string name, expected;
  } pid[] = {
      {u"abc.pid", u"/var/run/abc.pid"},
      {u"run/abc.pid", u"/opt/vek/run/abc.pid"},
      {u"/tmp/abc.pid", u"/tmp/abc.pid"},
      {u" \t", u"/var/run/vekclient.pid"},
      {u" x.pid\u3000", u"/var/run/x.pid"},
  };
  // A name with no slash goes into the given default folder, and a name with a slash is resolved
  // against the program folder. Blanks, tab and U+3000 included, are trimmed first, and a blank
  // name is replaced by the default name.
  for (auto& c : pid)
    EXPECT_EQ(VekResolveFileNameInDir(c.name, u"vekclient.pid", u"/var/run/", prog), c.expected);
  // Unlike the InDir form, the Def form puts a default or bare name under the program folder.
  EXPECT_EQ(VekResolveFileNameDef(u"", u"vekclient.log", prog), u"/opt/vek/vekclient.log");
  EXPECT_EQ(VekResolveFileNameDef(u" logs/a.log ", u"vekclient.log", prog),
            u"/opt/vek/logs/a.log");
  EXPECT_EQ(VekResolveFileNameDef(u"/var/log/a.log", u"x", prog), u"/var/log/a.log");
}

TEST(ResolvePath, WriteAndTempDirectories) {
  // The string overloads resolve against the running program's folder, so the expectations are
  // built from it.
  const std::u16string prog = W(DaxGetProgramDir());
  EXPECT_EQ(VekWriteDir(u""), prog);
  EXPECT_EQ(VekWriteDir(u"data//"), prog + u"/data");
  EXPECT_EQ(VekWriteDir(u"/var/lib/vek/"), u"/var/lib/vek");
  // An empty temp setting falls back to the system temp folder, whereas an empty write setting
  // gives the program folder.
  EXPECT_EQ(VekTempDir(u""), W(DaxGetTempDir()));
  EXPECT_EQ(VekTempDir(u"tmp/"), prog + u"/tmp");
  // The root stays "/" rather than being emptied by dropping the trailing slash.
  EXPECT_EQ(VekTempDir(u"/"), u"/");
  // The folder's trailing slashes are dropped before the name is appended, and an empty name
  // throws instead of returning the folder.
  EXPECT_EQ(VekFileInWriteDir("f.dat", u"/w//"), "/w/f.dat");
  EXPECT_EQ(ThrownMessage([] { VekFileInWriteDir("", u"/w"); }), "no file name");

  // The struct overloads resolve against system.ProgramDir, so "../tmp//" on "/opt/vek" gives
  // "/opt/tmp".
  TVEKSystemParameters system;
  system.ProgramDir = u"/opt/vek";
  EXPECT_EQ(VekWriteDir(system), u"/opt/vek");
  EXPECT_EQ(VekConfiguredTempDir(system), "");  // not the fallback of VekTempDir
  system.WriteDir = u"state/";
  system.TempDir = u"../tmp//";
  EXPECT_EQ(VekWriteDir(system), u"/opt/vek/state");
  EXPECT_EQ(VekTempDir(system), u"/opt/tmp");
  EXPECT_EQ(VekConfiguredTempDir(system), "/opt/tmp");
  EXPECT_EQ(VekFileInWriteDir("dynpass1.dat", system), "/opt/vek/state/dynpass1.dat");
  EXPECT_EQ(ThrownMessage([&] { VekFileInWriteDir("", system); }), "no file name");
}

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list rather than an error.
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  // Sorting makes each comparison independent of readdir order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteTest, SucceedsAndLeavesNothing) {
  TempDir dir;
  // The probe creates, writes and removes its own file, and afterwards the folder must be empty.
  DaxCheckWritable(dir / "probe");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{});
}

// The probe's name is new each time: what another user put at a name it
// could guess is never opened, neither a link (its target would be
// truncated) nor a pipe (the open would wait for a reader for ever).
TEST(WriteTest, WhatLiesAtAGuessableProbeNameIsLeftAlone) {
  TempDir dir;
  WriteFile(dir / "target", "precious");
  // "l.$tmp$" and "p.$tmp$" are what a fixed suffix would give for the probes of "l" and "p".
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "l.$tmp$").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "p.$tmp$").c_str(), 0666), 0);
  DaxCheckWritable(dir / "l");
  DaxCheckWritable(dir / "p");
  EXPECT_EQ(ReadFile(dir / "target"), "precious");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"l.$tmp$", "p.$tmp$", "target"}));
}

TEST(WriteTest, CreateFailureNamesTheFileWithoutTheSuffix) {
  TempDir dir;
  // errno 2 comes from the missing "none" folder, and the message names the file as given, not a
  // probe name.
  EXPECT_EQ(ThrownMessage([&] { DaxCheckWritable(dir / "none/f"); }),
            "error [2] of creating file \"" + (dir / "none/f") + "\": No such file or directory");
  // Root ignores folder permissions, so the read-only case runs only for other users.
  if (::geteuid() != 0) {
    ::mkdir((dir / "ro").c_str(), 0555);
    EXPECT_EQ(ThrownMessage([&] { DaxCheckWritable(dir / "ro/f"); }),
              "error [13] of creating file \"" + (dir / "ro/f") + "\": Permission denied");
    EXPECT_EQ(Entries(dir / "ro"), std::vector<std::string>{});
  }
}

TEST(WriteTest, WriteFailureIsReportedAsWritingError) {
  TempDir dir;
  // The size limit is set in a forked child, so it never affects this process or later tests.
  pid_t child = ::fork();
  if (child == 0) {
    // A file size limit of one byte makes the second byte fail with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1, 1};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // The child reports only through its exit status, because gtest results recorded there never
    // reach the parent.
    std::string got = ThrownMessage([&] { DaxCheckWritable(dir / "f"); });
    bool ok = got == "error [27] of writing file \"" + (dir / "f") + "\": File too large" &&
              Entries(dir.path()).empty();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A zero exit means both the message and the empty folder matched in the child.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
