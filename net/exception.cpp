/*
 * Builds and throws the connection and protocol exceptions: each raiser forms a UTF-16 message,
 * converts it to the system encoding through DaxHookUnicodeToSys and throws the matching type, so
 * none returns. VekExceptionMessageW converts a caught exception's message back to UTF-16. The
 * answer raisers attach the server's message as a field beside the text.
 */
#include "net/exception.h"

#include "foundation/charset.h"
#include "foundation/texts.h"
#include "foundation/types.h"

namespace {

std::string Sys(const std::u16string& text) { return DaxHookUnicodeToSys(text); }

// Shared by the raisers that need only a message; [[noreturn]] tells the compiler no call comes
// back.
template <class E>
[[noreturn]] void Throw(const std::u16string& message) {
  throw E(Sys(message));
}

}  // namespace

std::u16string VekExceptionMessageW(const std::exception& e) { return DaxHookSysToUnicode(DaxExceptionMessage(e)); }

void RaiseVekConnectError(const std::u16string& message) { Throw<EVEKErrorConnectError>(message); }
void RaiseVekPeerDisconnected() { Throw<EVEKErrorPeerDisconnected>(VekMsgPeerDisconnected()); }
void RaiseVekPeerDisconnectedMsg(const std::u16string& message) { Throw<EVEKErrorPeerDisconnected>(message); }
void RaiseVekReadTimedout() { Throw<EVEKErrorReadTimedout>(VekMsgReadTimedOut()); }
void RaiseVekWriteTimedout() { Throw<EVEKErrorWriteTimedout>(VekMsgWriteTimedOut()); }
void RaiseVekReadError(const std::u16string& errorText) { Throw<EVEKErrorRead>(u"Read error: " + errorText); }
void RaiseVekWriteError(const std::u16string& errorText) { Throw<EVEKErrorWrite>(u"Write error: " + errorText); }

void RaiseVekProxyConnectError(std::uint8_t code, const std::u16string& message) {
  throw EVEKErrorProxyConnectError(code, Sys(message));
}

// The wrong-answer exception also carries the password sent and the server's raw message.
void RaiseVekAnswerWrong(const std::u16string& message, const std::u16string& passwordSent,
                         const std::string& serverMessage) {
  EVEKErrorProtocolAnswerWrong e(Sys(message));
  e.PasswordSent = passwordSent;
  e.ServerMessage = serverMessage;
  throw e;
}

namespace {
template <class E>
[[noreturn]] void ThrowAnswer(const std::u16string& message, const std::u16string& serverMessage) {
  E e(Sys(message));
  e.ServerMessage = serverMessage;
  throw e;
}
}  // namespace

void RaiseVekAnswerBlocked(const std::u16string& message, const std::u16string& serverMessage) {
  ThrowAnswer<EVEKErrorProtocolAnswerBlocked>(message, serverMessage);
}
void RaiseVekAnswerDupl(const std::u16string& message, const std::u16string& serverMessage) {
  ThrowAnswer<EVEKErrorProtocolAnswerDupl>(message, serverMessage);
}
void RaiseVekAnswerError(const std::u16string& message, const std::u16string& serverMessage) {
  ThrowAnswer<EVEKErrorProtocolAnswerError>(message, serverMessage);
}

void RaiseVekInvalidServerVersion(const std::string& versionText) {
  Throw<EVEKErrorInvalidServerVersion>(VekMsgInvalidServerVersion() + u": \"" + DaxAnsiToUnicodeRaw(versionText) + u"\"");
}

namespace {

// The response is quoted only when non-empty, e.g. context "login" with an empty response gives
// just the message, a colon and login.
std::u16string InvalidServerResponseText(const std::u16string& context, const std::string& response) {
  std::u16string message = VekMsgInvalidServerResponse() + u": " + context;
  if (!response.empty()) message += u": \"" + DaxAnsiToUnicodeRaw(response) + u"\"";
  return message;
}

}  // namespace

void RaiseVekInvalidServerResponse(const std::u16string& context, const std::string& response) {
  Throw<EVEKErrorInvalidServerResponse>(InvalidServerResponseText(context, response));
}

// An empty list is reported as an invalid response, with the fixed text quoted where a response
// would be.
void RaiseVekEmptyNetworkList(const std::u16string& context) {
  Throw<EVEKErrorEmptyNetworkList>(InvalidServerResponseText(context, "empty network list"));
}

void RaiseVekInvalidClientMode() { Throw<EVEKErrorInvalidClientMode>(VekMsgInvalidClientMode()); }
void RaiseVekInvalidDefaultProxy() { Throw<EVEKErrorInvalidDefaultProxy>(VekMsgInvalidDefaultProxy()); }
// Same exception type as an invalid default proxy, with the unreadable variable's name and the
// expected form added.
void RaiseVekUnreadableDefaultProxy(const std::u16string& variable) {
  Throw<EVEKErrorInvalidDefaultProxy>(VekMsgInvalidDefaultProxy() + u": cannot read " + variable +
                                      u" (wanted [http://]host:port)");
}
void RaiseVekInvalidProxyType() { Throw<EVEKErrorInvalidProxyType>(VekMsgInvalidProxyType()); }
