/*
 * Turns file and directory settings into absolute paths and probes whether a file can be created.
 * DaxResolvePath is the common step: the write and temp directory helpers strip trailing slashes
 * and resolve the result against the configured or actual program directory, and the name helpers
 * first fall back to a default. The overloads taking the system record differ from the string ones
 * only in where the program directory comes from.
 */
#include "foundation/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "foundation/charset.h"
#include "foundation/setup_data.h"
#include "foundation/types.h"

std::u16string DaxResolvePath(const std::u16string& path, const std::u16string& base) {
  // Kind 0 is joined to the base and expanded, kind 1 is expanded alone, kind 2 is returned as is,
  // and any other kind raises.
  switch (DaxGetPathKind(path)) {
    case 0:
      return DaxExpandFileNameW(DaxIncludeTrailingSlashW(base) + path);
    case 2:
      return path;
    case 1:
      return DaxExpandFileNameW(path);
    default:
      throw Exception("Unknown relative path");
  }
}

std::u16string VekResolveFileNameDef(const std::u16string& name, const std::u16string& def,
                                     const std::u16string& base) {
  std::u16string n = DaxTrimW(name);
  if (n.empty()) n = def;
  return DaxResolvePath(n, base);
}

std::u16string VekResolveFileNameInDir(const std::u16string& name, const std::u16string& def,
                                       const std::u16string& bare_dir,
                                       const std::u16string& base) {
  std::u16string n = DaxTrimW(name);
  if (n.empty()) n = def;
  // Only a name without '/' goes to bare_dir, so "a.log" lands there while "sub/a.log" resolves
  // below base.
  if (n.find(u'/') == std::u16string::npos) return DaxResolvePath(n, bare_dir);
  return DaxResolvePath(n, base);
}

std::u16string VekProgramDirW() { return DaxHookSysToUnicode(DaxGetProgramDir()); }

namespace {

std::u16string WriteDirIn(const std::u16string& setting, const std::u16string& program) {
  std::u16string dir = setting.empty() ? program : setting;
  std::u16string stripped = DaxExcludeTrailingSlashesW(dir);
  // A setting of only slashes strips to nothing and must stay the root; an empty setting with an
  // empty program directory stays empty.
  if (stripped.empty() && !dir.empty()) stripped = u"/";
  return DaxResolvePath(stripped, program);
}

std::u16string TempDirIn(const std::u16string& setting, const std::u16string& program) {
  // An unset temp directory comes from the system unresolved, keeping its own form.
  if (setting.empty()) return DaxHookSysToUnicode(DaxGetTempDir());
  std::u16string stripped = DaxExcludeTrailingSlashesW(setting);
  if (stripped.empty()) stripped = u"/";
  return DaxResolvePath(stripped, program);
}

std::string FileIn(const std::string& name, const std::u16string& write_dir) {
  if (name.empty()) throw Exception("no file name");
  return DaxIncludeTrailingSlash(DaxHookUnicodeToSys(write_dir)) + name;
}

std::u16string ProgramDirOf(const TVEKSystemParameters& system) {
  return system.ProgramDir.empty() ? VekProgramDirW() : system.ProgramDir;
}

}  // namespace

std::u16string VekWriteDir(const std::u16string& write_dir_setting) {
  return WriteDirIn(write_dir_setting, VekProgramDirW());
}

std::u16string VekTempDir(const std::u16string& temp_dir_setting) {
  return TempDirIn(temp_dir_setting, VekProgramDirW());
}

std::string VekFileInWriteDir(const std::string& name, const std::u16string& write_dir_setting) {
  if (name.empty()) throw Exception("no file name");
  return FileIn(name, VekWriteDir(write_dir_setting));
}

std::u16string VekWriteDir(const TVEKSystemParameters& system) {
  return WriteDirIn(system.WriteDir, ProgramDirOf(system));
}

std::u16string VekTempDir(const TVEKSystemParameters& system) {
  return TempDirIn(system.TempDir, ProgramDirOf(system));
}

std::string VekConfiguredTempDir(const TVEKSystemParameters& system) {
  // Unlike VekTempDir, no fallback: an unset setting gives an empty string.
  if (system.TempDir.empty()) return std::string();
  return DaxHookUnicodeToSys(VekTempDir(system));
}

std::string VekFileInWriteDir(const std::string& name, const TVEKSystemParameters& system) {
  if (name.empty()) throw Exception("no file name");
  return FileIn(name, VekWriteDir(system));
}

void DaxCheckWritable(const std::string& name) {
  // A probe of a name of its own, made afresh (O_EXCL): whatever another
  // user put at a fixed name (a link, a pipe whose open would wait for a
  // reader, a second name of a file) is never opened.
  std::string probe = name + ".$tmp$XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  // A zero errno is replaced by -1 so the error check always sees a nonzero code.
  if (fd < 0) DaxCheckFileCreateError(errno != 0 ? errno : -1, name);
  int code = DaxWriteAllNoRaise(fd, "1\n", 2);
  // Delayed write errors (a full disk, a network file system) show at close.
  if (::close(fd) != 0 && code == 0) code = errno != 0 ? errno : -1;
  // The probe is deleted before the write error is raised, so it is removed on both paths.
  DaxDeleteFileNoRaise(probe);
  DaxCheckFileWriteError(code, name);
}
