// Connection supervision, the password cycle, backup servers and server
// switches.
#include "engine/cli_backup_file.h"
#include "engine/mngr.h"
#include "engine/sound_modes.h"
#include "foundation/charset.h"
#include "foundation/exception.h"
#include "foundation/texts.h"
#include "net/checkmain.h"
#include "net/clq.h"
#include "net/dyn_pass.h"
#include "net/link_attr.h"
#include "net/logininfo.h"
#include "net/proto.h"
#include "net/qflat.h"
#include "net/server.h"

namespace {

// The hard time-out: a logged-in link with nothing sent (or received as a
// keep-alive) for longer than this is dropped.
constexpr uint32_t kHardTimeoutMs = 8999;

bool StopsVoiceOnDisconnect(uint8_t sound_mode) {
  if (!VekIsSoundMode(sound_mode)) throw Exception("Unknown sound mode");
  return VekSoundModeHas(sound_mode, smp_SilencedByLink);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small steps

TVEKServer& TVEKManager::LinkServer() const {
  // Throws instead of returning null, so every caller can use the reference at once; a missing
  // link attribute object and one without a server both count as unassigned, and the throw leaves
  // the handler that asked.
  TVEKServer* server = link_attr_ ? link_attr_->Server() : nullptr;
  if (!server) throw Exception("server is not assigned");
  return *server;
}

// Follows the same rule as LinkServer for the login data: no attribute object or no login info
// throws.
TVEKLoginInfo& TVEKManager::LinkLogin() const {
  TVEKLoginInfo* info = link_attr_ ? link_attr_->LoginInfo() : nullptr;
  if (!info) throw Exception("login info not provided");
  return *info;
}

// Drops to offline without telling the owner; callers choose the report, and FinishDisconnect uses
// the state before this call so that repeated disconnect events give one OnDisconnected.
void TVEKManager::GoOffline() {
  link_.LoginComplete = false;
  link_state_.store(mst_Offline);
  voice_.ReportedTalker.clear();
  // A list of the lost link is not logged after it.
  if (protocol_) client_list_seen_.store(protocol_->ClientList().Changes());
}

// Starts a reconnect wait measured from this pass's time; SuperviseConnection ends it once
// ReconnectInterval has passed and only then starts an attempt. The password cycle restarts at the
// static password, and the manager may be asked again during this wait.
void TVEKManager::ScheduleReconnect() {
  link_.CycleStep = dpc_Static;
  link_.ReconnectWaitStart = pass_now_;
  link_.ReconnectWaitPending = true;
  link_.ManagerAskedThisWait = false;
}

// The player queue is emptied first, and TX is stopped only in mst_TxOn or mst_TxEnding, before
// the protocol is asked to disconnect; the link state is left to the caller.
void TVEKManager::RequestDisconnect() {
  if (player_queue_) player_queue_->Clear();
  const TVEKManagerState state = link_state_.load();
  if (state == mst_TxOn || state == mst_TxEnding) _tr_TxStop();
  protocol_->RequestDisconnect();
}

// OnDisconnected goes out only when the state was not offline before, so a second disconnect event
// for the same link reports nothing.
void TVEKManager::FinishDisconnect() {
  if (StopsVoiceOnDisconnect(sound_mode_.load())) StopVoice();
  const bool was_offline = link_state_.load() == mst_Offline;
  GoOffline();
  if (!was_offline) Notify(OnDisconnected);
}

// The statistics are reset on every call, even when the early return follows; a call while already
// offline or disconnecting does nothing more.
void TVEKManager::BeginDisconnect() {
  protocol_->ResetStats();
  const TVEKManagerState state = link_state_.load();
  if (state == mst_Offline || state == mst_Disconnecting) return;
  // Stored before the branches, so a FinishDisconnect below sees a state other than offline and
  // sends OnDisconnected.
  link_state_.store(mst_Disconnecting);
  link_.LoginComplete = false;
  // No protocol event ends a disconnect when nothing was connected: a
  // password request, or a connect the protocol has not taken yet.
  if (state == mst_DynPassword) {
    dyn_pass_->Cancel();
    FinishDisconnect();
    return;
  }
  // A withdrawn connect that the protocol never took has no link to wait for, so the disconnect
  // ends here.
  if (state == mst_Connecting) {
    protocol_->WithdrawConnect();
    if (!protocol_->HasLinkOrAttempt()) {
      FinishDisconnect();
      return;
    }
    // The attempt was taken: its failure or the disconnect ends it.
    RequestDisconnect();
    return;
  }
  // RaiseNow marks the event current only if its turn in this pass is still ahead; otherwise
  // nothing is raised here.
  RaiseNow(me_Evn_Proto_Disconnected);
  RequestDisconnect();
}

// Goes offline before RequestDisconnect, so that call sees mst_Offline and skips its TX stop. No
// reconnect wait is started here: the hard time-out path adds one, while the protocol's time-out
// event does not.
void TVEKManager::_tr_Timeout() {
  GoOffline();
  carrier_.Outcome = cco_NoConnection;
  StopVoice();
  Notify(OnServerTimedOut);
  RequestDisconnect();
}

// ---------------------------------------------------------------------------
// Backup state and server choice

TVEKBackupMode TVEKManager::GetBackupState() const {
  // Unlike LinkServer this never throws: with no server, or a server not marked as on backup, the
  // answer is main, and so is any BackupServerMode other than bsm_YES and bsm_FORCED.
  TVEKServer* server = link_attr_ ? link_attr_->Server() : nullptr;
  if (!server || !server->OnBackup()) return bm_MAIN;
  if (link_.BackupServerMode == bsm_YES) return bm_BACKUP;
  if (link_.BackupServerMode == bsm_FORCED) return bm_FORCED;
  return bm_MAIN;
}

void TVEKManager::UseMainServer(const std::u16string& host, int32_t port) {
  protocol_->TargetNetwork = link_attr_->Network();
  protocol_->TargetHost = host;
  protocol_->TargetPort = port;
  protocol_->TargetUseProxy = link_.MainServerUseProxy;
}

// Writes the protocol's target for the current backup state. A backup pair with an empty host or a
// port of 0 or less falls back to the main server and clears the server's backup mark, so
// GetBackupState answers bm_MAIN afterwards. In forced mode a port of 0 takes the main port and an
// empty network takes the link's network.
void TVEKManager::SelectBackupServer() {
  TVEKServer& server = LinkServer();
  const TVEKServerPair pair = server.GetServers();
  switch (GetBackupState()) {
    case bm_MAIN:
      UseMainServer(pair.MainHost, pair.MainPort);
      break;
    case bm_BACKUP:
      if (!pair.BackupHost.empty() && pair.BackupPort > 0) {
        protocol_->TargetNetwork = link_attr_->Network();
        protocol_->TargetHost = pair.BackupHost;
        protocol_->TargetPort = pair.BackupPort;
        protocol_->TargetUseProxy = link_.BackupServerUseProxy;
      } else {
        UseMainServer(pair.MainHost, pair.MainPort);
        server.SetOnBackup(false);
      }
      break;
    case bm_FORCED:
      if (!link_.ForcedBackupServerAddress.empty()) {
        protocol_->TargetHost = link_.ForcedBackupServerAddress;
        protocol_->TargetPort = link_.ForcedBackupServerPort > 0 ? link_.ForcedBackupServerPort : pair.MainPort;
        protocol_->TargetNetwork = !link_.ForcedBackupServerNetwork.empty() ? link_.ForcedBackupServerNetwork
                                                                             : link_attr_->Network();
        protocol_->TargetUseProxy = link_.ForcedBackupServerUseProxy;
      } else {
        UseMainServer(pair.MainHost, pair.MainPort);
        server.SetOnBackup(false);
      }
      break;
    default:
      throw Exception("Unknown backup server mode");
  }
}

// ---------------------------------------------------------------------------
// Connection attempts and passwords

void TVEKManager::SearchDynamicPassword(TVEKLoginInfo& info) {
  // The account address, the current target host and the login data go to the owner; the callers
  // test NewDynamicPassword or PasswordToSend right after this call.
  Notify(OnSearchDynamicPassword, info.Account().EMailAddress, protocol_->TargetHost, info);
}

// Only an idle request object may start a request; any other state means offline plus a wait.
void TVEKManager::RequestDynamicPassword() {
  TVEKDynamicPassword& dp = *dyn_pass_;
  // A request still winding down answers "busy": nothing would ever leave
  // the password state then, so wait for the next attempt instead.
  if (dp.State() != TVEKDynamicPassword::kIdle) {
    GoOffline();
    ScheduleReconnect();
    return;
  }
  TVEKLoginInfo& info = LinkLogin();
  dp.ManagerHost = ManagerAddress;
  dp.ManagerPort = ManagerPort.load();
  dp.EMail = info.Account().EMailAddress;
  dp.StaticPassword = info.Account().Password;
  dp.ClientVersion = protocol_->ClientVersion.load();
  dp.Latency = ManagerLatency.load();
  // Chosen before the request so that ServerHost names the server the password is meant for;
  // Handle_DynPass_GotPassword stores this host with the password.
  SelectBackupServer();
  dp.ServerHost = protocol_->TargetHost;
  // A request that fails to start counts as no password this wait; ManagerAskedThisWait and
  // mst_DynPassword are set only after a request that did start.
  try {
    dp.RequestPassword();
  } catch (const Exception&) {
    GoOffline();
    ScheduleReconnect();
    return;
  }
  link_.ManagerAskedThisWait = true;
  link_state_.store(mst_DynPassword);
  Notify(OnDynPassRequestStart);
}

// Whatever fails inside an attempt counts as a failed attempt: the next one
// waits the reconnect interval instead of following at the pass rate.
void TVEKManager::StartConnectAttempt() {
  try {
    RunConnectAttempt();
  } catch (const std::exception& e) {
    EndFailedAttempt(e);
  } catch (...) {
    EndFailedAttempt(Exception("unknown exception"));
  }
}

// Reports first, then cancels a password request only if the state is still mst_DynPassword, and
// only then goes offline and waits.
void TVEKManager::EndFailedAttempt(const std::exception& e) {
  ReportLoopError(e);
  if (link_state_.load() == mst_DynPassword) dyn_pass_->Cancel();
  GoOffline();
  ScheduleReconnect();
}

// Runs only from offline or from the password state; in any other state the call does nothing, so
// a repeated start cannot disturb a link in use.
void TVEKManager::RunConnectAttempt() {
  const TVEKManagerState state = link_state_.load();
  if (state != mst_Offline && state != mst_DynPassword) return;
  TVEKServer& server = LinkServer();
  TVEKLoginInfo& info = LinkLogin();
  const uint8_t mode = DynamicPasswordMode.load();
  // Past the static step of the cycle a dynamic password is needed: the owner is asked first, and
  // the manager only when the owner found none.
  if (mode != dpm_NO && link_.CycleStep != dpc_Static && info.NewDynamicPassword().empty()) {
    SearchDynamicPassword(info);
    if (info.NewDynamicPassword().empty()) {
      RequestDynamicPassword();
      return;
    }
  }
  if (player_queue_) player_queue_->Clear();

  const bool was_on_backup = server.OnBackup();
  // RemainingReconnects falls with each failed connect or counted refusal; at 0 or below the
  // server flips between main and backup (to main in bsm_NO) and the count is refilled. With
  // ReconnectCount 3: attempts at 3, 2 and 1 fail, and the fourth attempt, at 0, goes to the other
  // server.
  if (link_.RemainingReconnects.load() <= 0) {
    server.SetOnBackup(link_.BackupServerMode == bsm_NO ? false : !server.OnBackup());
    link_.RemainingReconnects = link_.ReconnectCount;
  }
  SelectBackupServer();
  const bool on_backup = server.OnBackup();
  // Entering backup starts the checker with this link's server data, and leaving backup stops it;
  // Handle_Checker_Result leads back to the main server.
  if (on_backup != was_on_backup) {
    Notify(OnBackupServerMode, on_backup);
    if (on_backup) {
      checker_->SetServerParams(link_attr_.get());
      checker_->StartChecking();
    } else {
      checker_->StopChecking();
    }
  }

  if (mode == dpm_NO) {
    info.SetPasswordToSend(info.Account().Password);
  } else {
    // A password kept for a different host is not sent: the owner is asked again, and the target
    // host is bound as its server.
    if (info.PasswordToSend().empty() || info.PasswordServer() != protocol_->TargetHost) {
      SearchDynamicPassword(info);
      info.SetPasswordServer(protocol_->TargetHost);
    } else if (info.NewDynamicPassword().empty() && info.OldDynamicPassword().empty()) {
      RequestDynamicPassword();
      return;
    }
    // The cycle step picks the password: static, new dynamic or old dynamic; any other value
    // throws and ends the attempt as failed.
    switch (link_.CycleStep) {
      case dpc_Static:
        info.SetPasswordToSend(info.Account().Password);
        break;
      case dpc_EMail:
        info.SetPasswordToSend(info.NewDynamicPassword());
        break;
      case dpc_Server:
        info.SetPasswordToSend(info.OldDynamicPassword());
        break;
      default:
        throw Exception("Unknown password cycle");
    }
  }
  // Set before the request, because BeginDisconnect and IsStaleLinkEvent read mst_Connecting to
  // handle a connect still in progress.
  link_state_.store(mst_Connecting);
  protocol_->RequestConnect();
}

// The cycle's last step is static when dynamic passwords are off or no new one exists, the
// new-dynamic step when the old one is missing or equal to the new one, and otherwise the
// old-dynamic step. Each refusal records its kind at the current step. Before the last step the
// next step is tried at once; after it, the recorded kinds choose the message and what follows.
void TVEKManager::HandleLoginRefusal(uint8_t kind, TVEKManagerEvent event) {
  TVEKLoginInfo& info = LinkLogin();
  const uint8_t mode = DynamicPasswordMode.load();
  const std::u16string new_password = info.NewDynamicPassword();
  const std::u16string old_password = info.OldDynamicPassword();
  uint8_t last = dpc_Server;
  if (mode == dpm_NO || new_password.empty())
    last = dpc_Static;
  else if (old_password.empty() || old_password == new_password)
    last = dpc_EMail;
  const uint8_t step = link_.CycleStep;
  // Checked before anything is recorded, since the step indexes RefusalResults.
  if (step > dpc_Server) throw Exception("Unknown password cycle");

  // Only entries up to the last step are read below, and each is overwritten when its step is
  // refused again.
  link_.RefusalResults[step] = kind;
  const TVEKEventArgs& args = Args(event);
  if (kind == lrk_ServerError)
    Notify(OnAnswerUnknownError, args.Text);
  else if (kind == lrk_Blocked)
    Notify(OnAnswerAccountBlocked, args.Text);
  else
    Notify(OnAnswerInvalidPassword, step, args.Detail, args.Text);

  // When offline, only the owner is told; no attempt or wait is started.
  const bool online = link_.Online.load();
  if (step < last) {
    link_.CycleStep = step + 1;
    if (online) StartConnectAttempt();
    return;
  }

  // One blocked answer anywhere in the cycle outweighs every password refusal.
  for (int i = 0; i <= last; ++i) {
    if (link_.RefusalResults[i] == lrk_Blocked) {
      Notify(OnProtocolError, VekMsgAccountIsBlocked(), std::u16string());
      if (online) ScheduleReconnect();
      return;
    }
  }
  const bool first_password_due = FirstDynamicPasswordDue(last);
  // On a backup server an invalid static password is reported as blocked-or-invalid and costs one
  // reconnect, so repeated refusals eventually send the link back toward the main server.
  if (LinkServer().OnBackup() && link_.RefusalResults[0] == lrk_InvalidPassword) {
    Notify(OnProtocolError, VekMsgAccountIsBlockedOrInvalidPassword(), std::u16string());
    if (online) {
      --link_.RemainingReconnects;
      if (first_password_due)
        RequestFirstDynamicPassword();
      else
        ScheduleReconnect();
      return;
    }
  }
  bool dynamic_refused = false;
  const std::u16string text = RefusedPasswordsText(last, dynamic_refused);
  // An empty text means no step was refused as invalid, only with server errors: this is reported
  // as an unknown error and costs one reconnect.
  if (text.empty()) {
    Notify(OnProtocolError, VekMsgUnknownServerError(), std::u16string());
    if (online) {
      --link_.RemainingReconnects;
      ScheduleReconnect();
    }
    return;
  }
  Notify(OnProtocolError, text, args.Detail);
  if (!online) return;
  // A manager that keeps handing out a password the server refuses is
  // asked once per reconnect wait, not at network speed.
  if (first_password_due)
    RequestFirstDynamicPassword();
  else if (dynamic_refused && !link_.ManagerAskedThisWait)
    RequestDynamicPassword();
  else
    ScheduleReconnect();
}

// With no dynamic password obtained yet the cycle holds the static password
// alone; once a server refuses it, only the manager can hand out another.
bool TVEKManager::FirstDynamicPasswordDue(uint8_t last_step) const {
  // True only in dpm_SOFT or dpm_YES, when the cycle ended at the static step, the static password
  // was refused as invalid, and the manager has not been asked during this wait.
  const uint8_t mode = DynamicPasswordMode.load();
  return (mode == dpm_SOFT || mode == dpm_YES) && last_step == dpc_Static &&
         link_.RefusalResults[dpc_Static] == lrk_InvalidPassword && !link_.ManagerAskedThisWait;
}

// The manager's answer then goes out as the new dynamic password.
void TVEKManager::RequestFirstDynamicPassword() {
  // Setting the new-dynamic step first makes the attempt that follows the manager's answer send
  // NewDynamicPassword, which Handle_DynPass_GotPassword has just filled.
  link_.CycleStep = dpc_EMail;
  RequestDynamicPassword();
}

// The invalid-password text is followed by ": " and the static or the dynamic word for each step
// refused as invalid, in step order, and is empty when there is none. dynamic_refused is only ever
// set to true, so the caller starts it at false.
std::u16string TVEKManager::RefusedPasswordsText(int last_step, bool& dynamic_refused) const {
  std::u16string text;
  for (int i = 0; i <= last_step; ++i) {
    if (link_.RefusalResults[i] != lrk_InvalidPassword) continue;
    if (text.empty()) text = VekMsgInvalidPassword();
    text += u": ";
    if (i == dpc_Static) {
      text += VekMsgStatic();
    } else {
      text += VekMsgDynamic();
      dynamic_refused = true;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// End of every pass

void TVEKManager::SuperviseConnection() {
  // A keep-alive counts like a command sent: under sound acknowledgement
  // the client answers none, and an idle link would be dropped otherwise.
  if (IsCurrent(me_Evn_Proto_DataSent) || IsCurrent(me_Evn_Proto_KeepAlive)) link_.LastSendTime = pass_now_;
  // Only an online engine reconnects or drops timed-out links.
  if (!link_.Online.load()) return;
  const TVEKManagerState state = link_state_.load();
  if (state == mst_Offline) {
    // Example: with a ReconnectInterval of 5000 and a wait started at 10000, a pass at 14999 still
    // waits and one at 15000 ends the wait and connects.
    if (link_.ReconnectWaitPending && pass_now_ - link_.ReconnectWaitStart >= link_.ReconnectInterval)
      link_.ReconnectWaitPending = false;
    if (link_.ReconnectWaitPending) return;
    TVEKLoginInfo& info = LinkLogin();
    // In dpm_NO the static password is preset, otherwise the login data's new dynamic password;
    // RunConnectAttempt may choose another by the cycle step.
    info.SetPasswordToSend(DynamicPasswordMode.load() == dpm_NO ? info.Account().Password
                                                                : info.GetNewDynamicPassword());
    StartConnectAttempt();
    return;
  }
  // Example: with a last send at 1000, a pass at 9999 keeps the link and one at 10000 (9000 >
  // 8999) drops it. LastSendTime is reset so that the drop is not repeated on every pass.
  if (VekStateHas(state, msp_LoggedIn) && pass_now_ - link_.LastSendTime > kHardTimeoutMs) {
    link_.LastSendTime = pass_now_;
    Notify(OnServerTimeoutHard);
    protocol_->Abort();
    _tr_Timeout();
    ScheduleReconnect();
  }
}

// ---------------------------------------------------------------------------
// Handlers

void TVEKManager::Handle_Cmd_SetOnline() {
  // PTT and light go off on every online command, even when the online state does not change.
  SetPTT(false);
  SetLIGHT(false);
  const bool wanted = link_.WantedOnline.load();
  if (link_.Online.load() == wanted) return;
  link_.Online = wanted;
  // Going offline cancels a password request and the checker, notifies, and only then begins the
  // disconnect. Going online resets the counters and the cycle and ends any wait, so
  // SuperviseConnection at the end of this pass starts the first attempt.
  if (!wanted) {
    dyn_pass_->Cancel();
    checker_->StopChecking();
  } else {
    protocol_->ResetStats();
    link_.RemainingReconnects = link_.ReconnectCount;
    link_.ReconnectWaitPending = false;
    link_.CycleStep = dpc_Static;
    link_.ManagerAskedThisWait = false;
  }
  Notify(OnOnlineChanged);
  if (!wanted) BeginDisconnect();
}

void TVEKManager::Handle_Proto_Error() {
  // With no owner for error texts the error FIFO is emptied, so it cannot fill up.
  if (OnErrorText)
    Notify(OnErrorText);
  else if (error_texts_)
    error_texts_->Clear();
  if (link_state_.load() != mst_Offline) {
    link_state_.store(mst_Disconnecting);
    link_.LoginComplete = false;
  }
  // PeerDisconnected is raised for this pass only if its turn is still ahead; its handler then
  // finishes going offline and starts the wait.
  RequestDisconnect();
  RaiseNow(me_Evn_Proto_PeerDisconnected);
}

void TVEKManager::Handle_Proto_ProxyError() {
  // Unlike a server connect error, a proxy error does not count against RemainingReconnects.
  GoOffline();
  ScheduleReconnect();
  const TVEKEventArgs& args = Args(me_Evn_Proto_ProxyError);
  Notify(OnProxyError, static_cast<uint8_t>(args.Number), args.Text);
}

void TVEKManager::Handle_Proto_ServerConnectError() {
  // Counted only when not offline, so an error arriving after the engine went offline is reported
  // but uses up no reconnect.
  if (link_state_.load() != mst_Offline) {
    GoOffline();
    --link_.RemainingReconnects;
    ScheduleReconnect();
  }
  Notify(OnServerConnectError, Args(me_Evn_Proto_ServerConnectError).Text);
}

// The system manager's answers move the link only while the engine waits
// for them; a late answer (after a disconnect or a switch) is reported only.
void TVEKManager::Handle_DynPass_Error() {
  // In the dynamic modes, with no new dynamic password, the request is cancelled and the link
  // waits; with one, a waiting engine falls back to it and tries it at once when online. In the
  // other modes the error is only reported.
  const bool waiting = link_state_.load() == mst_DynPassword;
  const uint8_t mode = DynamicPasswordMode.load();
  const bool dynamic = mode == dpm_SOFT || mode == dpm_YES;
  const TVEKEventArgs& args = Args(me_Evn_DynPass_Error);
  TVEKLoginInfo& info = LinkLogin();
  if (dynamic) {
    const std::u16string new_password = info.NewDynamicPassword();
    if (new_password.empty()) {
      // Asking a dead manager again at once would loop: wait instead.
      dyn_pass_->Cancel();
      if (waiting) {
        GoOffline();
        ScheduleReconnect();
      }
      Notify(OnDynPassError, args.Text, args.Detail);
      return;
    }
    if (waiting) info.SetPasswordToSend(new_password);
  }
  Notify(OnDynPassError, args.Text, args.Detail);
  if (waiting && link_.Online.load() && dynamic && !info.PasswordToSend().empty()) StartConnectAttempt();
}

// The request is cancelled in every case; only a waiting engine goes offline and waits.
void TVEKManager::Handle_DynPass_InvalidStaticPassword() {
  dyn_pass_->Cancel();
  if (link_state_.load() == mst_DynPassword) {
    GoOffline();
    ScheduleReconnect();
  }
  Notify(OnDynPassInvalidStaticPassword, Args(me_Evn_DynPass_InvalidStaticPassword).Text);
}

// The answer becomes the password to send even when it arrives late, but an attempt starts only
// when the engine is waiting for it and online.
void TVEKManager::Handle_DynPass_GotPassword() {
  dyn_pass_->Cancel();
  const bool waiting = link_state_.load() == mst_DynPassword;
  const std::u16string received = Args(me_Evn_DynPass_GotPassword).Text;
  TVEKLoginInfo& info = LinkLogin();
  info.SetPasswordToSend(received);
  Notify(OnGotDynamicPassword, received);
  const std::u16string server_host = dyn_pass_->ServerHost;
  // It is stored as both the new and the old dynamic password, with its server, only when the
  // password or the server differs from what is kept, and only then is the saving reported to the
  // owner.
  if (info.NewDynamicPassword() != received || info.PasswordServer() != server_host) {
    info.SetNewDynamicPassword(received);
    info.SetOldDynamicPassword(received);
    info.SetPasswordServer(server_host);
    RaiseNow(me_Evn_Int_DynPasswordSaved);
  }
  if (waiting && link_.Online.load()) StartConnectAttempt();
}

void TVEKManager::Handle_Proto_AnswerInvalidPassword() {
  HandleLoginRefusal(lrk_InvalidPassword, me_Evn_Proto_AnswerInvalidPassword);
}
void TVEKManager::Handle_Proto_AnswerUnknownError() {
  HandleLoginRefusal(lrk_ServerError, me_Evn_Proto_AnswerUnknownError);
}
void TVEKManager::Handle_Proto_AnswerBlocked() { HandleLoginRefusal(lrk_Blocked, me_Evn_Proto_AnswerBlocked); }

void TVEKManager::Handle_Proto_ProtocolError() {
  // Before login (any state below mst_Idle) the error is cleared from this pass and passed on as a
  // connect error with the same text; RaiseWith sets it pending, so it is handled in the next
  // pass.
  const TVEKEventArgs args = Args(me_Evn_Proto_ProtocolError);
  if (link_state_.load() < mst_Idle) {
    // Before login a protocol error is a failed connect.
    ClearNow(me_Evn_Proto_ProtocolError);
    RaiseWith(me_Evn_Proto_ServerConnectError, [&](TVEKEventArgs& a) { a.Text = args.Text; });
    return;
  }
  // After login the link goes offline and waits; no disconnect request is sent here.
  GoOffline();
  Notify(OnProtocolError, args.Text, args.Detail);
  ScheduleReconnect();
}

bool TVEKManager::IsStaleLinkEvent() const {
  // While connecting the engine starts nothing new, so a link or attempt
  // the protocol still has is the one asked for: the event came from the
  // link before it (one that went down after a time-out, say).
  return link_state_.load() == mst_Connecting && protocol_->HasLinkOrAttempt();
}

void TVEKManager::Handle_Proto_PeerDisconnected() {
  const TVEKManagerState state = link_state_.load();
  // Ignored while a password is being requested, since no link exists then.
  if (state == mst_DynPassword || IsStaleLinkEvent()) return;
  carrier_.Outcome = cco_NoConnection;
  ScheduleReconnect();
  if (StopsVoiceOnDisconnect(sound_mode_.load())) StopVoice();
  GoOffline();
  // The state read before GoOffline decides the message: a disconnect asked for by the engine ends
  // as OnDisconnected, any other as OnPeerDisconnected.
  if (state == mst_Disconnecting)
    Notify(OnDisconnected);
  else
    Notify(OnPeerDisconnected);
}

void TVEKManager::Handle_Proto_Disconnecting() {
  const TVEKManagerState state = link_state_.load();
  // Ignored while a password is being requested, like the other link events.
  if (state == mst_DynPassword) return;
  if (StopsVoiceOnDisconnect(sound_mode_.load())) StopVoice();
  // While connecting, the protocol is already taking its link down (a
  // refused login) or the event is an older link's: a disconnect request
  // would only cut the attempt short.
  if (state != mst_Connecting) RequestDisconnect();
  Notify(OnDisconnecting);
}

void TVEKManager::Handle_Proto_Disconnected() {
  if (link_state_.load() == mst_DynPassword || IsStaleLinkEvent()) return;
  FinishDisconnect();
}

void TVEKManager::Handle_Proto_Initiated() {
  // A login that completes while the engine is leaving (or has left) the
  // link is not taken up: the link goes down instead.
  if (link_state_.load() != mst_Connecting) {
    RequestDisconnect();
    return;
  }
  // A successful login refills the reconnects, starts the hard time-out from now, and lets the
  // manager be asked again in a later wait.
  link_.RemainingReconnects = link_.ReconnectCount;
  link_state_.store(mst_Idle);
  link_.LoginComplete = true;
  link_.LastSendTime = pass_now_;
  link_.ManagerAskedThisWait = false;
  Notify(OnSessionInitiated);
  PlayConnectSound();
}

void TVEKManager::Handle_Proto_ServerTimeout() {
  // Outside the logged-in states a server time-out is ignored.
  if (VekStateHas(link_state_.load(), msp_LoggedIn)) _tr_Timeout();
}

void TVEKManager::Handle_Checker_Result() {
  TVEKServer& server = LinkServer();
  // When on backup, the link leaves backup, restarts the cycle and ends any wait, so the attempt
  // toward the main server can start as soon as the link is offline. The disconnect happens even
  // when not on backup.
  if (server.OnBackup()) {
    server.SetOnBackup(false);
    Notify(OnBackupServerMode, false);
    link_.ReconnectWaitPending = false;
    link_.CycleStep = dpc_Static;
    checker_->StopChecking();
  }
  BeginDisconnect();
}

// ---------------------------------------------------------------------------
// Server switches (DTMF NETWORK and CONNECT)

void TVEKManager::SwitchServer(const std::u16string& host, int32_t port, const std::u16string& network) {
  Notify(OnServerSwitch, host, port, network);
  std::u16string backup_host = host;
  int32_t backup_port = port;
  // With no backup-file entry for the target, the backup server is the target itself.
  if (sections_.System) {
    // A broken backup-server file must not lose the switch.
    try {
      std::u16string found_host;
      int32_t found_port = 0;
      if (VekBackupFileLookup(*sections_.System, host, port, found_host, found_port)) {
        backup_host = found_host;
        backup_port = found_port;
      }
    } catch (const std::exception& e) {
      // The lookup's error goes to the owner and the switch goes on with the target as its own
      // backup.
      PushError(DaxHookSysToUnicode(e.what()));
    }
  }
  TVEKServerPair servers;
  servers.MainHost = host;
  servers.MainPort = port;
  servers.BackupHost = backup_host;
  servers.BackupPort = backup_port;
  LinkServer().SetServers(servers);
  link_attr_->SetNetwork(network);
  // The wait starts here, so the first attempt toward the new server follows after
  // ReconnectInterval.
  BeginDisconnect();
  ScheduleReconnect();
}

void TVEKManager::ApplyPendingSwitch() {
  if (!link_.SwitchPending) return;
  // Cleared before the switch, so a switch that throws is not retried in every pass.
  link_.SwitchPending = false;
  const std::u16string host = link_.SwitchHost;
  const std::u16string network = link_.SwitchNetwork;
  SwitchServer(host, link_.SwitchPort, network);
}
