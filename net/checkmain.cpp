/*
 * Runs a background thread that, once asked to start, checks the link's main server again and
 * again: it connects, sends a login line and expects a version number and then a tagged line back.
 * Each verdict goes to OnChecked, and after enough successes in a row OnServerConfirmed is called.
 * Other threads start and stop it through flags that Execute reads between checks, with a wakeup
 * or stop request on the connection to cut short its wait or its I/O. Until SetServerParams
 * supplies a link, each check fails.
 */
#include "net/checkmain.h"

#include <mutex>

#include "foundation/charset.h"
#include "foundation/setup_data.h"
#include "foundation/tags.h"
#include "foundation/types.h"
#include "net/conn_mk.h"
#include "net/exception.h"
#include "net/link_attr.h"
#include "net/logininfo.h"
#include "net/server.h"

// PeriodMs is the clamped interval in seconds times 1000, so 60 gives 60000; Start comes last so
// the thread sees every member set.
TVEKCheckMain::TVEKCheckMain(const TVEKServerParameters& server, const TVEKConnectionMaker& maker,
                             std::unique_ptr<TVEKConnection> connection)
    : maker_(maker),
      connection_(connection ? std::move(connection) : maker.NewConnection(true)),
      period_s_(DaxClamp3To300(server.CheckServerInterval)) {
  PeriodMs = static_cast<std::uint32_t>(period_s_) * 1000u;
  Start();
}

// A running thread is stopped and waited for first, so the connection is released only once
// nothing uses it.
TVEKCheckMain::~TVEKCheckMain() {
  if (!Finished()) {
    Terminate();
    Interrupt();
    WaitFor();
  }
  connection_.reset();
}

void TVEKCheckMain::SetServerParams(TVEKLinkAttr* link) { link_ = link; }

// The wakeup ends the thread's current wait, so the start takes effect at once rather than after
// the idle wait.
void TVEKCheckMain::StartChecking() {
  std::lock_guard<std::mutex> lock(request_lock_);
  start_request_ = true;
  connection_->Wakeup();
}

bool TVEKCheckMain::TakeStartRequest() {
  std::lock_guard<std::mutex> lock(request_lock_);
  return start_request_.exchange(false);
}

void TVEKCheckMain::StopChecking() {
  stop_request_ = true;
  Interrupt();
}

void TVEKCheckMain::Stop() {
  Terminate();
  Interrupt();
}

void TVEKCheckMain::Interrupt() {
  // Only the owner thread may close the socket; a stop request from here
  // ends its connect, read or write at once.
  connection_->RequestStop();
}

// Fails by raising: the first reply line must parse as an integer and the second must carry the
// AL, SV and MT tags.
void TVEKCheckMain::Probe(TVEKLinkAttr& link) {
  TVEKConnection& c = *connection_;
  TVEKAccount account;
  VekDefaultAccount(account);
  TVEKLoginInfo info(account);
  info.Reset();
  // The link's converter belongs to the protocol thread; this thread keeps
  // its own, on the same charset.
  std::string charset;
  {
    std::lock_guard<std::mutex> lock(link.ConverterLock());
    charset = link.Converter().CharsetName();
  }
  if (!charset.empty()) converter_.SetCharset(DaxAnsiToUnicodeRaw(charset));
  const std::string line =
      VekBuildLoginLine(link.ClientVersion(), info, link.Network(), 0, converter_);
  c.WriteBuffer(line.data(), static_cast<std::int32_t>(line.size()));
  c.Flush();

  c.Params.ReadTimeout = IoTimeoutMs.load();
  c.Params.WriteTimeout = IoTimeoutMs.load();
  std::string answer;
  c.ReadLine(answer, kMaxLine);
  c.CheckReadTimedOut();
  std::int32_t version = 0;
  if (!DaxTryStrToInt(answer, version))
    RaiseVekInvalidServerResponse(u"Invalid last client version", answer);
  c.ReadLine(answer, kMaxLine);
  c.CheckReadTimedOut();
  std::string value;
  for (const char* tag : {"AL", "SV", "MT"}) {
    if (!VekTagExtract(tag, answer, value))
      RaiseVekInvalidServerResponse(u"Could be not VEK server", answer);
  }
}

// Returns 0 to retry after RetryDelayMs and 1 to wait PeriodMs. A failure restarts the count of
// successes and each success lowers it; once it is zero, every further success calls
// OnServerConfirmed. With a count of 3, successes leave 2, 1, 0, and the third one confirms.
int TVEKCheckMain::CheckOnce() {
  TVEKConnection& c = *connection_;
  std::u16string host;
  std::int32_t port = 0;
  try {
    TVEKLinkAttr* link = link_.load();
    TVEKServer* server = link ? link->Server() : nullptr;
    if (!server) throw Exception("server params not provided");
    const TVEKServerCheckTarget target = server->GetCheckTarget();
    host = target.MainHost;
    port = target.MainPort;
    c.SetHost(host);
    c.SetPort(port);
    VekConnApplyParams(c, maker_, target.MainUseProxy);
    c.Connect();
    Probe(*link);
    c.Disconnect();
  } catch (const std::exception& e) {
    c.Disconnect();
    // A check cut short by a stop is no verdict on the server.
    if (Terminated() || stop_request_.load()) return 1;
    if (OnChecked) OnChecked(0, host, port, 0, VekExceptionMessageW(e));
    countdown_ = kSuccessesNeeded;
    return 1;
  }
  if (Terminated() || stop_request_.load()) return 1;
  if (OnChecked) OnChecked(0, host, port, 1, u"OK");
  if (countdown_.load() > 0) --countdown_;
  if (countdown_.load() == 0) {
    if (OnServerConfirmed) OnServerConfirmed(0);
    return 1;
  }
  return 0;
}

// A pending stop is taken before a pending start, so when both are set the start wins; a start
// while already checking keeps the current count. Errors from a pass go to OnError and the loop
// goes on.
void TVEKCheckMain::Execute() {
  started_ = true;
  while (!Terminated()) {
    try {
      if (stop_request_.exchange(false)) mode_ = kIdle;
      if (TakeStartRequest() && mode_.load() != kChecking) {
        mode_ = kChecking;
        countdown_ = kSuccessesNeeded;
      }
      if (mode_.load() == kChecking) {
        const int result = CheckOnce();
        if (Terminated()) break;
        // A stop raised during the check skips the wait, so the next pass turns idle at once.
        if (stop_request_.load()) continue;
        connection_->WaitWakeup(result == 1 ? PeriodMs.load() : RetryDelayMs.load());
      } else {
        connection_->WaitWakeup(kIdleWaitMs);
      }
    } catch (const std::exception& e) {
      if (OnError) OnError(DaxHookSysToUnicode(DaxExceptionText(e)));
    }
  }
}
