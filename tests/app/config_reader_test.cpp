/*
 * Checks the configuration reader by writing small INI-style files into a temporary directory,
 * loading them with VekLoadConfig and comparing the resulting TVEKSetupData fields and collected
 * warnings with expected values. ConfigFile is mixed into gtest fixtures so each test body can
 * call Load and then Warnings(), which always describe the most recent load only. Tables of rows
 * drive most checks: DEFAULT turns a field and its expected value into text so fields of any type
 * share one table, and parameterized suites run flag spellings and unreadable values. One suite
 * goes through the command line, start-up steps and configuration check so the log must show a
 * single warning. The last tests call VekParseListDelimiter and the informer helpers directly.
 */
#include "app/config_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/command_line.h"
#include "app/program.h"
#include "app/run.h"
#include "app/startup.h"
#include "foundation/charset.h"
#include "foundation/exception.h"
#include "support/case_name.h"
#include "support/test_files.h"
#include "support/vekclient_rig.h"

namespace {

// The configuration file of a test, written and loaded.
class ConfigFile {
 public:
  // Every file name below is built under this directory, so an empty path would put the files
  // somewhere else.
  ConfigFile() { EXPECT_FALSE(dir_.path().empty()); }

  // Writes the bytes as the configuration file and loads it; the warnings
  // of the load, as UTF-8 lines, replace the previous ones.
  TVEKSetupData Load(const std::string& bytes) {
    // The name never changes, so each Load in a test overwrites the same file; its directory is
    // what the defaults test expects back in System.ConfigDir.
    const std::string name = dir_ / "vekconsole.cfg.unix";
    vektest::WriteFile(name, bytes);
    TVEKSetupData setup;
    std::vector<std::u16string> warnings;
    // Each char of the name becomes one char16_t; "/start" and "/prog" come back unchanged as
    // System.StartDir and System.ProgramDir in the defaults test.
    VekLoadConfig(std::u16string(name.begin(), name.end()), setup, u"/start", u"/prog", &warnings);
    // Clearing first makes Warnings() reflect only this load, which tests that call Load several
    // times in a row depend on.
    warnings_.clear();
    for (const std::u16string& w : warnings) warnings_.push_back(DaxUnicodeToUtf8(w));
    return setup;
  }
  const std::vector<std::string>& Warnings() const { return warnings_; }

 protected:
  // Each fixture object has its own directory, so tests do not see each other's files.
  vektest::TempDir dir_;
  // Warnings of the last Load, converted from UTF-16 to UTF-8 so they compare with plain string
  // literals.
  std::vector<std::string> warnings_;
};

// Joins the gtest fixture with ConfigFile so TEST_F bodies can use Load and dir_ directly.
class ConfigReaderTest : public ::testing::Test, public ConfigFile {};

// A missing file is an Exception whose message quotes the full path; reaching ADD_FAILURE means
// the call returned instead of throwing. No warnings vector is passed here.
TEST_F(ConfigReaderTest, MissingFileIsReported) {
  TVEKSetupData setup;
  const std::string name = dir_ / "absent.cfg";
  try {
    VekLoadConfig(std::u16string(name.begin(), name.end()), setup, u"", u"");
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "config file \"" + name + "\" not found");
  }
}

// A field's value as text, so that fields of every type fit one table.
template <class T>
std::string Text(const T& v) {
  // Branch order matters: string-like values first, then bool before the integer case so it prints
  // "true" rather than 1, floats through std::to_string (so -1.0f on both sides gives
  // "-1.000000"), and all else, enums and char16_t included, cast to long long so an enum or u';'
  // compares by its number.
  if constexpr (std::is_convertible_v<const T&, std::u16string_view>)
    return "\"" + DaxUnicodeToUtf8(std::u16string(std::u16string_view(v))) + "\"";
  else if constexpr (std::is_same_v<T, bool>)
    return v ? "true" : "false";
  else if constexpr (std::is_floating_point_v<T>)
    return std::to_string(v);
  else
    return std::to_string(static_cast<long long>(v));
}

// A row keeps the field's spelling so that a failed comparison names the field.
struct DefaultRow {
  const char* field;
  std::string got, want;
};
// Expects a variable named s in the enclosing scope; both sides go through Text, so an int default
// can be compared with an unsigned field such as 5000u.
#define DEFAULT(field, want) DefaultRow{#field, Text(s.field), Text(want)}

// With an empty file every field keeps its default, and the directories given to Load reach the
// System section.
TEST_F(ConfigReaderTest, EmptyFileGivesEveryDefault) {
  const TVEKSetupData s = Load("");
  // The configuration directory expected is the one holding the loaded file, not the start or
  // program directory.
  const std::u16string config_dir(dir_.path().begin(), dir_.path().end());
  const DefaultRow rows[] = {
      DEFAULT(Account.Callsign, u""),
      DEFAULT(Account.CharsetName, u""),
      DEFAULT(Account.ClientType, clt_GATEWAY),

      DEFAULT(Audio.ThreadPriority, -1),
      DEFAULT(Audio.MeterMode, -1),
      DEFAULT(Audio.InDevice, u""),
      DEFAULT(Audio.InSampleRate, 44100),
      DEFAULT(Audio.InQuality, acq_NO),
      DEFAULT(Audio.InFactor, 2),
      DEFAULT(Audio.InMaxTime, 0),
      DEFAULT(Audio.InPreCapturedTime, -1),
      DEFAULT(Audio.InCaptureAfterApproval, false),
      DEFAULT(Audio.InAGC.Enabled, -1),
      DEFAULT(Audio.InAGC.Level, -1),
      DEFAULT(Audio.InAGC.MaxGain, -1.0f),
      DEFAULT(Audio.InAGC.Mode, -1),
      DEFAULT(Audio.InAGC.TimeConst, -1),
      DEFAULT(Audio.InAGC.Threshold, 0.0f),
      DEFAULT(Audio.InHPFEnabled, false),
      DEFAULT(Audio.InHPFOrder, -1),
      DEFAULT(Audio.InDtmfEnabled, false),
      DEFAULT(Audio.OutSampleRate, 44100),
      DEFAULT(Audio.OutQuality, acq_NO),
      DEFAULT(Audio.OutFactor, 2),
      DEFAULT(Audio.OutAGC.Enabled, -1),
      DEFAULT(Audio.OutAGC.Level, -1),
      DEFAULT(Audio.OutAGC.MaxGain, -1.0f),
      DEFAULT(Audio.OutAGC.Mode, -1),
      DEFAULT(Audio.OutAGC.TimeConst, -1),
      DEFAULT(Audio.OutAGC.Threshold, 0.0f),
      DEFAULT(Audio.OutHPFEnabled, false),
      DEFAULT(Audio.OutHPFOrder, -1),
      DEFAULT(Audio.OutBufferLimitTime, -1),
      DEFAULT(Audio.OutDelayLatency, true),
      DEFAULT(Audio.OutDelayConst, 1),

      DEFAULT(Radio.PTT, u""),
      DEFAULT(Radio.PTTEnabled, true),
      DEFAULT(Radio.ResetCosDetectorOnTxReject, false),
      DEFAULT(Radio.ResetCosDetectorOnTxRejectDelay, 500),
      DEFAULT(Radio.CTCSSWakeTime, 0u),
      DEFAULT(Radio.CarrierCatchTime, 0u),
      DEFAULT(Radio.CarrierLostTime, 0u),
      DEFAULT(Radio.CourtesyDelay, -1),
      DEFAULT(Radio.SquelchSettlingTimeIn, -1),
      DEFAULT(Radio.SquelchSettlingTime, -1),
      DEFAULT(Radio.DtmfTimeout, 15000),

      DEFAULT(Internet.ProxyType, VEK_PROXY_TYPE_NONE),
      DEFAULT(Internet.ProxyPort, -1),
      DEFAULT(Internet.ProxyCharsetName, u"UTF-8"),
      DEFAULT(Internet.ConnectTimeout, -1),
      DEFAULT(Internet.PreferIPV4, true),
      DEFAULT(Internet.ProxyConnectTimeout, -1),

      DEFAULT(Server.ServerAddress, u""),
      DEFAULT(Server.ServerPort, -1),
      DEFAULT(Server.TxStartGap, 0),
      DEFAULT(Server.RxAlignEnabled, false),
      DEFAULT(Server.RxAlignTime, 600),
      DEFAULT(Server.ServerReconnectCount, 3),
      DEFAULT(Server.ServerReconnectInterval, 5000u),
      DEFAULT(Server.PretendAsVersion, 2014004),
      DEFAULT(Server.VisibleStatus, vs_Available),
      DEFAULT(Server.MainServerUseProxy, 0),
      DEFAULT(Server.BackupServerUseProxy, 0),
      DEFAULT(Server.BackupServerMode, bsm_YES),
      DEFAULT(Server.ForcedBackupServerPort, -1),
      DEFAULT(Server.ForcedBackupServerUseProxy, 0),
      DEFAULT(Server.ProtoListFormat, ProtoListFormat_DIFF),
      DEFAULT(Server.ProtoSoundAck, true),
      DEFAULT(Server.ProtoUnicode, true),
      DEFAULT(Server.ProtoShortFrames, true),
      DEFAULT(Server.CheckServerInterval, -1),

      DEFAULT(Manager.ManagerAddress, u"manager.vek.invalid"),
      DEFAULT(Manager.ManagerPort, 10025),
      DEFAULT(Manager.DynamicPasswordMode, dpm_YES),
      DEFAULT(Manager.Interval, 1000u),
      DEFAULT(Manager.Latency, -1),
      DEFAULT(Message.PrivateAutoResponse, u""),

      DEFAULT(System.StartDir, u"/start"),
      DEFAULT(System.ProgramDir, u"/prog"),
      DEFAULT(System.ConfigDir, config_dir),
      DEFAULT(System.LogFile, u""),
      DEFAULT(System.PidFile, u""),
      DEFAULT(System.LogControlSound, true),
      DEFAULT(System.LogExternalSound, true),
      DEFAULT(System.LogClientList, clsm_NUMBER),
      DEFAULT(System.LogClientListDelimiter, u';'),
      DEFAULT(System.LogCarrier, true),
      DEFAULT(System.LogTiming, false),
      DEFAULT(System.LogRx, true),
      DEFAULT(System.LogTx, true),
      DEFAULT(System.LogTxDataEnded, false),
      DEFAULT(System.LogBackupServerMode, true),
      DEFAULT(System.LogCheckServer, true),
      DEFAULT(System.LogRecorder, true),
      DEFAULT(System.LogDtmfTones, true),
      DEFAULT(System.LogDtmfCommands, true),
      DEFAULT(System.LogAudioErrors, true),
      DEFAULT(System.AudioFilesConvert, true),
      DEFAULT(System.BackupServersFileName, u"backupserver1.dat"),
      DEFAULT(System.DynamicPasswordFileName, u"dynpass1.dat"),

      DEFAULT(Sounds.ConnectSoundCfgEnabled, false),
      DEFAULT(Sounds.ConnectSoundCfgFileName, u"connsounds.cfg"),
      DEFAULT(Sounds.ConnectSoundSupremacy, true),
      DEFAULT(Sounds.ConnectSoundExtEnabled, false),

      DEFAULT(Hours.Enabled, false),
      DEFAULT(Hours.Correction, 0),
      DEFAULT(Hours.Interval, u"60"),
      DEFAULT(Hours.GuardTime, -1),
      DEFAULT(Hours.ExtKeepEnabled, -1),
      DEFAULT(Hours.ExtKeepTime, -1),

      DEFAULT(Informer.Enabled, -1),
      DEFAULT(Informer.Interval, -1),
      DEFAULT(Informer.Dir, u"informer"),
      DEFAULT(Informer.Mode, -1),
      DEFAULT(Informer.SilenceEnabled, -1),
      DEFAULT(Informer.SilenceInterval, -1),
      DEFAULT(Informer.SilenceTime, -1),
      DEFAULT(Informer.ExtEnabled, -1),
      DEFAULT(Informer.ExtDir, u""),

      DEFAULT(Recorder.Enabled, false),
      DEFAULT(Recorder.Dir, u"recorder"),
      DEFAULT(Recorder.Direction, frd_BOTH),
      DEFAULT(Recorder.FileNameFormat, fwff_LONG),
      DEFAULT(Recorder.SubdirMode, fwsm_YYYY_MM_DD),
  };
  // Each mismatch is reported with its field name, and all rows are checked rather than stopping
  // at the first.
  for (const DefaultRow& r : rows) EXPECT_EQ(r.got, r.want) << r.field;

  // One expected enabled flag per control sound in index order; the loop reads the first
  // VekControlSoundCount entries, of which there are ten here.
  const bool enabled[] = {true, false, true, true, true, false, true, false, false, false};
  for (int i = 0; i < VekControlSoundCount; ++i) {
    EXPECT_EQ(s.Sounds.FileNames[i], u"") << i;
    EXPECT_EQ(s.Sounds.Enabled[i], enabled[i]) << i;
  }
  // The reader's audio defaults must agree with VekAudioDefaults, sampled on three fields of
  // different types.
  TVEKAudioParams defaults;
  VekAudioDefaults(defaults);
  EXPECT_EQ(defaults.InSampleRate, s.Audio.InSampleRate);
  EXPECT_EQ(defaults.OutDelayConst, s.Audio.OutDelayConst);
  EXPECT_EQ(defaults.InAGC.MaxGain, s.Audio.InAGC.MaxGain);
}

// A file as a user writes it: BOM, CRLF, comments, blanks around "=",
// unknown keys, odd case in names and values, and numbers that do not parse.
const char kUserFile[] =
    "\xEF\xBB\xBF; vekclient configuration\r\n"
    "[auth]\r\n"
    "Callsign = R1ABC \r\n"
    "OperatorName=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\r\n"  // Cyrillic
    "  # indented comment\r\n"
    "CharsetName = cp1251\r\n"
    "ClientType = pc\r\n"
    "Password=se;cret\r\n"
    "Unknown=1\r\n"
    "\r\n"
    "[Audio]\r\n"
    "InDevice=  plughw:1\\s0\\\\x\r\n"
    "OutDevice=  dsp\\s1\r\n"
    "InSampleRate=22000\r\n"
    "OutSampleRate= 22050\r\n"
    "InQuality=med\r\n"
    "OutQuality=9\r\n"
    "InFactor=3 ; three\r\n"
    "InMaxTime=5000\r\n"
    "InAGCEnabled=yes\r\n"
    "InAGCLevel=80\r\n"
    "InAGCMaxGain=12.5\r\n"
    "OutAGCMaxGain=12,5\r\n"
    "InAGCThreshold=-3.25e1\r\n"
    "OutAGCEnabled=maybe\r\n"
    "OutDelayConst=-3\r\n"
    "OutDelayLatency=off\r\n"
    "InHPFEnabled=1\r\n"
    "[Radio]\r\n"
    "PTT=COM:/dev/ttyS0:RTS\r\n"
    "PTTEnabled=no\r\n"
    "CTCSSWakeTime=5000\r\n"
    "CarrierCatchTime=-20\r\n"
    "CarrierLostTime=4294967295\r\n"
    "DtmfTimeout=0\r\n"
    "[Internet]\r\n"
    "ProxyType=socks\r\n"
    "ProxyAddress= proxy.example.org\r\n"
    "ProxyPort=65536\r\n"
    "ProxyCharsetName=koi8-r\r\n"
    "ConnectTimeout=abc\r\n"
    "[Server]\r\n"
    "ServerAddress=vek.example.org\r\n"
    "ServerPort= 10024 \r\n"
    "CharsetName=cp1251\r\n"
    "TxStartGap=5000\r\n"
    "RxAlignTime=100\r\n"
    "ServerReconnectCount=1\r\n"
    "ServerReconnectInterval=-1\r\n"
    "VisibleStatus=as\r\n"
    "MainServerUseProxy=no\r\n"
    "BackupServerUseProxy=On\r\n"
    "ForcedBackupServerUseProxy = yes\r\n"
    "BackupServerMode= Forced\r\n"
    "ProtoListFormat=1\r\n"
    "ProtoSoundAck=0\r\n"
    "ServerPort=10026\r\n"  // a later duplicate wins
    "[Manager]\r\n"
    "ManagerAddress=manager.example.org\r\n"
    "ManagerPort=0\r\n"
    "DynamicPasswordMode=soft\r\n"
    "Interval=-5\r\n"
    "[Message]\r\n"
    "PrivateAutoResponse=  I am away  \r\n"
    "[System]\r\n"
    "CharsetName=koi8-r\r\n"
    "LogClientList=full\r\n"
    "LogClientListDelimiter=\\X09\r\n"
    "LogTiming=TRUE\r\n"
    "LogRx=nope\r\n"
    "[Sounds]\r\n"
    "SoundCourtesy=beep.wav\r\n"
    "EnableCourtesyEmptyNet=yes\r\n"
    "ConnectSoundCfgFileName=\r\n"
    "[Hours]\r\n"
    "Interval= 15\r\n"
    "GuardTime=\r\n"
    "ExtKeepEnabled=0\r\n"
    "[Informer]\r\n"
    "Enabled=1\r\n"
    "Mode=rnd\r\n"
    "Interval=10\r\n"
    "[Recorder]\r\n"
    "Direction=radio\r\n"
    "FileNameFormat=x\r\n"
    "SubdirMode=y-m-d\r\n"
    "Dir=\r\n"
    "[NoSuchSection]\r\n"
    "Key=Value\r\n";

TEST_F(ConfigReaderTest, UserFileReadKeyByKey) {
  const TVEKSetupData s = Load(kUserFile);
  // The section was written "[auth]", the line starts after a byte-order mark and ends in CRLF,
  // and the trailing blank is gone: all of these are tolerated.
  EXPECT_EQ(s.Account.Callsign, u"R1ABC");
  EXPECT_EQ(s.Account.OperatorName, u"\u0418\u0432\u0430\u043d");
  // The account charset name is upper-cased ("cp1251" becomes "CP1251"), unlike the server one
  // checked further down.
  EXPECT_EQ(s.Account.CharsetName, u"CP1251");
  EXPECT_EQ(s.Account.ClientType, clt_PC);
  EXPECT_EQ(s.Account.Password, u"se;cret");  // ";" inside a value is no comment

  const TVEKAudioParams& a = s.Audio;
  // Leading blanks are trimmed, "\s" becomes a space and "\\" one backslash, so "  plughw:1\s0\\x"
  // reads as "plughw:1 0\x".
  EXPECT_EQ(a.InDevice, u"plughw:1 0\\x");
  EXPECT_EQ(a.OutDevice, u"dsp\\s1");  // not unescaped
  // 22000 is refused as an unsupported rate and the default 44100 is used with a warning, while
  // 22050 is accepted.
  EXPECT_EQ(a.InSampleRate, 44100);
  EXPECT_EQ(a.OutSampleRate, 22050);
  // "med" gives acq_MEDIUM and the number 9 gives acq_HIGH, neither with a warning.
  EXPECT_EQ(a.InQuality, acq_MEDIUM);
  EXPECT_EQ(a.OutQuality, acq_HIGH);
  EXPECT_EQ(a.InFactor, 2);  // "3 ; three" is no number
  // 5000 is lowered to 3000 without a warning.
  EXPECT_EQ(a.InMaxTime, 3000);
  EXPECT_EQ(a.InAGC.Enabled, 1);
  EXPECT_EQ(a.InAGC.Level, 80);
  EXPECT_FLOAT_EQ(a.InAGC.MaxGain, 12.5f);
  EXPECT_EQ(a.OutAGC.MaxGain, -1.0f);  // "," is no decimal point
  // Exponent notation is read: -3.25e1 is -32.5.
  EXPECT_FLOAT_EQ(a.InAGC.Threshold, -32.5f);
  EXPECT_EQ(a.OutAGC.Enabled, -1);
  // A negative OutDelayConst keeps the default 1 and is not warned about.
  EXPECT_EQ(a.OutDelayConst, 1);
  EXPECT_FALSE(a.OutDelayLatency);
  EXPECT_TRUE(a.InHPFEnabled);

  EXPECT_EQ(s.Radio.PTT, u"COM:/dev/ttyS0:RTS");
  EXPECT_FALSE(s.Radio.PTTEnabled);
  // 5000 is lowered to 1000 silently; a negative CarrierCatchTime keeps its default, and the
  // largest 32-bit unsigned value is taken as written.
  EXPECT_EQ(s.Radio.CTCSSWakeTime, 1000u);
  EXPECT_EQ(s.Radio.CarrierCatchTime, 0u);  // negative: the default
  EXPECT_EQ(s.Radio.CarrierLostTime, 4294967295u);
  // A zero DtmfTimeout is raised to 1000.
  EXPECT_EQ(s.Radio.DtmfTimeout, 1000);

  // "socks" is not a known proxy type, so NONE stays with a warning; 65536 is past the port range
  // and leaves the port unset.
  EXPECT_EQ(s.Internet.ProxyType, VEK_PROXY_TYPE_NONE);
  EXPECT_EQ(s.Internet.ProxyAddress, u"proxy.example.org");
  EXPECT_EQ(s.Internet.ProxyPort, -1);
  EXPECT_EQ(s.Internet.ProxyCharsetName, u"KOI8-R");
  EXPECT_EQ(s.Internet.ConnectTimeout, -1);

  const TVEKServerParameters& sv = s.Server;
  EXPECT_EQ(sv.ServerAddress, u"vek.example.org");
  // Of the two ServerPort lines the later one wins, so " 10024 " never shows.
  EXPECT_EQ(sv.ServerPort, 10026);
  EXPECT_EQ(sv.CharsetName, u"cp1251");  // not upper-cased
  // Out-of-range values are pulled into range silently: TxStartGap 5000 to 2000, RxAlignTime 100
  // to 400, ServerReconnectCount 1 to 2; a negative interval keeps 5000.
  EXPECT_EQ(sv.TxStartGap, 2000);
  EXPECT_EQ(sv.RxAlignTime, 400);
  EXPECT_EQ(sv.ServerReconnectCount, 2);
  EXPECT_EQ(sv.ServerReconnectInterval, 5000u);
  // "as" is read as vs_Absent.
  EXPECT_EQ(sv.VisibleStatus, vs_Absent);
  // These byte flags count 1 for no and 2 for yes, so "no" gives 1 and both "On" and " yes" give
  // 2.
  EXPECT_EQ(sv.MainServerUseProxy, 1);
  EXPECT_EQ(sv.BackupServerUseProxy, 2);
  EXPECT_EQ(sv.ForcedBackupServerUseProxy, 2);
  EXPECT_EQ(sv.BackupServerMode, bsm_FORCED);
  // A ProtoListFormat of 1 selects NOLIST.
  EXPECT_EQ(sv.ProtoListFormat, ProtoListFormat_NOLIST);
  EXPECT_FALSE(sv.ProtoSoundAck);
  EXPECT_TRUE(sv.ProtoUnicode);

  EXPECT_EQ(s.Manager.ManagerAddress, u"manager.example.org");
  // Port 0 is unreadable and the default 10025 is used with a warning, while a negative Interval
  // silently keeps 1000.
  EXPECT_EQ(s.Manager.ManagerPort, 10025);
  EXPECT_EQ(s.Manager.DynamicPasswordMode, dpm_SOFT);
  EXPECT_EQ(s.Manager.Interval, 1000u);
  // Blanks are trimmed on both sides of a text value.
  EXPECT_EQ(s.Message.PrivateAutoResponse, u"I am away");

  EXPECT_EQ(s.System.CharsetName, u"KOI8-R");
  EXPECT_EQ(s.System.LogClientList, clsm_FULL);
  // "\X09" is a hexadecimal character code and gives a tab.
  EXPECT_EQ(s.System.LogClientListDelimiter, u'\t');
  EXPECT_TRUE(s.System.LogTiming);
  EXPECT_TRUE(s.System.LogRx);  // unusable: the default

  // With EnableCourtesyEmptyNet set, the empty-network courtesy sound takes the courtesy sound's
  // file because it has none of its own.
  EXPECT_EQ(s.Sounds.FileNames[csnd_Courtesy], u"beep.wav");
  EXPECT_EQ(s.Sounds.FileNames[csnd_CourtesyEmptyNet], u"beep.wav");
  EXPECT_TRUE(s.Sounds.Enabled[csnd_CourtesyEmptyNet]);
  // An empty ConnectSoundCfgFileName keeps its default, whereas the empty Recorder.Dir below stays
  // empty.
  EXPECT_EQ(s.Sounds.ConnectSoundCfgFileName, u"connsounds.cfg");

  EXPECT_EQ(s.Hours.Interval, u"15");
  // An empty GuardTime gives -2, not the default -1, and is not warned about.
  EXPECT_EQ(s.Hours.GuardTime, -2);
  EXPECT_EQ(s.Hours.ExtKeepEnabled, 0);

  // Informer values are stored as read; "rnd" gives infm_Random.
  EXPECT_EQ(s.Informer.Enabled, 1);
  EXPECT_EQ(s.Informer.Mode, infm_Random);
  EXPECT_EQ(s.Informer.Interval, 10);

  // "radio" and "y-m-d" are recognised; "x" is not, so FileNameFormat keeps LONG with a warning.
  EXPECT_EQ(s.Recorder.Direction, frd_RADIO);
  EXPECT_EQ(s.Recorder.FileNameFormat, fwff_LONG);
  EXPECT_EQ(s.Recorder.SubdirMode, fwsm_YYYY_MM_DD);
  EXPECT_EQ(s.Recorder.Dir, u"");  // present but empty

  // Each value that could not be read is named once, in reading order;
  // clamped numbers, negative "use the default" numbers and empty values
  // are not.
  const std::vector<std::string> warned = {
      "[Audio] InSampleRate: unsupported value \"22000\", the default (44100) is used",
      "[Audio] InFactor: unreadable value \"3 ; three\", the default (2) is used",
      "[Audio] OutAGCEnabled: unreadable value \"maybe\", the default (not set) is used",
      "[Audio] OutAGCMaxGain: unreadable value \"12,5\", the default (-1) is used",
      "[Internet] ProxyType: unreadable value \"socks\", the default (NONE) is used",
      "[Internet] ProxyPort: unreadable value \"65536\", the default (not set) is used",
      "[Internet] ConnectTimeout: unreadable value \"abc\", the default (-1) is used",
      "[Manager] ManagerPort: unreadable value \"0\", the default (10025) is used",
      "[System] LogRx: unreadable value \"nope\", the default (yes) is used",
      "[Recorder] FileNameFormat: unreadable value \"x\", the default (LONG) is used",
  };
  // Warnings follow the reader's key order rather than line order: OutAGCEnabled comes before
  // OutAGCMaxGain although the file has them the other way round. Unknown keys and sections
  // produce none.
  EXPECT_EQ(Warnings(), warned);
}

TEST_F(ConfigReaderTest, SingleKeyEdgeCases) {
  // A negative DtmfTimeout keeps the default 15000, while 90 gives 60000.
  EXPECT_EQ(Load("[Radio]\nDtmfTimeout=-5\n").Radio.DtmfTimeout, 15000);
  EXPECT_EQ(Load("[Radio]\nDtmfTimeout=90\n").Radio.DtmfTimeout, 60000);
  // OutDelayConst accepts 0 and lowers 601 to 600.
  EXPECT_EQ(Load("[Audio]\nOutDelayConst=0\n").Audio.OutDelayConst, 0);
  EXPECT_EQ(Load("[Audio]\nOutDelayConst=601\n").Audio.OutDelayConst, 600);
  // RxAlignTime is capped at 1000, as its floor of 400 shows in the user file.
  EXPECT_EQ(Load("[Server]\nRxAlignTime=2000\n").Server.RxAlignTime, 1000);
  // ServerReconnectInterval is capped at 300000.
  EXPECT_EQ(Load("[Server]\nServerReconnectInterval=400000\n").Server.ServerReconnectInterval,
            300000u);
  // A ProtoListFormat of 4 falls back to DIFF.
  EXPECT_EQ(Load("[Server]\nProtoListFormat=4\n").Server.ProtoListFormat, ProtoListFormat_DIFF);
  // A trailing blank after the number gives -2 while a leading blank is accepted and gives 90.
  EXPECT_EQ(Load("[Hours]\nGuardTime=90 \n").Hours.GuardTime, -2);
  EXPECT_EQ(Load("[Hours]\nGuardTime= 90\n").Hours.GuardTime, 90);
  // An empty delimiter is the default ";", without a warning.
  for (const char* value : {"", " ", "\t"}) {
    // LogClientList=full is written alongside the delimiter in each file.
    EXPECT_EQ(Load(std::string("[System]\nLogClientList=full\nLogClientListDelimiter=") + value +
                   "\n")
                  .System.LogClientListDelimiter,
              u';');
    // The streamed message is built only when the check fails, so front() is not reached for an
    // empty list.
    EXPECT_TRUE(Warnings().empty()) << Warnings().front();
  }
  // The empty-network courtesy sound keeps its own file, and is not filled
  // in unless both are enabled.
  const TVEKSetupData own = Load(
      "[Sounds]\nSoundCourtesy=a.wav\nSoundCourtesyEmptyNet=b.wav\nEnableCourtesyEmptyNet=1\n");
  // A file given for the empty-network sound itself is kept, not replaced by the courtesy sound's
  // file.
  EXPECT_EQ(own.Sounds.FileNames[csnd_CourtesyEmptyNet], u"b.wav");
  // Without EnableCourtesyEmptyNet, and again with EnableCourtesy=no, nothing is copied into the
  // empty-network slot.
  EXPECT_EQ(Load("[Sounds]\nSoundCourtesy=a.wav\n").Sounds.FileNames[csnd_CourtesyEmptyNet], u"");
  EXPECT_EQ(Load("[Sounds]\nSoundCourtesy=a.wav\nEnableCourtesy=no\nEnableCourtesyEmptyNet=yes\n")
                .Sounds.FileNames[csnd_CourtesyEmptyNet],
            u"");
}

// Every key written with an empty value: no warning. A key that is not
// text keeps its default; a text key is empty, which differs from its
// default only for the four keys the reference names.
TEST_F(ConfigReaderTest, EmptyValuesKeepDefaultsExceptText) {
  // Each key gets its own section header line, so keys of one section repeat the header; the
  // reader takes them all.
  std::string file;
  for (const TVEKConfigKey& k : VekConfigKeys())
    file += "[" + DaxUnicodeToUtf8(k.Section) + "]\n" + DaxUnicodeToUtf8(k.Key) + "=\n";
  const TVEKSetupData s = Load(file);
  // Not one empty value warns.
  EXPECT_TRUE(Warnings().empty()) << Warnings().front();
  // The first four rows are the text keys whose empty value differs from their default; the rest
  // keep their defaults, with GuardTime at -2 as for any empty GuardTime.
  const DefaultRow rows[] = {
      DEFAULT(Manager.ManagerAddress, u""),
      DEFAULT(Internet.ProxyCharsetName, u""),
      DEFAULT(System.BackupServersFileName, u""),
      DEFAULT(System.DynamicPasswordFileName, u""),

      DEFAULT(Sounds.ConnectSoundCfgFileName, u"connsounds.cfg"),
      DEFAULT(Audio.InSampleRate, 44100),
      DEFAULT(Audio.InQuality, acq_NO),
      DEFAULT(Audio.InAGC.Enabled, -1),
      DEFAULT(Audio.InAGC.MaxGain, -1.0f),
      DEFAULT(Radio.PTTEnabled, true),
      DEFAULT(Radio.CarrierLostTime, 0u),
      DEFAULT(Radio.DtmfTimeout, 15000),
      DEFAULT(Internet.ProxyPort, -1),
      DEFAULT(Server.ServerPort, -1),
      DEFAULT(Server.ProtoListFormat, ProtoListFormat_DIFF),
      DEFAULT(Server.MainServerUseProxy, 0),
      DEFAULT(Manager.ManagerPort, 10025),
      DEFAULT(Manager.DynamicPasswordMode, dpm_YES),
      DEFAULT(System.LogClientList, clsm_NUMBER),
      DEFAULT(System.LogClientListDelimiter, u';'),
      DEFAULT(Hours.GuardTime, -2),
      DEFAULT(Informer.Mode, -1),
      DEFAULT(Recorder.SubdirMode, fwsm_YYYY_MM_DD),
  };
  for (const DefaultRow& r : rows) EXPECT_EQ(r.got, r.want) << r.field;
}

// One flag key written in every way a user may write it: the value is read
// trimmed, like a boolean; a value that still means nothing keeps the
// default and is reported once.
struct FlagSpellingRow {
  // Row name used when naming the instantiated test.
  const char* name;
  // The whole line written under the section header, blanks and all.
  const char* line;  // in [Audio]
  int32_t want;      // OutAGC.Enabled: -1 not set, 0 no, 1 yes
  // Whether exactly one warning is expected; when false, none may appear.
  bool warns;
};

// Rows cover every accepted spelling and some that must be refused; a negative number counts as
// yes, while hexadecimal and a trailing comment are refused.
const FlagSpellingRow kFlagSpellings[] = {
    {"no blanks", "OutAGCEnabled=yes", 1, false},
    {"blanks around the equals sign", "OutAGCEnabled = yes", 1, false},
    {"tabs around the value", "OutAGCEnabled\t=\tyes\t", 1, false},
    {"trailing blank", "OutAGCEnabled=yes ", 1, false},
    {"word true", "OutAGCEnabled = True", 1, false},
    {"word on", "OutAGCEnabled = ON", 1, false},
    {"letter t", "OutAGCEnabled = t", 1, false},
    {"letter y", "OutAGCEnabled = Y", 1, false},
    {"word false", "OutAGCEnabled = FALSE", 0, false},
    {"word no", "OutAGCEnabled = no", 0, false},
    {"word off", "OutAGCEnabled = Off", 0, false},
    {"letter f", "OutAGCEnabled = f", 0, false},
    {"letter n", "OutAGCEnabled = N", 0, false},
    {"one", "OutAGCEnabled = 1", 1, false},
    {"zero", "OutAGCEnabled = 0", 0, false},
    {"negative number", "OutAGCEnabled = -3", 1, false},
    {"empty value", "OutAGCEnabled = ", -1, false},
    {"unknown word", "OutAGCEnabled = maybe", -1, true},
    {"two words", "OutAGCEnabled = yes please", -1, true},
    {"comment after the value", "OutAGCEnabled = 1 ; on", -1, true},
    {"hexadecimal", "OutAGCEnabled = 0x1", -1, true},
};

// Mixes the parameterized gtest base with ConfigFile so each row can call Load.
class ConfigFlagSpelling : public ::testing::TestWithParam<FlagSpellingRow>, public ConfigFile {};

TEST_P(ConfigFlagSpelling, ReadTrimmedOrReported) {
  const FlagSpellingRow& row = GetParam();
  const TVEKSetupData s = Load(std::string("[Audio]\n") + row.line + "\n");
  EXPECT_EQ(s.Audio.OutAGC.Enabled, row.want);
  if (!row.warns) {
    EXPECT_TRUE(Warnings().empty()) << Warnings().front();
    return;
  }
  std::string value = row.line;
  // Every warning row writes "= " before the value, so the text after it is the trimmed value the
  // warning must quote, e.g. "yes please".
  value = value.substr(value.find("= ") + 2);
  // ASSERT ends the test before [0] is read if the warning count is wrong.
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0], "[Audio] OutAGCEnabled: unreadable value \"" + value +
                               "\", the default (not set) is used");
}

INSTANTIATE_TEST_SUITE_P(ConfigReader, ConfigFlagSpelling, ::testing::ValuesIn(kFlagSpellings),
                         vektest::RowName());

// Every key read as a flag, each written with blanks around the "=", and
// then each with a value that means nothing: one warning a key, in the
// order of reading.
TEST_F(ConfigReaderTest, EveryFlagKeyReadsTrimmedAndReportsOnce) {
  // The order here must match the order in flags() below and is also the order in which the
  // warnings come out.
  const char* const keys[][2] = {
      {"Audio", "InAGCEnabled"},          {"Audio", "OutAGCEnabled"},
      {"Server", "MainServerUseProxy"},   {"Server", "BackupServerUseProxy"},
      {"Server", "ForcedBackupServerUseProxy"}, {"Hours", "ExtKeepEnabled"},
      {"Informer", "Enabled"},            {"Informer", "SilenceEnabled"},
      {"Informer", "ExtEnabled"},
  };
  // Writes every key under its own header with blanks around "=" and one shared value.
  auto file = [&](const std::string& value) {
    std::string text;
    for (const auto& [section, key] : keys)
      text += "[" + std::string(section) + "]\n" + key + " = " + value + "\n";
    return text;
  };
  // Collects the flags in the same order as keys, so vectors compare element by element.
  auto flags = [](const TVEKSetupData& s) {
    return std::vector<int>{s.Audio.InAGC.Enabled,           s.Audio.OutAGC.Enabled,
                            s.Server.MainServerUseProxy,     s.Server.BackupServerUseProxy,
                            s.Server.ForcedBackupServerUseProxy, s.Hours.ExtKeepEnabled,
                            s.Informer.Enabled,              s.Informer.SilenceEnabled,
                            s.Informer.ExtEnabled};
  };
  // The byte flags of [Server] count 0 not set, 1 no, 2 yes.
  EXPECT_EQ(flags(Load(file("yes"))), (std::vector<int>{1, 1, 2, 2, 2, 1, 1, 1, 1}));
  // "yes" gives 1 for the plain flags and 2 for the three [Server] byte flags, with no warning.
  EXPECT_TRUE(Warnings().empty());
  // "off" gives 0 for the plain flags and 1 for the byte flags.
  EXPECT_EQ(flags(Load(file("off"))), (std::vector<int>{0, 0, 1, 1, 1, 0, 0, 0, 0}));
  // "si" is unreadable: plain flags fall back to -1 and byte flags to 0, and each key is warned
  // about once.
  EXPECT_EQ(flags(Load(file("si"))), (std::vector<int>{-1, -1, 0, 0, 0, -1, -1, -1, -1}));
  std::vector<std::string> want;
  for (const auto& [section, key] : keys)
    want.push_back("[" + std::string(section) + "] " + key +
                   ": unreadable value \"si\", the default (not set) is used");
  EXPECT_EQ(Warnings(), want);
}

// One unreadable value of each kind, through the start-up as the program
// runs it: exactly one warning naming the section, key, value and default,
// and the runner's report shows the default in use.
struct UnreadableRow {
  const char* name;
  const char* section;
  const char* key;
  const char* value;
  // Expected warning text without its "WARNING: " prefix.
  const char* warning;  // after "WARNING: "
  // An empty report means only the warning count is checked.
  const char* report;   // a line of the runner's report, or ""
};

// One row per kind of value check; the decimal comma row expects the report to show 30 while its
// warning names the default -1.
const UnreadableRow kUnreadable[] = {
    {"proxy type socks", "Internet", "ProxyType", "SOCKS",
     "[Internet] ProxyType: unreadable value \"SOCKS\", the default (NONE) is used", ""},
    {"proxy type https", "Internet", "ProxyType", "HTTPS",
     "[Internet] ProxyType: unreadable value \"HTTPS\", the default (NONE) is used", ""},
    {"visible status", "Server", "VisibleStatus", "away",
     "[Server] VisibleStatus: unreadable value \"away\", the default (AVAILABLE) is used",
     "Visible status: AVAILABLE"},
    {"conversion quality", "Audio", "InQuality", "best",
     "[Audio] InQuality: unreadable value \"best\", the default (NONE) is used",
     "Input audio sample rate conversion (44100->8000) quality: NONE"},
    {"integer", "Audio", "OutFactor", "two",
     "[Audio] OutFactor: unreadable value \"two\", the default (2) is used",
     "Output audio factor: 2"},
    {"decimal comma", "Audio", "InAGCMaxGain", "12,5",
     "[Audio] InAGCMaxGain: unreadable value \"12,5\", the default (-1) is used",
     "Input audio AGC max gain (dB): 30"},
    {"sample rate", "Audio", "OutSampleRate", "22000",
     "[Audio] OutSampleRate: unsupported value \"22000\", the default (44100) is used",
     "Output audio sample rate (Hz): 44100"},
    {"boolean", "Audio", "InDtmfEnabled", "maybe",
     "[Audio] InDtmfEnabled: unreadable value \"maybe\", the default (no) is used",
     "Input DTMF decoder enabled: No"},
    {"port", "Internet", "ProxyPort", "80a",
     "[Internet] ProxyPort: unreadable value \"80a\", the default (not set) is used", ""},
    {"port out of range", "Manager", "ManagerPort", "70000",
     "[Manager] ManagerPort: unreadable value \"70000\", the default (10025) is used", ""},
    {"unsigned", "Radio", "CarrierLostTime", "1s",
     "[Radio] CarrierLostTime: unreadable value \"1s\", the default (0) is used", ""},
    {"unsigned too large", "Radio", "CTCSSWakeTime", "4294967296",
     "[Radio] CTCSSWakeTime: unreadable value \"4294967296\", the default (0) is used", ""},
    {"hour interval", "Hours", "Interval", "45",
     "[Hours] Interval: unsupported value \"45\", the default (60) is used", ""},
    {"guard time", "Hours", "GuardTime", "90 s",
     "[Hours] GuardTime: unreadable value \"90 s\", the default (-1) is used", ""},
    {"list delimiter code", "System", "LogClientListDelimiter", "\\X1FFFF",
     "[System] LogClientListDelimiter: unreadable value \"\\X1FFFF\", the default (;) is used",
     ""},
};

// No ConfigFile here, since the file is read through the program's own start-up rather than Load.
class ConfigUnreadable : public ::testing::TestWithParam<UnreadableRow> {
 protected:
  vektest::TempDir dir_;
};

TEST_P(ConfigUnreadable, OneWarningAndTheDefaultInTheReport) {
  const UnreadableRow& row = GetParam();
  const std::string out = dir_ / "out.txt";
  const std::string config = dir_ / "vek.cfg";
  // The base table plus AGC enabled and the row's key, which replaces any base value for that key.
  vektest::IniTable table = vektest::BaseConfig(dir_.path());
  table["Audio"]["InAGCEnabled"] = "yes";
  table[row.section][row.key] = row.value;
  vektest::WriteIni(config, table);
  // Emptied first so the log holds only what this run writes.
  vektest::WriteFile(out, "");

  TVEKProgram program;
  // Warnings from start-up go into this log file.
  program.Output.OpenLog(out);
  // argv needs mutable char pointers, so it points into local strings rather than literals.
  std::string args[] = {"vekclient", "debug", config};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data()};
  VekReadCommandLine(program, 3, argv);
  // Start-up reads the configuration; the log must then hold exactly the row's warning and nothing
  // else.
  VekRunStartupSteps(program);
  EXPECT_EQ(vektest::ReadFile(out), std::string("WARNING: ") + row.warning + "\n");
  // ProxyType must be NONE for every row, the proxy type rows included.
  EXPECT_EQ(program.Setup.Internet.ProxyType, VEK_PROXY_TYPE_NONE);

  // CheckConfiguration writes its report into the same log after the warning.
  TVEKRun run(program.Setup, &program.Output);
  ASSERT_TRUE(run.CheckConfiguration()) << vektest::ReadFile(out);
  const std::vector<std::string> lines = vektest::UnstampedLines(vektest::ReadFile(out));
  // The report adds no warning, so the count of "WARNING: " lines is still one.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("WARNING: ", 0) == 0; }),
            1);
  // Only rows with a report line look it up among the log lines.
  if (*row.report != 0) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.report), lines.end())
        << vektest::ReadFile(out);
  }
}

INSTANTIATE_TEST_SUITE_P(ConfigReader, ConfigUnreadable, ::testing::ValuesIn(kUnreadable),
                         vektest::RowName());

// Codes after a backslash are hexadecimal with X or UX in either case, or decimal otherwise; codes
// above 65535, missing digits or bad digits give ';', and plain text gives its first character.
TEST(ConfigReader, ListDelimiterCodes) {
  const std::pair<std::u16string, char16_t> cases[] = {
      {u"\\X09", u'\t'}, {u"\\x09", u'\t'},  {u"\\9", u'\t'},   {u"\\UX2C", u','},
      {u"\\ux2c", u','}, {u"\\X1FFFF", u';'}, {u"\\65535", u'\uffff'}, {u"\\65536", u';'},
      {u"\\X", u';'},    {u"\\", u';'},      {u"\\abc", u';'},  {u",", u','},
      {u"|x", u'|'},     {u"", u';'},        {u"\\X0G", u';'},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(VekParseListDelimiter(text), want) << std::string(text.begin(), text.end());
}

TEST(ConfigReader, InformerWorkParams) {
  // VekInformerCfgDefaults sets ExtDir to "informer", though the empty loaded file above gives an
  // empty Informer.ExtDir.
  TVEKInformerCfgParams cfg;
  VekInformerCfgDefaults(cfg);
  EXPECT_EQ(cfg.Dir, u"informer");
  EXPECT_EQ(cfg.ExtDir, u"informer");
  TVEKInformerWorkParams w;
  // Unset (-1) values become working defaults: 900000, a sequence mode, 300000 and 2000.
  VekInformerWorkParams(cfg, w);
  EXPECT_FALSE(w.Enabled);
  EXPECT_EQ(w.Interval, 900000);
  EXPECT_EQ(w.Mode, infm_Sequence);
  EXPECT_FALSE(w.SilenceEnabled);
  EXPECT_EQ(w.SilenceInterval, 300000);
  EXPECT_EQ(w.SilenceTime, 2000);
  EXPECT_FALSE(w.ExtEnabled);

  cfg.Enabled = 1;
  cfg.Interval = 10;
  cfg.Mode = infm_Random;
  cfg.SilenceInterval = 9000;
  cfg.SilenceTime = 50;
  cfg.ExtScript = u"  run.sh ";
  // Values are not copied as written: an Interval of 10 gives 20000, a SilenceInterval of 9000
  // gives 7200000, a SilenceTime of 50 gives 100, and the script name is trimmed.
  VekInformerWorkParams(cfg, w);
  EXPECT_TRUE(w.Enabled);
  EXPECT_EQ(w.Interval, 20000);
  EXPECT_EQ(w.Mode, infm_Random);
  EXPECT_EQ(w.SilenceInterval, 7200000);
  EXPECT_EQ(w.SilenceTime, 100);
  EXPECT_EQ(w.ExtScript, u"run.sh");
}

}  // namespace
