// The run method: raising, the pass with its fixed handling order, the
// wait, the end, and the handlers that only pass events on to the owner.
#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "engine/mngr.h"
#include "foundation/charset.h"
#include "foundation/exception.h"
#include "foundation/types.h"
#include "foundation/waiter2_bsd.h"
#include "net/logininfo.h"
#include "net/link_attr.h"
#include "net/proto.h"
#include "net/qflat.h"
#include "station/paudio.h"
#include "station/sound_reader.h"

namespace {

// The longest idle sleep; a wait that runs out raises the tick, so an idle engine ticks about
// every 130 ms plus the pass time.
constexpr uint32_t kIdleWaitMs = 130;
constexpr size_t kOrderSize = kVekManagerHandlingOrder.size();
// The pass's position between the copy and the first handler.
constexpr size_t kBeforeDispatch = static_cast<size_t>(-1);

// Each event's place in the handling order; the order's size for the
// events outside it.
constexpr std::array<size_t, kVekManagerEventCount> kTurns = [] {
  // Example: the fifth event of the order gets 4; the tick and the unused events keep kOrderSize,
  // which RaiseNow never marks.
  std::array<size_t, kVekManagerEventCount> turns{};
  turns.fill(kOrderSize);
  for (size_t i = 0; i < kOrderSize; ++i) turns[kVekManagerHandlingOrder[i]] = i;
  return turns;
}();

// A handler takes nothing, or the event when it serves several.
void RunHandler(TVEKManager& engine, void (TVEKManager::*handler)(), TVEKManagerEvent) { (engine.*handler)(); }
// Dispatch picks this overload by the handler's type, for the handlers that serve several events.
void RunHandler(TVEKManager& engine, void (TVEKManager::*handler)(TVEKManagerEvent), TVEKManagerEvent event) {
  (engine.*handler)(event);
}

}  // namespace

// ----- raising

void TVEKManager::Raise(TVEKManagerEvent event, bool wake) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the flag is set; the tick is raised with wake false because the waiter has just
    // returned.
    pending_[event] = 1;
  }
  if (wake) Wake();
}

void TVEKManager::RaiseWith(TVEKManagerEvent event, const std::function<void(TVEKEventArgs&)>& store) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The data is written under the same lock as the flag, so TakePending takes both together; a
    // second raise before the pass overwrites the first one's data.
    store(pending_args_[event]);
    pending_[event] = 1;
  }
  Wake();
}

void TVEKManager::RaiseNow(TVEKManagerEvent event) {
  // Touches only the pass's copy. Between the copy and the first handler any event of the order is
  // marked; during dispatch only an event whose turn is later. Example: at position 10 an event
  // with turn 12 is marked and one with turn 8 is dropped. Outside a pass nothing is marked.
  const bool dispatching = pass_position_ < kOrderSize;
  const bool ahead = pass_position_ == kBeforeDispatch ||
                     (dispatching && kTurns[event] > pass_position_ && kTurns[event] < kOrderSize);
  if (ahead) current_[event] = 1;
}

void TVEKManager::ClearPending(TVEKManagerEvent event) {
  std::lock_guard<std::mutex> guard(lock_);
  // The event's data stays in place and is replaced by the next raise.
  pending_[event] = 0;
}

void TVEKManager::Wake() {
  if (waiter_) waiter_->Signal();
}

// Flags and their data move together; the data of a flag raised twice is
// the later one's.
void TVEKManager::TakePending() {
  std::lock_guard<std::mutex> guard(lock_);
  // A reopen request kept outside the flags joins them here, under the lock.
  if (reopen_request_.exchange(false)) pending_[me_Evn_Cmd_ReopenLog] = 1;
  for (int i = 0; i < kVekManagerEventCount; ++i) {
    current_[i] = pending_[i];
    if (!pending_[i]) continue;
    // Swapping moves the data without copying it; the pending side keeps older data until a raise
    // overwrites it.
    std::swap(current_args_[i], pending_args_[i]);
    pending_[i] = 0;
  }
}

bool TVEKManager::AnyPending() {
  std::lock_guard<std::mutex> guard(lock_);
  // A reopen request counts as pending, so WaitForEvents does not sleep past it.
  if (reopen_request_.load()) return true;
  for (uint8_t flag : pending_)
    if (flag) return true;
  return false;
}

void TVEKManager::ReturnUnhandled() {
  // Puts back what a failed pass did not reach. Before dispatch every current flag goes back;
  // during dispatch those after the failing handler, while the failing event itself is dropped so
  // it cannot fail again in every pass; otherwise none. Example: a failure at position 7 returns
  // the flags of turns 8 and later.
  size_t from = kOrderSize;  // the copy had not been made
  if (pass_position_ == kBeforeDispatch)
    from = 0;
  else if (pass_position_ < kOrderSize)
    from = pass_position_ + 1;
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = from; i < kOrderSize; ++i) {
    const TVEKManagerEvent event = kVekManagerHandlingOrder[i];
    // A flag raised again meanwhile keeps its newer data.
    if (!current_[event] || pending_[event]) continue;
    pending_[event] = 1;
    std::swap(pending_args_[event], current_args_[event]);
  }
  current_.fill(0);
}

// ----- owner callbacks

void TVEKManager::CallOwner(const std::function<void()>& call) { dispatcher_.Call(call); }

void TVEKManager::NotifyLevel() {
  TEvent on_level;
  {
    // The callback is copied under its lock and called outside it.
    std::lock_guard<std::mutex> guard(on_level_lock_);
    on_level = on_level_;
  }
  if (on_level) CallOwner(on_level);
}

// ----- the run method

void TVEKManager::Execute() {
  // A failing pass is rolled back and reported while the loop goes on; a failure outside the
  // passes ends the loop, and it is thrown again only after the teardown, the end mark and the
  // dispatcher's wake.
  std::exception_ptr fatal;
  try {
    StartRun();
    while (!Terminated()) {
      try {
        RunPass();
      } catch (const std::exception& e) {
        ReturnUnhandled();
        ReportLoopError(e);
      } catch (...) {
        ReturnUnhandled();
        ReportLoopError(Exception("unknown exception"));
      }
      // Puts the position outside the pass, so a RaiseNow during the wait marks nothing.
      pass_position_ = kOrderSize;
      WaitForEvents();
    }
  } catch (...) {
    fatal = std::current_exception();
  }
  Teardown();
  run_ended_.store(true);
  dispatcher_.Wake();
  if (fatal) std::rethrow_exception(fatal);
}

void TVEKManager::StartRun() {
  pass_position_ = kOrderSize;
  started_.store(true);
  RecomputeHourSlot();
  if (audio_) audio_->CaptStartBack();
}

// pass_now_ stays fixed for the whole pass. Order: DTMF time-out, copy of flags, timers and line
// upkeep, handlers in order, dropped-message report, supervision.
void TVEKManager::RunPass() {
  pass_position_ = kOrderSize;
  pass_now_ = Now();
  CheckDtmfTimeout();
  TakePending();
  pass_position_ = kBeforeDispatch;
  if (!(options_ & mopt_NoTimers)) CheckTimers();
  LineUpkeep(pass_now_);
  for (pass_position_ = 0; pass_position_ < kOrderSize; ++pass_position_) {
    const TVEKManagerEvent event = kVekManagerHandlingOrder[pass_position_];
    if (current_[event]) Dispatch(event);
  }
  // Drops held back by the spacing are reported once it allows, also when
  // no message comes any more.
  if (unreported_dropped_messages_ > 0) ReportDroppedMessages();
  SuperviseConnection();
}

// Nothing pending: sleep up to the tick; a wait that nobody cut short is
// the tick. Queued player commands and reader frames are picked up here
// even when their raise was missed.
void TVEKManager::WaitForEvents() {
  if (!AnyPending()) {
    // WaitOne returns early when Signal is called.
    const TWaiterResult result = waiter_->WaitOne(kIdleWaitMs);
    // A failing wait must not turn the loop into a spin.
    if (result == wr_Error) std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
    if (result == wr_Timeout || result == wr_Error) Raise(me_Evn_Timer_Tick, false);
  }
  const bool queued = player_queue_->Count() > 0;
  // Reader frames count only outside the normal sound mode; both checks run whether or not the
  // engine slept.
  const bool frames = sound_mode_.load() != msm_Normal && reader_->AvailableFrames() > 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (queued) pending_[me_Evn_Proto_QueueData] = 1;
  if (frames) pending_[me_Evn_Reader_DataReady] = 1;
}

// A report that fails itself (the owner's log is gone) is dropped: the
// loop and the teardown must go on.
void TVEKManager::ReportLoopError(const std::exception& e) {
  // With no owner for error texts the report is dropped.
  if (!OnErrorText) return;
  try {
    error_texts_->Push(u"VEK main loop error: " + DaxHookSysToUnicode(e.what()));
    CallOwner(OnErrorText);
  } catch (...) {
  }
}

void TVEKManager::LogAborting() {
  // The option leaves out the aborting line alone; the teardown steps still run.
  if (options_ & mopt_NoAbortingLine) return;
  try {
    info_texts_->Push(u"Aborting ...");
    Notify(OnInfoText);
  } catch (...) {
  }
}

void TVEKManager::Teardown() {
  // Each step is guarded on its own, so one failure does not skip the rest; PTT and light are
  // switched off again after the workers stop.
  auto guarded = [](auto&& step) {
    try {
      step();
    } catch (...) {
    }
  };
  LogAborting();
  guarded([this] { SetPTT(false); });
  guarded([this] { SetLIGHT(false); });
  guarded([this] { StopWorkers(); });
  guarded([this] { SetPTT(false); });
  guarded([this] { SetLIGHT(false); });
  guarded([this] { FreeLines(); });
}

// ----- dispatch

void TVEKManager::Dispatch(TVEKManagerEvent event) {
  switch (event) {
#define VEK_EVENT(row_event, handler)                    \
  case row_event:                                        \
    RunHandler(*this, &TVEKManager::handler, row_event); \
    break;
#include "engine/mngr_event_table.def"
    // Events with no handler row, the tick and the unused ones, do nothing here.
    default: break;
  }
}

// ----- core handlers

void TVEKManager::Handle_Cmd_SetRunState() { ApplyRadioEnabled(wanted_run_state_.load()); }
void TVEKManager::Handle_Cmd_ReopenLog() { Notify(OnReopenLog); }

namespace {

// Calls the text event, or empties its FIFO when nobody listens.
template <class Call>
void OwnerOrClear(const TVEKManager::TEvent& event, TFifoStringThreadSafeU& fifo, Call call) {
  // Without a listener the FIFO is emptied, so texts do not pile up.
  if (event)
    call();
  else
    fifo.Clear();
}

}  // namespace

void TVEKManager::Handle_Log_Error() { OwnerOrClear(OnErrorText, *error_texts_, [&] { Notify(OnErrorText); }); }
void TVEKManager::Handle_Log_Info() { OwnerOrClear(OnInfoText, *info_texts_, [&] { Notify(OnInfoText); }); }
void TVEKManager::Handle_Log_Warning() {
  OwnerOrClear(OnWarningText, *warning_texts_, [&] { Notify(OnWarningText); });
}

void TVEKManager::Handle_Proto_InfoText() {
  // With no owner for info texts the text is neither kept nor reported.
  if (!OnInfoText) return;
  info_texts_->Push(u"PROTO: " + Args(me_Evn_Proto_InfoText).Text);
  Notify(OnInfoText);
}

void TVEKManager::Handle_Proto_LogLines() {
  std::u16string line;
  // Lines are always popped so the protocol's log empties, but they are kept only when someone
  // listens, and the owner is told only if the FIFO holds texts.
  while (protocol_->PopLogLine(line))
    if (OnWarningText) warning_texts_->Push(u"PROTO: " + line);
  if (OnWarningText && warning_texts_->Count() > 0) Notify(OnWarningText);
}

void TVEKManager::Handle_Proto_ProxyConnecting() {
  const TVEKEventArgs& a = Args(me_Evn_Proto_ProxyConnecting);
  Notify(OnProxyConnecting, static_cast<uint8_t>(a.Number), a.Host, a.Port);
}

void TVEKManager::Handle_Proto_ProxyConnected() { Notify(OnProxyConnected); }

void TVEKManager::Handle_Proto_ServerConnecting() {
  const TVEKEventArgs& a = Args(me_Evn_Proto_ServerConnecting);
  Notify(OnServerConnecting, a.Host, a.Port);
}

void TVEKManager::Handle_Proto_ServerConnected() {
  // A new server connection starts counting clients from zero.
  voice_.ClientCount = 0;
  Notify(OnServerConnected);
}

void TVEKManager::Handle_DynPass_Connecting() {
  const TVEKEventArgs& a = Args(me_Evn_DynPass_Connecting);
  Notify(OnDynPassConnecting, a.Host, a.Port);
}

void TVEKManager::Handle_DynPass_Connected() { Notify(OnDynPassConnected); }

void TVEKManager::Handle_DynPass_StaticPasswordRequested() {
  Notify(OnStaticPasswordRequested, Args(me_Evn_DynPass_StaticPasswordRequested).Text);
}

void TVEKManager::Handle_DynPass_NewStaticPasswordSent() { Notify(OnNewStaticPasswordSent); }

void TVEKManager::Handle_DynPass_DynamicPasswordRequested() {
  Notify(OnDynamicPasswordRequested, Args(me_Evn_DynPass_DynamicPasswordRequested).Text);
}

// The got-password handler stored the new password and its server in the
// login data before raising this.
void TVEKManager::Handle_Int_DynPasswordSaved() {
  TVEKLoginInfo* info = link_attr_->LoginInfo();
  // Without login info nothing is reported, unlike LinkLogin, which would throw.
  if (!info) return;
  Notify(OnSaveDynamicPassword, info->Account().EMailAddress, info->PasswordServer(), info->NewDynamicPassword());
}

void TVEKManager::Handle_Proto_HandshakeRequest() {
  const TVEKEventArgs& a = Args(me_Evn_Proto_HandshakeRequest);
  Notify(OnHandshakeRequest, a.Number, a.Text);
}

void TVEKManager::Handle_Proto_Handshaked() {
  const TVEKEventArgs& a = Args(me_Evn_Proto_Handshaked);
  Notify(OnHandshaked, a.Number, a.Number2, a.Text);
}

void TVEKManager::Handle_Proto_LoginPhase(TVEKManagerEvent event) {
  switch (event) {
    case me_Evn_Proto_LoginPhase1: Notify(OnLoginPhase1); break;
    case me_Evn_Proto_LoggedInPhase1: Notify(OnLoggedInPhase1); break;
    case me_Evn_Proto_LoginPhase2: Notify(OnLoginPhase2); break;
    case me_Evn_Proto_LoggedInPhase2: Notify(OnLoggedInPhase2); break;
    case me_Evn_Proto_LoginPhase3: Notify(OnLoginPhase3); break;
    // Any event other than the five named cases is reported as the third logged-in phase.
    default: Notify(OnLoggedInPhase3); break;
  }
}

void TVEKManager::Handle_Proto_Marker() { Notify(OnMarkers); }
void TVEKManager::Handle_Proto_KeepAlive() { Notify(OnKeepAlive); }
// One batch per pass; a full batch with more queued raises the event for
// the next pass, after this pass's voice events. An owner that takes
// fewer raises nothing: the next message raises it again.
void TVEKManager::Handle_Proto_Message() {
  // The destructor sets the budget to -1 after the call, even when Notify throws; 0 left after the
  // call means a full batch.
  struct TBudgetEnd {
    std::atomic<int>& budget;
    ~TBudgetEnd() { budget.store(-1); }
  };
  bool batch_full = false;
  {
    TBudgetEnd end{message_budget_};
    message_budget_.store(kVekMessageBatch);
    Notify(OnMessages);
    batch_full = message_budget_.load() == 0;
  }
  // Raise sets the flag pending, so the rest is handled in the next pass.
  if (batch_full && protocol_->ReceivedMessages().Count() > 0) Raise(me_Evn_Proto_Message);
  ReportDroppedMessages();
}

void TVEKManager::Handle_Proto_MessageOutcome() {
  if (OnMessageOutcomes) {
    Notify(OnMessageOutcomes);
    return;
  }
  // What no owner takes would only pile up.
  TVEKMessageOutcome outcome;
  while (protocol_->PopMessageOutcome(outcome)) {
  }
}

void TVEKManager::ReportDroppedMessages() {
  // Drops are added up across passes, and the gate decides when a warning may go out; the count is
  // cleared only once reported.
  unreported_dropped_messages_ += protocol_->ReceivedMessages().TakeDropped();
  if (unreported_dropped_messages_ == 0) return;
  uint32_t held = 0;
  if (!dropped_message_reports_.Pass(pass_now_, held)) return;
  PushWarning(u"PROTO: message queue full: " +
              DaxIntToStrW(static_cast<int64_t>(unreported_dropped_messages_)) + u" incoming messages dropped");
  unreported_dropped_messages_ = 0;
}

void TVEKManager::Handle_Proto_PoolUnderflow() {
  protocol_->FlushCaptureBuffer();
  NotifyRepeated(voice_.RxPoolUnderflows, OnRxPoolUnderflow, u"RX: ");
}

void TVEKManager::NotifyRepeated(TDaxRepeatGate& gate, const TEvent& event, const char16_t* prefix) {
  uint32_t held = 0;
  // Held back reports are counted by the gate. Example: held 3 adds an info line saying that 3
  // more buffer pool underflows happened since the last report.
  if (!gate.Pass(pass_now_, held)) return;
  Notify(event);
  if (held > 0)
    PushInfo(prefix + DaxIntToStrW(held) + u" more buffer pool underflows since the last report");
}

void TVEKManager::Handle_Proto_ListCount(TVEKManagerEvent event) {
  const int32_t count = Args(event).Number;
  switch (event) {
    case me_Evn_Proto_Networks: Notify(OnNetworks, count); break;
    case me_Evn_Proto_BlockedList: Notify(OnBlockedList, count); break;
    case me_Evn_Proto_MutedList: Notify(OnMutedList, count); break;
    case me_Evn_Proto_AdminsList: Notify(OnAdminsList, count); break;
    case me_Evn_Proto_AccessList: Notify(OnAccessList, count); break;
    case me_Evn_Proto_Modes: Notify(OnModes, count); break;
    // Any event other than the six named cases is reported as notices.
    default: Notify(OnNotices, count); break;
  }
}

void TVEKManager::Handle_Proto_RxAlignSkipped() {
  Notify(OnRxAlignSkipped, Args(me_Evn_Proto_RxAlignSkipped).Number);
}

// SuperviseConnection also sets LastSendTime when this event or a keep-alive is current, so the
// hard time-out counts from here.
void TVEKManager::Handle_Proto_DataSent() { link_.LastSendTime = pass_now_; }

void TVEKManager::Handle_Reader_Text() {
  // The reader's texts move into the error FIFO and are reported as errors; without a listener
  // they are dropped.
  if (!OnErrorText) {
    reader_texts_->Clear();
    return;
  }
  std::u16string text;
  while (reader_texts_->Pop(text)) error_texts_->Push(text);
  Notify(OnErrorText);
}

void TVEKManager::Handle_Writer_FileWritten() {
  OwnerOrClear(OnRecorderFileWritten, *recorder_files_, [&] { Notify(OnRecorderFileWritten); });
}

void TVEKManager::Handle_Audio_PoolUnderflow() {
  // The audio queue is flushed at every underflow, even when the report is held back.
  if (audio_) audio_->FlushQueue();
  NotifyRepeated(voice_.AudioPoolUnderflows, OnAudioPoolUnderflow, u"Audio: ");
}

void TVEKManager::Handle_Audio_HardwareFailure() { Notify(OnAudioHardwareFailure); }

void TVEKManager::Handle_Checker_Report() {
  const TVEKEventArgs& a = Args(me_Evn_Checker_Report);
  // A nonzero Number2 is passed on as true.
  Notify(OnCheckServer, static_cast<uint8_t>(a.Number), a.Host, a.Port, a.Number2 != 0, a.Text);
}
