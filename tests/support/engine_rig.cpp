/*
 * Builds one engine (TVEKManager) at a time inside a temporary directory and records everything it
 * reports. Its clock seam goes through the rig, so a test can switch to a manual millisecond count
 * at any time. Each owner callback is replaced by a handler that appends a line such as Name or
 * Name:arg:arg to the shared log and counts calls made from any thread other than owner_. Tests
 * create the engine, pump its dispatcher until a log prefix appears or a deadline passes, then
 * count prefixes or pool blocks.
 */
#include "support/engine_rig.h"

#include <chrono>

#include "foundation/buffer_ptr.h"
#include "foundation/clock.h"
#include "foundation/pool_buffers.h"
#include "foundation/types.h"
#include "net/qflat.h"
#include "station/paudio.h"
#include "station/sound_reader.h"

namespace vektest {

std::string Narrow(const std::u16string& s) { return DaxUnicodeToAnsiRaw(s); }

EngineRig::EngineRig() {
  // The engine is handed this (empty) file as its configuration file.
  WriteFile(dir / "vek.cfg", "");
  const std::u16string home = DaxAnsiToUnicodeRaw(dir.path());
  // The same directory serves for all three paths VekSetupDefaults takes and for temporary files,
  // so everything the engine writes stays inside the test's directory.
  VekSetupDefaults(setup, home, home, home);
  setup.System.TempDir = home;
  // The seam calls back into the rig on each read rather than holding a time, so UseManualClock
  // takes effect even for an engine already created.
  seams.Clock = [this] { return Clock(); };
}

// Destroying the engine in the body, before the members go, keeps log and the counters alive for
// any callback the engine fires while it shuts down.
EngineRig::~EngineRig() { Destroy(); }

TVEKManagerSections EngineRig::Sections() { return VekManagerSections(setup); }

void EngineRig::UseManualClock(uint32_t start) {
  // The time is stored before the switch is set, so a reader that sees manual_clock_ true never
  // gets the previous count.
  clock_ms_.store(start);
  manual_clock_.store(true);
}

uint32_t EngineRig::Clock() const { return manual_clock_.load() ? clock_ms_.load() : DaxTickMs(); }

TVEKManager& EngineRig::Create(uint32_t options, const std::function<void(TVEKManager&)>& customize) {
  // Any previous engine is torn down first, so only one exists at a time.
  Destroy();
  engine_ = std::make_unique<TVEKManager>(
      options, audio_rt, Sections(), DaxAnsiToUnicodeRaw(dir / "vek.cfg"),
      [&](TVEKManager& e) {
        // customize runs after the rig's handlers are installed, so it can replace any of them.
        InstallOwnerCallbacks(e);
        if (customize) customize(e);
      },
      seams);
  return *engine_;
}

void EngineRig::Destroy() { engine_.reset(); }

bool EngineRig::Pump(const std::function<bool()>& done, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // What the loop saw counts: a sum over several queues (PoolBlocks) can dip
  // again at once while a worker moves blocks between them.
  bool seen = false;
  engine_->Dispatcher().WaitServing(
      [&] { return (seen = done()) || std::chrono::steady_clock::now() >= deadline; }, 5);
  // A last check after the wait covers a condition that became true just as the deadline passed.
  return seen || done();
}

void EngineRig::PumpFor(uint32_t ms) {
  // A predicate that is never true keeps the dispatcher serving for the whole time.
  Pump([] { return false; }, ms);
}

bool EngineRig::PumpUntil(const std::string& prefix, uint32_t timeout_ms) {
  return Pump([&] { return CountOf(prefix) > 0; }, timeout_ms);
}

// Counts events that begin with prefix; an empty prefix counts every event.
int EngineRig::CountOf(const std::string& prefix) const {
  int n = 0;
  for (const std::string& e : log.Events())
    if (e.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Adds up blocks wherever they can sit: free in the pool, in the capture ring, as frames in the
// sound reader, in the audio queue when an audio object exists, and in the player queue apart from
// its play-start and play-stop entries.
int EngineRig::PoolBlocks() const {
  TVEKManager& e = *engine_;
  int n = e.Pool()->Buffers().Count() + e.CapturedRing()->Count() + e.SoundReader()->AvailableFrames();
  if (e.Audio()) n += e.Audio()->QueueCount();
  const TVEKQueueFlat& q = *e.PlayerQueue();
  n += q.Count() - q.PlayStartCount() - q.PlayStopCount();
  return n;
}

void EngineRig::Record(std::string e) {
  // Calls from any thread but owner_ are counted, so a test can check that callbacks came on the
  // owner's thread.
  if (std::this_thread::get_id() != owner_) off_thread_.fetch_add(1);
  log.Add(std::move(e));
}

void EngineRig::InstallOwnerCallbacks(TVEKManager& e) {
  // Each factory returns a handler for one callback signature that formats its arguments after the
  // name: text as name:text, counts as name:n, host and port as name:host:port, and a text with
  // detail as name:text|detail.
  auto plain = [this](const char* name) { return [this, name] { Record(name); }; };
  auto text = [this](const char* name) {
    return [this, name](const std::u16string& t) { Record(std::string(name) + ":" + Narrow(t)); };
  };
  auto count = [this](const char* name) {
    return [this, name](int32_t n) { Record(std::string(name) + ":" + std::to_string(n)); };
  };
  // The engine itself, not engine_: callbacks also run while it is destroyed.
  auto fifo = [this, &e](const char* name, bool (TVEKManager::*pop)(std::u16string&)) {
    TVEKManager* engine = &e;
    return [this, engine, name, pop] {
      std::u16string line;
      while ((engine->*pop)(line)) Record(std::string(name) + ":" + Narrow(line));
    };
  };
  auto host_port = [this](const char* name) {
    return [this, name](const std::u16string& host, int32_t port) {
      Record(std::string(name) + ":" + Narrow(host) + ":" + std::to_string(port));
    };
  };
  auto text_detail = [this](const char* name) {
    return [this, name](const std::u16string& t, const std::u16string& d) {
      Record(std::string(name) + ":" + Narrow(t) + "|" + Narrow(d));
    };
  };
  auto stats = [this](const char* name) {
    // The loop statistics are not logged, only the name.
    return [this, name](const TVEKLoopStats&) { Record(name); };
  };
  e.OnReopenLog = plain("ReopenLog");
  e.OnInfoText = fifo("InfoText", &TVEKManager::PopInfoText);
  e.OnWarningText = fifo("WarningText", &TVEKManager::PopWarningText);
  e.OnErrorText = fifo("ErrorText", &TVEKManager::PopErrorText);
  e.OnRecorderFileWritten = fifo("RecorderFile", &TVEKManager::PopRecorderFileName);
  // The proxy kind is logged as a number.
  e.OnProxyConnecting = [this](uint8_t kind, const std::u16string& host, int32_t port) {
    Record("ProxyConnecting:" + std::to_string(kind) + ":" + Narrow(host) + ":" + std::to_string(port));
  };
  e.OnProxyConnected = plain("ProxyConnected");
  e.OnProxyError = [this](uint8_t kind, const std::u16string& t) {
    Record("ProxyError:" + std::to_string(kind) + ":" + Narrow(t));
  };
  e.OnServerConnecting = host_port("ServerConnecting");
  e.OnServerConnected = plain("ServerConnected");
  e.OnServerConnectError = text("ServerConnectError");
  e.OnProtocolError = text_detail("ProtocolError");
  e.OnAnswerInvalidPassword = [this](uint8_t step, const std::u16string& d, const std::u16string& t) {
    Record("AnswerInvalidPassword:" + std::to_string(step) + ":" + Narrow(d) + "|" + Narrow(t));
  };
  e.OnAnswerAccountBlocked = text("AnswerAccountBlocked");
  e.OnAnswerUnknownError = text("AnswerUnknownError");
  // Booleans are written as 1 or 0.
  e.OnBackupServerMode = [this](bool on) { Record(std::string("BackupServerMode:") + (on ? "1" : "0")); };
  e.OnPeerDisconnected = plain("PeerDisconnected");
  e.OnDisconnecting = plain("Disconnecting");
  e.OnDisconnected = plain("Disconnected");
  e.OnDynPassRequestStart = plain("DynPassRequestStart");
  e.OnDynPassConnecting = host_port("DynPassConnecting");
  e.OnDynPassConnected = plain("DynPassConnected");
  e.OnDynPassError = text_detail("DynPassError");
  e.OnDynPassInvalidStaticPassword = text("DynPassInvalidStaticPassword");
  e.OnStaticPasswordRequested = text("StaticPasswordRequested");
  e.OnDynamicPasswordRequested = text("DynamicPasswordRequested");
  e.OnNewStaticPasswordSent = plain("NewStaticPasswordSent");
  e.OnGotDynamicPassword = text("GotDynamicPassword");
  e.OnSaveDynamicPassword = [this](const std::u16string& m, const std::u16string& s, const std::u16string& p) {
    Record("SaveDynamicPassword:" + Narrow(m) + ":" + Narrow(s) + ":" + Narrow(p));
  };
  e.OnHandshakeRequest = [this](int32_t v, const std::u16string& t) {
    Record("HandshakeRequest:" + std::to_string(v) + ":" + Narrow(t));
  };
  e.OnHandshaked = [this](int32_t last, int32_t server, const std::u16string& t) {
    Record("Handshaked:" + std::to_string(last) + ":" + std::to_string(server) + ":" + Narrow(t));
  };
  e.OnLoginPhase1 = plain("LoginPhase1");
  e.OnLoggedInPhase1 = plain("LoggedInPhase1");
  e.OnLoginPhase2 = plain("LoginPhase2");
  e.OnLoggedInPhase2 = plain("LoggedInPhase2");
  e.OnLoginPhase3 = plain("LoginPhase3");
  e.OnLoggedInPhase3 = plain("LoggedInPhase3");
  e.OnSessionInitiated = plain("SessionInitiated");
  e.OnMarkers = plain("Markers");
  e.OnKeepAlive = plain("KeepAlive");
  e.OnMessages = plain("Messages");
  e.OnMessageOutcomes = plain("MessageOutcomes");
  e.OnRxPoolUnderflow = plain("RxPoolUnderflow");
  e.OnAudioPoolUnderflow = plain("AudioPoolUnderflow");
  e.OnAudioHardwareFailure = plain("AudioHardwareFailure");
  e.OnNetworks = count("Networks");
  e.OnBlockedList = count("BlockedList");
  e.OnMutedList = count("MutedList");
  e.OnAdminsList = count("AdminsList");
  e.OnAccessList = count("AccessList");
  e.OnModes = count("Modes");
  e.OnNotices = count("Notices");
  e.OnClientList = plain("ClientList");
  e.OnRxStarted = plain("RxStarted");
  e.OnRxStopped = stats("RxStopped");
  e.OnRxAborted = plain("RxAborted");
  e.OnRxAlignSkipped = count("RxAlignSkipped");
  e.OnTxRequested = plain("TxRequested");
  e.OnTxRejected = plain("TxRejected");
  e.OnTxApproved = plain("TxApproved");
  e.OnTxDataEnded = plain("TxDataEnded");
  e.OnTxStopped = stats("TxStopped");
  e.OnTxAbortedByServer = stats("TxAbortedByServer");
  e.OnCarrierOn = plain("CarrierOn");
  e.OnCarrierOff = plain("CarrierOff");
  // The argument is dropped; only the start is logged.
  e.OnServiceSoundStarted = [this](int32_t) { Record("ServiceSoundStarted"); };
  e.OnServiceSoundStopped = plain("ServiceSoundStopped");
  e.OnExternalSoundStarted = plain("ExternalSoundStarted");
  e.OnExternalSoundStopped = plain("ExternalSoundStopped");
  e.OnExternalSoundAborted = plain("ExternalSoundAborted");
  e.OnServerTimedOut = plain("ServerTimedOut");
  e.OnServerTimeoutHard = plain("ServerTimeoutHard");
  e.OnOnlineChanged = plain("OnlineChanged");
  e.OnCheckServer = [this](uint8_t kind, const std::u16string& host, int32_t port, bool online,
                           const std::u16string& t) {
    Record("CheckServer:" + std::to_string(kind) + ":" + Narrow(host) + ":" + std::to_string(port) + ":" +
           (online ? "1" : "0") + ":" + Narrow(t));
  };
  e.OnServerSwitch = [this](const std::u16string& host, int32_t port, const std::u16string& net) {
    Record("ServerSwitch:" + Narrow(host) + ":" + std::to_string(port) + ":" + Narrow(net));
  };
}

}  // namespace vektest
