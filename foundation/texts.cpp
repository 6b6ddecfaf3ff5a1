/*
 * Supplies the operator-visible message texts as UTF-16 strings: a long run of functions that each
 * return one fixed phrase, and composing functions that join those phrases with hosts, ports, enum
 * names and account fields. Several composers start with a fixed phrase, such as
 * VekConnectingToServerText with VekMsgConnectingToVekServer, so editing that phrase changes every
 * text built on it. Byte strings are widened one byte per unit through DaxAnsiToUnicodeRaw, and
 * account fields are trimmed with DaxTrimW before joining. No state is kept; each call builds and
 * returns a new string.
 */
#include "foundation/texts.h"

#include "foundation/exception.h"
#include "foundation/tags.h"
#include "foundation/types.h"

namespace {

// Joins a and b with sep when both are set, else whichever is set.
std::u16string JoinSet(const std::u16string& a, const std::u16string& b, const char16_t* sep) {
  // Both parts set gives a, separator, b; for example "A", "B" and " - " give "A - B".
  if (!a.empty() && !b.empty()) return a + sep + b;
  // With a empty this returns b, which may itself be empty, so two unset parts give an empty
  // string and never a lone separator.
  return a.empty() ? b : a;
}

}  // namespace

// Each fixed-text function returns a new copy of its literal per call, so callers may modify the
// result freely.
std::u16string VekMsgInvalidPassword() { return u"INVALID PASSWORD"; }
std::u16string VekMsgStatic() { return u"Static"; }
std::u16string VekMsgDynamic() { return u"Dynamic"; }
std::u16string VekMsgAccountIsBlocked() { return u"ACCOUNT IS BLOCKED"; }
std::u16string VekMsgAccountIsAlreadyConnected() { return u"ACCOUNT IS ALREADY CONNECTED"; }
std::u16string VekMsgAccountIsBlockedOrInvalidPassword() { return u"ACCOUNT IS BLOCKED or INVALID PASSWORD"; }
std::u16string VekMsgUnknownServerError() { return u"UNKNOWN SERVER ERROR"; }
std::u16string VekMsgNoAccessInfoTag() { return u"No access info tag"; }
std::u16string VekMsgNoServerVersionTag() { return u"No server version tag"; }
std::u16string VekMsgInvalidServerVersion() { return u"Invalid server version"; }
std::u16string VekMsgNoAccessLevelTag() { return u"No access level tag"; }
std::u16string VekMsgUnknownAccessLevel() { return u"Unknown access level"; }
std::u16string VekMsgNoControlValueTag() { return u"No control value tag"; }
std::u16string VekMsgInvalidControlValue() { return u"Invalid control value"; }
std::u16string VekMsgInvalidDefaultProxy() { return u"Invalid default proxy"; }
std::u16string VekMsgInvalidProxyType() { return u"Invalid proxy type"; }
std::u16string VekMsgInvalidServerResponse() { return u"Invalid server response"; }
std::u16string VekMsgInvalidClientMode() { return u"Invalid client mode"; }
std::u16string VekMsgErrorOfConnectingToProxyServer() { return u"Error of connecting to proxy-server"; }
// Used as the prefix of VekConnectingToProxyText, so its wording also changes the composed proxy
// line.
std::u16string VekMsgConnectingToProxyServer() { return u"Connecting to proxy-server"; }
// Used as the prefix of VekProtoInitiatedText.
std::u16string VekMsgVekProtocolIsInitiated() { return u"VEK protocol is initiated"; }
// Used as the prefix of VekProtoExtensionsText.
std::u16string VekMsgVekProtocolExtensions() { return u"VEK protocol extensions"; }
std::u16string VekMsgRecorderFileIsWritten() { return u"RECORDER: file is written"; }
std::u16string VekMsgConnectedToProxyServer() { return u"Connected to proxy-server"; }
std::u16string VekMsgConnectingToVekSystemManager() { return u"Connecting to VEK System Manager"; }
std::u16string VekMsgConnectedToVekSystemManager() { return u"Connected to VEK System Manager"; }
std::u16string VekMsgVekSystemManagerError() { return u"VEK System Manager error"; }
// Used as the prefix of VekConnectingToServerText.
std::u16string VekMsgConnectingToVekServer() { return u"Connecting to VEK Server"; }
std::u16string VekMsgErrorOfConnectingToVekServer() { return u"Error of connecting to VEK Server"; }
std::u16string VekMsgConnectedToVekServer() { return u"Connected to VEK Server"; }
std::u16string VekMsgInvalidRadioInterfaceConfiguration() { return u"Invalid radio interface configuration"; }
std::u16string VekMsgInvalidRadioInterfaceType() { return u"Invalid radio interface type"; }
std::u16string VekMsgInvalidWireMode() { return u"Invalid wire mode"; }
std::u16string VekMsgRxIsStarted() { return u"RX is started"; }
std::u16string VekMsgRxIsStopped() { return u"RX is stopped"; }
std::u16string VekMsgRxIsAborted() { return u"RX is aborted"; }
std::u16string VekMsgServiceSoundIsStarted() { return u"Service sound is started"; }
std::u16string VekMsgServiceSoundIsStopped() { return u"Service sound is stopped"; }
std::u16string VekMsgExternalSoundIsStarted() { return u"External sound is started"; }
std::u16string VekMsgExternalSoundIsStopped() { return u"External sound is stopped"; }
std::u16string VekMsgExternalSoundIsAborted() { return u"External sound is aborted"; }
std::u16string VekMsgInternal() { return u"INTERNAL"; }
std::u16string VekMsgStarted() { return u"Started"; }
std::u16string VekMsgStopped() { return u"Stopped"; }
std::u16string VekMsgTxIsApprovedAndStarted() { return u"TX is approved and started"; }
std::u16string VekMsgTxIsStopped() { return u"TX is stopped"; }
std::u16string VekMsgTxHaveBeenAbortedByServer() { return u"TX have been aborted by server"; }
std::u16string VekMsgTxDataEnded() { return u"TX data ended"; }
std::u16string VekMsgNetworks() { return u"Networks"; }
std::u16string VekMsgAutomaticPrivateReplyIsSent() { return u"Automatic private reply is sent"; }
std::u16string VekMsgAutomaticPrivateReplyIsNotSent() { return u"Automatic private reply is not sent"; }
std::u16string VekMsgPublic() { return u"Public"; }
std::u16string VekMsgPrivate() { return u"Private"; }
std::u16string VekMsgMessageFrom() { return u"message from"; }
std::u16string VekMsgRxBufferPoolUnderflow() { return u"RX: Buffer pool underflow"; }
std::u16string VekMsgAudioBufferPoolUnderflow() { return u"Audio: Buffer pool underflow"; }
std::u16string VekMsgAudioHardwareIssuesCheckSoundCardOrPowerSupply() { return u"Audio hardware issues: check sound card or power supply"; }
std::u16string VekMsgServerTimedOut() { return u"Server timed out"; }
std::u16string VekMsgServerTimeoutHard() { return u"Server timeout HARD"; }
std::u16string VekMsgClients() { return u"Clients"; }
std::u16string VekMsgClient() { return u"Client"; }
std::u16string VekMsgBlockedClients() { return u"Blocked clients"; }
std::u16string VekMsgMutedClients() { return u"Muted clients"; }
std::u16string VekMsgAdministrators() { return u"Administrators"; }
std::u16string VekMsgModes() { return u"Modes"; }
std::u16string VekMsgNotices() { return u"Notices"; }
std::u16string VekMsgPlayBufferIsEmpty() { return u"Play buffer is empty"; }
std::u16string VekMsgSilentBlockIsInserted() { return u"Silent block is inserted"; }
std::u16string VekMsgRxIsWaitingPlayStop() { return u"RX is waiting play stop"; }
std::u16string VekMsgPeerDisconnected() { return u"Peer disconnected"; }
std::u16string VekMsgReadTimedOut() { return u"Read timed out"; }
std::u16string VekMsgWriteTimedOut() { return u"Write timed out"; }
std::u16string VekMsgVekServerProtocolError() { return u"VEK server protocol error"; }
std::u16string VekMsgVekServerAnswer() { return u"VEK server answer"; }
std::u16string VekMsgAccessList() { return u"Access list"; }

std::u16string VekMsgNewStaticPasswordWasSentByEmail(const std::u16string& text) {
  // Plain concatenation: an empty text still leaves the trailing ": " in the result.
  return u"New static password was sent by email: " + text;
}

std::u16string VekBackupServerModeText(bool on) {
  // The left operand is wrapped in std::u16string because two char16_t literals cannot be joined
  // with +; the conditional only chooses which literal is appended.
  return std::u16string(u"Backup server mode: ") + (on ? u"ON" : u"OFF");
}

std::u16string VekConnectingToServerText(const std::u16string& host, int32_t port) {
  // The host and port part comes entirely from VekHostPortText, and " ..." always ends the line.
  return VekMsgConnectingToVekServer() + u": " + VekHostPortText(host, port) + u" ...";
}

std::u16string VekConnectingToProxyText(TVEKProxyType type, const std::u16string& host,
                                        int32_t port) {
  // The proxy type's name from VekEnumText comes first, then a literal colon, then the
  // VekHostPortText part, so the line holds one more colon than the server variant.
  return VekMsgConnectingToProxyServer() + u": " + VekEnumText(type) + u":" +
         VekHostPortText(host, port) + u" ...";
}

std::u16string VekDynPassRequestedText(bool withDetail, const std::u16string& detail) {
  std::u16string s = u"Dynamic password is requested";
  // Only withDetail decides whether the detail is added: true with an empty detail still yields a
  // trailing ": ".
  if (withDetail) s += u": " + detail;
  return s;
}

std::u16string VekStaticPassRequestedText(bool withDetail, const std::u16string& detail) {
  std::u16string s = u"Static password is requested";
  // Same rule as VekDynPassRequestedText: withDetail, not detail's emptiness, controls the suffix.
  if (withDetail) s += u": " + detail;
  return s;
}

std::u16string VekQuotedText(const std::u16string& name, const std::string& value) {
  // Each byte of value becomes one UTF-16 unit from 0 to 255, so a multi-byte UTF-8 value shows as
  // several Latin-1 characters, and quotes inside value are not escaped.
  return name + u": \"" + DaxAnsiToUnicodeRaw(value) + u"\"";
}

std::u16string VekProtoInitiatedText(TVEKBackupMode mode, const std::u16string& host,
                                     const std::string& addressText, int32_t port,
                                     const std::u16string& tail) {
  // The address bytes are widened one per unit before any comparison, so comparing them with the
  // UTF-16 host is like for like.
  const std::u16string address = DaxAnsiToUnicodeRaw(addressText);
  std::u16string server;
  if (!address.empty() && DaxUpperCaseAsciiW(address) != DaxUpperCaseAsciiW(host))
    server = host + u"[" + address + u"]:" + DaxIntToStrW(port);
  else
    server = VekHostPortText(host, port);
  // The tail always follows a colon, so an empty tail leaves the text ending in ':'.
  return VekMsgVekProtocolIsInitiated() + u": " + VekEnumText(mode) + u": " + server + u":" +
         tail;
}

std::u16string VekProtoExtensionsText(uint32_t serverFlags) {
  std::u16string list;
  // Separator goes only between items, so a single item gets no "; ".
  auto add = [&list](const std::u16string& item) {
    if (!list.empty()) list += u"; ";
    list += item;
  };
  // The low two bits are a list format passed to VekEnumText, and zero adds no ClientList item.
  // Bits valued 4, 8 and 16 each add a fixed word, and higher bits are ignored; for example flags
  // 13 give ClientList=<name of format 1>; SoundAck; UTF8.
  if ((serverFlags & 3) != 0)
    add(u"ClientList=" + VekEnumText(static_cast<TVEKProtoListFormat>(serverFlags & 3)));
  if (serverFlags & 4) add(u"SoundAck");
  if (serverFlags & 8) add(u"UTF8");
  if (serverFlags & 16) add(u"ShortFrames");
  // With no recognised bits the list is empty and the text ends in ": ".
  return VekMsgVekProtocolExtensions() + u": " + list;
}

std::u16string VekAccessInfoText(const std::u16string& text) {
  return u"Access information: " + text;
}

std::u16string VekClientRecText(const TVEKClientRec& rec, char16_t delimiter) {
  // Eight named fields and an empty ninth: the line always has nine fields.
  const std::u16string d(1, delimiter);
  // The flags become "M" or "LO" or an empty field rather than being left out, so each field keeps
  // its position whatever the flags; VisibleStatus is cast to TVEKVisibleStatus to pick its short
  // text.
  return VekVisibleStatusShortText(static_cast<TVEKVisibleStatus>(rec.VisibleStatus)) + d +
         (rec.MarkM ? u"M" : u"") + d + (rec.MarkLO ? u"LO" : u"") + d + rec.BC + d + rec.DS +
         d + rec.ON + d + rec.CT + d + rec.NN + d;
}

std::u16string VekCheckServerText(int kind, const std::u16string& host, int32_t port,
                                  bool online, const std::u16string& reason) {
  std::u16string s = u"Checking VEK server: ";
  // Kind 0 is MAIN and 1 is BACKUP; any other value prints "?" and does not raise an error.
  s += kind == 0 ? u"MAIN" : kind == 1 ? u"BACKUP" : u"?";
  s += u": " + VekHostPortText(host, port) + u" is ";
  // The reason is appended only for the offline case; when online it is ignored.
  if (online) return s + u"ONLINE";
  return s + u"OFFLINE: " + reason;
}

std::u16string VekCityText(const TVEKAccount& account) {
  // Both parts are trimmed first, so a part that is only white space counts as unset: City " A "
  // with CityPart "  " gives "A".
  return JoinSet(DaxTrimW(account.City), DaxTrimW(account.CityPart), u" - ");
}

std::u16string VekNameText(const TVEKAccount& account) {
  // Same trimming and joining rule as VekCityText, with ", " between callsign and operator name.
  return JoinSet(DaxTrimW(account.Callsign), DaxTrimW(account.OperatorName), u", ");
}

std::u16string VekClientTypeText(const TVEKAccount& account) {
  // Any client type not listed raises Exception, so callers must be ready for the throw; a gateway
  // whose trimmed BandChannel is empty yields an empty string.
  switch (account.ClientType) {
    case clt_CROSSLINK: return u"Crosslink";
    case clt_GATEWAY: return DaxTrimW(account.BandChannel);
    case clt_PC: return u"PC Only";
    default: throw Exception("Unknown Account.ClientType");
  }
}

std::u16string VekQuoteIfSpaces(const std::u16string& text) {
  // An empty text becomes a pair of quotes so it still shows as a visible token.
  if (text.empty()) return u"\"\"";
  for (char16_t c : text) {
    // The first white-space unit, as DaxIsUnicodeSpace judges it, quotes the whole text: "a b"
    // gives "\"a b\""; quotes already inside are left as they are.
    if (DaxIsUnicodeSpace(c)) return u"\"" + text + u"\"";
  }
  return text;
}

std::u16string VekBracketPair(const std::u16string& a, const std::u16string& b) {
  // No trimming or escaping: a and b are placed as given, so empty inputs give "[/]".
  return u"[" + a + u"/" + b + u"]";
}
