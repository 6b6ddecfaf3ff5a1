/*
 * Tests the file helpers against the real file system. The areas covered are error texts and the
 * exception classes the raisers throw, path string helpers checked against realpath, the temp-dir
 * lookup from environment variables, and directory create, rename and delete. Also covered are
 * attributes built from lstat, buffered text and binary files, copying, mask listing, recursive
 * copy and delete that keep symbolic links as links, unique and private temporary names, and the
 * log open. Message turns a thrown file error into a comparable string. EnvGuard clears the four
 * temp variables for the length of one test.
 */
#include "foundation/fileutils.h"
#include "support/child_process.h"
#include "support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace {

using vektest::ProcessResult;
using vektest::RunShell;
using vektest::TempDir;
using vektest::WriteFile;
using vektest::ReadFile;
using vektest::Exists;

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const EFileExceptionOpenError& e) {
    return "open:" + e.Message();
  } catch (const EFileException& e) {
    return e.Message();
  }
  return "<none>";
}

// True when F_GETFD reports FD_CLOEXEC on the descriptor, meaning a child started by exec does not
// inherit it.
bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Saves and unsets TEMP, TMP, TMPDIR and TEMPDIR on construction and restores each on destruction.
// A test therefore starts with none of them set, and later tests see the environment as it was.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"TEMP", "TMP", "TMPDIR", "TEMPDIR"}) {
      const char* v = ::getenv(n);
      // The set flag keeps an unset variable apart from one set to the empty string; the
      // destructor restores the two differently.
      saved_.push_back({n, v ? std::string(v) : std::string(), v != nullptr});
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& s : saved_) {
      if (s.set)
        ::setenv(s.name, s.value.c_str(), 1);
      else
        ::unsetenv(s.name);
    }
  }

 private:
  struct Saved {
    // Points at a string literal from the constructor's list, so it stays valid for the guard's
    // whole life.
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved_;
};

}  // namespace

// Each raiser gets code 2 and must produce its own verb phrase, the quoted name and the system
// text for the code. Only the open check is expected to throw the open-error class.
TEST(FileErrors, EveryRaiserHasItsFormatAndClass) {
  const std::string tail = "\": No such file or directory";
  struct Case {
    std::function<void()> raise;
    std::string expected;
  } cases[] = {
      {[] { DaxCheckFileWriteError(2, "f"); }, "error [2] of writing file \"f" + tail},
      {[] { DaxRaiseFileReadError(2, "f"); }, "error [2] of reading file \"f" + tail},
      {[] { DaxCheckFileOpenError(2, "f"); }, "open:error [2] of opening file \"f" + tail},
      {[] { DaxCheckFileCreateError(2, "f"); }, "error [2] of creating file \"f" + tail},
      {[] { DaxCheckFileSeekError(2, "f"); }, "error [2] of seeking on the file \"f" + tail},
      {[] { DaxCheckFileOpenOrCreateError(2, "f"); },
       "error [2] of opening or creating file \"f" + tail},
      {[] { DaxCheckDirCreateError(2, "f"); }, "error [2] of creating directory \"f" + tail},
      {[] { DaxCheckFileDeleteError(2, "f"); }, "error [2] of deleting file \"f" + tail},
      {[] { DaxCheckGetAttrError(2, "f"); },
       "error [2] of getting attributes of file \"f" + tail},
      {[] { DaxCheckRenameError(2, "a", "b"); },
       "error [2] of renaming file/dir \"a\" to \"b" + tail},
      // Code 0: the checks do nothing, the read error raises anyway.
      {[] {
         DaxCheckFileWriteError(0, "f");
         DaxCheckFileOpenError(0, "f");
         DaxCheckRenameError(0, "a", "b");
       },
       "<none>"},
      {[] { DaxRaiseFileReadError(0, "f"); }, "error [0] of reading file \"f\": Success"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(c.raise), c.expected);
  // The execute formatter returns the text instead of throwing; code 13 carries the system's
  // "Permission denied".
  EXPECT_EQ(DaxFormatExecuteError(13, "/bin/x"),
            "error [13] of execute \"/bin/x\": Permission denied");
  // A code with no system text yields the generic unknown-error text with the number.
  EXPECT_EQ(DaxErrorText(-1), "Unknown error -1");
}

// An empty name returns 2 from every NoRaise open, create and delete. The raising forms throw the
// matching message with an empty quoted name.
TEST(FileErrors, EmptyNameGivesTwoWithoutTouchingTheFileSystem) {
  TDaxTextFile t;
  TDaxBinaryFile b;
  EXPECT_EQ(DaxResetTextNoRaise(t, ""), 2);
  EXPECT_EQ(DaxResetTextBufferedNoRaise(t, "", 64), 2);
  EXPECT_EQ(DaxCreateTextNoRaise(t, ""), 2);
  EXPECT_EQ(DaxCreateTextBufferedNoRaise(t, "", 64), 2);
  EXPECT_EQ(DaxAppendOrCreateTextNoRaise(t, ""), 2);
  EXPECT_EQ(DaxRewriteBinaryNoRaise(b, ""), 2);
  EXPECT_EQ(DaxResetBinaryNoRaise(b, "", 0), 2);
  EXPECT_EQ(DaxDeleteFileNoRaise(""), 2);
  EXPECT_EQ(Message([&] { DaxResetText(t, ""); }),
            "open:error [2] of opening file \"\": No such file or directory");
  EXPECT_EQ(Message([&] { DaxCreateText(t, ""); }),
            "error [2] of creating file \"\": No such file or directory");
  EXPECT_EQ(Message([&] { DaxAppendOrCreateText(t, ""); }),
            "error [2] of opening or creating file \"\": No such file or directory");
}

TEST(PathHelpers, SlashesDotSegmentsAndKinds) {
  // Only trailing slashes are removed and doubled inner ones stay. A name made only of slashes
  // becomes empty, so the root has no slash-free form.
  EXPECT_EQ(DaxExcludeTrailingSlashes("a//b//"), "a//b");
  EXPECT_EQ(DaxExcludeTrailingSlashes("/"), "");
  EXPECT_EQ(DaxExcludeTrailingSlashes("///"), "");
  EXPECT_EQ(DaxExcludeTrailingSlashesW(u"x/y/"), u"x/y");
  // One slash is added unless one is already last; the empty string becomes "/".
  EXPECT_EQ(DaxIncludeTrailingSlash(""), "/");
  EXPECT_EQ(DaxIncludeTrailingSlash("a/"), "a/");
  EXPECT_EQ(DaxIncludeTrailingSlashW(u"a"), u"a/");

  // clean is true when no segment is exactly "." or "..". Leading "./" and "../" are still
  // allowed, as are dots inside names such as "a..b" or ".b".
  struct {
    const char* path;
    bool clean;
  } dots[] = {{"/a/../b", false}, {"/a/.", false}, {"./a", true},  {"../a", true},
              {"a..b", true},     {"/a/..", false}, {"/a/.b", true}, {"", true}};
  for (auto& d : dots) EXPECT_EQ(DaxIsPathWithoutDotSegments(d.path), d.clean) << d.path;

  // Only "." and ".." count as dot entries; longer dot runs and dotted names do not.
  EXPECT_TRUE(DaxIsDotEntry(".") && DaxIsDotEntry(".."));
  EXPECT_FALSE(DaxIsDotEntry("...") || DaxIsDotEntry(".a"));
  // Empty and relative paths give 0 and an absolute path gives 2; no other kind is exercised here.
  EXPECT_EQ(DaxGetPathKind(u""), 0);
  EXPECT_EQ(DaxGetPathKind(u"a/b"), 0);
  EXPECT_EQ(DaxGetPathKind(u"/a/b"), 2);
}

// realpath -m -s resolves without needing the path to exist and without following symlinks. The
// expansion must therefore be purely textual, with relative inputs resolved against the current
// directory.
TEST(PathHelpers, ExpansionAgreesWithRealpathNoSymlinks) {
  const char* inputs[] = {"/a/b/../c",  "/a/./b/", "//a//b",     "/..",          "/../x",
                          "a/b/../../..", "a",     ".",          "./x/./y/..",   "/a/b/.",
                          "x/..y/.z",   "/x/...", "",            "../..",        "/"};
  for (const char* in : inputs) {
    std::string cmd = std::string("realpath -m -s -- '") + in + "' 2>/dev/null";
    // The empty input is compared with realpath of ".", so an empty name must expand to the
    // current directory.
    if (*in == 0) cmd = "realpath -m -s . 2>/dev/null";
    const ProcessResult realpath = RunShell(cmd);
    ASSERT_FALSE(realpath.timed_out);
    // Only the first output line is kept, which drops realpath's trailing newline.
    const std::string expected = realpath.out.substr(0, realpath.out.find('\n'));
    EXPECT_EQ(DaxExpandFileName(in), expected) << "input '" << in << "'";
  }
  EXPECT_EQ(DaxExpandFileNameW(u"/opt/app/sub/../x.cfg"), u"/opt/app/x.cfg");
}

TEST(ProgramDir, IsTheDirectoryOfThisExecutable) {
  std::string path = DaxGetProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  // The dir-with-slash plus the last path component rebuilds the full executable path. The plain
  // dir is that same string without its final slash.
  EXPECT_EQ(DaxGetProgramDirWithSlash() + path.substr(path.rfind('/') + 1), path);
  EXPECT_EQ(DaxGetProgramDir() + "/", DaxGetProgramDirWithSlash());
}

// DaxGetEnvTempDir is the same lookup without the program's directory.
TEST(TempDirLookup, FirstSetVariableDecidesElseProgramDir) {
  // Constructed first so every lookup below starts with all four variables unset; the destructor
  // restores them even when an expectation fails.
  EnvGuard guard;
  TempDir existing;
  const std::string prog = DaxGetProgramDirWithSlash();
  // With none set, the general lookup falls back to the program directory with slash, while the
  // env-only form returns empty.
  EXPECT_EQ(DaxGetTempDir(), prog);  // none set
  EXPECT_EQ(DaxGetEnvTempDir(), "");
  ::setenv("TMPDIR", (existing.path() + "//").c_str(), 1);
  // The doubled trailing slash on TMPDIR comes back as a single one.
  EXPECT_EQ(DaxGetTempDir(), existing.path() + "/");
  EXPECT_EQ(DaxGetEnvTempDir(), existing.path() + "/");
  ::setenv("TEMP", "/nonexistent/vek-temp", 1);
  ::setenv("TMP", existing.path().c_str(), 1);
  // TEMP is consulted before TMP and TMPDIR. Its missing directory makes both lookups give up on
  // the environment, even though TMP names one that exists.
  EXPECT_EQ(DaxGetTempDir(), prog);  // the first one found wins, even when missing
  EXPECT_EQ(DaxGetEnvTempDir(), "");
  ::setenv("TEMP", "", 1);
  // An empty TEMP is skipped, so TMP's existing directory is found.
  EXPECT_EQ(DaxGetTempDir(), existing.path() + "/");  // empty counts as unset
}

TEST(Directories, CreateForceRenameDelete) {
  TempDir dir;
  // A trailing slash is accepted on create. A second create fails with 17 and reports the name
  // exactly as given, slash included.
  EXPECT_EQ(DaxCreateDirNoRaise(dir / "x/"), 0);
  EXPECT_TRUE(Exists(dir / "x"));
  EXPECT_EQ(Message([&] { DaxCreateDir(dir / "x/"); }),
            "error [17] of creating directory \"" + (dir / "x/") + "\": File exists");

  // The empty path gives -1 and the root and existing directories give 0. Doubled and trailing
  // slashes inside a new path are tolerated while each level is made.
  EXPECT_EQ(DaxForceDirectoriesNoRaise(""), -1);
  EXPECT_EQ(DaxForceDirectoriesNoRaise("/"), 0);
  EXPECT_EQ(DaxForceDirectoriesNoRaise(dir.path()), 0);
  EXPECT_EQ(DaxForceDirectoriesNoRaise(dir / "p//q/r/"), 0);
  EXPECT_TRUE(Exists(dir / "p/q/r"));
  WriteFile(dir / "file", "x");
  // An existing file at the name gives EEXIST, and a file used as a parent gives ENOTDIR.
  EXPECT_EQ(DaxForceDirectoriesNoRaise(dir / "file"), EEXIST);
  EXPECT_EQ(DaxForceDirectoriesNoRaise(dir / "file/sub"), ENOTDIR);

  DaxRenameFile(dir / "file", dir / "renamed");
  EXPECT_TRUE(Exists(dir / "renamed"));
  EXPECT_EQ(Message([&] { DaxRenameFile(dir / "none", dir / "z"); }),
            "error [2] of renaming file/dir \"" + (dir / "none") + "\" to \"" + (dir / "z") +
                "\": No such file or directory");
  DaxDeleteFile(dir / "renamed");
  EXPECT_FALSE(Exists(dir / "renamed"));
  // Deleting a file that is already gone returns ENOENT without throwing.
  EXPECT_EQ(DaxDeleteFileNoRaise(dir / "renamed"), ENOENT);
}

TEST(Directories, RenameAcrossFileSystemsReportsTheCrossDeviceError) {
  // /dev/shm and /var/tmp are expected to be on different file systems, so rename cannot move
  // between them.
  TempDir shm("/dev/shm");
  TempDir tmp("/var/tmp");
  ASSERT_FALSE(shm.path().empty());
  WriteFile(shm / "f", "data");
  // Both forms report EXDEV rather than falling back to a copy, and the source keeps its data.
  EXPECT_EQ(DaxRenameFileNoRaise(shm / "f", tmp / "f"), EXDEV);
  EXPECT_EQ(Message([&] { DaxRenameFile(shm / "f", tmp / "f"); }),
            "error [18] of renaming file/dir \"" + (shm / "f") + "\" to \"" + (tmp / "f") +
                "\": Invalid cross-device link");
  EXPECT_EQ(ReadFile(shm / "f"), "data");
}

// Expected values: a plain file gives 0x20, a dot name adds 0x02 and mode 0444 adds 0x01. A
// directory gives 0x10 alone, and a symlink to a directory gives 0x00 because lstat looks at the
// link itself.
TEST(Attributes, BuiltFromLstat) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  WriteFile(dir / ".hidden", "x");
  WriteFile(dir / "ro", "x");
  ::chmod((dir / "ro").c_str(), 0444);
  ::mkdir((dir / "sub").c_str(), 0755);
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
  struct {
    const char* name;
    uint32_t attr;
  } cases[] = {{"plain", 0x20}, {".hidden", 0x22}, {"ro", 0x21}, {"sub", 0x10}, {"link", 0x00}};
  for (auto& c : cases) EXPECT_EQ(DaxGetFileAttributes(dir / c.name), c.attr) << c.name;
  EXPECT_EQ(Message([&] { DaxGetFileAttributes(dir / "none"); }),
            "error [2] of getting attributes of file \"" + (dir / "none") +
                "\": No such file or directory");
  // Setting 0x20 on the read-only file clears its 0x01, and setting 0x21 on the plain file makes
  // it read back 0x21, so that bit round-trips through the mode.
  EXPECT_EQ(DaxSetFileAttributesNoRaise(dir / "ro", 0x20), 0);
  EXPECT_EQ(DaxGetFileAttributes(dir / "ro"), 0x20u);
  EXPECT_EQ(DaxSetFileAttributesNoRaise(dir / "plain", 0x21), 0);
  EXPECT_EQ(DaxGetFileAttributes(dir / "plain"), 0x21u);
}

TEST(TextFile, LineEndsAcrossBufferBoundaries) {
  TempDir dir;
  // LF, CRLF, lone CR, and CR CR LF are all present. The last reads as "d" and then an empty line:
  // the first CR ends "d" and the CR LF pair ends the empty line.
  WriteFile(dir / "t", "a\nb\r\nc\rd\r\r\ne");
  const std::vector<std::string> expected = {"a", "b", "c", "d", "", "e"};
  // Buffers of 1, 2 and 3 bytes leave a CR at the end of a fill. A CR LF split across two reads
  // must still end only one line.
  for (size_t buffer : {1u, 2u, 3u, 4096u}) {
    TDaxTextFile f;
    DaxResetTextBuffered(f, dir / "t", buffer);
    EXPECT_TRUE(CloseOnExec(f.Descriptor()));
    std::vector<std::string> lines;
    while (!DaxTextEof(f)) {
      std::string line;
      DaxTextReadLine(f, line);
      lines.push_back(line);
    }
    EXPECT_EQ(lines, expected) << "buffer " << buffer;
    EXPECT_EQ(DaxCloseTextFile(f), 0);
  }
  WriteFile(dir / "empty", "");
  TDaxTextFile f;
  DaxResetText(f, dir / "empty");
  // An empty file is already at its end before any read.
  EXPECT_TRUE(DaxTextEof(f));
  // Opening a directory for reading fails at open time with 21 and the open-error class.
  EXPECT_EQ(Message([&] { DaxResetText(f, dir.path()); }),
            "open:error [21] of opening file \"" + dir.path() + "\": Is a directory");
}

TEST(TextFile, WritingThroughTheBufferAppendAndErrors) {
  TempDir dir;
  TDaxTextFile f;
  // A 3-byte buffer makes both writes cross several flushes; the close writes what is left.
  DaxCreateTextBuffered(f, dir / "w", 3);
  EXPECT_TRUE(CloseOnExec(f.Descriptor()));
  DaxTextWriteBytes(f, "hello ", 6);
  DaxTextWriteBytes(f, "world", 5);
  EXPECT_EQ(DaxCloseTextFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "w"), "hello world");

  // Assign only sets the name. DaxAppendText then opens that file and writes after the existing
  // text without truncating.
  f.Assign(dir / "w");
  DaxAppendText(f);
  DaxTextWriteBytes(f, "!", 1);
  DaxCloseTextFile(f);
  EXPECT_EQ(ReadFile(dir / "w"), "hello world!");

  EXPECT_EQ(DaxAppendOrCreateTextNoRaise(f, dir / "new"), 0);
  DaxTextWriteBytes(f, "n", 1);
  DaxCloseTextFile(f);
  EXPECT_EQ(ReadFile(dir / "new"), "n");

  // Append does not create, so a missing file fails with the open-error class.
  f.Assign(dir / "missing");
  EXPECT_EQ(Message([&] { DaxAppendText(f); }),
            "open:error [2] of opening file \"" + (dir / "missing") +
                "\": No such file or directory");
  // A file reset for reading refuses writes with 9, and the contents stay unchanged.
  DaxResetText(f, dir / "w");
  EXPECT_EQ(Message([&] { DaxTextWriteBytes(f, "x", 1); }),
            "error [9] of writing file \"" + (dir / "w") + "\": Bad file descriptor");
  DaxCloseTextFile(f);
  EXPECT_EQ(ReadFile(dir / "w"), "hello world!");
}

TEST(TextFile, LongNamesOpenExactlyThatFile) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 600) deep += "/" + std::string(60, 'd');
  // The directory path passes 600 characters in 60-character segments and the file name itself is
  // 200 characters.
  ASSERT_EQ(DaxForceDirectoriesNoRaise(deep), 0);
  std::string name = deep + "/" + std::string(200, 'f');
  TDaxTextFile f;
  DaxCreateText(f, name);
  DaxTextWriteBytes(f, "long", 4);
  DaxCloseTextFile(f);
  EXPECT_EQ(ReadFile(name), "long");
  // No file at the 255-character prefix shows the long name was used whole rather than cut short.
  EXPECT_FALSE(Exists(name.substr(0, 255)));
}

TEST(BinaryFile, ModesAndCopyData) {
  TempDir dir;
  WriteFile(dir / "src", std::string(1000, 'z') + "end");
  TDaxBinaryFile src, dst;
  // Mode 0 opens the source so it can be read, and the descriptor gets close-on-exec.
  DaxResetBinary(src, dir / "src", 0);
  EXPECT_TRUE(CloseOnExec(src.Descriptor()));
  DaxRewriteBinary(dst, dir / "dst");
  char buf[7];
  // A zero size and a null buffer are each rejected with their own message before any data moves.
  EXPECT_EQ(Message([&] { DaxCopyFileData(src, dst, 10, buf, 0); }), "invalid buffer size");
  EXPECT_EQ(Message([&] { DaxCopyFileData(src, dst, 10, nullptr, 7); }), "invalid buffer");
  // Asking for 1 MiB copies only the 1003 bytes there are, 7 at a time, and still returns 0.
  EXPECT_EQ(DaxCopyFileData(src, dst, 1 << 20, buf, sizeof buf), 0);  // more than there is
  DaxCloseBinaryFile(dst);
  EXPECT_EQ(ReadFile(dir / "dst"), std::string(1000, 'z') + "end");

  // A write-only open cannot read, and the mode is per file.
  DaxResetBinary(dst, dir / "dst", 1);
  size_t n = 0;
  // Reopened with mode 1, dst cannot be read and gives EBADF. src keeps its own mode and can still
  // be read.
  EXPECT_EQ(DaxBlockReadNoRaise(dst, buf, 1, n), EBADF);
  // Seeking src to 1000 leaves just "end", so the read returns 3 bytes in n.
  EXPECT_EQ(DaxSeekBinaryNoRaise(src, 1000), 0);
  EXPECT_EQ(DaxBlockReadNoRaise(src, buf, sizeof buf, n), 0);
  EXPECT_EQ(std::string(buf, n), "end");
  // Mode 3 is rejected with EINVAL.
  EXPECT_EQ(DaxResetBinaryNoRaise(src, dir / "src", 3), EINVAL);
}

TEST(CopyFile, FailedCopyLeavesNoDestination) {
  TempDir dir;
  char buf[64];
  ::mkdir((dir / "adir").c_str(), 0755);
  // Opening a directory works, reading it fails after the destination exists.
  EXPECT_EQ(DaxCopyFileNoRaise(dir / "adir", dir / "out", buf, sizeof buf), EISDIR);
  // The destination exists when reading the directory fails, and it must be removed again. A
  // missing source fails before anything is created.
  EXPECT_FALSE(Exists(dir / "out"));
  EXPECT_EQ(DaxCopyFileNoRaise(dir / "none", dir / "out", buf, sizeof buf), ENOENT);
  EXPECT_FALSE(Exists(dir / "out"));
  WriteFile(dir / "secret", "pw");
  ::chmod((dir / "secret").c_str(), 0600);
  // The copy takes the source's 0600 mode instead of a wider default.
  EXPECT_EQ(DaxCopyFileNoRaise(dir / "secret", dir / "copy", buf, sizeof buf), 0);
  struct stat st {};
  ::stat((dir / "copy").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dir / "copy"), "pw");

  // Bits the umask withholds are not granted by a permissive source.
  WriteFile(dir / "open", "x");
  ::chmod((dir / "open").c_str(), 0666);
  // Under umask 022 a 0666 source yields 0644, so the source mode passes through the umask.
  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(DaxCopyFileNoRaise(dir / "open", dir / "copy2", buf, sizeof buf), 0);
  ::umask(old_mask);
  ::stat((dir / "copy2").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Listing, FindFilesMatchesMasksAndSkipsDirectories) {
  TempDir dir;
  for (const char* n : {"a.wav", "b.wav", ".c.wav", "d.txt", "e.wav2"}) WriteFile(dir / n, "");
  ::mkdir((dir / "f.wav").c_str(), 0755);
  std::vector<std::string> found;
  // The mask matches the hidden .c.wav too, but not e.wav2, d.txt or the directory f.wav. Results
  // are full paths, compared as a set because no order is promised.
  EXPECT_EQ(DaxFindFiles(dir.path(), "*.wav", kDaxAttrAnyFile, found), 0);
  std::set<std::string> got(found.begin(), found.end());
  EXPECT_EQ(got, (std::set<std::string>{dir / "a.wav", dir / "b.wav", dir / ".c.wav"}));
  found.clear();
  // With 0x21 the hidden .c.wav is not admitted and "?" takes exactly one character, leaving a.wav
  // and b.wav.
  EXPECT_EQ(DaxFindFiles(dir.path(), "?.wav", 0x21, found), 0);  // hidden ones not admitted
  EXPECT_EQ(found.size(), 2u);
  // A missing directory returns 3.
  EXPECT_EQ(DaxFindFiles(dir / "none", "*", kDaxAttrAnyFile, found), 3);

  struct {
    const char* name;
    const char* mask;
    bool match;
  } masks[] = {{"abc", "*", true},   {"abc", "a?c", true}, {"abc", "a*c*", true},
               {"abc", "*b", false}, {"", "*", true},      {"aXbXc", "a*b*c", true},
               {"ab", "a?b", false}, {"a.b", "*.*", true}};
  // "*" matches any run including none and "?" exactly one character. The whole name must match,
  // so "*b" fails on "abc" while "a*c*" matches.
  for (auto& m : masks) EXPECT_EQ(DaxMatchesMask(m.name, m.mask), m.match) << m.name << m.mask;
}

TEST(RecursiveCopyDelete, CopiesTreesAndNeverFollowsLinks) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "precious", "keep");
  ::mkdir((dir / "src").c_str(), 0755);
  ::mkdir((dir / "src/sub").c_str(), 0700);
  WriteFile(dir / "src/one", "1");
  WriteFile(dir / "src/.hidden", "h");
  WriteFile(dir / "src/sub/two", "2");
  // dirlink points at a directory outside the tree and filelink at a file there; the copy must
  // recreate both as links.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "src/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (dir / "src/filelink").c_str()), 0);
  ::mkdir((dir / "dst").c_str(), 0755);

  // The source's trailing slash still copies the directory itself, placing it as dst/src.
  EXPECT_EQ(DaxCopyDirectory(dir / "src/", dir / "dst"), 0);
  EXPECT_EQ(ReadFile(dir / "dst/src/one"), "1");
  EXPECT_EQ(ReadFile(dir / "dst/src/.hidden"), "h");
  EXPECT_EQ(ReadFile(dir / "dst/src/sub/two"), "2");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "dst/src/dirlink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((dir / "dst/src/sub").c_str(), &st), 0);
  // sub keeps its 0700 mode in the copy.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(Exists(dir / "dst/src/dirlink/precious/x"));
  // A link as the copied directory itself is not followed.
  EXPECT_EQ(DaxCopyDirectory(dir / "src/dirlink", dir / "dst"), ENOTDIR);
  // A missing source gives ENOENT, while a link given as the source directory gives ENOTDIR.
  EXPECT_EQ(DaxCopyDirectory(dir / "none", dir / "dst"), ENOENT);
  // Copying again into the existing tree: a link planted there is refused,
  // not written through.
  ASSERT_EQ(DaxForceDirectoriesNoRaise(dir / "dst2/src"), 0);
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (dir / "dst2/src/one").c_str()), 0);
  // The link planted at dst2/src/one makes the second copy fail with ELOOP instead of writing "1"
  // through it into precious.
  EXPECT_EQ(DaxCopyDirectory(dir / "src", dir / "dst2"), ELOOP);
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");

  // Delete: the links go, what they point at stays.
  EXPECT_EQ(DaxDeleteDirectory(dir / "src"), 0);
  // Deleting src removed its links without touching what they pointed at.
  EXPECT_FALSE(Exists(dir / "src"));
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");
  // A link in place of the directory: nothing behind it is cleared.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "top").c_str()), 0);
  // Clearing through a link to a directory returns 3 and leaves the target's files.
  EXPECT_EQ(DaxClearDirectory(dir / "top"), 3);
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");

  // Empty, root and slash-only names are refused with 3, like a missing directory. /tmp still
  // existing shows nothing under the root was removed.
  EXPECT_EQ(DaxDeleteDirectory(""), 3);
  EXPECT_EQ(DaxDeleteDirectory("/"), 3);
  EXPECT_EQ(DaxDeleteDirectory("//"), 3);
  EXPECT_EQ(DaxDeleteDirectory(dir / "none"), 3);
  EXPECT_TRUE(Exists("/tmp"));
}

// A script's private folder: nobody else can enter it, and clearing it as
// root removes links, never what they point at.
TEST(UniqueNames, PrivateTempDirIsClearedWithoutFollowingLinks) {
  TempDir dir, outside;
  WriteFile(outside / "precious", "keep");
  std::string name;
  int fd = -1;
  // The folder is named "." plus the prefix plus 10 characters, 13 in all. It is made with mode
  // 0700 and returned with a descriptor marked close-on-exec.
  ASSERT_EQ(DaxCreatePrivateTempDir(dir.path(), "fx", name, fd), 0);
  EXPECT_EQ(name.rfind(".fx", 0), 0u);
  EXPECT_EQ(name.size(), 13u);
  EXPECT_TRUE(CloseOnExec(fd));
  const std::string folder = dir / name;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::mkdir((folder + "/sub").c_str(), 0755);
  ::mkdir((folder + "/sub/deeper").c_str(), 0755);
  WriteFile(folder + "/sub/deeper/file", "x");
  WriteFile(folder + "/.out", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (folder + "/sub/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (folder + "/filelink").c_str()), 0);

  // Clearing through the descriptor empties nested folders and hidden files and unlinks both
  // links. rmdir then succeeding proves the folder is empty.
  EXPECT_EQ(DaxClearDirectoryAt(fd), 0);
  ::close(fd);
  EXPECT_EQ(::rmdir(folder.c_str()), 0) << "not emptied";
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");
  // The system's own error, which the caller's line names.
  EXPECT_EQ(DaxCreatePrivateTempDir(dir / "none", "fx", name, fd), ENOENT);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(DaxCreatePrivateTempDir(outside / "precious", "fx", name, fd), ENOTDIR);
  EXPECT_EQ(fd, -1);
}

TEST(UniqueNames, TenBase36CharactersAndFreeTempNames) {
  std::set<std::string> seen;
  for (uint32_t i = 0; i < 200; ++i) {
    // Every name has 10 characters from 0-9 and A-Z. Over 200 different inputs, more than 190
    // distinct names are required.
    std::string n = DaxMakeUniqueName(i, i * 7, "s1", "s2");
    ASSERT_EQ(n.size(), 10u);
    for (char c : n) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << n;
    seen.insert(n);
  }
  EXPECT_GT(seen.size(), 190u);  // a, b feed the hash

  TempDir dir;
  std::string name;
  // The name is only chosen, not created: 13 characters starting with ".fi", and no file exists
  // under it. A missing directory returns 3.
  EXPECT_EQ(DaxMakeUniqueTempFileName(dir.path(), "fi", name), 0);
  EXPECT_EQ(name.rfind(".fi", 0), 0u);
  EXPECT_EQ(name.size(), 13u);
  EXPECT_FALSE(Exists(dir / name));
  EXPECT_EQ(DaxMakeUniqueTempFileName(dir / "none", "fi", name), 3);

  std::set<std::string> created;
  for (int i = 0; i < 20; ++i) {
    // Each call creates a regular file with mode 0600, and 20 calls must give 20 different names.
    ASSERT_EQ(DaxCreateUniqueTempFile(dir.path(), "fo", name), 0);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    created.insert(name);
  }
  EXPECT_EQ(created.size(), 20u);
}

namespace {

// The log's open: what lies at the name, and what the open must leave.
TEST(LogFileOpen, AppendsToARegularFileOnlyAndCreatesItOwnerOnly) {
  TempDir dir;
  const std::string log = dir / "log";
  const std::string target = dir / "target";
  // Each case plants something at the log name and checks the result code. On 0 the test appends
  // and checks the content and mode. Otherwise nothing may be open, the target must be intact, and
  // the dangling link's target must not have been created.
  struct Case {
    const char* name;
    std::function<void()> plant;
    int code;
  } cases[] = {
      {"missing: created", [] {}, 0},
      {"existing: appended", [&] { WriteFile(log, "old\n"); }, 0},
      {"link to a file", [&] { ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0); }, ELOOP},
      {"dangling link", [&] { ASSERT_EQ(::symlink((dir / "none").c_str(), log.c_str()), 0); }, ELOOP},
      {"pipe without reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, kDaxErrNotRegularFile},
      {"link to a device", [&] { ASSERT_EQ(::symlink("/dev/null", log.c_str()), 0); }, ELOOP},
      {"folder", [&] { ASSERT_EQ(::mkdir(log.c_str(), 0700), 0); }, EISDIR},
  };
  // Umask 0 makes a new log's 0600 come from the open itself, not from a mask.
  const mode_t old_mask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the previous case left at the log name, whether file, link, pipe or folder.
    RunShell("rm -rf '" + log + "'");
    WriteFile(target, "target\n");
    ::chmod(target.c_str(), 0644);
    c.plant();
    const bool existed = Exists(log);
    // An existing regular log is set to 0644 so the check can show the open kept that mode.
    if (existed && c.code == 0) ::chmod(log.c_str(), 0644);
    TDaxTextFile f;
    ASSERT_EQ(DaxOpenLogTextNoRaise(f, log), c.code);
    if (c.code == 0) {
      DaxTextWriteBytes(f, "new\n", 4);
      EXPECT_EQ(DaxCloseTextFile(f), 0);
      EXPECT_EQ(ReadFile(log), existed ? "old\nnew\n" : "new\n");
      struct stat st {};
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      // Never truncated, an existing file's mode kept, a new one 0600.
      EXPECT_EQ(st.st_mode & 0777, existed ? 0644u : 0600u);
    } else {
      EXPECT_FALSE(f.IsOpen());
      EXPECT_EQ(ReadFile(target), "target\n");
      EXPECT_FALSE(Exists(dir / "none"));
      // Every refused kind except the folder must also throw the not-regular-file text from the
      // raising form.
      if (c.code != EISDIR) {
        EXPECT_EQ(Message([&] { DaxOpenLogText(f, log); }),
                  "error [" + std::to_string(c.code) + "] of opening or creating file \"" + log +
                      "\": not a regular file (a symbolic link, a pipe or a device): the log is "
                      "written only to a regular file");
      }
    }
  }
  ::umask(old_mask);
  // A device named directly.
  TDaxTextFile f;
  // A device named directly, not through a link, is refused as not a regular file.
  EXPECT_EQ(DaxOpenLogTextNoRaise(f, "/dev/null"), kDaxErrNotRegularFile);
}

// In a folder every user may write to, a second name of a file is refused:
// another user could have linked a file there they may not write, and the
// log would be appended to it. Elsewhere a linked log is its owner's doing.
TEST(LogFileOpen, InASharedFolderAFileWithOtherNamesIsRefused) {
  TempDir dir;
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // Mode 01777 makes the folder writable by every user with the sticky bit set.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string target = dir / "target";
  WriteFile(target, "target\n");
  ASSERT_EQ(::link(target.c_str(), (shared + "/log").c_str()), 0);
  TDaxTextFile f;
  // The hard link gives the target a second name inside the shared folder. The log open returns
  // the linked-file code and opens nothing.
  EXPECT_EQ(DaxOpenLogTextNoRaise(f, shared + "/log"), kDaxErrLinkedFile);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(Message([&] { DaxOpenLogText(f, shared + "/log"); }),
            "error [-4] of opening or creating file \"" + shared +
                "/log\": a file with other names (hard links) in a folder others may write to: the log is "
                "written only to a file of its own");
  EXPECT_EQ(ReadFile(target), "target\n");

  ASSERT_EQ(::link(target.c_str(), (dir / "log").c_str()), 0);
  // The same kind of hard link in dir, which others cannot write to, is accepted, and the append
  // lands in the target.
  ASSERT_EQ(DaxOpenLogTextNoRaise(f, dir / "log"), 0);
  DaxTextWriteBytes(f, "new\n", 4);
  EXPECT_EQ(DaxCloseTextFile(f), 0);
  EXPECT_EQ(ReadFile(target), "target\nnew\n");
}

}  // namespace
