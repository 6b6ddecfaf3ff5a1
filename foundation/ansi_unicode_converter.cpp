/*
 * Implements a converter that keeps a pair of iconv descriptors for one charset. SetCharset opens
 * the pair, and CloseHandles or the destructor closes it. While both descriptors are open, the
 * conversion methods use them. In BIN mode, with closed handles, or when iconv returns an error,
 * they use the byte-for-unit widening or narrowing fallback instead.
 */
#include "foundation/ansi_unicode_converter.h"

#include "foundation/charset.h"
#include "foundation/types.h"

namespace {
// The value iconv_open returns on failure; it also marks an empty descriptor slot.
const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);
}

void DaxRaiseInvalidCharsetName(const std::u16string& name) {
  // Shown as the user wrote it, in the console's charset like every other
  // text of a message.
  const std::string shown =
      DaxHookUnicodeToSys ? DaxHookUnicodeToSys(name) : DaxNarrowFallback(name);
  throw EAnsiUnicodeConverterInvalidCharsetName("Invalid or unknown charset name: " + shown);
}

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() { CloseHandles(); }

void TAnsiUnicodeConverter::CloseHandles() {
  if (to_handle_ != kClosed) iconv_close(to_handle_);
  if (from_handle_ != kClosed) iconv_close(from_handle_);
  // Both slots are reset so that a later CloseHandles or the destructor closes nothing twice.
  to_handle_ = kClosed;
  from_handle_ = kClosed;
  handles_open_ = false;
}

void TAnsiUnicodeConverter::SetCharset(const std::u16string& name) {
  // Narrowed with "?": cut to its low bytes, a mistyped name could turn
  // into another charset's name.
  const std::string n = DaxUpperCaseAscii(DaxNarrowFallback(DaxTrimW(name)));
  // Compared after trimming and upper-casing, so " utf-8 " while UTF-8 is set keeps the open
  // handles.
  if (n == charset_name_) return;
  // Stored before opening. After a raise, the refused name stays here, so repeating it returns
  // early without raising.
  charset_name_ = n;
  CloseHandles();
  byte_mode_ = false;
  if (n == "BIN") {
    byte_mode_ = true;
    return;
  }
  to_handle_ = iconv_open(n.c_str(), kDaxUnicodeCharset);
  if (to_handle_ == kClosed) DaxRaiseInvalidCharsetName(name);
  from_handle_ = iconv_open(kDaxUnicodeCharset, n.c_str());
  if (from_handle_ == kClosed) {
    // Closes the descriptor opened just above so that no half-open pair remains.
    CloseHandles();
    DaxRaiseInvalidCharsetName(name);
  }
  handles_open_ = true;
}

std::u16string TAnsiUnicodeConverter::AnsiToUnicode(const std::string& s) {
  return BufToUnicode(s.data(), static_cast<int32_t>(s.size()));
}

std::u16string TAnsiUnicodeConverter::BufToUnicode(const char* p, int32_t length) {
  if (length <= 0) return {};
  if (byte_mode_ || !handles_open_) return DaxWidenFallback(p, length);
  std::u16string r;
  if (DaxIconvBufToUnicode(from_handle_, p, length, r) != 0) return DaxWidenFallback(p, length);
  return r;
}

std::string TAnsiUnicodeConverter::UnicodeToAnsi(const std::u16string& s) {
  if (s.empty()) return {};
  if (!handles_open_) return DaxNarrowFallback(s);
  std::string r;
  if (DaxIconvFromUnicode(to_handle_, s, r) != 0) return DaxNarrowFallback(s);
  return r;
}
