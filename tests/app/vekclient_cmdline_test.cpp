// The program's command line, start-up checks and PID-file commands, run as
// a child process.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_files.h"
#include "support/vekclient_rig.h"

namespace vektest {
namespace {

// The help text line by line; tests compare the whole of standard output against it exactly, so
// any change to the program's help must be mirrored here.
const std::vector<std::string> kHelp = {
    " help - this help",
    " audio - list of supported audio devices",
    " audioconfig - list of supported audio devices; for configuration file",
    " audiolevel [configfilename] - check audio system perfomance with settings from "
    "configuration file",
    " radio - list of supported interfaces for radio",
    " checkrate audiodevicename - check samplerates for certain audio device",
    " checkrateconfig [configfilename] - check samplerates for audio devices from "
    "configuration file",
    " checkinput:interfacetype:devicename[:inputwire] [configfilename] - check input wires; "
    "input audio must be set",
    "     example: checkinput:COM:/dev/ttyS0",
    "     example: checkinput:COM:/dev/ttyUSB0:CTS",
    "     example: checkinput:VOX:250",
    " debug [configfilename] - debug running",
    " nostdout [configfilename] - debug running without stdout",
    " register [configfilename] - [re]register VEK account",
    " logfilename [configfilename] - show LOG-file name",
    " daemon [configfilename] - run as daemon",
    " pidfilename [configfilename] - show PID-file name",
    " stop [configfilename] - stop the running daemon",
    " reopenlog [configfilename] - reopen LOG-file for the running daemon",
    " deletepidfile [configfilename] - delete saved PID-file",
};

// Each test gets a fresh temporary folder, a configuration path inside it and an in-memory table
// to edit before writing it out.
class VekClientCmdline : public ::testing::Test {
 protected:
  // The initializers read dir_, which works only because dir_ is declared before config_ and
  // table_; reordering the members would use an unbuilt folder.
  VekClientCmdline() : config_(dir_ / "vek.cfg"), table_(BaseConfig(dir_.path())) {}
  // Edits to table_ reach the program only through this call, so a test must call it after
  // changing the table and before running a command.
  void Write() { WriteIni(config_, table_); }
  // Runs the real program with the given arguments and returns its exit code and both outputs.
  ProcessResult Run(const std::vector<std::string>& args) {
    return RunProcess(VekClientPath(), args);
  }

  TempDir dir_;
  std::string config_;
  IniTable table_;
};

// Every case exits 0 with nothing on standard error; an unknown word differs from plain help only
// by one error line before it, on standard output.
TEST_F(VekClientCmdline, HelpAndWordsThatLeadToIt) {
  std::vector<std::string> unknown = {"ERROR: Unknown command: frobnicate"};
  unknown.insert(unknown.end(), kHelp.begin(), kHelp.end());
  // Padded, mixed-case "help" shows that the command word is trimmed and compared without case;
  // "checkrate" without its device name falls back to help rather than failing.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> out;
  } cases[] = {
      {{"help"}, kHelp},
      {{"  HeLp  "}, kHelp},
      {{"frobnicate"}, unknown},
      {{"checkrate"}, kHelp},  // needs the device name
  };
  // The first argument labels each expectation, so a failure names the case.
  for (const auto& c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_EQ(Lines(r.out), c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

// The audio listing opens with the input-device heading and carries the output-device heading on a
// line of its own; each spelling of the word must give that shape.
TEST_F(VekClientCmdline, CommandWordsIgnoreCase) {
  for (const char* word : {"audio", "aUdIo", "AUDIO"}) {
    const ProcessResult r = Run({word});
    EXPECT_EQ(r.exit_code, 0) << word;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty()) << word;
    EXPECT_EQ(lines.front(), "[AUDIO INPUT DEVICES]") << word;
    EXPECT_NE(r.out.find("\n[AUDIO OUTPUT DEVICES]\n"), std::string::npos) << word;
  }
}

// The listing names each interface type on its own line, with its wires indented two spaces and
// marked Input or Output.
TEST_F(VekClientCmdline, RadioListsTheInterfaceTypesAndWires) {
  const ProcessResult r = Run({"radio"});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> lines = Lines(r.out);
  // At least four lines: the heading, "COM" and its wires.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Names of radio interface types and names of their wires for config:");
  EXPECT_EQ(lines[1], "COM");
  EXPECT_NE(r.out.find("\n  CTS - Input\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  RTS - Output\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nVOX\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nFILE\n"), std::string::npos);
}

// The program checks the settings in a fixed order and reports only the first failure, on standard
// error, with exit code 3.
TEST_F(VekClientCmdline, ValidationStopsAtTheFirstMissingSettingInOrder) {
  const struct {
    const char* section;
    const char* key;
    const char* bad;
    const char* message;
  } rows[] = {
      {"Server", "ServerAddress", "", "VEK server address is not defined"},
      {"Server", "ServerPort", "0", "VEK server port is not defined"},
      {"Manager", "ManagerAddress", "", "VEK system manager address is not defined"},
      // ManagerPort: an unusable value reads as the default port, so the
      // system manager's port check cannot fail from a file.
      {"Internet", "ProxyAddress", "", "Proxy server address is not defined"},
      {"Internet", "ProxyPort", "0", "Proxy server port is not defined"},
      {"Server", "ForcedBackupServerAddress", "", "Forced backup server address is not defined"},
      {"Server", "ForcedBackupServerPort", "0", "Forced backup server port is not defined"},
  };
  // Every check armed and passing; row i and all rows after it broken: the
  // earliest broken row speaks.
  IniTable good = BaseConfig(dir_.path());
  good["Manager"] = {{"DynamicPasswordMode", "EMAIL"}, {"ManagerAddress", "127.0.0.1"},
                     {"ManagerPort", "10025"}};
  good["Internet"] = {{"ProxyType", "HTTP"}, {"ProxyAddress", "127.0.0.1"}, {"ProxyPort", "8080"}};
  good["Server"]["BackupServerMode"] = "FORCED";
  good["Server"]["ForcedBackupServerAddress"] = "127.0.0.2";
  good["Server"]["ForcedBackupServerPort"] = "5201";
  // For row i, rows i to the last are broken together; for example i = 0 breaks all seven and
  // expects the server-address message, i = 6 breaks only the forced backup port.
  for (size_t i = 0; i < std::size(rows); ++i) {
    IniTable t = good;
    // Breaking the later rows too, not row i alone, proves that each check runs before every check
    // listed after it.
    for (size_t j = i; j < std::size(rows); ++j) t[rows[j].section][rows[j].key] = rows[j].bad;
    WriteIni(config_, t);
    const ProcessResult r = Run({"checkrateconfig", config_});
    EXPECT_EQ(r.exit_code, 3) << rows[i].message;
    EXPECT_EQ(r.err, std::string("ERROR: ") + rows[i].message + "\n");
  }
}

// With SOCKS5 an empty proxy address is not an error: the check exits 0 and writes nothing on
// standard error.
TEST_F(VekClientCmdline, Socks5WithoutAddressPassesValidation) {
  table_["Internet"] = {{"ProxyType", "SOCKS5"}, {"ProxyAddress", ""}};
  Write();
  const ProcessResult r = Run({"checkrateconfig", config_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A configuration that cannot be found is reported on standard output by name, yet checking goes
// on with empty settings, so the first check fails with its usual message and code.
TEST_F(VekClientCmdline, MissingConfigurationIsCheckedAsEmpty) {
  const std::string missing = dir_ / "nothing.cfg";
  const ProcessResult r = Run({"checkrateconfig", missing});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("ERROR: "), std::string::npos);
  EXPECT_NE(r.out.find("nothing.cfg"), std::string::npos);
  EXPECT_EQ(r.err, "ERROR: VEK server address is not defined\n");
}

// The legacy file's first line is a server as host:port; it is taken over only when it names the
// configured server.
TEST_F(VekClientCmdline, LegacyBackupServerFileMovesOver) {
  Write();
  const std::string legacy = dir_ / "backupserver.dat";
  // For another server: left alone.
  WriteFile(legacy, "127.0.0.1:5999\r\n10.0.0.9\r\n5300\r\n");
  EXPECT_EQ(Run({"checkrateconfig", config_}).exit_code, 0);
  EXPECT_TRUE(Exists(legacy));
  // For the configured one: stored in the backup-server file, then deleted.
  WriteFile(legacy, " 127.0.0.1:5200 \r\n 10.0.0.9 \r\n5300\r\n");
  EXPECT_EQ(Run({"checkrateconfig", config_}).exit_code, 0);
  EXPECT_FALSE(Exists(legacy));
  // The backup address must now be held by some file in the folder other than the configuration.
  Sh("grep -rlq --exclude=vek.cfg 10.0.0.9 " + dir_.path());
}

// An empty server address would fail validation, so exit 0 and the printed name show that this
// command never validates.
TEST_F(VekClientCmdline, PidFileCommandsSkipValidation) {
  table_["Server"]["ServerAddress"] = "";
  Write();
  const ProcessResult r = Run({"pidfilename", config_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, dir_ / "vekclient.pid\n");
}

// The program is copied into the test folder and run from "/", so relative names can only be
// resolved against the program's own folder.
TEST_F(VekClientCmdline, PidAndLogFileNames) {
  const std::string copy = CopyVekClient(dir_.path());
  const struct {
    const char* key;
    std::string value;
    const char* command;
    std::string name;
  } cases[] = {
      {"PidFile", "", "pidfilename", "/var/run/vekclient.pid"},
      {"PidFile", "gate.pid", "pidfilename", "/var/run/gate.pid"},
      {"PidFile", "run/gate.pid", "pidfilename", dir_ / "run/gate.pid"},
      {"PidFile", "/tmp/elsewhere/gate.pid", "pidfilename", "/tmp/elsewhere/gate.pid"},
      {"LogFile", "", "logfilename", dir_ / "vekclient.log"},
      {"LogFile", "logs/gate.log", "logfilename", dir_ / "logs/gate.log"},
      {"LogFile", "/tmp/elsewhere/gate.log", "logfilename", "/tmp/elsewhere/gate.log"},
  };
  // table_ keeps the values set by earlier iterations; that is harmless because each command reads
  // only its own key.
  for (const auto& c : cases) {
    table_["System"][c.key] = c.value;
    Write();
    // A relative configuration name is taken from the program's directory.
    const ProcessResult r = RunProcess(copy, {c.command, "vek.cfg"}, {}, kPeerWaitMs, "/");
    EXPECT_EQ(r.exit_code, 0) << c.value;
    EXPECT_EQ(r.out, c.name + "\n") << c.value;
  }
}

// With no PID file, both commands write one read error naming the file and still exit 0.
TEST_F(VekClientCmdline, StopAndReopenWithoutUsablePidFile) {
  Write();
  const std::string pid_file = dir_ / "vekclient.pid";
  // Nothing to read: one error line, and still 0 (service scripts rely on it).
  for (const char* command : {"stop", "reopenlog"}) {
    const ProcessResult r = Run({command, config_});
    EXPECT_EQ(r.exit_code, 0) << command;
    EXPECT_EQ(r.err.rfind("ERROR: read PID-file [" + pid_file + "]: ", 0), 0u) << r.err;
  }
  // A process that is not this program is never signalled.
  ChildProcess bystander("/bin/sleep", {"30"});
  // "0" and "-1" matter because kill with those PIDs would signal the caller's process group or
  // every process; "x" is unparsable, and the last is a live process that is not this program.
  for (const std::string& content :
       std::vector<std::string>{"0", "-1", "x", std::to_string(bystander.pid())}) {
    WriteFile(pid_file, content + "\n");
    for (const char* command : {"stop", "reopenlog"}) {
      const ProcessResult r = Run({command, config_});
      EXPECT_EQ(r.exit_code, 0) << content;
      EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << content << ": " << r.err;
    }
  }
  // Signal 0 only checks that the bystander still exists, so it was not killed.
  EXPECT_EQ(kill(bystander.pid(), 0), 0);
  EXPECT_FALSE(bystander.WaitForOutput("never", 50));
}

// The commands that name or act on the station's files, with what each
// writes on standard error when its configuration cannot be read.
const struct {
  const char* command;
  // The exact text the command must write on standard error when refused.
  const char* refusal;
} kFileCommands[] = {
    {"stop", "ERROR: Configuration not loaded: the PID file is left alone\n"},
    {"deletepidfile", "ERROR: Configuration not loaded: the PID file is left alone\n"},
    {"reopenlog", "ERROR: Configuration not loaded: the PID file is left alone\n"},
    {"pidfilename", "ERROR: Configuration not loaded: its PID-file name is unknown\n"},
    {"logfilename", "ERROR: Configuration not loaded: its LOG-file name is unknown\n"},
};

// The output of a refused command: the load error naming the configuration,
// and no file name after it (a script would take the default for its own).
void ExpectRefused(const ProcessResult& r, const std::string& config, const char* refusal) {
  // Exactly one line on standard output, starting "ERROR: " and naming the configuration, with
  // exit code 3.
  EXPECT_EQ(r.exit_code, 3);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(config), std::string::npos) << lines[0];
  // Neither default file name may appear anywhere in standard output, since a script reading it
  // would act on the wrong file.
  for (const char* name : {"vekclient.pid", "vekclient.log"})
    EXPECT_EQ(r.out.find(name), std::string::npos) << r.out;
  EXPECT_EQ(r.err, refusal);
}

TEST_F(VekClientCmdline, PidFileCommandsRefuseAConfigurationThatDidNotLoad) {
  // Its PID file would be the default one, perhaps a running daemon's; with
  // one there, even a failing run of this test could harm it.
  if (Exists("/var/run/vekclient.pid")) GTEST_SKIP() << "/var/run/vekclient.pid exists";
  // A folder under a configuration name makes a load that fails on a path that exists, unlike the
  // missing typo.cfg.
  const std::string folder = dir_ / "folder.cfg";
  mkdir(folder.c_str(), 0755);
  // Every command is tried against both kinds of unloadable configuration.
  for (const std::string& config : {dir_ / "typo.cfg", folder})
    for (const auto& c : kFileCommands) {
      SCOPED_TRACE(std::string(c.command) + " " + config);
      ExpectRefused(Run({c.command, config}), config, c.refusal);
    }
}

// As an operator meets it: root's configuration (0600), run by another user.
TEST_F(VekClientCmdline, PidFileCommandsRefuseAConfigurationTheUserMayNotRead) {
  // Only root can make a file nobody may read and then run a command as nobody, so the test is
  // skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (RunShell("runuser -u nobody -- true").exit_code != 0)
    GTEST_SKIP() << "cannot run a command as nobody";
  ::chmod(dir_.path().c_str(), 0755);
  // The copy sits in the folder made 0755, so nobody can reach and run it; only the 0600
  // configuration stays unreadable.
  const std::string copy = CopyVekClient(dir_.path());
  Write();
  ::chmod(config_.c_str(), 0600);
  for (const auto& c : kFileCommands) {
    SCOPED_TRACE(c.command);
    const ProcessResult r =
        RunProcess("/usr/sbin/runuser", {"-u", "nobody", "--", copy, c.command, config_});
    ExpectRefused(r, config_, c.refusal);
    // Refused for being unreadable, not for a path nobody cannot reach.
    EXPECT_NE(r.out.find("error [" + std::to_string(EACCES) + "]"), std::string::npos) << r.out;
  }
}

// Without an argument, or with an empty one (a script's unset variable),
// the commands read the default configuration in the program's folder: its
// names when it is there, refused when it is not.
TEST_F(VekClientCmdline, NameCommandsWithoutAConfigurationReadTheDefaultOne) {
  // The default configuration is looked up next to the copied program, under this fixed name.
  const std::string copy = CopyVekClient(dir_.path());
  const std::string default_config = dir_ / "vekconsole.cfg.unix";
  for (const auto& c : kFileCommands) {
    // Only pidfilename and logfilename are covered here.
    if (std::string(c.command).find("filename") == std::string::npos) continue;
    // No argument and an empty argument must behave alike, both refused while the default file is
    // missing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.command}, std::vector<std::string>{c.command, ""}}) {
      SCOPED_TRACE(std::string(c.command) + (args.size() > 1 ? " \"\"" : ""));
      ExpectRefused(RunProcess(copy, args, {}, kPeerWaitMs, "/"), default_config, c.refusal);
    }
  }
  // Absolute names, so the expected output does not depend on the working directory.
  table_["System"]["PidFile"] = dir_ / "gate.pid";
  table_["System"]["LogFile"] = dir_ / "gate.log";
  WriteIni(default_config, table_);
  for (const char* command : {"pidfilename", "logfilename"}) {
    const ProcessResult r = RunProcess(copy, {command}, {}, kPeerWaitMs, "/");
    EXPECT_EQ(r.exit_code, 0) << command;
    // The first letter tells the two commands apart: "p" expects the PID-file name, otherwise the
    // log name.
    EXPECT_EQ(r.out, dir_ / (command[0] == 'p' ? "gate.pid\n" : "gate.log\n"));
    EXPECT_EQ(r.err, "");
  }
}

// Deleting the PID file works once; a second delete finds nothing, still exits 0, and writes one
// error naming the file.
TEST_F(VekClientCmdline, DeletePidFile) {
  Write();
  const std::string pid_file = dir_ / "vekclient.pid";
  WriteFile(pid_file, "12345\n");
  ProcessResult r = Run({"deletepidfile", config_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(Exists(pid_file));
  r = Run({"deletepidfile", config_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("ERROR: delete PID-file [" + pid_file + "]: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vektest
