/*
 * Holds the system charset name and the four conversion hooks, and converts between UTF-16 and
 * 8-bit text through iconv, with UTF-16LE bytes on the wide side. The two loops run on an already
 * open descriptor. They grow their output buffer on E2BIG and finish by writing the descriptor's
 * return to its initial state. The named conversions open one descriptor per call around a loop.
 * The Sys and Utf8 wrappers turn any nonzero code into the byte-for-unit fallback. The environment
 * readers walk environ directly and feed the start-up detection of the system charset.
 */
#include "foundation/charset.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/types.h"

// The process environment. It may be null, and each reader below checks for that.
extern char** environ;

namespace {

const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);

std::string InitialSystemCharset() {
  std::string v = DaxGetEnvValue("LANG");
  if (v.empty()) v = DaxGetEnvValue("MM_CHARSET");
  size_t dot = v.find('.');
  // Erasing through the first dot keeps the charset: "de_DE.UTF-8@euro" becomes "UTF-8@euro". A
  // value without a dot, such as "C", stays whole.
  if (dot != std::string::npos) v.erase(0, dot + 1);
  // "de_DE.UTF-8@euro": iconv knows no modifiers.
  size_t at = v.find('@');
  if (at != std::string::npos) v.erase(at);
  // Also reached by a value like "en_US." whose part after the dot is empty.
  if (v.empty()) v = "UTF-8";
  return v;
}

// The UTF-16 side is little-endian whatever the host's byte order.
[[maybe_unused]] void UnitsToLittleEndian(const std::u16string& s, std::vector<char>& bytes) {
  bytes.resize(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // The low byte comes first, so U+20AC becomes the bytes AC 20.
    bytes[2 * i] = static_cast<char>(s[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(s[i] >> 8);
  }
}

// The little-endian unit at p.
char16_t UnitAt(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<char16_t>(b[0] | (b[1] << 8));
}

// The bytes of the character at the front of the input: 4 for a surrogate
// pair, else 2 (a lone surrogate counts as one character).
size_t CharacterBytesAt(const char* in, size_t in_left) {
  // A valid pair is skipped as one character, so it yields a single "?". With fewer than 2 bytes
  // left, the remainder is returned.
  if (in_left >= 4 && DaxIsHighSurrogate(UnitAt(in)) && DaxIsLowSurrogate(UnitAt(in + 2)))
    return 4;
  return in_left < 2 ? in_left : 2;
}

// Writes what returns the descriptor to its initial state (a stateful
// charset's shift back) after the `used` bytes of `out`; false on failure.
bool ReturnToInitialState(iconv_t cd, std::vector<char>& out, size_t& used, size_t spare) {
  // iconv with null input writes the shift-back sequence. If the buffer is too short, it is grown
  // by `spare` and tried once more. A second E2BIG counts as failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* o = out.data() + used;
    size_t o_left = out.size() - used;
    size_t rc = iconv(cd, nullptr, nullptr, &o, &o_left);
    // `used` advances even on failure, so bytes iconv already wrote are kept.
    used = static_cast<size_t>(o - out.data());
    if (rc != static_cast<size_t>(-1)) return true;
    if (errno != E2BIG || attempt == 1) return false;
    out.resize(out.size() + spare);
  }
  return false;
}

}  // namespace

std::string DaxSystemCharset = InitialSystemCharset();

TDaxAnsiToSysProc DaxHookAnsiToSys = DaxAnsiToSysCopy;
TDaxSysToUnicodeProc DaxHookSysToUnicode = DaxSysToUnicodeProc;
TDaxUnicodeToSysProc DaxHookUnicodeToSys = DaxUnicodeToSysProc;
TDaxSysToAnsiProc DaxHookSysToAnsi = DaxSysToAnsiCopy;

std::u16string DaxSysTextToUnicode(const std::string& s) {
  return DaxHookSysToUnicode ? DaxHookSysToUnicode(s) : DaxAnsiToUnicodeRaw(s);
}

std::u16string DaxSysTextToUnicode(const char* s) {
  return DaxSysTextToUnicode(std::string(s ? s : ""));
}

std::string DaxAnsiToSysCopy(const std::string& s) { return s; }
std::string DaxSysToAnsiCopy(const std::string& s) { return s; }

std::string DaxNarrowFallback(const std::u16string& s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Units 0 to 255 pass through as the same byte value; U+20AC becomes "?".
    if (s[i] < 256) {
      r.push_back(static_cast<char>(s[i]));
    } else {
      r.push_back('?');
      if (DaxSurrogatePairAt(s, i)) ++i;  // one "?" for the whole character
    }
  }
  return r;
}

std::u16string DaxWidenFallback(const std::string& s) { return DaxAnsiToUnicodeRaw(s); }

std::u16string DaxWidenFallback(const char* p, int length) {
  return DaxPCharToUnicodeRaw(p, length);
}

void DaxInitSystemCharset() { DaxSystemCharset = InitialSystemCharset(); }

void DaxSetSystemCharset(const std::u16string& name) {
  std::string n = DaxUpperCaseAscii(DaxNarrowFallback(name));
  if (n == DaxSystemCharset) return;
  // Opened only to test the name and closed at once. A refused name leaves DaxSystemCharset
  // unchanged and reports nothing.
  iconv_t cd = iconv_open(n.c_str(), kDaxUnicodeCharset);
  if (cd == kClosed) return;
  iconv_close(cd);
  DaxSystemCharset = n;
}

// ---------------------------------------------------------------------------
// The loops

int DaxIconvFromUnicode(iconv_t cd, const std::u16string& text, std::string& result) {
  result.clear();
  if (text.empty()) return 0;
  // iconv's prototype is not const-correct; it never writes the input.
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
  std::vector<char> swapped;
  // The descriptor expects UTF-16LE, so a big-endian host first copies the units into
  // little-endian bytes.
  if constexpr (std::endian::native != std::endian::little) {
    UnitsToLittleEndian(text, swapped);
    in = swapped.data();
  }
  // Counted in bytes, two per unit.
  size_t in_left = text.size() * 2;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a failed call may have left state

  // Six bytes per input byte plus six: 12 input bytes (6 units) start with 78. `spare` recomputes
  // this from the input still unread.
  std::vector<char> out(6 * in_left + 6);
  size_t used = 0;
  auto spare = [&] { return 6 * in_left + 6; };

  while (in_left > 0) {
    char* o = out.data() + used;
    size_t o_left = out.size() - used;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    used = static_cast<size_t>(o - out.data());
    // A call that does not return -1 has consumed the whole input, so the loop ends.
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == EILSEQ || errno == EINVAL) {
      // A character the charset lacks, or a lone surrogate (EINVAL: one at
      // the end). The "?" goes out in the charset's initial state, else a
      // stateful charset would read it as half of a two-byte character.
      if (!ReturnToInitialState(cd, out, used, spare())) return -1;
      // The shift-back may fill the buffer exactly, so room for the "?" is made first.
      if (used == out.size()) out.resize(out.size() + spare());
      out[used++] = '?';
      // The offending character is skipped as a whole, as measured by CharacterBytesAt.
      const size_t skip = CharacterBytesAt(in, in_left);
      in += skip;
      in_left -= skip;
    } else if (errno == E2BIG) {
      // iconv stopped for lack of room. The part already converted stays, and the loop resumes
      // with a larger buffer.
      out.resize(out.size() + spare());
    } else {
      return -1;
    }
  }
  // Ends the output of a stateful charset in its initial state.
  if (!ReturnToInitialState(cd, out, used, spare())) return -1;
  result.assign(out.data(), used);
  return 0;
}

int DaxIconvBufToUnicode(iconv_t cd, const char* p, int length, std::u16string& result) {
  result.clear();
  if (length <= 0) return 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);

  char* in = const_cast<char*>(p);
  size_t in_left = static_cast<size_t>(length);
  // Three units per input byte plus five, counted in bytes: 4 input bytes start with 34.
  std::vector<char> out(2 * (3 * in_left + 5));
  size_t used = 0;
  auto grow = [&] { out.resize(out.size() + 2 * (3 * in_left + 5)); };

  while (in_left > 0) {
    char* o = out.data() + used;
    size_t o_left = out.size() - used;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    used = static_cast<size_t>(o - out.data());
    if (rc != static_cast<size_t>(-1)) continue;
    // Invalid or incomplete input, or any other error except E2BIG, fails the whole conversion
    // with errno's value.
    if (errno != E2BIG) return errno ? errno : -1;
    grow();
  }
  // Writes the descriptor's return to its initial state. A buffer that is too short is grown once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* o = out.data() + used;
    size_t o_left = out.size() - used;
    size_t rc = iconv(cd, nullptr, nullptr, &o, &o_left);
    used = static_cast<size_t>(o - out.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno != E2BIG || attempt == 1) return errno ? errno : -1;
    grow();
  }
  // The units are assembled explicitly from little-endian bytes, which gives the same result on
  // either host byte order.
  const size_t units = used / 2;
  result.resize(units);
  const auto* b = reinterpret_cast<const unsigned char*>(out.data());
  for (size_t i = 0; i < units; ++i)
    result[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return 0;
}

int DaxIconvToUnicode(iconv_t cd, const std::string& text, std::u16string& result) {
  return DaxIconvBufToUnicode(cd, text.data(), static_cast<int>(text.size()), result);
}

// ---------------------------------------------------------------------------
// Named conversions

int DaxUnicodeToCharset(const std::u16string& text, std::string& result,
                        const std::string& charset) {
  iconv_t cd = iconv_open(charset.c_str(), kDaxUnicodeCharset);
  if (cd == kClosed) {
    // errno is read before the fallback can change it. Zero becomes -1 so that a refusal never
    // reads as success.
    int err = errno ? errno : -1;
    result = DaxNarrowFallback(text);
    return err;
  }
  int code;
  // If the loop throws, for example on a failed buffer allocation, the descriptor is still closed
  // before rethrowing.
  try {
    code = DaxIconvFromUnicode(cd, text, result);
  } catch (...) {
    iconv_close(cd);
    throw;
  }
  iconv_close(cd);
  return code;
}

int DaxCharsetBufToUnicode(const char* p, int length, std::u16string& result,
                           const std::string& charset) {
  iconv_t cd = iconv_open(kDaxUnicodeCharset, charset.c_str());
  if (cd == kClosed) {
    int err = errno ? errno : -1;
    result = DaxWidenFallback(p, length);
    return err;
  }
  int code;
  try {
    code = DaxIconvBufToUnicode(cd, p, length, result);
  } catch (...) {
    iconv_close(cd);
    throw;
  }
  iconv_close(cd);
  return code;
}

int DaxCharsetToUnicode(const std::string& text, std::u16string& result,
                        const std::string& charset) {
  return DaxCharsetBufToUnicode(text.data(), static_cast<int>(text.size()), result, charset);
}

std::string DaxUnicodeToSys(const std::u16string& s) {
  std::string r;
  // Any nonzero code, including a refused system charset, gives the narrowing fallback.
  if (DaxUnicodeToCharset(s, r, DaxSystemCharset) != 0) return DaxNarrowFallback(s);
  return r;
}

std::string DaxUnicodeToSysProc(const std::u16string& s) { return DaxUnicodeToSys(s); }

std::u16string DaxSysToUnicodeProc(const std::string& s) {
  std::u16string r;
  if (DaxCharsetToUnicode(s, r, DaxSystemCharset) != 0) return DaxWidenFallback(s);
  return r;
}

std::u16string DaxUtf8BufToUnicode(const char* p, int length) {
  std::u16string r;
  // A refused charset or invalid input both give the widening of the whole buffer.
  if (DaxCharsetBufToUnicode(p, length, r, "UTF-8") != 0) return DaxWidenFallback(p, length);
  return r;
}

std::u16string DaxUtf8ToUnicode(const std::string& s) {
  return DaxUtf8BufToUnicode(s.data(), static_cast<int>(s.size()));
}

std::string DaxUnicodeToUtf8(const std::u16string& s) {
  std::string r;
  if (DaxUnicodeToCharset(s, r, "UTF-8") != 0) return DaxNarrowFallback(s);
  return r;
}

// ---------------------------------------------------------------------------
// Environment

int DaxEnvCount() {
  int n = 0;
  // A null environ counts as zero entries.
  if (environ)
    for (char** e = environ; *e; ++e) ++n;
  return n;
}

std::string DaxEnvEntry(int n) {
  if (n < 1 || !environ) return {};
  // The pre-decrement makes n 1-based: n = 1 returns the first entry.
  for (char** e = environ; *e; ++e)
    if (--n == 0) return std::string(*e, strnlen(*e, 255));
  return {};
}

std::string DaxGetEnvValue(const std::string& name, std::string* found_name) {
  const std::string wanted = DaxUpperCaseAscii(name);
  if (!environ) return {};
  for (char** e = environ; *e; ++e) {
    // Only the first 255 bytes of an entry are read, so a longer value is cut there.
    const std::string entry(*e, strnlen(*e, 255));
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (DaxUpperCaseAscii(entry.substr(0, eq)) != wanted) continue;
    // The environment's own spelling, for example "Lang" when "LANG" was asked for.
    if (found_name) *found_name = entry.substr(0, eq);
    return entry.substr(eq + 1);
  }
  return {};
}
