// The operator's documents stay true to the program: the configuration
// reference names exactly the keys the reader reads, each under its section,
// its examples read as they say, the shipped service files pass their tools'
// own checks, and an install puts everything where the guide and the unit
// look for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "app/config_reader.h"
#include "engine/cli_dtmf.h"
#include "foundation/charset.h"
#include "foundation/exception.h"
#include "station/ifc.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace {

using TKeySet = std::set<std::pair<std::string, std::string>>;

std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(VEK_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every `name` of a text, in order.
std::vector<std::string> BacktickedNames(const std::string& text) {
  std::vector<std::string> names;
  for (size_t open = text.find('`'); open != std::string::npos;) {
    const size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    names.push_back(text.substr(open + 1, close - open - 1));
    open = text.find('`', close + 1);
  }
  return names;
}

// The keys a reference documents: a "## `[Section]`" heading opens a
// section (any other "## " heading closes it), and each table row whose
// first cell names keys in backticks documents them there.
TKeySet DocumentedKeys(const std::string& text, std::set<std::string>& sections) {
  TKeySet keys;
  std::string section;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) {
      const std::vector<std::string> names = BacktickedNames(line);
      const bool named = names.size() == 1 && names[0].size() > 2 && names[0].front() == '[' &&
                         names[0].back() == ']';
      section = named ? names[0].substr(1, names[0].size() - 2) : "";
      if (!section.empty()) sections.insert(section);
      continue;
    }
    if (section.empty() || line.rfind("| `", 0) != 0) continue;
    for (const std::string& key : BacktickedNames(line.substr(1, line.find('|', 1) - 1)))
      keys.insert({section, key});
  }
  return keys;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TKeySet ReaderKeys() {
  TKeySet keys;
  for (const TVEKConfigKey& k : VekConfigKeys())
    keys.insert({DaxUnicodeToUtf8(k.Section), DaxUnicodeToUtf8(k.Key)});
  return keys;
}

std::string Listed(const TKeySet& keys) {
  std::string text;
  for (const auto& [section, key] : keys) text += "  [" + section + "] " + key + "\n";
  return text;
}

TEST(ConfigReference, NamesEveryKeyTheReaderReadsAndNoOther) {
  const std::string doc = SourceFile("docs/configuration.md");
  ASSERT_FALSE(doc.empty()) << "docs/configuration.md not found";
  std::set<std::string> sections;
  const TKeySet documented = DocumentedKeys(doc, sections);
  const TKeySet read = ReaderKeys();
  ASSERT_GT(read.size(), 150u);  // the whole reader, not a part of it

  TKeySet missing, stale;
  for (const auto& k : read)
    if (!documented.count(k)) missing.insert(k);
  for (const auto& k : documented)
    if (!read.count(k)) stale.insert(k);
  EXPECT_TRUE(missing.empty()) << "read but not in docs/configuration.md:\n" << Listed(missing);
  EXPECT_TRUE(stale.empty()) << "in docs/configuration.md but not read:\n" << Listed(stale);

  std::set<std::string> read_sections;
  for (const auto& k : read) read_sections.insert(k.first);
  EXPECT_EQ(sections, read_sections);
}

// The reader's list comes from its reads: a key read twice is one entry,
// and the sections come in the order of the file's reference.
TEST(ConfigReference, ReaderKeysFollowTheReads) {
  const std::vector<TVEKConfigKey> keys = VekConfigKeys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front().Section, u"Auth");
  EXPECT_EQ(keys.front().Key, u"Callsign");
  EXPECT_EQ(keys.back().Section, u"Recorder");
  EXPECT_EQ(keys.back().Key, u"Script");
  const TKeySet read = ReaderKeys();
  EXPECT_TRUE(read.count({"Audio", "OutAGCThreshold"}));
  EXPECT_TRUE(read.count({"Sounds", "EnableServerEOT"}));
  EXPECT_TRUE(read.count({"Message", "PrivateAutoResponse"}));
}

// An example of a configuration: the file it comes from, where in it, and
// its text.
struct ConfigExample {
  std::string where;
  std::string text;
};

// The INI blocks of a document: indented blocks whose first line that is
// not a comment opens a section.
std::vector<ConfigExample> IniBlocks(const std::string& name) {
  std::vector<ConfigExample> blocks;
  std::istringstream lines(SourceFile(name));
  ConfigExample block;
  int number = 0, start = 0;
  auto flush = [&] {
    std::istringstream body(block.text);
    std::string first;
    while (std::getline(body, first) && (first.empty() || first[0] == ';' || first[0] == '#')) {
    }
    if (!first.empty() && first.front() == '[' && first.back() == ']') {
      block.where = name + ":" + std::to_string(start);
      blocks.push_back(block);
    }
    block = {};
  };
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.rfind("    ", 0) == 0) {
      if (block.text.empty()) start = number;
      block.text += line.substr(4) + "\n";
    } else if (!block.text.empty()) {
      flush();
    }
  }
  if (!block.text.empty()) flush();
  return blocks;
}

std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The wire specifications of an example's [Radio] lines, also those of
// lines commented out as alternatives (";COS=VOX:2500").
std::vector<std::string> WireSpecs(const std::string& text) {
  std::vector<std::string> specs;
  std::istringstream lines(text);
  bool radio = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[') radio = line == "[Radio]";
    if (!radio) continue;
    if (line.rfind(';', 0) == 0) line.erase(0, 1);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "PTT" || key == "COS" || key == "LIGHT") specs.push_back(line.substr(eq + 1));
    if (key == "STATIC")
      for (const std::string& one : Split(line.substr(eq + 1), ';')) specs.push_back(one);
  }
  return specs;
}

// Every configuration example of the reference and the guide, and the
// shipped configurations, read as the documents say: no warning, every DTMF
// command kept (with the decoder on), every radio wire readable.
TEST(ConfigReference, ExamplesReadAsDocumented) {
  std::vector<ConfigExample> examples = IniBlocks("docs/configuration.md");
  const size_t in_reference = examples.size();
  for (const ConfigExample& e : IniBlocks("docs/station.md")) examples.push_back(e);
  ASSERT_GE(in_reference, 2u);
  ASSERT_GT(examples.size(), in_reference);
  for (const char* name : {"examples/station.conf", "examples/vekclient.conf"})
    examples.push_back({name, SourceFile(name)});

  vektest::TempDir dir;
  int with_dtmf = 0, wires = 0;
  for (const ConfigExample& example : examples) {
    SCOPED_TRACE(example.where + "\n" + example.text);
    ASSERT_FALSE(example.text.empty());
    const std::string file = dir / "example.conf";
    vektest::WriteFile(file, example.text);
    TVEKSetupData setup;
    std::vector<std::u16string> warnings;
    VekLoadConfig(DaxUtf8ToUnicode(file), setup, u"/", u"/usr/local/bin", &warnings);
    for (const std::u16string& w : warnings) ADD_FAILURE() << DaxUnicodeToUtf8(w);

    if (!setup.Radio.DtmfCommands.empty()) {
      ++with_dtmf;
      EXPECT_TRUE(setup.Audio.InDtmfEnabled);
      TVEKCLIDtmfCommands commands;
      VekParseDtmfCommands(setup.Radio.DtmfCommands, commands);
      const std::vector<std::string> entries = Split(DaxUnicodeToUtf8(setup.Radio.DtmfCommands), ';');
      EXPECT_EQ(commands.size(), entries.size());
    }
    for (const std::string& spec : WireSpecs(example.text)) {
      ++wires;
      TVEKRadioIfcType type = rit_UNKNOWN;
      std::u16string device, wire, p5, p6;
      TVEKWireInvertedMode mode = wim_NORMAL;
      try {
        VekParseWireSpec(DaxUtf8ToUnicode(Trimmed(spec)), type, device, wire, mode, p5, p6);
      } catch (const Exception& e) {
        ADD_FAILURE() << spec << ": " << e.Message();
      }
    }
  }
  EXPECT_GE(with_dtmf, 1);  // the reference's DTMF example
  EXPECT_GE(wires, 10);
}

// The shipped unit and rotation entry, pointed at this build and a scratch
// folder, pass systemd's and logrotate's own checks where the tools exist.
TEST(ServiceFiles, UnitPassesSystemdVerify) {
  if (vektest::RunShell("command -v systemd-analyze").exit_code != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  vektest::TempDir dir;
  std::string unit = SourceFile("examples/vekclient.service");
  ASSERT_FALSE(unit.empty());
  unit = ReplaceAll(unit, "/usr/local/bin/vekclient", std::string(VEK_BINARY_DIR) + "/app/vekclient");
  vektest::WriteFile(dir / "vekclient.service", unit);
  const vektest::ProcessResult verify =
      vektest::RunShell("systemd-analyze verify '" + dir / "vekclient.service" + "' 2>&1");
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

// The value of the first "Key=" line of a unit or an entry, or "".
std::string UnitValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// "cmake --install" to a scratch prefix puts the program, the two documents
// and the examples where the guide and the unit name them; the unit, with
// the prefix for /usr/local and the installed station configuration for
// /etc/vekclient/vekclient.conf, passes systemd's check.
TEST(Install, PutsProgramDocumentsAndExamplesUnderThePrefix) {
  vektest::TempDir dir;
  const std::string prefix = dir / "usr-local";
  const vektest::ProcessResult install =
      vektest::RunShell(std::string("'") + VEK_CMAKE_COMMAND + "' --install '" + VEK_BINARY_DIR +
                        "' --prefix '" + prefix + "' 2>&1", vektest::kPeerWaitMs);
  ASSERT_EQ(install.exit_code, 0) << install.out;

  const std::string program = prefix + "/bin/vekclient";
  const std::string docs = prefix + "/share/doc/vekclient";
  EXPECT_TRUE(IsExecutable(program));
  for (const char* name : {"docs/configuration.md", "docs/station.md", "examples/station.conf",
                           "examples/vekclient.service", "examples/vekclient.logrotate"}) {
    const std::string installed = docs + (std::string(name).rfind("docs/", 0) == 0
                                              ? std::string(name).substr(4)
                                              : "/" + std::string(name));
    EXPECT_EQ(vektest::ReadFile(installed), SourceFile(name)) << installed;
  }

  const std::string unit = SourceFile("examples/vekclient.service");
  const std::string documentation = UnitValue(unit, "Documentation");
  ASSERT_EQ(documentation.rfind("file:///usr/local/", 0), 0u) << documentation;
  EXPECT_TRUE(vektest::Exists(prefix + documentation.substr(17))) << documentation;

  if (vektest::RunShell("command -v systemd-analyze").exit_code != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  std::string placed = ReplaceAll(unit, "/etc/vekclient/vekclient.conf", docs + "/examples/station.conf");
  placed = ReplaceAll(placed, "/usr/local/", prefix + "/");
  vektest::WriteFile(dir / "vekclient.service", placed);
  const vektest::ProcessResult verify =
      vektest::RunShell("systemd-analyze verify '" + dir / "vekclient.service" + "' 2>&1");
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

// The station configuration names the files and folders the unit makes,
// as the program resolves them, and the unit and the rotation entry name
// the same configuration, log and program.
TEST(ServiceFiles, StationConfigurationMatchesTheUnit) {
  const std::string unit = SourceFile("examples/vekclient.service");
  const std::string rotation = SourceFile("examples/vekclient.logrotate");
  const std::string config = "/etc/vekclient/vekclient.conf";
  EXPECT_EQ(UnitValue(unit, "ExecStart"), "/usr/local/bin/vekclient daemon " + config);
  EXPECT_EQ(UnitValue(unit, "ExecReload"), "/usr/local/bin/vekclient reopenlog " + config);
  EXPECT_NE(rotation.find("/usr/local/bin/vekclient reopenlog " + config + " "), std::string::npos);

  const std::string station = std::string(VEK_SOURCE_DIR) + "/examples/station.conf";
  const std::string program = std::string(VEK_BINARY_DIR) + "/app/vekclient";
  const vektest::ProcessResult pid = vektest::RunShell("'" + program + "' pidfilename '" + station + "'");
  const vektest::ProcessResult log = vektest::RunShell("'" + program + "' logfilename '" + station + "'");
  EXPECT_EQ(pid.out, UnitValue(unit, "PIDFile") + "\n");
  EXPECT_EQ(pid.out, "/run/" + UnitValue(unit, "RuntimeDirectory") + "/vekclient.pid\n");
  EXPECT_EQ(log.out, "/var/log/" + UnitValue(unit, "LogsDirectory") + "/vekclient.log\n");
  EXPECT_EQ(rotation.substr(rotation.find("\n/") + 1, log.out.size()), log.out.substr(0, log.out.size() - 1) + " ");

  TVEKSetupData setup;
  std::vector<std::u16string> warnings;
  VekLoadConfig(DaxUtf8ToUnicode(station), setup, u"/", u"/usr/local/bin", &warnings);
  EXPECT_TRUE(warnings.empty());
  std::vector<std::string> state;
  for (const std::string& d : Split(UnitValue(unit, "StateDirectory"), ' '))
    state.push_back("/var/lib/" + d);
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(DaxUnicodeToUtf8(setup.System.WriteDir), state[0]);
  for (const std::u16string& folder : {setup.System.TempDir, setup.Recorder.Dir})
    EXPECT_NE(std::find(state.begin(), state.end(), DaxUnicodeToUtf8(folder)), state.end())
        << DaxUnicodeToUtf8(folder);
}

TEST(ServiceFiles, RotationEntryPassesLogrotateDebug) {
  if (vektest::RunShell("command -v logrotate").exit_code != 0)
    GTEST_SKIP() << "logrotate is not installed";
  vektest::TempDir dir;
  std::string entry = SourceFile("examples/vekclient.logrotate");
  ASSERT_FALSE(entry.empty());
  entry = ReplaceAll(entry, "/var/log/vekclient/vekclient.log", dir / "vekclient.log");
  // The service's user does not exist here; the owner of the scratch
  // folder does.
  entry = ReplaceAll(entry, "su vekclient vekclient", "su root root");
  vektest::WriteFile(dir / "vekclient", entry);
  vektest::WriteFile(dir / "vekclient.log", "line\n");
  const vektest::ProcessResult debug = vektest::RunShell(
      "logrotate -d -f -s '" + dir / "state" + "' '" + dir / "vekclient" + "' 2>&1");
  ASSERT_EQ(debug.exit_code, 0) << debug.out;
  const std::string& text = debug.out;
  EXPECT_EQ(text.find("error:"), std::string::npos) << text;
  EXPECT_NE(text.find("running postrotate script"), std::string::npos) << text;
}

}  // namespace
