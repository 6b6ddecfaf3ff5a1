// Creation, receivers, setters, accessors and teardown of the engine.
#include "engine/mngr.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/executor.h"
#include "engine/program_starter.h"
#include "foundation/buffer_ptr.h"
#include "foundation/charset.h"
#include "foundation/exception.h"
#include "foundation/pool_buffers.h"
#include "foundation/tags.h"
#include "foundation/texts.h"
#include "foundation/types.h"
#include "foundation/waiter2_bsd.h"
#include "net/checkmain.h"
#include "net/clq.h"
#include "net/conn_mk.h"
#include "net/dyn_pass.h"
#include "net/link_attr.h"
#include "net/logininfo.h"
#include "net/proto.h"
#include "net/qflat.h"
#include "net/server.h"
#include "station/connect_sounds.h"
#include "station/ifc_line.h"
#include "station/ifc_pool.h"
#include "station/paudio.h"
#include "station/sound_reader.h"
#include "station/sound_writer.h"

namespace {

// Each pool buffer is 640 bytes and 1050 of them are made. The reader, the card, the player queue
// and the protocol all take their buffers from this one pool.
constexpr int kPoolBufferBytes = 640;
constexpr int kPoolBufferCount = 1050;
// The player queue holds up to 2400 commands. The captured ring has 1500 places and is built on
// the same pool.
constexpr int kPlayerQueueCapacity = 2400;
constexpr int kCapturedRingCapacity = 1500;

// Polls `done` every `poll_ms`, up to `polls` times; the serving thread
// answers owner callbacks meanwhile instead of sleeping.
bool PollServing(TDaxSyncDispatcher& dispatcher, const std::function<bool()>& done, int polls,
                 uint32_t poll_ms) {
  // Each of the `polls` rounds checks `done` once. Between checks, a thread that is not the
  // serving thread just sleeps to the deadline, while the serving thread keeps serving owner
  // callbacks until the deadline passes. For example, 100 polls of 20 ms bound the wait at about 2
  // s.
  for (int i = 0; i < polls; ++i) {
    if (done()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(poll_ms);
    if (!dispatcher.OnServingThread()) {
      std::this_thread::sleep_until(until);
      continue;
    }
    // The remaining time is truncated to whole milliseconds, and the +1 keeps each Serve at 1 ms
    // or more when less than a millisecond is left. Serve may return early, so the loop reads the
    // clock again.
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now())
      dispatcher.Serve(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
  }
  // One more check after the last interval, so a condition met during that interval still counts.
  return done();
}

}  // namespace

// The Manager section is filled here but is optional to the engine: CopySectionSettings applies it
// only when present.
TVEKManagerSections VekManagerSections(TVEKSetupData& setup) {
  TVEKManagerSections s;
  s.Audio = &setup.Audio;
  s.Internet = &setup.Internet;
  s.Server = &setup.Server;
  s.System = &setup.System;
  s.Sounds = &setup.Sounds;
  s.Hours = &setup.Hours;
  s.Informer = &setup.Informer;
  s.Recorder = &setup.Recorder;
  s.Manager = &setup.Manager;
  return s;
}

TVEKManager::TVEKManager(uint32_t options, TVEKAudioRT* audio_rt, const TVEKManagerSections& sections,
                         const std::u16string& config_file_name, const TOnCreated& on_created,
                         const TVEKManagerSeams& seams)
    : options_(options),
      audio_rt_(audio_rt),
      sections_(sections),
      config_file_name_(config_file_name),
      seams_(seams) {
  // All sections but Manager are required, and the check runs before anything is built. The engine
  // keeps these pointers, so the setup they point into must outlive it. on_created runs before the
  // settings are copied and before any worker exists.
  if (!sections_.Audio || !sections_.Internet || !sections_.Server || !sections_.System ||
      !sections_.Sounds || !sections_.Hours || !sections_.Informer || !sections_.Recorder)
    throw Exception("engine: a configuration section is missing");
  if (on_created) on_created(*this);
  CopySectionSettings();
  InitTimedSettings();
  // A throwing constructor runs no destructor, so this is the only cleanup. It stops and joins
  // whatever workers were already created and frees the members. Members never created are null
  // and are skipped.
  try {
    CreateBaseObjects();
    GoOffline();
    Start();
  } catch (...) {
    JoinWorkers();
    FreeObjects();
    throw;
  }
}

// The engine's own thread ends first, then the workers are joined, and only then is anything
// freed.
TVEKManager::~TVEKManager() {
  TerminateAndWait();
  JoinWorkers();
  FreeObjects();
}

// The settings of the sections that the setters may change later. The
// reconnect count and interval are taken as they stand: the front end hands
// them over through their setters, which clamp, and engines built from bare
// sections (an interval of 0 reconnects at once) keep what they were given.
void TVEKManager::CopySectionSettings() {
  // The Manager section is optional and is applied only when present.
  if (const TSection_Manager* m = sections_.Manager) ApplyManagerSection(*m);
  const TVEKServerParameters& s = *sections_.Server;
  link_.ReconnectCount = s.ServerReconnectCount;
  link_.ReconnectInterval = s.ServerReconnectInterval;
  link_.MainServerUseProxy = s.MainServerUseProxy;
  link_.BackupServerUseProxy = s.BackupServerUseProxy;
  link_.BackupServerMode = s.BackupServerMode;
  link_.ForcedBackupServerAddress = s.ForcedBackupServerAddress;
  link_.ForcedBackupServerPort = s.ForcedBackupServerPort;
  link_.ForcedBackupServerNetwork = s.ForcedBackupServerNetwork;
  link_.ForcedBackupServerUseProxy = s.ForcedBackupServerUseProxy;
  const TVEKAudioParams& a = *sections_.Audio;
  // Only the AGC and high-pass filter settings are copied from the audio section. The filter
  // orders go through VekCheckRange2to10 before use.
  VekNormalizeLevelParams(capture_agc_, a.InAGC);
  VekNormalizeLevelParams(playback_agc_, a.OutAGC);
  capture_hpf_enabled_ = a.InHPFEnabled;
  capture_hpf_order_ = VekCheckRange2to10(a.InHPFOrder);
  playback_hpf_enabled_ = a.OutHPFEnabled;
  playback_hpf_order_ = VekCheckRange2to10(a.OutHPFOrder);
}

// Each worker is wired as soon as it exists: its thread runs from its
// constructor on.
void TVEKManager::CreateBaseObjects() {
  // The waiter first: every receiver wakes the engine through it.
  waiter_ = std::make_unique<TWaiter2Socket>(0);
  // These fifos hand texts from worker threads to the owner through the Pop*Text accessors. Those
  // accessors check for null because FreeObjects resets the fifos.
  reader_texts_ = std::make_unique<TFifoStringThreadSafeU>(16);
  error_texts_ = std::make_unique<TFifoStringThreadSafeU>(16);
  warning_texts_ = std::make_unique<TFifoStringThreadSafeU>(16);
  info_texts_ = std::make_unique<TFifoStringThreadSafeU>(16);
  recorder_files_ = std::make_unique<TFifoStringThreadSafeU>(8);
  // The pool is filled before any worker is created, so the first reader, card or protocol request
  // finds buffers ready.
  pool_ = std::make_unique<TDaxPoolBuffers>(kPoolBufferBytes, kPoolBufferCount);
  pool_->Fill();
  reader_ = std::make_unique<TVEKSoundReader>(pool_.get(), sections_.System, sections_.Sounds);
  // The reader's thread already runs at this point, so its handlers are set at once.
  AssignReaderEvents();
  player_queue_ = std::make_unique<TVEKQueueFlat>(kPlayerQueueCapacity, pool_.get());
  link_attr_ = std::make_unique<TVEKLinkAttr>();
  const TVEKServerParameters& server = *sections_.Server;
  // The link attributes take the [Server] protocol format choices before the protocol is created
  // and handed them.
  link_attr_->SetProtoListFormat(static_cast<TVEKProtoListFormat>(server.ProtoListFormat));
  link_attr_->SetProtoSoundAck(server.ProtoSoundAck);
  link_attr_->SetProtoUnicode(server.ProtoUnicode);
  link_attr_->SetProtoShortFrames(server.ProtoShortFrames);
  maker_ = std::make_unique<TVEKConnectionMaker>(*sections_.Internet, nullptr);
  // Without mopt_NoSoundCard the card is built, and its handlers are set from inside its
  // constructor through OnAudioCreated. Without a card, play timing keeps its defaults: the
  // rounded delay is the delay itself and the buffer time is 0.
  if (!(options_ & mopt_NoSoundCard)) {
    audio_ = std::make_unique<TVEKAudioPA>(
        audio_rt_, pool_.get(), *sections_.Audio, [this](TVEKAudioPA* audio) { OnAudioCreated(*audio); },
        seams_.MakeStreamApi ? seams_.MakeStreamApi() : nullptr);
    RecomputePlayTiming();
  }
  // The captured ring holds pool buffers. FreeObjects moves them back into the pool before either
  // is freed.
  captured_ = std::make_unique<TDaxBufferPtr>(kCapturedRingCapacity, 4);
  protocol_ = std::make_unique<TVEKProtocol>(captured_.get(), pool_.get(), player_queue_.get(), *sections_.Internet,
                                             server, maker_.get(), *sections_.Audio);
  protocol_->SetLinkAttr(link_attr_.get());
  // The protocol's events must be wired before AssignDynPassEvents, which copies the protocol's
  // proxy handlers.
  AssignProtocolEvents();
  dyn_pass_ = std::make_unique<TVEKDynamicPassword>(*maker_);
  AssignDynPassEvents();
  ifc_pool_ = std::make_unique<TVEKRadioIfcPool>();
  // The interface pool reads the same clock seam as the engine's Now, and it gets the serial port
  // seam.
  ifc_pool_->Seams.Clock = seams_.Clock;
  ifc_pool_->Seams.SerialPort = seams_.SerialPort;
  checker_ = std::make_unique<TVEKCheckMain>(server, *maker_);
  AssignCheckerEvents();
  // The executor's thread starts in its constructor, like the other workers.
  executor_ = std::make_unique<TVEKExecutorProcess>();
  AssignExecutorEvents();
  recorder_ = std::make_unique<TVEKSoundWriter>(*sections_.Recorder, sections_.System->ProgramDir);
  AssignRecorderEvents();
  DtmfTimeoutMs = 15000;
  // The connect sounds list is found from the configured file name relative to the program
  // directory. Its errors go to the error log with their own prefix.
  connect_sounds_ = std::make_unique<TVEKConnectSounds>(
      VekConnectSoundsPath(sections_.Sounds->ConnectSoundCfgFileName, sections_.System->ProgramDir));
  connect_sounds_->OnConnectSoundError = [this](const std::u16string& text) {
    PushError(u"CONNECT SOUND: " + text);
  };
}

void TVEKManager::OnAudioCreated(TVEKAudioPA& audio) { AssignAudioEvents(audio); }

void TVEKManager::AssignAudioEvents(TVEKAudioPA& audio) {
  // Card errors reach the log only while LogAudioErrors is set. Warnings and info always do.
  audio.OnErrorText = [this](const std::u16string& text) {
    if (sections_.System->LogAudioErrors) PushError(u"AUDIO: " + text);
  };
  audio.OnWarningText = [this](const std::u16string& text) { PushWarning(u"AUDIO: " + text); };
  audio.OnInfoText = [this](const std::u16string& text) { PushInfo(u"AUDIO: " + text); };
  audio.OnHardwareFailure = [this] { Raise(me_Evn_Audio_HardwareFailure); };
  audio.OnDtmfTone = [this] { Raise(me_Evn_Audio_DtmfTone); };
  audio.OnPoolUnderflow = [this] { Raise(me_Evn_Audio_PoolUnderflow); };
  TVEKAudioPA* card = &audio;
  // The level word is read from the card when the event fires. The capture level is also kept in
  // capture_level_ for readers that do not wait for the event.
  audio.OnPlayLevel = [this, card] {
    const uint32_t word = card->LevelWord();
    RaiseWith(me_Evn_Audio_PlayLevel, [word](TVEKEventArgs& a) { a.Word = word; });
  };
  audio.OnCaptureLevel = [this, card] {
    const uint32_t word = card->LevelWord();
    capture_level_.store(word);
    RaiseWith(me_Evn_Audio_CaptureLevel, [word](TVEKEventArgs& a) { a.Word = word; });
  };
  // An own sound must not outrun the card: the reader pauses while the
  // card's queue is full.
  audio.SetOnQueueHigh([this] {
    // Only an own sound (any mode but msm_Normal) pauses and resumes the reader by the card's
    // queue level. Once the engine is terminating, these calls are left out.
    if (sound_mode_.load() != msm_Normal && !Terminated()) reader_->PauseReading();
  });
  audio.SetOnQueueLow([this] {
    if (sound_mode_.load() != msm_Normal && !Terminated()) reader_->ResumeReading();
  });
}

void TVEKManager::AssignReaderEvents() {
  TVEKSoundReader& r = *reader_;
  r.OnSoundText = [this](const std::u16string& text) {
    PushText(*reader_texts_, me_Evn_Reader_Text, u"READER: " + text);
  };
  r.OnFixedSoundStarted = [this](int index) {
    RaiseWith(me_Evn_Reader_ServiceSoundStart, [index](TVEKEventArgs& a) { a.Number = index; });
  };
  r.OnFileStarted = [this] { Raise(me_Evn_Reader_ExternalSoundStart); };
  // A reader event supersedes an empty play buffer seen before it.
  r.OnFramesReady = [this] {
    // New frames make an empty-buffer event seen earlier stale. Under the lock, the data-ready
    // flag is set and the empty flag is cleared together, so the engine never takes both from one
    // pass. Wake runs after the lock is released.
    voice_.ReaderFinished = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      pending_[me_Evn_Reader_DataReady] = 1;
      pending_[me_Evn_Audio_PlayBufferIsEmpty] = 0;
    }
    Wake();
  };
  r.OnSoundFinished = [this] {
    {
      std::lock_guard<std::mutex> guard(lock_);
      pending_[me_Evn_Reader_Finished] = 1;
      pending_[me_Evn_Audio_PlayBufferIsEmpty] = 0;
    }
    Wake();
  };
}

void TVEKManager::AssignRecorderEvents() {
  TVEKSoundWriter* rec = recorder_.get();
  rec->OnRecorderError = [this](const std::u16string& text) { PushError(u"RECORDER: " + text); };
  rec->OnFileWritten = [this](const std::u16string& name) {
    // A written file's name is queued only while the owner has set OnRecorderFileWritten;
    // otherwise it is dropped, and so is its event.
    if (OnRecorderFileWritten) PushText(*recorder_files_, me_Evn_Writer_FileWritten, name);
  };
  // Each over may start the script, as fast as a server changes talkers:
  // a bounded number runs at once. The starter lives as long as the
  // recorder that calls it.
  const TVEKWriterCfgParams& cfg = *sections_.Recorder;
  // The starter exists only when the recorder is enabled and its script is not blank. The lambda
  // owns a shared reference, which keeps the starter alive as long as the recorder's StartProgram
  // holds the lambda.
  if (cfg.Enabled && !DaxTrimW(cfg.Script).empty()) {
    auto starter = std::make_shared<TVEKProgramStarter>();
    starter->OnWarning = [this](const std::u16string& text) { PushWarning(u"RECORDER: " + text); };
    starter->OnError = [this](const std::u16string& text) { PushError(u"RECORDER: " + text); };
    rec->StartProgram = [starter](const std::u16string& program, const std::vector<std::u16string>& args) {
      return starter->StartProgram(program, args);
    };
  }
  // The protocol's recording hooks only queue work on the recorder's thread. The direction becomes
  // a flag that is true for frd_SERVER.
  protocol_->Recorder.Start = [rec](uint8_t direction, const std::u16string& band, const std::u16string& description,
                                    const std::u16string& name, const std::u16string& city,
                                    const std::u16string& country) {
    rec->QueueStart(direction == frd_SERVER, band, description, name, city, country);
  };
  protocol_->Recorder.Data = [rec](const void* pcm, int bytes) { rec->QueueData(pcm, bytes); };
  protocol_->Recorder.Stop = [rec] { rec->QueueStop(); };
}

void TVEKManager::AssignCheckerEvents() {
  TVEKCheckMain& c = *checker_;
  c.OnError = [this](const std::u16string& text) { PushError(u"CHECKER: " + text); };
  c.OnServerConfirmed = [this](uint8_t) { Raise(me_Evn_Checker_Result); };
  // The report carries Number (the kind), Host, Port, Number2 (online) and Text.
  c.OnChecked = [this](uint8_t kind, const std::u16string& host, int32_t port, uint8_t online,
                       const std::u16string& text) {
    RaiseWith(me_Evn_Checker_Report, [&](TVEKEventArgs& a) {
      a.Number = kind;
      a.Host = host;
      a.Port = port;
      a.Number2 = online;
      a.Text = text;
    });
  };
}

// Data slots of the proxy events, shared by the protocol and the
// system-manager client: Number the proxy type (or error code), Host, Port,
// Text.
void TVEKManager::AssignDynPassEvents() {
  TVEKDynamicPassword& d = *dyn_pass_;
  TVEKDynamicPassword* dp = dyn_pass_.get();
  d.OnResolving = [this](const std::u16string& host, int32_t port) {
    RaiseWith(me_Evn_DynPass_Connecting, [&](TVEKEventArgs& a) {
      a.Host = host;
      a.Port = port;
    });
  };
  d.OnConnected = [this] { Raise(me_Evn_DynPass_Connected); };
  // The proxy steps raise the protocol's proxy events (wired before this).
  d.OnProxyConnecting = protocol_->OnProxyConnecting;
  d.OnProxyConnected = protocol_->OnProxyConnected;
  d.OnProxyError = protocol_->OnProxyError;
  // A connect error carries the manager's host and port as its detail.
  d.OnConnectError = [this, dp](const std::u16string& text) {
    RaiseText(me_Evn_DynPass_Error, u"CONNECT: " + text, VekHostPortText(dp->ManagerHost, dp->ManagerPort));
  };
  d.OnAnswerError = [this](const std::u16string& text, const std::u16string& answer) {
    RaiseText(me_Evn_DynPass_Error, u"PROTOCOL: " + text, answer);
  };
  d.OnError = [this](const std::u16string& text) { RaiseText(me_Evn_DynPass_Error, text); };
  d.OnRegisterRequest = [this](const std::u16string& text) {
    RaiseText(me_Evn_DynPass_StaticPasswordRequested, text);
  };
  d.OnRegistered = [this] { Raise(me_Evn_DynPass_NewStaticPasswordSent); };
  d.OnPasswordRequest = [this](const std::u16string& text) {
    RaiseText(me_Evn_DynPass_DynamicPasswordRequested, text);
  };
  d.OnInvalidStaticPassword = [this](const std::u16string& text) {
    RaiseText(me_Evn_DynPass_InvalidStaticPassword, text);
  };
  d.OnNewPassword = [this](const std::u16string& text) { RaiseText(me_Evn_DynPass_GotPassword, text); };
}

// Data slots: Text/Detail for texts (37: the password sent and the server's
// message), Host/Port for addresses, Number/Number2 for versions and counts.
void TVEKManager::AssignProtocolEvents() {
  TVEKProtocol& p = *protocol_;
  p.OnLogText = [this] { Raise(me_Evn_Proto_LogLines); };
  p.OnError = [this](const std::u16string& text) { PushText(*error_texts_, me_Evn_Proto_Error, u"PROTO: " + text); };
  // Fatal thread errors share the protocol's error fifo and event, told apart only by their
  // prefix.
  p.OnThreadError = [this](const std::u16string& text) {
    PushText(*error_texts_, me_Evn_Proto_Error, u"PROTO: FATAL: " + text);
  };
  p.OnProxyConnecting = [this](uint8_t kind, const std::u16string& host, int32_t port) {
    RaiseWith(me_Evn_Proto_ProxyConnecting, [&](TVEKEventArgs& a) {
      a.Number = kind;
      a.Host = host;
      a.Port = port;
    });
  };
  p.OnProxyConnected = [this] { Raise(me_Evn_Proto_ProxyConnected); };
  p.OnProxyError = [this](uint8_t code, const std::u16string& text) {
    RaiseWith(me_Evn_Proto_ProxyError, [&](TVEKEventArgs& a) {
      a.Number = code;
      a.Text = text;
    });
  };
  p.OnServerConnecting = [this](const std::u16string& host, int32_t port) {
    RaiseWith(me_Evn_Proto_ServerConnecting, [&](TVEKEventArgs& a) {
      a.Host = host;
      a.Port = port;
    });
  };
  // The player queue is cleared before the event, so commands left from an earlier link are never
  // played on the new one.
  p.OnServerConnected = [this] {
    player_queue_->Clear();
    Raise(me_Evn_Proto_ServerConnected);
  };
  p.OnServerConnectError = [this](const std::u16string& text) { RaiseText(me_Evn_Proto_ServerConnectError, text); };
  p.OnProtocolError = [this](const std::u16string& text, const std::u16string& detail) {
    RaiseText(me_Evn_Proto_ProtocolError, text, detail);
  };
  // The server's message arrives in the system charset and is converted before it is raised.
  p.OnLoginWrong = [this](const std::u16string& password_sent, const std::string& server_message) {
    RaiseText(me_Evn_Proto_AnswerInvalidPassword, password_sent, DaxHookSysToUnicode(server_message));
  };
  p.OnLoginBlocked = [this](const std::u16string& text) { RaiseText(me_Evn_Proto_AnswerBlocked, text); };
  p.OnLoginError = [this](const std::u16string& text) { RaiseText(me_Evn_Proto_AnswerUnknownError, text); };
  p.OnPeerDisconnected = [this] { Raise(me_Evn_Proto_PeerDisconnected); };
  p.OnDisconnecting = [this] { Raise(me_Evn_Proto_Disconnecting); };
  p.OnDisconnected = [this] { Raise(me_Evn_Proto_Disconnected); };
  p.OnHandshakeRequest = [this](int32_t version, const std::u16string& text) {
    RaiseWith(me_Evn_Proto_HandshakeRequest, [&](TVEKEventArgs& a) {
      a.Number = version;
      a.Text = text;
    });
  };
  p.OnHandshaked = [this](int32_t newest, int32_t server_version, const std::u16string& text) {
    RaiseWith(me_Evn_Proto_Handshaked, [&](TVEKEventArgs& a) {
      a.Number = newest;
      a.Number2 = server_version;
      a.Text = text;
    });
  };
  p.OnLoginPhase1 = [this] { Raise(me_Evn_Proto_LoginPhase1); };
  p.OnLoggedInPhase1 = [this] { Raise(me_Evn_Proto_LoggedInPhase1); };
  p.OnLoginPhase2 = [this] { Raise(me_Evn_Proto_LoginPhase2); };
  p.OnLoggedInPhase2 = [this] { Raise(me_Evn_Proto_LoggedInPhase2); };
  p.OnLoginPhase3 = [this] { Raise(me_Evn_Proto_LoginPhase3); };
  p.OnLoggedInPhase3 = [this] { Raise(me_Evn_Proto_LoggedInPhase3); };
  p.OnInitiated = [this] { Raise(me_Evn_Proto_Initiated); };
  p.OnUnknownMarker = [this] { Raise(me_Evn_Proto_Marker); };
  p.OnKeepAlive = [this] { Raise(me_Evn_Proto_KeepAlive); };
  p.OnMessage = [this] { Raise(me_Evn_Proto_Message); };
  p.OnMessageOutcome = [this] { Raise(me_Evn_Proto_MessageOutcome); };
  p.OnPoolUnderflow = [this] { Raise(me_Evn_Proto_PoolUnderflow); };
  // The list events carry a tick; the count is the list's own.
  TVEKProtocol* pr = protocol_.get();
  // Builds a list handler that ignores the tick it is given. It reads the list's size from the
  // protocol when the event fires and raises that size as Number, cast to int32.
  auto count_event = [this](TVEKManagerEvent event, std::function<size_t()> count) {
    return [this, event, count](uint32_t) {
      const int32_t n = static_cast<int32_t>(count());
      RaiseWith(event, [n](TVEKEventArgs& a) { a.Number = n; });
    };
  };
  p.OnNetworks = count_event(me_Evn_Proto_Networks, [pr] { return pr->Networks().size(); });
  p.OnBannedList = count_event(me_Evn_Proto_BlockedList, [pr] { return pr->BannedList().size(); });
  p.OnMutedList = count_event(me_Evn_Proto_MutedList, [pr] { return pr->MutedList().size(); });
  p.OnAdminsList = count_event(me_Evn_Proto_AdminsList, [pr] { return pr->AdminList().size(); });
  p.OnAccessList = count_event(me_Evn_Proto_AccessList, [pr] { return pr->AccessList().size(); });
  p.OnModes = count_event(me_Evn_Proto_Modes, [pr] { return pr->AccessModes().size(); });
  p.OnNotices = count_event(me_Evn_Proto_Notices, [pr] { return pr->Notices().size(); });
  // The client list goes through the player queue instead of an event of its own: see
  // ProtocolClientList.
  p.OnClientList = [this] { ProtocolClientList(); };
  // Play start, data and stop all raise one event; what changed is read from the player queue.
  p.OnPlayStart = [this] { Raise(me_Evn_Proto_QueueData); };
  p.OnPlayData = [this] { Raise(me_Evn_Proto_QueueData); };
  p.OnPlayStop = [this] { Raise(me_Evn_Proto_QueueData); };
  p.OnRxAborted = [this] { Raise(me_Evn_Proto_RxAborted); };
  p.OnRxAlignSkipped = [this](uint32_t ms) {
    RaiseWith(me_Evn_Proto_RxAlignSkipped, [ms](TVEKEventArgs& a) { a.Number = static_cast<int32_t>(ms); });
  };
  p.OnServerTimeout = [this] { Raise(me_Evn_Proto_ServerTimeout); };
  p.OnTxApproved = [this] { Raise(me_Evn_Proto_TxApproved); };
  p.OnTxRejected = [this] { Raise(me_Evn_Proto_TxRejected); };
  p.OnTxAbortedByServer = [this] { Raise(me_Evn_Proto_TxAbortedByServer); };
  p.OnTxDataEnded = [this] { Raise(me_Evn_Proto_TxDataEnded); };
  p.OnAfterSend = [this] { Raise(me_Evn_Proto_DataSent, false); };
  // A repeated transmit request prepares capture again.
  p.OnTxRequestRepeated = [this] { PrepareCapture(); };
}

// Protocol thread. Only the change and the count travel with the voice
// commands; the list itself is taken when the owner asks for it.
void TVEKManager::ProtocolClientList() {
  // Only the count is queued, cast to int32. The entries stay in the shared list until the owner
  // takes a snapshot.
  player_queue_->PutClientsList(static_cast<int32_t>(protocol_->ClientList().Count()));
  Raise(me_Evn_Proto_QueueData);
}

void TVEKManager::PushText(TFifoStringThreadSafeU& fifo, TVEKManagerEvent event, const std::u16string& text) {
  // The text is in the fifo before the event is raised, so a handler of the event always finds it
  // there.
  fifo.Push(text);
  Raise(event);
}

void TVEKManager::RaiseText(TVEKManagerEvent event, const std::u16string& text, const std::u16string& detail) {
  RaiseWith(event, [&](TVEKEventArgs& a) {
    a.Text = text;
    a.Detail = detail;
  });
}

void TVEKManager::PushError(const std::u16string& text) { PushText(*error_texts_, me_Evn_Log_Error, text); }
void TVEKManager::PushWarning(const std::u16string& text) { PushText(*warning_texts_, me_Evn_Log_Warning, text); }
void TVEKManager::PushInfo(const std::u16string& text) { PushText(*info_texts_, me_Evn_Log_Info, text); }
void TVEKManager::RadioError(const std::u16string& text) { PushError(u"RADIO: " + text); }
void TVEKManager::RadioInfo(const std::u16string& text) { PushInfo(u"RADIO: " + text); }

// The clock seam, when set, replaces the tick for everything the engine times.
uint32_t TVEKManager::Now() const { return seams_.Clock ? seams_.Clock() : DaxTickMs(); }

// ----- start and end

bool TVEKManager::AllThreadsStarted() const {
  // The card counts only when one was created. Every other worker must report itself started.
  return started_.load() && (!audio_ || audio_->Started()) && checker_->Started() && reader_->Started() &&
         dyn_pass_->Started() && protocol_->Started() && recorder_->Started() && executor_->Started();
}

void TVEKManager::WaitThreadsStarted() {
  // 100 polls of 20 ms: about 2 s, after which the constructor path fails with an exception.
  if (!PollServing(dispatcher_, [this] { return AllThreadsStarted(); }, 100, 20))
    throw Exception("Threads are not started in time");
}

void TVEKManager::TerminateAndWake() {
  Terminate();
  // Terminate alone would not end a wait in progress; the waiter's signal wakes the engine thread.
  waiter_->Signal();
}

void TVEKManager::RequestLogReopen() {
  // The flag is set before the signal, so the woken engine thread sees the request.
  reopen_request_.store(true);
  waiter_->Signal();
}

void TVEKManager::WaitForEnd() {
  // On the serving thread, owner callbacks keep being served until the run has ended, because the
  // engine thread may be waiting on them. Only then does the join follow.
  if (dispatcher_.OnServingThread())
    dispatcher_.WaitServing([this] { return RunEnded(); });
  WaitFor();
}

void TVEKManager::TerminateAndWait() {
  // An engine that has already finished is only joined.
  if (Finished()) {
    WaitFor();
    return;
  }
  TerminateAndWake();
  WaitForEnd();
}

std::u16string TVEKManager::FatalErrorText() const { return DaxHookSysToUnicode(FatalExceptionText()); }

// When stopping has already begun, the new handler runs at once. It runs outside the lock, so it
// may call back into this method without deadlocking on the non-recursive mutex.
void TVEKManager::SetOnStopping(TEvent on_stopping) {
  bool begun;
  {
    std::lock_guard<std::mutex> guard(on_stopping_lock_);
    on_stopping_ = on_stopping;
    begun = stopping_;
  }
  if (begun && on_stopping) on_stopping();
}

// The flag and the handler are taken under the lock, which pairs with SetOnStopping, so a handler
// is never missed. It is called outside the lock.
void TVEKManager::NotifyStopping() {
  TEvent on_stopping;
  {
    std::lock_guard<std::mutex> guard(on_stopping_lock_);
    stopping_ = true;
    on_stopping = on_stopping_;
  }
  if (on_stopping) on_stopping();
}

void TVEKManager::StopWorkers() {
  NotifyStopping();
  // Each Stop is guarded, so one that throws does not keep the later workers running. The protocol
  // stops last.
  auto guarded = [](auto&& stop) {
    try {
      stop();
    } catch (...) {
    }
  };
  if (reader_) guarded([&] { reader_->Stop(); });
  if (audio_) guarded([&] { audio_->Stop(); });
  if (recorder_) guarded([&] { recorder_->Stop(); });
  if (executor_) guarded([&] { executor_->Stop(); });
  if (dyn_pass_) guarded([&] { dyn_pass_->Stop(); });
  if (checker_) guarded([&] { checker_->Stop(); });
  if (protocol_) guarded([&] { protocol_->Stop(); });
  if (player_queue_) player_queue_->Clear();
  // Queued commands are dropped, and the wanted run state goes to off through the usual command
  // event.
  SetRunState(false);
}

// Every worker thread ends before anything is freed: the protocol feeds
// the recorder, and every worker raises through the engine's lock and
// waiter until its thread is gone.
void TVEKManager::JoinWorkers() {
  // The workers are listed before stopping. Null ones, such as a card under mopt_NoSoundCard or
  // workers not yet created, are skipped by the join.
  TDaxThread* workers[] = {reader_.get(), audio_.get(), recorder_.get(), executor_.get(),
                           dyn_pass_.get(), checker_.get(), protocol_.get()};
  try {
    StopWorkers();
  } catch (...) {
  }
  for (TDaxThread* w : workers)
    if (w) w->WaitFor();
}

// Called only after JoinWorkers, so no thread touches these members while they are reset. The
// captured ring's buffers return to the pool, and the player queue is cleared before the pool it
// was built on is freed. The waiter goes last.
void TVEKManager::FreeObjects() {
  connect_sounds_.reset();
  timed_.DtmfCommands.clear();
  recorder_.reset();
  executor_.reset();
  dyn_pass_.reset();
  protocol_.reset();
  checker_.reset();
  FreeLines();
  reader_.reset();
  audio_.reset();
  if (captured_ && pool_) pool_->Buffers().MoveAllFrom(*captured_);
  captured_.reset();
  ifc_pool_.reset();
  maker_.reset();
  link_attr_.reset();
  if (player_queue_) player_queue_->Clear();
  player_queue_.reset();
  pool_.reset();
  recorder_files_.reset();
  info_texts_.reset();
  warning_texts_.reset();
  error_texts_.reset();
  reader_texts_.reset();
  waiter_.reset();
}

// ----- commands

void TVEKManager::SetRunState(bool on) {
  // The wanted state is only stored here; the engine thread acts on it when it handles the command
  // event.
  wanted_run_state_.store(on);
  Raise(me_Evn_Cmd_SetRunState);
}

void TVEKManager::SetOnline(bool on) {
  // Asking for the state that is already current does nothing. Going online restores the full
  // reconnect budget and leaves the backup server.
  if (link_.Online.load() == on) return;
  if (on) {
    link_.RemainingReconnects = link_.ReconnectCount;
    if (TVEKServer* server = link_attr_->Server()) server->SetOnBackup(false);
  }
  link_.WantedOnline.store(on);
  Raise(me_Evn_Cmd_SetOnline);
}

// The protocol decides, on its own state: messages that come in the pass
// that also brings the login are handled before the engine's login events,
// and the link may go down while a handler runs.
bool TVEKManager::SendTextMessage(const std::string& receiver_id, const std::u16string& text) {
  // Returns the protocol's answer on whether the message was queued.
  return protocol_->QueueTextMessage(VekCreateMessage(receiver_id, text));
}

void TVEKManager::RegisterAccount(const TVEKAccount& account) {
  TVEKDynamicPassword& d = *dyn_pass_;
  // The manager address and port come from the engine's fields, the rest from the account. All of
  // them are set before the request.
  d.ManagerHost = ManagerAddress;
  d.ManagerPort = ManagerPort;
  d.EMail = account.EMailAddress;
  d.NameText = VekNameText(account);
  d.BandText = VekClientTypeText(account);
  d.Description = account.Description;
  d.Country = account.Country;
  d.PlaceText = VekCityText(account);
  d.CharsetName = account.CharsetName;
  d.RequestRegister();
}

// ----- setters

void TVEKManager::SetPlayDelay(uint32_t ms) {
  // The delay is capped at 1000 ms, so 1500 gives 1000. An unchanged delay returns before any
  // recomputing.
  const uint32_t delay = ms > 1000 ? 1000 : ms;
  if (delay == play_delay_ms_.load()) return;
  play_delay_ms_.store(delay);
  // The hour slot depends on the rounded delay: compute that first.
  RecomputePlayTiming();
  RecomputeHourSlot();
}

void TVEKManager::RecomputePlayTiming() {
  const auto delay = static_cast<int32_t>(play_delay_ms_.load());
  if (!audio_) {
    play_delay_rounded_ms_.store(static_cast<uint32_t>(delay));
    play_buffer_ms_.store(0);
    return;
  }
  // The card rounds the delay to its play buffers and reports one buffer's length, which the hour
  // slot then uses.
  play_delay_rounded_ms_.store(static_cast<uint32_t>(audio_->RoundToPlayBufferMs(delay)));
  play_buffer_ms_.store(static_cast<uint32_t>(audio_->PlayBuffersToMs(1)));
}

// Unlike the values copied from the sections, the values handed to these setters are clamped.
void TVEKManager::SetPostCaptureWait(int32_t ms) { voice_.PostCaptureWait = DaxClamp0To2000(ms); }
void TVEKManager::SetCosHoldAfterCapture(int32_t ms) { voice_.HoldAfterCapture = DaxClamp1To10000(ms); }
void TVEKManager::SetCosHoldAfterPlayback(int32_t ms) { voice_.HoldAfterPlayback = DaxClamp1To10000(ms); }
void TVEKManager::SetReconnectCount(int32_t count) { link_.ReconnectCount = DaxClamp2To10(count); }
void TVEKManager::SetReconnectInterval(uint32_t ms) { link_.ReconnectInterval = DaxClamp3000To300000(ms); }

void TVEKManager::ApplyManagerSection(const TSection_Manager& manager) {
  ManagerAddress = manager.ManagerAddress;
  ManagerPort = manager.ManagerPort;
  DynamicPasswordMode = manager.DynamicPasswordMode;
  // The latency is clamped, then kept unsigned.
  ManagerLatency = static_cast<uint32_t>(DaxClamp0To60000(manager.Latency));
}
void TVEKManager::SetStatus(uint8_t status) { protocol_->SetStatus(status); }
void TVEKManager::SetClientVersion(int32_t version) { protocol_->ClientVersion = version; }
void TVEKManager::SetTxStartGap(int32_t) {}

void TVEKManager::SetNetwork(const std::u16string& network) {
  // The network is kept here too, so GetNetworkName has it while not logged in.
  network_ = network;
  link_attr_->SetNetwork(network);
}

void TVEKManager::SetLoginInfo(TVEKLoginInfo* info) { link_attr_->SetLoginInfo(info); }
void TVEKManager::SetServerEntry(TVEKServer* server) { link_attr_->SetServer(server); }
void TVEKManager::ApplyProtocolSettings(const TVEKInternetParameters& internet) { maker_->SetParams(internet); }

void TVEKManager::SetLevelMode(int32_t mode) {
  // Without a card the level mode is ignored.
  if (audio_) audio_->SetLevelMode(mode);
}

void TVEKManager::SetOnLevel(TEvent on_level) {
  // The handler is replaced under its own lock, apart from the engine's main lock.
  std::lock_guard<std::mutex> guard(on_level_lock_);
  on_level_ = std::move(on_level);
}

// ----- accessors

std::u16string TVEKManager::GetNetworkName() const {
  // While logged in, the name is the protocol's current network; otherwise it is the one last set.
  return protocol_->IsLoggedIn() ? protocol_->CurrentNetwork() : network_;
}
uint8_t TVEKManager::GetAccessLevel() const { return protocol_->Privilege(); }
std::u16string TVEKManager::GetServerMessage() const { return protocol_->ServerMessage(); }
uint32_t TVEKManager::GetExtensionFlags() const { return protocol_->ServerFlags(); }
std::u16string TVEKManager::GetServerAddress() const { return protocol_->TargetHost; }
int32_t TVEKManager::GetServerPort() const { return protocol_->TargetPort; }
std::u16string TVEKManager::GetPeerIP() const { return protocol_->GetPeerIP(); }
TVEKBlockMuteArray TVEKManager::GetBlockedList() const { return protocol_->BannedList(); }
TVEKBlockMuteArray TVEKManager::GetMutedList() const { return protocol_->MutedList(); }
TVEKAdminsArray TVEKManager::GetAdminsList() const { return protocol_->AdminList(); }
TVEKRightsArray TVEKManager::GetAccessList() const { return protocol_->AccessList(); }
TVEKModesArray TVEKManager::GetModes() const { return protocol_->AccessModes(); }
TVEKNetworksArray TVEKManager::GetNetworks() const { return protocol_->Networks(); }
TVEKNoticesArray TVEKManager::GetNotices() const { return protocol_->Notices(); }
std::unique_ptr<TVEKMessage> TVEKManager::PopMessage() {
  // A budget of 0 pops nothing, and a negative one never runs down, so it does not limit. For
  // example, with a budget of 2 the first two messages are handed out and every later call returns
  // null. Only a message actually popped uses up the budget.
  const int budget = message_budget_.load();
  if (budget == 0) return nullptr;
  std::unique_ptr<TVEKMessage> message = protocol_->PopMessage();
  if (message && budget > 0) message_budget_.store(budget - 1);
  return message;
}
bool TVEKManager::PopMessageOutcome(TVEKMessageOutcome& outcome) {
  return protocol_->PopMessageOutcome(outcome);
}
bool TVEKManager::PopUnknownMarker(uint8_t& marker) { return protocol_->PopUnknownMarker(marker); }
bool TVEKManager::PopClientList(TVEKClientsSnapshot& list) {
  // One seen-counter serves both list accessors, so a change taken by either is not reported again
  // by the other. The counter is stored back only when the protocol's list takes it.
  uint64_t seen = client_list_seen_.load();
  if (!protocol_ || !protocol_->ClientList().TakeSnapshot(list, seen)) return false;
  client_list_seen_.store(seen);
  return true;
}

bool TVEKManager::PopClientCount(size_t& count) {
  uint64_t seen = client_list_seen_.load();
  if (!protocol_ || !protocol_->ClientList().TakeCount(count, seen)) return false;
  client_list_seen_.store(seen);
  return true;
}
// Each fifo may already be freed during teardown; then nothing is popped.
bool TVEKManager::PopInfoText(std::u16string& text) { return info_texts_ && info_texts_->Pop(text); }
bool TVEKManager::PopWarningText(std::u16string& text) { return warning_texts_ && warning_texts_->Pop(text); }
bool TVEKManager::PopErrorText(std::u16string& text) { return error_texts_ && error_texts_->Pop(text); }
bool TVEKManager::PopRecorderFileName(std::u16string& name) { return recorder_files_ && recorder_files_->Pop(name); }
bool TVEKManager::PopStartedFileName(std::u16string& name) { return reader_->PopStartedFileName(name); }
std::u16string TVEKManager::GetSoundName(int index) const { return reader_->GetSoundName(index); }

void TVEKManager::AudioTakeSkipCounters(int32_t& dropped_by_limit, int32_t& dropped_by_overflow) {
  // Both counters are 0 when there is no card.
  dropped_by_limit = 0;
  dropped_by_overflow = 0;
  if (audio_) audio_->TakeSkipCounters(dropped_by_limit, dropped_by_overflow);
}
