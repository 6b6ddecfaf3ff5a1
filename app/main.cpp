// vekclient: the console program. Reads the command word, loads and checks
// the configuration, becomes a daemon when asked, hands signals to a thread
// of their own, opens the log, creates the runner and dispatches the command.
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/daemon.h"
#include "app/dispatch.h"
#include "app/program.h"
#include "app/run.h"
#include "app/signals.h"
#include "app/startup.h"
#include "engine/mngr.h"
#include "foundation/charset.h"
#include "foundation/exception.h"

namespace {

// The line of an exception that ends the program with exit code 3.
std::u16string FailureLine(const std::exception& e) { return DaxSysToUnicodeProc(DaxExceptionText(e)); }

// On the error output, and on standard error too when the log took that
// over: whoever started the program sees why it ended.
void ShowFailure(TVEKProgram& program, const std::u16string& line) {
  program.RestoreStdErr();
  program.PrintErr(line);
  if (program.Output.IsLog()) program.Error.WriteLines(u"", {line});
}

// The program from the command line to its exit code. `failure`: the line
// of an exception that ended it (exit code 3).
int VekClientProgram(TVEKProgram& program, int argc, char** argv, std::u16string& failure) {
  ProcessCommandLine(program, argc, argv);
  if (program.Code == cmd_Daemon) VekBecomeDaemon(program);
  // Raises when no thread can be had: main() reports it.
  TVEKSignalThread signals(program);

  if (program.LogToFile) {
    try {
      program.Output.OpenLog(DaxUnicodeToSys(program.LogFileName));
    } catch (...) {
      signals.Stop();
      VekDeleteOwnPidFile(program);
      return 6;
    }
  }

  std::unique_ptr<TVEKRun> runner;
  int code = 3;
  try {
    if (program.Light)
      runner = std::make_unique<TVEKRun>(program.Setup, &program.Output);
    else
      runner = std::make_unique<TVEKRun>(program.Options, program.Setup, program.ConfigFileName,
                                         &program.Output, program.Debug);
    // A stop the program starts itself (the sound card failed, the engine
    // ended) is bounded as a signal's stop is.
    if (TVEKManager* engine = runner->Engine()) engine->SetOnStopping([&signals] { signals.BoundStop(); });
    signals.PublishRunner(runner.get());
    if (program.Code == cmd_Daemon) program.DaemonReport.Send(0);
    code = VekRunCommand(program, *runner, signals);
  } catch (const std::exception& e) {
    // Written before the clean-up closes the log, with standard error back.
    failure = FailureLine(e);
    ShowFailure(program, failure);
  }
  program.RestoreStdErr();
  if (program.Output.File()) program.Output.File()->FlushNoRaise();
  signals.PublishRunner(nullptr);
  runner.reset();
  signals.Stop();
  if (program.LogToFile) program.Output.Close();
  VekDeleteOwnPidFile(program);
  return failure.empty() ? code : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread or fork: every thread inherits the blocked set, so
  // only the signal thread ever takes these signals.
  VekBlockHandledSignals();
  DaxInitSystemCharset();
  // Static, as the files it holds must be: a start-up error ends the
  // process with std::exit, which still flushes and closes them.
  static TVEKProgram program;
  std::u16string failure;
  int code = 3;
  try {
    code = VekClientProgram(program, argc, argv, failure);
  } catch (const std::exception& e) {
    // A thread or memory the start could not have outside the run's own
    // block (the signal thread, the start-up steps).
    failure = FailureLine(e);
    ShowFailure(program, failure);
    VekDeleteOwnPidFile(program);
  }
  // A daemon's parent hears of the failure once the PID file is gone.
  program.DaemonReport.Send(code, failure);
  return code;
}
