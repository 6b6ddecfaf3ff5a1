/*
 * Holds the shared string, number and memory helpers: trimming and ASCII case folding,
 * one-byte-per-unit widening and narrowing, 1-based searches, substrings and delimited fields,
 * strict integer parsing, fixed-width digit formatting, UTF-8 to UTF-16 decoding, and raw buffer
 * compares and scans. Byte-string and UTF-16 variants share templates in anonymous namespaces, so
 * both follow the same rules. Positions are 1-based with 0 meaning not found, and several routines
 * treat a zero or negative int count as empty. Failures raise Exception or EConvertError through
 * DaxRaiseBufferTooSmall and DaxRaiseNotDigit.
 */
#include "foundation/types.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

// Raised by DaxIntToBuf when the given size cannot hold the digits.
void DaxRaiseBufferTooSmall() { throw Exception("Buffer too small"); }

// Raised by DaxParseDigits at the first byte that is not 0 to 9.
void DaxRaiseNotDigit() { throw EConvertError("Not digit character"); }

// ---------------------------------------------------------------------------
// Trimming and case

bool DaxIsUnicodeSpace(char16_t c) {
  // Accepts tab through carriage return (9 to 13), space, 0x85, 0xA0 and 0x3000; other Unicode
  // spaces, such as those from 0x2000 upward, are not trimmed or quoted.
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x3000;
}

namespace {

// Every byte from 0 to 0x20 counts as trimmable, NUL and control bytes included; the unsigned cast
// keeps bytes 0x80 and above from reading as negative and being trimmed.
inline bool IsCtl8(char c) { return static_cast<unsigned char>(c) <= 0x20; }

template <class Str, class Pred>
Str TrimBoth(const Str& s, Pred drop) {
  // The end index never passes the start, so an all-trimmable string gives empty; "  ab " gives
  // b=2, e=4 and returns "ab".
  size_t b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return s.substr(b, e - b);
}

template <class Str, class Pred>
Str TrimStart(const Str& s, Pred drop) {
  size_t b = 0;
  while (b < s.size() && drop(s[b])) ++b;
  // substr at b equal to the size returns an empty string and does not throw.
  return s.substr(b);
}

template <class Str, class Pred>
Str TrimEnd(const Str& s, Pred drop) {
  size_t e = s.size();
  while (e > 0 && drop(s[e - 1])) --e;
  return s.substr(0, e);
}

}  // namespace

std::string DaxTrim(const std::string& s) { return TrimBoth(s, IsCtl8); }
std::string DaxTrimLeft(const std::string& s) { return TrimStart(s, IsCtl8); }
std::string DaxTrimRight(const std::string& s) { return TrimEnd(s, IsCtl8); }
// DaxTrimControlW uses DaxIsControlOrBlank as its predicate, while DaxTrimW uses
// DaxIsUnicodeSpace, so the two trims can drop different characters.
std::u16string DaxTrimControlW(const std::u16string& s) {
  return TrimBoth(s, DaxIsControlOrBlank);
}
std::u16string DaxTrimLeftW(const std::u16string& s) {
  return TrimStart(s, DaxIsControlOrBlank);
}
std::u16string DaxTrimW(const std::u16string& s) { return TrimBoth(s, DaxIsUnicodeSpace); }

std::string DaxUpperCaseAscii(const std::string& s) {
  std::string r(s);
  // Only a to z change; bytes above 0x7F are untouched, so the result does not depend on locale.
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::u16string DaxUpperCaseAsciiW(const std::u16string& s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return r;
}

// ---------------------------------------------------------------------------
// Byte-for-unit copies

std::string DaxUnicodeToAnsiRaw(const std::u16string& s) {
  // Narrowing keeps the low 8 bits of each unit, so units above 0xFF lose their high byte: 0x0141
  // becomes 0x41, the letter A.
  std::string r(s.size(), '\0');
  DaxNarrowCopy(r.data(), s.data(), static_cast<int>(s.size()));
  return r;
}

void DaxNarrowCopy(char* dest, const char16_t* src, int count) {
  // dest must have room for count bytes; no terminator is written.
  for (int i = 0; i < count; ++i) dest[i] = static_cast<char>(src[i] & 0xFF);
}

std::u16string DaxAnsiToUnicodeRaw(const std::string& s) {
  return DaxPCharToUnicodeRaw(s.data(), static_cast<int>(s.size()));
}

std::u16string DaxPCharToUnicodeRaw(const char* p, int length) {
  // A zero or negative length gives an empty string without reading p.
  if (length <= 0) return {};
  std::u16string r(static_cast<size_t>(length), u'\0');
  DaxWidenCopy(r.data(), p, length);
  return r;
}

void DaxWidenCopy(char16_t* dest, const char* src, int count) {
  // The unsigned char cast makes byte 0xE9 become unit 0x00E9 rather than a sign-extended value.
  for (int i = 0; i < count; ++i) dest[i] = static_cast<unsigned char>(src[i]);
}

// ---------------------------------------------------------------------------
// Searches and substrings

int DaxPosCharW(char16_t c, const std::u16string& s) {
  size_t i = s.find(c);
  // Returns a 1-based index or 0 when absent; 'b' in "abc" gives 2.
  return i == std::u16string::npos ? 0 : static_cast<int>(i) + 1;
}

int DaxPosW(const std::u16string& sub, const std::u16string& s) {
  // An empty sub returns 0 (not found) instead of matching at position 1.
  if (sub.empty() || s.empty()) return 0;
  size_t i = s.find(sub);
  return i == std::u16string::npos ? 0 : static_cast<int>(i) + 1;
}

// Scans exactly count units without stopping at NUL; a zero or negative count returns nullptr.
const char16_t* DaxFindWordUnit(char16_t unit, const char16_t* p, int count) {
  for (int i = 0; i < count; ++i)
    if (p[i] == unit) return p + i;
  return nullptr;
}

std::string DaxRightStr(const std::string& s, int n) {
  if (n <= 0) return {};
  // n is clamped to the length: "abcdef" with 3 gives "def", with 10 the whole string.
  size_t k = std::min(s.size(), static_cast<size_t>(n));
  return s.substr(s.size() - k);
}

std::u16string DaxRightStrW(const std::u16string& s, int n) {
  if (n <= 0) return {};
  size_t k = std::min(s.size(), static_cast<size_t>(n));
  return s.substr(s.size() - k);
}

namespace {

template <class Str>
Str CopyFromImpl(const Str& s, int pos) {
  // pos is 1-based: below 1 returns the whole string, past the end returns empty; "abc" from 2
  // gives "bc", from 4 gives "".
  if (pos < 1) return s;
  if (static_cast<size_t>(pos) > s.size()) return {};
  return s.substr(static_cast<size_t>(pos) - 1);
}

}  // namespace

// The three wrappers share CopyFromImpl, so plain and Raw variants behave identically.
std::string DaxCopyFrom(const std::string& s, int pos) { return CopyFromImpl(s, pos); }
std::string DaxCopyFromRaw(const std::string& s, int pos) { return CopyFromImpl(s, pos); }
std::u16string DaxCopyFromW(const std::u16string& s, int pos) { return CopyFromImpl(s, pos); }

// ---------------------------------------------------------------------------
// Fields

namespace {

template <class Str, class Ch>
bool LocateFieldImpl(const Str& text, Ch delimiter, int n, int& start, int& length) {
  // Outputs are zeroed first, so a failed lookup always leaves start and length at 0.
  start = 0;
  length = 0;
  // An empty text fails even for n = 1, which matches DaxFieldCount returning 0 for it.
  if (n < 1 || text.empty()) return false;
  size_t b = 0;
  // Skips n-1 delimiters: "a,,b" with ',' and n=3 passes commas at 1 and 2, giving start 4 and
  // length 1 ("b"); n=2 gives start 3 and length 0, which still succeeds as an empty field.
  for (int k = 1; k < n; ++k) {
    size_t d = text.find(delimiter, b);
    if (d == Str::npos) return false;
    b = d + 1;
  }
  size_t e = text.find(delimiter, b);
  if (e == Str::npos) e = text.size();
  // start is reported 1-based, and GetFieldImpl subtracts 1 again before substr.
  start = static_cast<int>(b) + 1;
  length = static_cast<int>(e - b);
  return true;
}

template <class Str, class Ch>
bool GetFieldImpl(const Str& text, Ch delimiter, int n, Str& field) {
  int start, length;
  if (!LocateFieldImpl(text, delimiter, n, start, length)) {
    field.clear();
    return false;
  }
  field = text.substr(static_cast<size_t>(start) - 1, static_cast<size_t>(length));
  return true;
}

template <class Str, class Ch>
int FieldCountImpl(const Str& text, Ch delimiter) {
  // Counts delimiters plus one, so "a," has 2 fields and LocateFieldImpl finds the empty second
  // one.
  if (text.empty()) return 0;
  int count = 1;
  for (auto c : text)
    if (c == delimiter) ++count;
  return count;
}

}  // namespace

bool DaxGetField(const std::string& text, char delimiter, int n, std::string& field) {
  return GetFieldImpl(text, delimiter, n, field);
}
bool DaxGetFieldRaw(const std::string& text, char delimiter, int n, std::string& field) {
  return GetFieldImpl(text, delimiter, n, field);
}
bool DaxGetFieldW(const std::u16string& text, char16_t delimiter, int n, std::u16string& field) {
  return GetFieldImpl(text, delimiter, n, field);
}
bool DaxLocateField(const std::string& text, char delimiter, int n, int& start, int& length) {
  return LocateFieldImpl(text, delimiter, n, start, length);
}
bool DaxLocateFieldW(const std::u16string& text, char16_t delimiter, int n, int& start,
                     int& length) {
  return LocateFieldImpl(text, delimiter, n, start, length);
}
int DaxFieldCount(const std::string& text, char delimiter) {
  return FieldCountImpl(text, delimiter);
}
int DaxFieldCountW(const std::u16string& text, char16_t delimiter) {
  return FieldCountImpl(text, delimiter);
}

// ---------------------------------------------------------------------------
// Strict integer parsing

namespace {

// `end` == nullptr: the input ends at the first NUL.
template <class Int, class Ch>
bool ParseStrict(const Ch* p, const Ch* end, Int& value) {
  using U = std::make_unsigned_t<Int>;
  // With end given, the input stops at end and a NUL is an ordinary unit; without it, the input
  // stops at the first NUL.
  auto at_end = [&](const Ch* q) { return end ? q >= end : *q == 0; };
  // Units are read unsigned, so byte 0x80 and above compare as large values rather than negatives.
  auto unit = [](Ch c) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Ch>>(c)); };

  if (!p) return false;
  while (!at_end(p) && unit(*p) <= 0x20) ++p;
  if (at_end(p)) return false;
  bool negative = false;
  // At most one sign is allowed, and a sign with nothing after it fails.
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
    if (at_end(p)) return false;
  }
  // For int32_t the limit is 2147483647 when positive and 2147483648 when negative, so the minimum
  // value parses exactly.
  const U limit = negative ? static_cast<U>(std::numeric_limits<Int>::max()) + 1u
                           : static_cast<U>(std::numeric_limits<Int>::max());
  U acc = 0;
  // The loop runs at least once; the checks above ensure a unit is present, and every unit up to
  // the end must be a digit.
  do {
    uint32_t c = unit(*p);
    if (c < '0' || c > '9') return false;
    U digit = static_cast<U>(c - '0');
    // Rejects before acc*10+digit passes the limit: for int32_t, acc 214748364 with digit 8 gives
    // (2147483647-8)/10 = 214748363 and fails, while digit 7 passes and yields 2147483647.
    if (acc > (limit - digit) / 10u) return false;
    acc = static_cast<U>(acc * 10u + digit);
    ++p;
  } while (!at_end(p));
  // Two's complement negation in the unsigned domain; -limit fits exactly.
  value = negative ? static_cast<Int>(static_cast<U>(0u - acc)) : static_cast<Int>(acc);
  return true;
}

}  // namespace

// DaxTryStrToInt and DaxTryStrToInt2 call the same parser and accept the same inputs.
bool DaxTryStrToInt(const char* s, int32_t& value) {
  return ParseStrict<int32_t, char>(s, nullptr, value);
}
bool DaxTryStrToInt2(const char* s, int32_t& value) {
  return ParseStrict<int32_t, char>(s, nullptr, value);
}
bool DaxTryStrToIntW(const char16_t* s, int32_t& value) {
  return ParseStrict<int32_t, char16_t>(s, nullptr, value);
}
bool DaxTryBufToInt(const char* p, int length, int32_t& value) {
  // A null pointer or non-positive length fails at once; a NUL after the first digit is a
  // non-digit, so it fails.
  if (!p || length <= 0) return false;
  return ParseStrict<int32_t, char>(p, p + length, value);
}
bool DaxTryStrToInt64(const char* s, int64_t& value) {
  return ParseStrict<int64_t, char>(s, nullptr, value);
}
bool DaxTryStrToInt64W(const char16_t* s, int64_t& value) {
  return ParseStrict<int64_t, char16_t>(s, nullptr, value);
}

bool DaxTryStrToBoolW(const std::u16string& s, bool& value) {
  int64_t n;
  // Any integer is accepted first: "0" gives false, any other value such as "-3" gives true.
  if (DaxTryStrToInt64W(s.c_str(), n)) {
    value = n != 0;
    return true;
  }
  // Words are matched whole after ASCII upper-casing, with no trimming, so "yes" matches but "
  // yes" does not.
  const std::u16string u = DaxUpperCaseAsciiW(s);
  for (const char16_t* w : {u"TRUE", u"YES", u"ON", u"T", u"Y"})
    if (u == w) {
      value = true;
      return true;
    }
  for (const char16_t* w : {u"FALSE", u"NO", u"OFF", u"F", u"N"})
    if (u == w) {
      value = false;
      return true;
    }
  return false;
}

const char* DaxParseDigits(const char* p, int length, int32_t& value) {
  // A zero or negative length returns p and leaves value unchanged.
  if (length <= 0) return p;
  uint32_t acc = 0;  // wraps by design; unsigned keeps it defined
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    // The throw happens before value is written, so value keeps its old content on error.
    if (c < '0' || c > '9') DaxRaiseNotDigit();
    // Wraps modulo 2^32: "4294967296" yields 0.
    acc = acc * 10u + (c - '0');
  }
  value = static_cast<int32_t>(acc);
  // Returns the position just past the digits so callers can keep parsing from there.
  return p + length;
}

// ---------------------------------------------------------------------------
// Formatting

char* DaxIntToBuf(char* buffer, int32_t value, int& size) {
  // size is in and out: the buffer capacity on entry, the count of characters written on return.
  if (size < 2) DaxRaiseBufferTooSmall();
  const bool negative = value < 0;
  // Negating in unsigned arithmetic makes INT32_MIN work: 0u - 0x80000000 is 0x80000000.
  uint32_t mag = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int digits = 1;
  for (uint32_t t = mag; t >= 10; t /= 10) ++digits;
  const int chars = digits + (negative ? 1 : 0);
  // For -45 there are 2 digits, chars is 3 and needed is 5; for INT32_MIN needed is 12.
  const int needed = value == std::numeric_limits<int32_t>::min() ? 12 : chars + 2;
  if (size < needed) DaxRaiseBufferTooSmall();
  // Text is written backwards from the end: with size 16 and -45 the NUL goes at index 15, "5" at
  // 14, "4" at 13 and "-" at 12, and the call returns buffer+12 with size set to 3.
  char* q = buffer + size - 1;
  *q = '\0';
  do {
    *--q = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag);
  if (negative) *--q = '-';
  size = chars;
  return q;
}

namespace {

template <class Ch>
Ch* IntToDigitsImpl(Ch* buffer, int32_t value, int width) {
  // A non-positive width writes nothing and returns buffer unchanged.
  if (width <= 0) return buffer;
  // Only the magnitude is written, zero-padded on the left, and digits beyond width are dropped: 7
  // with width 3 gives "007", and -1234 gives "234". No terminator is added.
  uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<Ch>('0' + mag % 10);
    mag /= 10;
  }
  return buffer + width;
}

}  // namespace

char* DaxIntToDigits(char* buffer, int32_t value, int width) {
  return IntToDigitsImpl(buffer, value, width);
}
char* DaxIntToDigits2(char* buffer, int32_t value, int width) {
  return IntToDigitsImpl(buffer, value, width);
}
char16_t* DaxIntToDigitsW(char16_t* buffer, int32_t value, int width) {
  return IntToDigitsImpl(buffer, value, width);
}
// Formats with std::to_string, then widens each ASCII byte to one unit.
std::u16string DaxIntToStrW(int64_t value) { return DaxAnsiToUnicodeRaw(std::to_string(value)); }

std::u16string DaxIntToDigitsStrW(int32_t value, int width) {
  if (width <= 0) return {};
  // Every position is then overwritten by IntToDigitsImpl, so the '0' fill does not affect the
  // result.
  std::u16string r(static_cast<size_t>(width), u'0');
  IntToDigitsImpl(r.data(), value, width);
  return r;
}

// ---------------------------------------------------------------------------
// UTF-8

void DaxUtf8DecodeW(std::u16string& out, const char* p, int length) {
  // Cleared first, so on malformed input out holds the units decoded before the bad byte.
  out.clear();
  if (length <= 0 || !p) return;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // Reserves one unit per byte that is not a continuation byte and a second unit for each 4-byte
  // lead: C3 A9 needs 1, F0 9F 98 80 needs 2.
  size_t room = 0;
  for (int i = 0; i < length; ++i) {
    if ((b[i] & 0xC0) != 0x80) ++room;
    if ((b[i] & 0xF8) == 0xF0) ++room;  // second unit of a surrogate pair
  }
  out.reserve(room);
  int i = 0;
  while (i < length) {
    const unsigned char lead = b[i];
    uint32_t cp;
    int more;
    // The lead byte selects how many continuation bytes follow (0 to 3) and supplies the top bits
    // of the code point.
    if (lead < 0x80) {
      cp = lead;
      more = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      more = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      more = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      more = 3;
    } else {
      return;  // stray continuation byte or 0xF8-0xFF
    }
    // A sequence cut off by the end of input stops decoding and keeps what was decoded so far.
    if (more > length - i - 1) return;
    for (int k = 1; k <= more; ++k) {
      // Each continuation byte must match 10xxxxxx; it adds its low 6 bits to the code point.
      if ((b[i + k] & 0xC0) != 0x80) return;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else if (cp <= 0x10FFFF) {
      // Splits into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD800+0x3D = 0xD83D
      // and 0xDC00+0x200 = 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      return;  // beyond Unicode: no UTF-16 form, ends like a bad byte
    }
    i += more + 1;
  }
}

size_t DaxWholeCharsLength(const std::u16string& s, size_t n) {
  // When DaxSurrogatePairAt reports a pair at n-1, the cut moves back one unit so the kept prefix
  // stops before that pair.
  if (n >= s.size()) return s.size();
  return n > 0 && DaxSurrogatePairAt(s, n - 1) ? n - 1 : n;
}

// ---------------------------------------------------------------------------
// Memory

void DaxMove(void* dest, const void* src, int n) {
  // memmove allows overlapping ranges; a non-positive n does nothing.
  if (n > 0) std::memmove(dest, src, static_cast<size_t>(n));
}

void DaxReverseBytes(void* dest, const void* src, int n) {
  if (n <= 0) return;
  auto* d = static_cast<unsigned char*>(dest);
  // Copies first and then reverses dest in place, so passing the same pointer for dest and src
  // reverses a buffer in place.
  if (dest != src) std::memmove(d, src, static_cast<size_t>(n));
  for (int i = 0, j = n - 1; i < j; ++i, --j) std::swap(d[i], d[j]);
}

bool DaxSameBytes(const void* a, const void* b, int n) {
  // A zero or negative n counts as equal.
  return n <= 0 || std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}

int DaxCompareBytes(const void* a, const void* b, int n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  int i = 0;
  // Compares 8-byte blocks through memcpy, which needs no alignment. The first differing block
  // falls through to the byte loop, which returns the difference of unsigned bytes: 0x01 against
  // 0xFF gives -254.
  for (; i + 8 <= n; i += 8) {  // skip equal words, then find the byte
    uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) break;
  }
  for (; i < n; ++i)
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  return 0;
}

const void* DaxIndexByte(uint8_t value, const void* p, int n) {
  if (n <= 0) return nullptr;
  // A non-positive n returns nullptr without calling memchr.
  return std::memchr(p, value, static_cast<size_t>(n));
}

// n counts 16-bit units, not bytes, and each unit is read in host byte order; the result is the
// matching unit's address.
const void* DaxIndexWord(const void* p, uint16_t value, int n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i < n; ++i) {
    uint16_t w;
    std::memcpy(&w, b + 2 * i, 2);
    if (w == value) return b + 2 * i;
  }
  return nullptr;
}

const void* DaxFindBytes(const void* buffer, int length, const void* pattern, int patternLength) {
  // Empty inputs or a pattern longer than the buffer return nullptr; memmem is a common C library
  // extension, not standard C++.
  if (length <= 0 || patternLength <= 0 || patternLength > length) return nullptr;
  return memmem(buffer, static_cast<size_t>(length), pattern, static_cast<size_t>(patternLength));
}

int DaxCountByte(const void* p, int n, uint8_t value) {
  const auto* b = static_cast<const unsigned char*>(p);
  int count = 0;
  // The comparison adds 1 or 0 per byte.
  for (int i = 0; i < n; ++i) count += b[i] == value;
  return count;
}

// Reads 2*n bytes as n host-order 16-bit units.
int DaxCountWord(const void* p, int n, uint16_t value) {
  const auto* b = static_cast<const unsigned char*>(p);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    uint16_t w;
    std::memcpy(&w, b + 2 * i, 2);
    count += w == value;
  }
  return count;
}

bool DaxIsNonZeroBuffer(const void* p, int n) {
  // An empty buffer counts as all zero and returns false.
  if (n <= 0) return false;
  const auto* b = static_cast<const unsigned char*>(p);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    if (w) return true;
  }
  for (; i < n; ++i)
    if (b[i]) return true;
  return false;
}

int32_t DaxPeakInt16(const int16_t* samples, int count) {
  int32_t peak = 0;
  for (int i = 0; i < count; ++i) {
    int32_t v = samples[i];
    // -32768 becomes 32768, which fits in int32_t; an empty or zero-count input gives a peak of 0.
    if (v < 0) v = -v;
    if (v > peak) peak = v;
  }
  return peak;
}
