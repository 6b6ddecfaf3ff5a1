/*
 * Reads the command line and runs the start-up steps that fill the program object: the program and
 * current directories, the configuration (or only audio defaults when none is given), its checks,
 * the backup server, the debug marker, and the log and PID file names. Each step runs inside
 * StartupStep, so its error is printed and the later steps still run. A failed setup check, or a
 * configuration that did not load for the PID-file and log-file commands, goes to
 * FatalStartupError instead. ProcessCommandLine attaches stdout and stderr before anything else,
 * so every step can print.
 */
#include "app/startup.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <vector>

#include "app/command_line.h"
#include "app/config_reader.h"
#include "app/program.h"
#include "app/setup_validation.h"
#include "engine/cli_backup_file.h"
#include "foundation/charset.h"
#include "foundation/exception.h"
#include "foundation/fileutils.h"
#include "foundation/paths.h"
#include "foundation/tags.h"
#include "foundation/types.h"
#include "net/idn.h"

namespace {

std::u16string Uni(const std::string& text) { return DaxSysToUnicodeProc(text); }

// One step of the start-up block: an error is shown and the next step runs.
template <class F>
void StartupStep(TVEKProgram& p, F&& step) {
  // Only Exception and std::exception are caught and printed; any other throw leaves the whole
  // start-up.
  try {
    step();
  } catch (const Exception& e) {
    p.PrintOut(u"ERROR: " + Uni(e.ClassName()) + u": " + Uni(e.Message()));
  } catch (const std::exception& e) {
    p.PrintOut(u"ERROR: Exception: " + Uni(e.what()));
  }
}

// The backup server a former version kept in "backupserver.dat": moved into
// the backup-server file when it belongs to the configured server.
void TakeLegacyBackupFile(TVEKProgram& p) {
  const TVEKSetupData& s = p.Setup;
  const std::string name = VekFileInWriteDir("backupserver.dat", s.System);
  std::ifstream in(name, std::ios::binary);
  if (!in) return;
  std::string lines[3];
  // A file with fewer than three lines is ignored and left on disk.
  for (std::string& line : lines)
    if (!std::getline(in, line)) return;
  in.close();
  const std::u16string main = DaxTrimW(Uni(lines[0]));
  const std::u16string host = DaxTrimW(Uni(lines[1]));
  int32_t port = 0;
  // The entry is taken only when its first line names the configured server and port, so a stale
  // file from another server is ignored.
  if (main != VekHostPortText(s.Server.ServerAddress, s.Server.ServerPort)) return;
  if (!VekIsCleanHostName(host)) return;
  if (!DaxTryStrToIntW(DaxTrimW(Uni(lines[2])), port) || port < 1 || port > 65535) return;
  VekBackupFileStore(s.System, s.Server.ServerAddress, host, s.Server.ServerPort, port);
  p.BackupFound = true;
  p.BackupHost = host;
  p.BackupPort = port;
  // The old file is deleted only after the store returned; if the store raises, the file stays for
  // the next start.
  DaxDeleteFile(name);
}

// What did not load counts as empty, for the checks and the file names.
void ForgetConfiguration(TVEKProgram& p) {
  // Clears whatever a partial load left, then restores the defaults and directories that
  // VekRunStartupSteps set before loading.
  p.Setup = TVEKSetupData{};
  VekAudioDefaults(p.Setup.Audio);
  p.Setup.System.ProgramDir = p.ProgramDir;
  p.Setup.System.StartDir = p.CurrentDir;
}

void LoadConfiguration(TVEKProgram& p) {
  bool loaded = false;
  std::vector<std::u16string> warnings;
  StartupStep(p, [&] {
    // A blank or all-space name falls back to the default file, resolved against the program
    // directory.
    if (DaxTrimW(p.ConfigFileName).empty()) p.ConfigFileName = u"vekconsole.cfg.unix";
    p.ConfigFileName = DaxResolvePath(p.ConfigFileName, p.ProgramDir);
    VekLoadConfig(p.ConfigFileName, p.Setup, p.CurrentDir, p.ProgramDir, &warnings);
    // Set only once VekLoadConfig returned, so a charset error after it still counts as a loaded
    // configuration.
    loaded = true;
    if (!p.Setup.System.CharsetName.empty()) DaxSetSystemCharset(p.Setup.System.CharsetName);
  });
  // Warnings gathered before a failed load are still shown.
  for (const std::u16string& warning : warnings) p.PrintOut(u"WARNING: " + warning);
  if (loaded) return;
  ForgetConfiguration(p);
  // The commands that skip the checks would go on with the default names:
  // a PID file perhaps a running daemon's, names a script would take for
  // the station's own.
  switch (p.Code) {
    case cmd_Stop:
    case cmd_DeletePidFile:
    case cmd_ReopenLog:
      p.FatalStartupError(u"Configuration not loaded: the PID file is left alone");
    case cmd_PidFileName:
      p.FatalStartupError(u"Configuration not loaded: its PID-file name is unknown");
    case cmd_LogFileName:
      p.FatalStartupError(u"Configuration not loaded: its LOG-file name is unknown");
    default:
      break;
  }
}

}  // namespace

std::u16string VekPidFileName(const TVEKSystemParameters& system) {
  // A setup without a program directory resolves against the running program's own directory.
  return VekResolveFileNameInDir(system.PidFile, u"vekclient.pid", u"/var/run",
                                 system.ProgramDir.empty() ? VekProgramDirW() : system.ProgramDir);
}

std::u16string VekLogFileName(const TVEKSystemParameters& system) {
  return VekResolveFileNameDef(system.LogFile, u"vekclient.log",
                               system.ProgramDir.empty() ? VekProgramDirW() : system.ProgramDir);
}

void ProcessCommandLine(TVEKProgram& p, int argc, char** argv) {
  p.Output.AttachDescriptor(STDOUT_FILENO, "stdout");
  p.Error.AttachDescriptor(STDERR_FILENO, "stderr");
  VekReadCommandLine(p, argc, argv);
  VekRunStartupSteps(p);
}

void VekRunStartupSteps(TVEKProgram& p) {
  p.BackupFound = false;
  p.Debug = false;
  p.ProgramDir = VekProgramDirW();
  char cwd[PATH_MAX];
  // When getcwd fails, the program directory stands in as the start directory.
  p.CurrentDir = getcwd(cwd, sizeof cwd) ? Uni(cwd) : p.ProgramDir;
  p.Setup.System.ProgramDir = p.ProgramDir;
  p.Setup.System.StartDir = p.CurrentDir;

  if (!p.HasConfig)
    VekAudioDefaults(p.Setup.Audio);
  else
    LoadConfiguration(p);
  // cf_NoValidation skips both the setup check and the writability probe.
  if (p.HasConfig && (p.Flags & cf_NoValidation) == 0) {
    // A configuration that did not load is checked as an empty one.
    const std::u16string error = VekFirstSetupError(p.Setup);
    if (!error.empty()) p.FatalStartupError(error);
    StartupStep(p, [&] { DaxCheckWritable(VekFileInWriteDir("filename", p.Setup.System)); });
  }
  if (p.HasConfig) {
    StartupStep(p, [&] {
      p.BackupFound = VekBackupFileLookup(p.Setup.System, p.Setup.Server.ServerAddress,
                                          p.Setup.Server.ServerPort, p.BackupHost, p.BackupPort);
      // The legacy file is consulted only when the current backup-server file has no entry for
      // this server.
      if (!p.BackupFound) TakeLegacyBackupFile(p);
    });
  }
  StartupStep(p, [&] {
    p.Debug = VekFileExists(DaxUnicodeToSys(DaxIncludeTrailingSlashW(p.ProgramDir) + u".debug"));
  });
  StartupStep(p, [&] {
    p.LogFileName = VekLogFileName(p.Setup.System);
    // Opening and closing the log here reports an unwritable log at start rather than at the first
    // line.
    if (p.LogToFile) {
      const std::string name = DaxUnicodeToSys(p.LogFileName);
      DaxCheckWritable(name);
      TDaxTextFile probe;
      DaxOpenLogText(probe, name);
      DaxCloseTextFile(probe);
    }
  });
  // Computed last, from the configuration or from its emptied defaults when it did not load.
  StartupStep(p, [&] { p.PidFileName = VekPidFileName(p.Setup.System); });
}
