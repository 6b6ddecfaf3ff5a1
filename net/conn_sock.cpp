/*
 * Runs a TVEKConnection over a TTCPBlockSocket that goes direct or through an HTTP CONNECT or
 * SOCKS proxy. The constructor routes the socket's read, write and connect waits into HookWait,
 * which goes through WaitFor and the connection's waiter, so one waiter signal ends whatever the
 * owner thread is blocked in. Connect applies the proxy settings, connects in non-blocking mode
 * and turns reported or raised errors into connect or proxy exceptions after releasing the socket.
 * Other threads reach the descriptor only through shutdown_fd_ under fd_mutex_: RequestStop shuts
 * it down, and ReleaseSocket clears it before closing.
 */
#include "net/conn_sock.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/charset.h"
#include "foundation/fileutils.h"
#include "foundation/types.h"
#include "net/exception.h"
#include "net/sock.h"

// Zero and negative codes belong to the socket layer and get its own description; positive ones
// are system error numbers, converted from the system encoding.
std::u16string VekSocketSystemErrorText(std::int32_t code) {
  if (code <= 0) return TBlockSocket::GetErrorDesc(code);
  return DaxHookSysToUnicode(DaxErrorText(code));
}

std::u16string VekHttpProxyErrorText(std::int32_t code, const std::u16string& text) {
  return u"HTTP Proxy error " + DaxIntToStrW(code) + u": " + text;
}

TVEKConnSock::TVEKConnSock(bool peerDisconnectIsError)
    : TVEKConnection(peerDisconnectIsError),
      waiter_(std::make_unique<TWaiter2Socket>(1)),
      socket_(std::make_unique<TTCPBlockSocket>()) {
  TTCPBlockSocket& s = *socket_;
  s.OnStatus = [this](TBlockSocket&, THookSocketReason r, const std::u16string&) { OnSocketStatus(r); };
  s.OnHTTPTunnelStatus = [this](TBlockSocket&, THookSocketReason r, const std::u16string&) { OnProxyStatus(r); };
  s.OnHTTPTunnelConnectAnswer = [this](TBlockSocket&, std::int32_t code, const std::string& text) {
    OnTunnelAnswer(code, text);
  };
  // Each hook hands back readiness, or an error number, through HookWait, so the socket's own
  // waits end on the waiter's signal too.
  s.OnExtCanRead = [this](TBlockSocket&, std::uint32_t ms, std::int32_t& e) { return HookWait(kWaiterRead, ms, e); };
  s.OnExtCanWrite = [this](TBlockSocket&, std::uint32_t ms, std::int32_t& e) { return HookWait(kWaiterWrite, ms, e); };
  s.OnExtCanConnect = [this](TBlockSocket&, std::uint32_t ms, std::int32_t& e) { return HookWait(8, ms, e); };
  // Each new descriptor is registered with the waiter, so WaitFor can watch it beside the wake-up
  // signal, and it is published under fd_mutex_ for RequestStop on another thread.
  s.OnExtSocketCreated = [this](TBlockSocket&, int fd) {
    wait_resource_ = waiter_->AddResource(this, fd);
    std::lock_guard<std::mutex> lock(fd_mutex_);
    shutdown_fd_ = fd;
  };
}

TVEKConnSock::~TVEKConnSock() {
  // Any exception from ReleaseSocket is swallowed, since one leaving a destructor during unwinding
  // ends the program.
  try {
    ReleaseSocket();
  } catch (...) {
  }
}

bool TVEKConnSock::IsActive() { return socket_->Socket() != -1; }
bool TVEKConnSock::IsConnected() { return socket_->Socket() != -1; }

bool TVEKConnSock::PeerClosed() {
  // Polls with a zero timeout, so it never blocks; POLLRDHUP reports the peer's half-close even
  // while unread data remains, and a socket already closed here counts as closed.
  pollfd p{socket_->Socket(), POLLRDHUP, 0};
  if (p.fd == -1) return true;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::u16string TVEKConnSock::GetWriteErrorText() {
  return DaxSocketErrorText(LastWriteError, VekSocketSystemErrorText(LastWriteError));
}

std::u16string TVEKConnSock::GetReadErrorText() {
  return DaxSocketErrorText(LastReadError, VekSocketSystemErrorText(LastReadError));
}

std::uint8_t TVEKConnSock::ReadRaw(void* buffer, std::int32_t length, std::int32_t& count) {
  // Bytes a proxy sent right behind its answer are the stream's first bytes.
  if (!socket_->LineBuffer().empty()) {
    count = socket_->TakeBuffered(buffer, length);
    LastReadError = 0;
    return VEK_RAW_DONE;
  }
  count = socket_->ReceiveBytes(buffer, length);
  LastReadError = socket_->LastError();
  if (LastReadError < 0) return VEK_RAW_ERROR;
  if (LastReadError == 0) return VEK_RAW_DONE;
  // EAGAIN on the non-blocking socket means nothing to read yet, so it is reported as a done read
  // of zero bytes rather than a failure.
  if (LastReadError == EAGAIN) {
    count = 0;
    LastReadError = 0;
    return VEK_RAW_DONE;
  }
  if (LastReadError == ECONNRESET) return VEK_RAW_CLOSED;
  return VEK_RAW_ERROR;
}

std::uint8_t TVEKConnSock::WriteRaw(const void* buffer, std::int32_t length, std::int32_t& count) {
  // count is zeroed first so it is defined on the early return; a non-positive length sends
  // nothing and succeeds.
  count = 0;
  if (length <= 0) return VEK_RAW_DONE;
  count = socket_->SendBytes(buffer, length);
  LastWriteError = socket_->LastError();
  if (LastWriteError == 0) return VEK_RAW_DONE;
  if (LastWriteError == ECONNRESET || LastWriteError == EPIPE) return VEK_RAW_CLOSED;
  return VEK_RAW_ERROR;
}

void TVEKConnSock::ReleaseSocket() {
  // The descriptor leaves the waiter before it is closed, and shutdown_fd_ is cleared under the
  // lock before Close, so a concurrent RequestStop either shuts down the still-open descriptor or
  // sees -1, never a number the system may have reused.
  if (wait_resource_) {
    waiter_->RemoveResource(wait_resource_);
    wait_resource_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(fd_mutex_);
  shutdown_fd_ = -1;
  socket_->Close();
}

void TVEKConnSock::DoClose() {
  ReleaseSocket();
  Reset();
}

// Unlike DoClose this skips the reset; StopFlag stays raised until ApplyProxySettings clears it at
// the next connect or settings change.
void TVEKConnSock::DoAbort() {
  ReleaseSocket();
  socket_->StopFlag = true;
}

void TVEKConnSock::RequestStop() {
  Stopping = true;
  {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    // shutdown, not close: a blocked receive or send returns at once while the descriptor stays
    // valid for the owner, who alone closes it.
    if (shutdown_fd_ != -1) ::shutdown(shutdown_fd_, SHUT_RDWR);
  }
  DoWakeup();
}

std::u16string TVEKConnSock::DoGetPeerIP() {
  // Behind a SOCKS or HTTP proxy the socket's remote address is the proxy's, so no peer address is
  // given.
  if (!socket_->SocksIP.empty() || !socket_->HTTPTunnelIP.empty()) return {};
  return DaxAnsiToUnicodeRaw(DaxSockAddressText(socket_->RemoteSin()));
}

TWaiterResult TVEKConnSock::WaitFor(std::uint8_t mask, std::uint32_t ms) {
  ms = std::min(ms, kWaiterMaxTimeout);
  // Bytes already in the socket's line buffer will not make the descriptor readable, so a read
  // wait for them ends at once.
  if (mask == kWaiterRead && !socket_->LineBuffer().empty()) return wr_Descriptor;
  // A socket the peer has closed stays readable for ever, with nothing more
  // to read: sleep until the time is up or a wake-up comes instead of spinning.
  if (mask == kWaiterRead && LastReadResult == VEK_RAW_CLOSED) mask = 0;
  // Before a descriptor exists, only the wake-up signal or the timeout can end the wait.
  if (!wait_resource_) return waiter_->WaitOne(ms);
  waiter_->SetEvents(wait_resource_, mask);
  return waiter_->Wait(ms);
}

TWaiterResult TVEKConnSock::DoWaitWakeup(std::uint32_t ms) { return waiter_->WaitOne(std::min(ms, kWaiterMaxTimeout)); }
TWaiterResult TVEKConnSock::DoWaitReadable(std::uint32_t ms) { return WaitFor(kWaiterRead, ms); }
TWaiterResult TVEKConnSock::DoWaitWritable(std::uint32_t ms) { return WaitFor(kWaiterWrite, ms); }

void TVEKConnSock::DoWakeup() {
  // While Connect runs, the socket's StopFlag is raised as well; Connect clears it again if the
  // connect still succeeded.
  if (Connecting) socket_->StopFlag = true;
  waiter_->Signal();
}

void TVEKConnSock::DoClearWakeup() { waiter_->ClearSignal(); }

bool TVEKConnSock::HookWait(std::uint8_t mask, std::uint32_t ms, std::int32_t& error) {
  // Maps the waiter's result to the hook convention: true with error 0 when ready, otherwise false
  // with an error number.
  switch (WaitFor(mask, ms)) {
    case wr_Descriptor: error = 0; return true;
    // A wake-up looks to the socket like a timeout.
    case wr_Timeout:
    case wr_Interrupt: error = ETIMEDOUT; return false;
    case wr_Error: error = waiter_->LastError(); return false;
    default: error = EINVAL; return false;
  }
}

void TVEKConnSock::ApplyProxySettings(TTCPBlockSocket& s, const TVEKConnectionParams& p) {
  s.PreferIP4 = p.PreferIPv4;
  // Negative timeouts are clamped before the unsigned cast, e.g. ConnectTimeout -1 gives 0 instead
  // of a huge value.
  s.ConnectionTimeout = static_cast<std::uint32_t>(std::max(p.ConnectTimeout, 0));
  s.RaiseExcept = false;
  // Clears a StopFlag left by an earlier abort or wake-up, so the next connect is not stopped at
  // once.
  s.StopFlag = false;
  const std::u16string port = DaxIntToStrW(p.ProxyPort);
  switch (p.ProxyType) {
    case VEK_PROXY_TYPE_NONE:
      s.HTTPTunnelIP.clear();
      s.SocksIP.clear();
      break;
    case VEK_PROXY_TYPE_HTTP:
      s.SocksIP.clear();
      s.HTTPTunnelIP = p.ProxyHost;
      s.HTTPTunnelPort = port;
      // Credentials are copied only with a user name; a password without a user is dropped.
      s.HTTPTunnelUser = p.ProxyUser.empty() ? std::u16string() : p.ProxyUser;
      s.HTTPTunnelPass = p.ProxyUser.empty() ? std::u16string() : p.ProxyPassword;
      // With an HTTP proxy the TCP connect goes to the proxy, so it takes ProxyConnectTimeout,
      // while ConnectTimeout bounds the CONNECT handshake.
      s.ConnectionTimeout = static_cast<std::uint32_t>(std::max(p.ProxyConnectTimeout, 0));
      s.HTTPTunnelTimeout = static_cast<std::uint32_t>(std::max(p.ConnectTimeout, 0));
      break;
    case VEK_PROXY_TYPE_SOCKS4:
    case VEK_PROXY_TYPE_SOCKS5:
      s.HTTPTunnelIP.clear();
      s.SocksIP = p.ProxyHost;
      s.SocksType = p.ProxyType == VEK_PROXY_TYPE_SOCKS4 ? ST_Socks4 : ST_Socks5;
      s.SocksPort = port;
      s.SocksUsername = p.ProxyUser.empty() ? std::u16string() : p.ProxyUser;
      s.SocksPassword = p.ProxyUser.empty() ? std::u16string() : p.ProxyPassword;
      s.SocksTimeout = static_cast<std::uint32_t>(std::max(p.ProxyConnectTimeout, 0));
      s.SocksResolver = true;
      break;
    // Any other type leaves the proxy fields as an earlier call set them.
    default: break;
  }
}

void TVEKConnSock::SetParams(const TVEKConnectionParams& params) {
  TVEKConnection::SetParams(params);
  ApplyProxySettings(*socket_, Params);
}

void TVEKConnSock::PrepareConnect() {
  ReleaseSocket();
  // The release repeats after DoReset so the socket is closed and unregistered whatever the reset
  // touched, and the settings are reapplied before every connect.
  DoReset();
  ReleaseSocket();
  ApplyProxySettings(*socket_, Params);
}

void TVEKConnSock::Connect() {
  PrepareConnect();
  // A proxy type without a proxy address would silently go direct.
  const bool proxied = Params.ProxyType == VEK_PROXY_TYPE_HTTP || Params.ProxyType == VEK_PROXY_TYPE_SOCKS4 ||
                       Params.ProxyType == VEK_PROXY_TYPE_SOCKS5;
  if (proxied && Params.ProxyHost.empty())
    RaiseVekProxyConnectError(2, DaxSocketErrorText(DAX_SOCK_ERR_HOST_NOT_FOUND,
                                                    TBlockSocket::GetErrorDesc(DAX_SOCK_ERR_HOST_NOT_FOUND)));
  // Non-blocking, so the connect's waits go through the OnExtCanConnect hook and the waiter, where
  // a wake-up can end them.
  socket_->SetNonBlockMode(true);
  Connecting = true;
  try {
    socket_->Connect(Host, DaxIntToStrW(Port));
  } catch (...) {
    // A hook raised (proxy error): the half-made socket must not stay open
    // and registered, or every later wait fails.
    Connecting = false;
    ReleaseSocket();
    throw;
  }
  Connecting = false;
  std::int32_t error = socket_->LastError();
  // A wake-up that came too late to stop the connect must not fail the
  // first send; the pending signal still reaches the next wait.
  if (error == 0) socket_->StopFlag = false;
  // Host not found gets the plain description, other errors the code with the system's text; the
  // socket is released before raising.
  if (error != 0) {
    const std::u16string message = error == DAX_SOCK_ERR_HOST_NOT_FOUND
                                       ? TBlockSocket::GetErrorDesc(error)
                                       : DaxSocketErrorText(error, VekSocketSystemErrorText(error));
    ReleaseSocket();
    RaiseVekConnectError(message);
  }
  socket_->TcpNoDelay(true);
  error = socket_->LastError();
  if (error != 0) {
    const std::u16string message =
        u"BlockSock.TcpNoDelay: " + DaxSocketErrorText(error, VekSocketSystemErrorText(error));
    ReleaseSocket();
    RaiseVekConnectError(message);
  }
  if (OnConnected) OnConnected();
}

void TVEKConnSock::OnSocketStatus(THookSocketReason reason) {
  if (reason == HR_ResolvingBegin && OnResolving) OnResolving(Host, Port);
}

void TVEKConnSock::OnProxyStatus(THookSocketReason reason) {
  switch (reason) {
    case HR_ResolvingBegin:
      if (OnProxyConnecting) {
        std::int32_t port = 0;
        // The proxy port is kept as text and parsed back, giving 0 on any non-digit or once the
        // value passes 100000, e.g. "8080" builds 8, 80, 808, 8080 while "80a" gives 0.
        for (char16_t c : socket_->HTTPTunnelPort) {
          if (c < u'0' || c > u'9' || port > 100000) {
            port = 0;
            break;
          }
          port = port * 10 + (c - u'0');
        }
        OnProxyConnecting(2, socket_->HTTPTunnelIP, port);
      }
      break;
    case HR_Connect:
      if (OnProxyConnected) OnProxyConnected();
      break;
    case HR_Error:
      // Raised inside the hook, this leaves through socket_->Connect, where Connect releases the
      // socket and rethrows.
      RaiseVekProxyConnectError(2, DaxSocketErrorText(socket_->LastError(), socket_->LastErrorDesc()));
    default: break;
  }
}

void TVEKConnSock::OnTunnelAnswer(std::int32_t code, const std::string& text) {
  if (code >= 200 && code <= 299) return;
  const std::u16string message = VekHttpProxyErrorText(code, Converter.AnsiToUnicode(text));
  // 503 and 504 become a plain connect error and any other non-2xx code a proxy error, e.g. 407
  // gives "HTTP Proxy error 407: ..." as a proxy error.
  if (code == 503 || code == 504) RaiseVekConnectError(message);
  RaiseVekProxyConnectError(2, message);
}
