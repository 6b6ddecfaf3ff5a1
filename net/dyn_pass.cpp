/*
 * Runs password and registration requests to a manager host on a worker loop, Execute, started by
 * the constructor. Other threads call RequestPassword or RequestRegister, which set a flag under
 * request_lock_ and wake the connection; Execute turns the flag into a state, connects, writes one
 * tagged line, reads one answer line and disconnects. The outcome is stored as one final event
 * that EndExchange runs only after the state is back to idle. Cancel and Stop end a running
 * exchange through the connection's stop request and silence its report.
 */
#include "net/dyn_pass.h"

#include "foundation/charset.h"
#include "foundation/tags.h"
#include "foundation/types.h"
#include "net/conn_mk.h"
#include "net/exception.h"
#include "net/idn.h"

namespace {

// ASCII letters and digits only; any other byte, including every byte of 128 and above, fails, and
// an empty string passes.
bool IsAlphanumeric(const std::string& s) {
  for (unsigned char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

TVEKDynamicPassword::TVEKDynamicPassword(const TVEKConnectionMaker& maker,
                                         std::unique_ptr<TVEKConnection> connection)
    : maker_(maker), connection_(connection ? std::move(connection) : maker.NewConnection(false)) {
  Start();
}

TVEKDynamicPassword::~TVEKDynamicPassword() {
  // A running worker is told to end, woken out of any connect, read or wait, and joined before the
  // connection it uses is destroyed.
  if (!Finished()) {
    Terminate();
    Interrupt();
    WaitFor();
  }
  connection_.reset();
}

void TVEKDynamicPassword::RequestPassword() {
  // Only an idle worker takes a request; Execute reads and clears the flag under the same lock,
  // and Wakeup ends its idle wait.
  if (state_.load() != kIdle) throw Exception("busy");
  // A Cancel that landed as the last exchange ended must not drop this one.
  cancel_ = false;
  std::lock_guard<std::mutex> lock(request_lock_);
  password_request_ = true;
  connection_->Wakeup();
}

void TVEKDynamicPassword::RequestRegister() {
  if (state_.load() != kIdle) throw Exception("busy");
  cancel_ = false;
  std::lock_guard<std::mutex> lock(request_lock_);
  register_request_ = true;
  connection_->Wakeup();
}

void TVEKDynamicPassword::Cancel() {
  // Idle means nothing to cancel, so no stray cancel_ is left behind.
  if (state_.load() == kIdle) return;
  cancel_ = true;
  Interrupt();
}

void TVEKDynamicPassword::Stop() {
  Terminate();
  cancel_ = true;
  Interrupt();
}

void TVEKDynamicPassword::Interrupt() {
  // Only the owner thread may close the socket; a stop request from here
  // ends its connect, read or write at once.
  connection_->RequestStop();
}

void TVEKDynamicPassword::Fire(const TOnText& event, const std::u16string& text) {
  if (event) event(text);
}

// Only one final event is kept; a later call replaces an earlier one, and nothing runs until
// EndExchange.
void TVEKDynamicPassword::Finish(std::function<void()> event) { final_event_ = std::move(event); }

void TVEKDynamicPassword::FinishText(const TOnText& event, const std::u16string& text) {
  if (event) Finish([event, text] { event(text); });
}

void TVEKDynamicPassword::FinishAnswerError(const std::u16string& text, const std::u16string& answer) {
  // The handler is copied into the closure, so a later change to OnAnswerError does not alter an
  // event already stored.
  if (OnAnswerError) Finish([event = OnAnswerError, text, answer] { event(text, answer); });
}

void TVEKDynamicPassword::EndExchange() {
  // Idle first: an owner that reacts to the final event may ask again at once.
  state_ = kIdle;
  // Moved out and cleared before it runs, so it fires once even if its handler starts another
  // request.
  std::function<void()> event = std::move(final_event_);
  final_event_ = nullptr;
  if (event) event();
}

std::string TVEKDynamicPassword::BuildPasswordLine() const {
  // The password line uses raw conversion and the server host in ASCII form, while the register
  // line goes through converter_; both end with CRLF, which Exchange strips for the event text.
  return "DP:" + VekTagBuild("EA", DaxUnicodeToAnsiRaw(EMail)) +
         VekTagBuild("PW", DaxUnicodeToAnsiRaw(StaticPassword)) +
         VekTagBuild("Sr", DaxHostToAscii(ServerHost)) + "\r\n";
}

std::string TVEKDynamicPassword::BuildRegisterLine() {
  return "IG:" + VekTagBuild("ON", converter_.UnicodeToAnsi(NameText)) +
         VekTagBuild("EA", converter_.UnicodeToAnsi(EMail)) +
         VekTagBuild("BC", converter_.UnicodeToAnsi(BandText)) +
         VekTagBuild("DS", converter_.UnicodeToAnsi(Description)) +
         VekTagBuild("NN", converter_.UnicodeToAnsi(Country)) +
         VekTagBuild("CT", converter_.UnicodeToAnsi(PlaceText)) + "\r\n";
}

bool TVEKDynamicPassword::ConnectTo(bool password_exchange) {
  TVEKConnection& c = *connection_;
  try {
    // Bad proxy settings surface here; they end the request like a failed
    // connect instead of being retried at once forever.
    c.SetHost(ManagerHost);
    c.SetPort(ManagerPort);
    VekConnApplyParams(c, maker_, ProxyChoice);
    if (AnswerTimeoutMs > 0) c.Params.ReadTimeout = AnswerTimeoutMs;
    // For the password exchange a hang-up without an answer raises instead of reading as an empty
    // line.
    if (password_exchange) c.PeerDisconnectIsError = true;
    c.SetOnResolving(OnResolving);
    c.SetOnConnected(OnConnected);
    c.SetOnProxyConnecting(OnProxyConnecting);
    c.SetOnProxyConnected(OnProxyConnected);
    // Only the password exchange drops a pending wake-up here, so a leftover one does not cut
    // short its later latency wait.
    if (password_exchange) c.ClearWakeup();
    if (Cancelled()) return false;
    c.Connect();
  } catch (const EVEKErrorConnectionProxy& e) {
    c.Disconnect();
    // A cancelled request ends silently; otherwise the proxy error keeps its code for
    // OnProxyError.
    if (!Cancelled() && OnProxyError)
      Finish([event = OnProxyError, code = e.Code, text = VekExceptionMessageW(e)] { event(code, text); });
    return false;
  } catch (const std::exception& e) {
    c.Disconnect();
    if (!Cancelled()) FinishText(OnConnectError, VekExceptionMessageW(e));
    return false;
  }
  if (Cancelled()) {
    c.Disconnect();
    return false;
  }
  return true;
}

bool TVEKDynamicPassword::Exchange(bool password_exchange, std::string& answer) {
  TVEKConnection& c = *connection_;
  try {
    const std::string line = password_exchange ? BuildPasswordLine() : BuildRegisterLine();
    Fire(password_exchange ? OnPasswordRequest : OnRegisterRequest,
         DaxAnsiToUnicodeRaw(line.substr(0, line.size() - 2)));
    c.WriteBuffer(line.data(), static_cast<std::int32_t>(line.size()));
    c.Flush();
    // One answer line of at most kMaxAnswer bytes; the connection is closed before the answer is
    // judged.
    c.ReadLine(answer, kMaxAnswer);
    c.Disconnect();
  } catch (const std::exception& e) {
    c.Disconnect();
    // The manager went away or never answered: its protocol error, reported
    // once through the event the owner logs; the request is over.
    if (!Cancelled()) FinishAnswerError(VekExceptionMessageW(e), std::u16string());
    return false;
  }
  if (Cancelled()) return false;
  answer = DaxTrim(answer);
  return true;
}

void TVEKDynamicPassword::PasswordExchange() {
  received_password_.clear();
  if (!ConnectTo(true)) return;
  std::string answer;
  if (!Exchange(true, answer)) return;
  const std::u16string wide = DaxAnsiToUnicodeRaw(answer);
  // Cases in order: empty or "-" is no answer, anything not alphanumeric is invalid, "A" rejects
  // the static password, and any other word such as "Xy12" is the new password.
  if (answer.empty() || answer == "-") {
    FinishAnswerError(u"no answer", wide);
  } else if (!IsAlphanumeric(answer)) {
    FinishAnswerError(u"invalid answer", wide);
  } else if (answer == "A") {
    FinishText(OnInvalidStaticPassword, StaticPassword);
  } else {
    const std::uint32_t latency = Latency.load();
    // Latency delays the result; a wake-up ends the wait early, and a terminating worker then
    // reports nothing.
    if (latency > 0) connection_->WaitWakeup(latency);
    if (Terminated()) return;
    received_password_ = wide;
    FinishText(OnNewPassword, received_password_);
  }
}

void TVEKDynamicPassword::RegisterExchange() {
  if (!ConnectTo(false)) return;
  std::string answer;
  if (!Exchange(false, answer)) return;
  // Without the peer-close switch a manager that hangs up unanswered reads
  // as an empty line.
  const std::u16string wide = DaxAnsiToUnicodeRaw(answer);
  // "OK", "NU" and "NOK" are the known answers; anything else, an empty line included, is reported
  // with the raw answer.
  if (answer == "OK") {
    if (OnRegistered) Finish(OnRegistered);
  } else if (answer == "NU") {
    FinishAnswerError(u"Callsign/User \"" + NameText + u"\" already in use", wide);
  } else if (answer == "NOK") {
    FinishAnswerError(u"Wrong auth value(s) or user is online", wide);
  } else {
    FinishAnswerError(u"got unknown answer", wide);
  }
}

void TVEKDynamicPassword::Execute() {
  started_ = true;
  while (!Terminated()) {
    try {
      // A cancel drops any pending request before flags are read; with both flags set,
      // registration goes first and the password request waits for a later pass.
      if (cancel_.exchange(false)) {
        register_request_ = false;
        password_request_ = false;
        state_ = kIdle;
      }
      {
        std::lock_guard<std::mutex> lock(request_lock_);
        if (register_request_.exchange(false))
          state_ = kRegistering;
        else if (password_request_.exchange(false))
          state_ = kRequestingPassword;
      }
      switch (state_.load()) {
        case kIdle:
          connection_->WaitWakeup(kIdleWaitMs);
          break;
        case kRequestingPassword:
          PasswordExchange();
          EndExchange();
          break;
        case kRegistering:
          RegisterExchange();
          EndExchange();
          break;
        default:
          state_ = kIdle;
      }
    } catch (const std::exception& e) {
      // Never repeat a failed exchange at once: that would spin without end.
      final_event_ = nullptr;
      state_ = kIdle;
      if (!Terminated()) Fire(OnError, VekExceptionMessageW(e));
    }
  }
}
