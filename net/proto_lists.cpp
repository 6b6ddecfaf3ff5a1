/*
 * Reads the server's list replies off a connection and parses them into records: the client list
 * (whole or as a diff), bans and mutes, administrators, access rights and modes, network names,
 * notices and text messages. Most readers take a count line, then that many lines, charging each
 * line against a byte budget. Each line goes to a parser for one of two line forms. The tagged
 * form is "<NAME>value</NAME>" pairs. The TLV form is a one-character tag, a hex-coded length,
 * then that many bytes. Text is decoded through the shared converter, as UTF-8 where a charset
 * flag asks for it, and faults are thrown as exceptions.
 */
#include "net/proto_lists.h"

#include <string_view>
#include <utility>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/tags.h"
#include "foundation/types.h"
#include "net/conn.h"
#include "net/proto_types.h"

namespace {

// Each of these messages also serves as the list's byte-budget error, so a list that is too large
// reports like a bad count.
const char kClientCountError[] = "invalid number of lines at list of client";
const char kBansCountError[] = "invalid number of lines at list of bans";
const char kAdminsCountError[] = "invalid number of lines at list of admins";
const char kAccessCountError[] = "invalid number of lines at access list";
const char kModesCountError[] = "invalid number of lines at access mode";

[[noreturn]] void RaiseFormat(const std::string& message) { throw EVEKErrorListFormat(message); }

// An empty input returns an empty string without calling either decoder. Otherwise utf8 picks
// DaxUtf8DecodeW, and false picks the converter's code-page conversion.
std::u16string Decode(TAnsiUnicodeConverter& converter, bool utf8, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (utf8) {
    std::u16string out;
    DaxUtf8DecodeW(out, bytes.data(), static_cast<int>(bytes.size()));
    return out;
  }
  return converter.BufToUnicode(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// One line of a list. A peer that closed without that being an error, and a
// stop request, end the list here: the line reader would hand out empty lines
// for ever.
void ReadListLine(TVEKConnection& conn, std::string& line) {
  if (conn.LastReadResult == VEK_RAW_CLOSED && conn.RecvPos() >= conn.RecvFill()) RaiseVekPeerDisconnected();
  conn.ReadLine(line, kVekListMaxLineLength);
  // Stopping is checked after the read, so a stop during the read throws instead of letting the
  // caller parse a partial line.
  if (conn.Stopping) throw EVEKErrorProtoStopped("read stopped");
}

// The line bytes one list may take.
class TListBudget {
 public:
  explicit TListBudget(const char* error) : error_(error) {}
  void Take(const std::string& line) {
    // Each line costs its length plus one, so empty lines still use the budget. For example, three
    // 9-byte lines charge 30.
    used_ += line.size() + 1;
    if (used_ > kVekListMaxBytes) RaiseFormat(error_);
  }

 private:
  const char* error_;
  std::size_t used_ = 0;
};

// Rejects a count line that is not a number, is negative or is above kVekListMaxCount. For
// example, "-1" and "abc" both raise with the given message.
std::int32_t ReadCount(TVEKConnection& conn, const char* error) {
  std::string line;
  ReadListLine(conn, line);
  std::int32_t count = 0;
  if (!DaxTryStrToInt(line, count) || count < 0 || count > kVekListMaxCount) RaiseFormat(error);
  return count;
}

// The two header bytes are read and discarded. Only the client-list readers call this; the other
// lists start directly with their count line.
void SkipListHeader(TVEKConnection& conn) {
  std::uint8_t unused[2];
  conn.ReadBuffer(unused, 2);
  if (conn.Stopping) throw EVEKErrorProtoStopped("read stopped");
}

// Each line is charged to the budget before it is parsed, and each record starts
// value-initialized, so fields a parser leaves alone keep their defaults. The records are built in
// a local vector and moved into out only after every line has parsed, so a throw leaves out
// unchanged.
template <class Rec, class Parse>
void ReadList(TVEKConnection& conn, const char* countError, std::vector<Rec>& out, Parse parse) {
  const std::int32_t count = ReadCount(conn, countError);
  std::vector<Rec> list;
  TListBudget budget(countError);
  std::string line;
  for (std::int32_t i = 0; i < count; ++i) {
    ReadListLine(conn, line);
    budget.Take(line);
    Rec rec{};
    parse(line, rec);
    list.push_back(std::move(rec));
  }
  out = std::move(list);
}

// --- TLV -------------------------------------------------------------------

enum TTlvResult { tlv_Value, tlv_End, tlv_BadLength, tlv_Overrun };

// One TLV off the front of rest; the value always lies within rest.
TTlvResult NextTlv(std::string_view& rest, char& tag, std::string_view& value) {
  // An empty rest is a clean end. The length is checked against what remains, so a value never
  // reaches past the end of the line. Callers may report a bad length and an overrun differently:
  // the client TLV parser does, the others treat both alike.
  if (rest.empty()) return tlv_End;
  tag = rest.front();
  rest.remove_prefix(1);
  std::uint32_t length = 0;
  if (!DaxHexLenDecode(rest, length)) return tlv_BadLength;
  if (length > rest.size()) return tlv_Overrun;
  value = rest.substr(0, length);
  rest.remove_prefix(length);
  return tlv_Value;
}

// --- Tagged pairs ----------------------------------------------------------

// A pair at pos in any order; false when none starts there or it is not
// closed.
bool NextPair(const std::string& line, std::size_t& pos, std::string_view& name, std::string_view& value) {
  // The name is whatever lies between '<' and the first '>', and "<>" is rejected. The value runs
  // to the first matching closing tag. For example, "<ON>Bob</ON>" at pos 0 gives name "ON", value
  // "Bob" and pos 12.
  if (pos >= line.size() || line[pos] != '<') return false;
  const std::size_t gt = line.find('>', pos + 1);
  if (gt == std::string::npos || gt == pos + 1) return false;
  name = std::string_view(line).substr(pos + 1, gt - pos - 1);
  const std::string closing = "</" + std::string(name) + ">";
  const std::size_t end = line.find(closing, gt + 1);
  if (end == std::string::npos) return false;
  value = std::string_view(line).substr(gt + 1, end - gt - 1);
  pos = end + closing.size();
  return true;
}

enum TPairResult { pair_Ok, pair_NotInPlace, pair_NotFound };

// The pair of the given name exactly at pos.
TPairResult ExpectPair(const std::string& line, std::size_t& pos, const char* name, std::string_view& value) {
  const std::string opening = std::string("<") + name + ">";
  if (line.compare(pos, opening.size(), opening) != 0) return pair_NotInPlace;
  const std::string closing = std::string("</") + name + ">";
  const std::size_t start = pos + opening.size();
  const std::size_t end = line.find(closing, start);
  if (end == std::string::npos) return pair_NotFound;
  value = std::string_view(line).substr(start, end - start);
  pos = end + closing.size();
  return pair_Ok;
}

// The pairs of names in this order; false at the first fault.
template <std::size_t N>
bool ExpectPairs(const std::string& line, const char* const (&names)[N], std::string_view (&values)[N]) {
  // pos carries over from pair to pair, so the pairs must be adjacent and in order. Text after the
  // last pair is not checked.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (ExpectPair(line, pos, names[i], values[i]) != pair_Ok) return false;
  return true;
}

bool OneDigit012(std::string_view v, std::uint8_t& value) { return v.size() == 1 && VekDigitTo012(v[0], value); }

// Accepts both letter cases and returns -1 for any non-hex character.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The common head of the banned, muted and administrator TLV lines: the
// charset flag and the client type.
void ParseBlockMuteHead(const std::string& line, bool& utf8, std::uint8_t& clientType) {
  // Two characters head the line: the charset flag, '0' or '1', then a client type digit checked
  // by VekDigitTo012. The TLVs then start at offset 2.
  if (line.size() < 4) VekRaiseBlockMuteListError("wrong length");
  if (line[0] != '0' && line[0] != '1') VekRaiseBlockMuteListError("wrong charset flag");
  utf8 = line[0] == '1';
  if (!VekDigitTo012(line[1], clientType)) VekRaiseBlockMuteListError("wrong client type");
}

// The whole offending line is quoted in the message.
[[noreturn]] void RaiseBlockMuteInvalidTlv(const std::string& line) {
  VekRaiseBlockMuteListError("Invalid TLV: \"" + line + "\"");
}

}  // namespace

// --- Error raisers ---------------------------------------------------------

void VekRaiseClientListError(const std::string& message, const std::string& line) {
  RaiseFormat("Unknown client list format: " + message + ": " + line);
}

void VekRaiseBlockMuteListError(const std::string& message) {
  RaiseFormat("Unknown bans/mutes list format: " + message);
}

void VekRaiseAdminListError() { RaiseFormat("Unknown admins list format"); }

void VekRaiseAccessListError() { RaiseFormat("Unknown access list format"); }

// --- Client lines ----------------------------------------------------------

namespace {

// Reads two hex digits at offset, high nibble first, and raises if either is missing. A value of 3
// in the low two bits (visible status) or in bits 4–5 (client type) is rejected. For example, "2A"
// gives 0x2A and passes, while "13" fails on visible status. Bits 2–3 and 6–7 are not checked.
std::uint8_t ParseStatusByte(const std::string& line, std::size_t offset) {
  const int high = offset < line.size() ? HexNibble(line[offset]) : -1;
  if (high < 0) VekRaiseClientListError("Invalid 1st nibble of Status", line);
  const int low = offset + 1 < line.size() ? HexNibble(line[offset + 1]) : -1;
  if (low < 0) VekRaiseClientListError("Invalid 2nd nibble of Status", line);
  const std::uint8_t s = static_cast<std::uint8_t>(high << 4 | low);
  if ((s & 3) == 3) VekRaiseClientListError("Invalid visible status", line);
  if ((s >> 4 & 3) == 3) VekRaiseClientListError("Invalid client type", line);
  return s;
}

}  // namespace

void VekParseClientStatus(const std::string& line, std::size_t offset, std::uint8_t& status, TVEKClientRec& rec) {
  status = ParseStatusByte(line, offset);
  VekSetClientStatus(rec, status);
}

void VekParseClientLineTlv(const std::string& line, std::size_t offset, TVEKClientRec& rec,
                           TAnsiUnicodeConverter& converter) {
  std::uint8_t status = 0;
  VekParseClientStatus(line, offset, status, rec);
  const bool utf8 = rec.Utf8 != 0;
  std::string_view rest = std::string_view(line).substr(offset + 2);
  char tag = 0;
  std::string_view value;
  for (;;) {
    switch (NextTlv(rest, tag, value)) {
      case tlv_End: return;
      case tlv_BadLength: VekRaiseClientListError("Invalid TLV", line);
      case tlv_Overrun: RaiseFormat("Invalid format client line");
      case tlv_Value: break;
    }
    switch (tag) {
      case '2': rec.ON = Decode(converter, utf8, value); break;
      case '3': rec.BC = Decode(converter, utf8, value); break;
      case '4': rec.DS = Decode(converter, utf8, value); break;
      case '5': rec.NN = Decode(converter, utf8, value); break;
      case '6': rec.CT = Decode(converter, utf8, value); break;
      case '8': rec.ID = std::string(value); break;
      default: break;
    }
  }
}

// Pairs may come in any order and unknown names are ignored. A later duplicate overwrites an
// earlier one, and any malformed pair raises. All text here is decoded as non-UTF-8.
void VekParseClientLineTags(const std::string& line, TVEKClientRec& rec, TAnsiUnicodeConverter& converter) {
  std::size_t pos = 0;
  std::string_view name, value;
  while (pos < line.size()) {
    if (!NextPair(line, pos, name, value)) VekRaiseClientListError("tag", line);
    if (name == "S") {
      // An unlisted S value leaves VisibleStatus as vs_Absent with MarkLO 1. For example, "6"
      // gives 1 and 1, while an empty value or "0" gives 0 and 0.
      std::uint8_t vs = vs_Absent, lo = 1;
      if (value.empty() || value == "0") vs = 0, lo = 0;
      else if (value == "1") vs = 1, lo = 0;
      else if (value == "2") vs = 2, lo = 0;
      else if (value == "5") vs = 0, lo = 1;
      else if (value == "6") vs = 1, lo = 1;
      rec.VisibleStatus = vs;
      rec.MarkLO = lo;
    } else if (name == "M") {
      // A single character sets the mark unless it is '0'. A longer value sets it unless it parses
      // as integer zero, so "00" clears it and "x1" sets it.
      if (value.empty()) {
        rec.MarkM = 0;
      } else if (value.size() == 1) {
        rec.MarkM = value[0] != '0';
      } else {
        std::int32_t n = 1;
        rec.MarkM = !(DaxTryBufToInt(value.data(), static_cast<int>(value.size()), n) && n == 0);
      }
    } else if (name == "NN") {
      rec.NN = Decode(converter, false, value);
    } else if (name == "CT") {
      rec.CT = Decode(converter, false, value);
    } else if (name == "ON") {
      rec.ON = Decode(converter, false, value);
    } else if (name == "DS") {
      // An empty DS keeps the existing value, unlike the other names, which overwrite it with
      // empty text.
      if (!value.empty()) rec.DS = Decode(converter, false, value);
    } else if (name == "BC") {
      rec.BC = Decode(converter, false, value);
      // BC and CL both set ClientType, so whichever pair comes later on the line wins.
      rec.ClientType = VekClientTypeFromShort(value.data(), static_cast<int>(value.size()));
    } else if (name == "CL") {
      // An empty value or "0" means crosslink and "1" means gateway; any other value means PC.
      rec.ClientType = value.empty() || value == "0" ? clt_CROSSLINK : value == "1" ? clt_GATEWAY : clt_PC;
    } else if (name == "ID") {
      rec.ID = std::string(value);
    }
  }
}

// The line opens with a four-hex-digit index and a command character. length is the current list
// size and is updated in place, so later lines of the same diff are checked against the size the
// earlier ones leave. For example, with length 10, "0003-2" erases two entries at 3 and leaves
// length 8.
TVEKClientChange VekParseClientListChange(const std::string& line, std::size_t& length,
                                          TAnsiUnicodeConverter& converter) {
  if (line.size() < 5) VekRaiseClientListError("Wrong length", line);
  std::uint32_t index = 0;
  if (!DaxHexToInt(line.data(), 4, index)) VekRaiseClientListError("Wrong index", line);
  switch (line[4]) {
    case '*': {
      if (index >= length) VekRaiseClientListError("Wrong index", line);
      // '*' needs the two status hex digits at positions 5 and 6.
      if (line.size() < 7) VekRaiseClientListError("Wrong length", line);
      return TVEKClientChange::SetStatus(index, ParseStatusByte(line, 5));
    }
    case '+': {
      TVEKClientRec rec;
      // The record is parsed before the index is checked. An index equal to length appends to the
      // end.
      VekParseClientLineTlv(line, 5, rec, converter);
      // Inserts must not grow the list past what a 16-bit index reaches.
      if (index > length || length >= static_cast<std::size_t>(kVekListMaxCount))
        VekRaiseClientListError("Invalid index", line);
      ++length;
      return TVEKClientChange::Insert(index, std::move(rec));
    }
    case '-': {
      std::int32_t count = 0;
      if (!DaxTryBufToInt(line.data() + 5, static_cast<int>(line.size() - 5), count))
        VekRaiseClientListError("Wrong delete count", line);
      if (index >= length) VekRaiseClientListError("Invalid index", line);
      // The count is checked against the entries from index to the end, so the erase cannot run
      // past the list.
      if (count < 0 || static_cast<std::size_t>(count) > length - index)
        VekRaiseClientListError("Invalid delete count", line);
      length -= static_cast<std::size_t>(count);
      return TVEKClientChange::Erase(index, static_cast<std::size_t>(count));
    }
    case '=': {
      if (index >= length) VekRaiseClientListError("Wrong index", line);
      TVEKClientRec rec;
      VekParseClientLineTlv(line, 5, rec, converter);
      return TVEKClientChange::Replace(index, std::move(rec));
    }
    default: VekRaiseClientListError("Wrong command", line);
  }
}

// --- Banned, muted, administrator and access lines -------------------------

void VekParseBlockMuteLineTags(const std::string& line, TVEKBlockMuteRec& rec, TAnsiUnicodeConverter& converter) {
  // The seven pairs must appear exactly in this order. When CM is a single type digit it sets
  // ClientType. A non-empty ON wins as the name. Otherwise, when CM is not a digit, it is taken as
  // the name and the type comes from BC. When CM is a digit and ON is empty, the type is forced to
  // gateway and the name is cleared.
  static const char* const names[] = {"AI", "NN", "CT", "BC", "CM", "ON", "ID"};
  std::string_view values[7];
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    switch (ExpectPair(line, pos, names[i], values[i])) {
      case pair_NotInPlace: VekRaiseBlockMuteListError(std::string("tag <") + names[i] + "> not in place");
      case pair_NotFound: VekRaiseBlockMuteListError(std::string("tag </") + names[i] + "> not found");
      case pair_Ok: break;
    }
  }
  rec.AI = Decode(converter, false, values[0]);
  rec.NN = Decode(converter, false, values[1]);
  rec.CT = Decode(converter, false, values[2]);
  rec.BC = Decode(converter, false, values[3]);
  const std::string_view cm = values[4], on = values[5];
  std::uint8_t type = 0;
  const bool cmIsType = OneDigit012(cm, type);
  if (cmIsType) rec.ClientType = type;
  if (!on.empty()) {
    rec.ON = Decode(converter, false, on);
  } else if (!cmIsType) {
    rec.ClientType = VekClientTypeFromShort(values[3].data(), static_cast<int>(values[3].size()));
    rec.ON = Decode(converter, false, cm);
  } else {
    rec.ClientType = clt_GATEWAY;
    rec.ON.clear();
  }
  rec.ID = std::string(values[6]);
}

// Tag '9' is decoded as non-UTF-8 and tag 'A' as UTF-8. A non-empty 'A' value wins for AI. The
// client type from the head is applied after the loop.
void VekParseBlockMuteLineTlv(const std::string& line, TVEKBlockMuteRec& rec, TAnsiUnicodeConverter& converter) {
  bool utf8 = false;
  std::uint8_t type = 0;
  ParseBlockMuteHead(line, utf8, type);
  std::string_view rest = std::string_view(line).substr(2), value;
  char tag = 0;
  std::u16string aiServer, aiUtf8;
  for (bool more = true; more;) {
    switch (NextTlv(rest, tag, value)) {
      // continue resumes the for loop, whose condition is now false, so the loop ends.
      case tlv_End: more = false; continue;
      case tlv_BadLength:
      case tlv_Overrun: RaiseBlockMuteInvalidTlv(line);
      case tlv_Value: break;
    }
    switch (tag) {
      case '2': rec.ON = Decode(converter, utf8, value); break;
      case '3': rec.BC = Decode(converter, utf8, value); break;
      case '5': rec.NN = Decode(converter, utf8, value); break;
      case '6': rec.CT = Decode(converter, utf8, value); break;
      case '8': rec.ID = std::string(value); break;
      case '9': aiServer = Decode(converter, false, value); break;
      case 'A': aiUtf8 = Decode(converter, true, value); break;
      default: break;
    }
  }
  rec.ClientType = type;
  rec.AI = aiUtf8.empty() ? aiServer : aiUtf8;
}

// The six pairs must come in this order, and CM must be a single type digit. Any fault raises the
// same message without detail.
void VekParseAdminLineTags(const std::string& line, TVEKAdminRec& rec, TAnsiUnicodeConverter& converter) {
  static const char* const names[] = {"NN", "CT", "BC", "CM", "ON", "ID"};
  std::string_view values[6];
  std::uint8_t type = 0;
  if (!ExpectPairs(line, names, values) || !OneDigit012(values[3], type)) VekRaiseAdminListError();
  rec.NN = Decode(converter, false, values[0]);
  rec.CT = Decode(converter, false, values[1]);
  rec.BC = Decode(converter, false, values[2]);
  rec.ClientType = type;
  rec.ON = Decode(converter, false, values[4]);
  rec.ID = std::string(values[5]);
}

// Same as the banned/muted TLV parse, without the AI tags.
void VekParseAdminLineTlv(const std::string& line, TVEKAdminRec& rec, TAnsiUnicodeConverter& converter) {
  bool utf8 = false;
  std::uint8_t type = 0;
  ParseBlockMuteHead(line, utf8, type);
  std::string_view rest = std::string_view(line).substr(2), value;
  char tag = 0;
  for (bool more = true; more;) {
    switch (NextTlv(rest, tag, value)) {
      case tlv_End: more = false; continue;
      case tlv_BadLength:
      case tlv_Overrun: RaiseBlockMuteInvalidTlv(line);
      case tlv_Value: break;
    }
    switch (tag) {
      case '2': rec.ON = Decode(converter, utf8, value); break;
      case '3': rec.BC = Decode(converter, utf8, value); break;
      case '5': rec.NN = Decode(converter, utf8, value); break;
      case '6': rec.CT = Decode(converter, utf8, value); break;
      case '8': rec.ID = std::string(value); break;
      default: break;
    }
  }
  rec.ClientType = type;
}

void VekParseAccessLineTags(const std::string& line, TVEKRightRec& rec, TAnsiUnicodeConverter& converter) {
  static const char* const names[] = {"AI", "NN", "CT", "BC", "ON", "ID"};
  std::string_view values[6];
  // AI must be exactly "0" or "1". AI becomes true for "0", not for "1".
  if (!ExpectPairs(line, names, values) || (values[0] != "0" && values[0] != "1")) VekRaiseAccessListError();
  rec.AI = values[0] == "0";
  rec.NN = Decode(converter, false, values[1]);
  rec.CT = Decode(converter, false, values[2]);
  rec.BC = Decode(converter, false, values[3]);
  rec.ON = Decode(converter, false, values[4]);
  rec.ID = std::string(values[5]);
}

// The head check here differs from ParseBlockMuteHead: the second character must be '0' or '1' and
// is raised through the ban/mute error. The ID uses tag '0' here, not '8'. AI becomes true when
// that second character is '0'.
void VekParseAccessLineTlv(const std::string& line, TVEKRightRec& rec, TAnsiUnicodeConverter& converter) {
  if (line.size() < 4 || (line[0] != '0' && line[0] != '1')) VekRaiseAccessListError();
  const bool utf8 = line[0] == '1';
  if (line[1] != '0' && line[1] != '1') VekRaiseBlockMuteListError("wrong client type");
  std::string_view rest = std::string_view(line).substr(2), value;
  char tag = 0;
  for (bool more = true; more;) {
    switch (NextTlv(rest, tag, value)) {
      case tlv_End: more = false; continue;
      case tlv_BadLength:
      case tlv_Overrun: VekRaiseAccessListError();
      case tlv_Value: break;
    }
    switch (tag) {
      case '0': rec.ID = std::string(value); break;
      case '2': rec.ON = Decode(converter, utf8, value); break;
      case '3': rec.BC = Decode(converter, utf8, value); break;
      case '5': rec.NN = Decode(converter, utf8, value); break;
      case '6': rec.CT = Decode(converter, utf8, value); break;
      default: break;
    }
  }
  rec.AI = line[1] == '0';
}

// --- Readers ---------------------------------------------------------------

void VekReadClientListTags(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKClientsArray& list) {
  SkipListHeader(conn);
  ReadList(conn, kClientCountError, list,
           [&](const std::string& line, TVEKClientRec& rec) { VekParseClientLineTags(line, rec, converter); });
}

void VekReadClientListTlv(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKClientsArray& list) {
  SkipListHeader(conn);
  ReadList(conn, kClientCountError, list,
           [&](const std::string& line, TVEKClientRec& rec) { VekParseClientLineTlv(line, 0, rec, converter); });
}

// Reads only the count line; no header is skipped here.
std::size_t VekReadClientCount(TVEKConnection& conn) {
  return static_cast<std::size_t>(ReadCount(conn, kClientCountError));
}

// length is a copy that each parsed change updates, so every change is checked against the list as
// the earlier changes leave it. The changes are returned only when every line has parsed.
TVEKClientChanges VekReadClientListDiff(TVEKConnection& conn, TAnsiUnicodeConverter& converter,
                                        std::size_t length) {
  SkipListHeader(conn);
  const std::int32_t count = ReadCount(conn, kClientCountError);
  TListBudget budget(kClientCountError);
  TVEKClientChanges changes;
  std::string line;
  for (std::int32_t i = 0; i < count; ++i) {
    ReadListLine(conn, line);
    budget.Take(line);
    changes.push_back(VekParseClientListChange(line, length, converter));
  }
  return changes;
}

void VekReadBlockMuteListTags(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKBlockMuteArray& list) {
  ReadList(conn, kBansCountError, list,
           [&](const std::string& line, TVEKBlockMuteRec& rec) { VekParseBlockMuteLineTags(line, rec, converter); });
}

void VekReadBlockMuteListTlv(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKBlockMuteArray& list) {
  ReadList(conn, kBansCountError, list,
           [&](const std::string& line, TVEKBlockMuteRec& rec) { VekParseBlockMuteLineTlv(line, rec, converter); });
}

void VekReadAdminListTags(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKAdminsArray& list) {
  ReadList(conn, kBansCountError, list,
           [&](const std::string& line, TVEKAdminRec& rec) { VekParseAdminLineTags(line, rec, converter); });
}

void VekReadAdminListTlv(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKAdminsArray& list) {
  ReadList(conn, kAdminsCountError, list,
           [&](const std::string& line, TVEKAdminRec& rec) { VekParseAdminLineTlv(line, rec, converter); });
}

void VekReadAccessListTags(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKRightsArray& list) {
  ReadList(conn, kAccessCountError, list,
           [&](const std::string& line, TVEKRightRec& rec) { VekParseAccessLineTags(line, rec, converter); });
}

void VekReadAccessListTlv(TVEKConnection& conn, TAnsiUnicodeConverter& converter, TVEKRightsArray& list) {
  ReadList(conn, kAccessCountError, list,
           [&](const std::string& line, TVEKRightRec& rec) { VekParseAccessLineTlv(line, rec, converter); });
}

// Each line must be a whole integer; a mode starts at 0 before parsing.
void VekReadAccessModes(TVEKConnection& conn, TVEKModesArray& list) {
  ReadList(conn, kModesCountError, list, [](const std::string& line, std::int32_t& mode) {
    if (!DaxTryStrToInt(line, mode)) RaiseFormat("invalid access mode(s)");
  });
}

namespace {

// The minimum is checked before the sign, so for networks "-1" raises the empty-list error rather
// than an invalid response. The count line is kept so that a budget overflow reports it and not
// the last name line. Each following line is one decoded name.
void ReadNameList(TVEKConnection& conn, TAnsiUnicodeConverter& converter, bool utf8, const std::u16string& context,
                  std::int32_t minimum, std::vector<std::u16string>& out) {
  std::string line;
  ReadListLine(conn, line);
  std::int32_t count = 0;
  if (!DaxTryStrToInt(line, count) || count > kVekListMaxCount) RaiseVekInvalidServerResponse(context, line);
  if (minimum > 0 && count < minimum) RaiseVekEmptyNetworkList(context);
  if (count < 0) RaiseVekInvalidServerResponse(context, line);
  const std::string countLine = line;
  std::vector<std::u16string> list;
  std::size_t bytes = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    ReadListLine(conn, line);
    bytes += line.size() + 1;
    if (bytes > kVekListMaxBytes) RaiseVekInvalidServerResponse(context, countLine);
    list.push_back(Decode(converter, utf8, line));
  }
  out = std::move(list);
}

}  // namespace

void VekReadNetworks(TVEKConnection& conn, TAnsiUnicodeConverter& converter, bool utf8, TVEKNetworksArray& list) {
  // Networks need at least one entry; notices may be empty.
  ReadNameList(conn, converter, utf8, u"networks", 1, list);
}

void VekReadNotices(TVEKConnection& conn, TAnsiUnicodeConverter& converter, bool utf8, TVEKNoticesArray& list) {
  ReadNameList(conn, converter, utf8, u"notices", 0, list);
}

// The count covers the sender line, the text lines and a final marker line. For example, 5 gives a
// sender, three text lines and a marker. A count below 2, or one that is not a number, returns
// null before any further line is read. A sender not found in clients leaves the name and city at
// their defaults.
std::unique_ptr<TVEKMessage> VekReadTextMessage(TVEKConnection& conn, TAnsiUnicodeConverter& converter, bool utf8,
                                                const TVEKClientList& clients) {
  std::string line;
  ReadListLine(conn, line);
  std::int32_t count = 0;
  if (!DaxTryStrToInt(line, count) || count < 2) return nullptr;
  auto message = std::make_unique<TVEKMessage>();
  // Failures of the message's own format drop the message, but its lines are
  // still read so the next marker starts where it should. Connection
  // failures go on to the caller.
  bool dropped = false;
  std::size_t bytes = 0;
  ReadListLine(conn, line);
  message->SenderId = line;
  if (const TVEKClientRec* c = clients.Find(line)) {
    message->SenderName = c->ON;
    message->SenderCity = c->CT;
  }
  for (std::int32_t i = 0; i < count - 2; ++i) {
    ReadListLine(conn, line);
    bytes += line.size() + 1;
    if (bytes > kVekListMaxBytes) dropped = true;
    if (dropped) continue;
    // Only converter and conversion errors are caught here, and they drop the message. Any other
    // exception propagates.
    try {
      message->AddLine(Decode(converter, utf8, line));
    } catch (const EAnsiUnicodeConverterError&) {
      dropped = true;
    } catch (const EConvertError&) {
      dropped = true;
    }
  }
  ReadListLine(conn, line);
  // The marker line is always read and checked, even for a dropped message. 'P' marks the message
  // private and 'A' does not.
  if (line.size() != 1 || (line[0] != 'A' && line[0] != 'P')) dropped = true;
  if (dropped) return nullptr;
  message->Private = line[0] == 'P';
  return message;
}
