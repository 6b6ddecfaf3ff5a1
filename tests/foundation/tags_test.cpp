/*
 * Checks the tagged-text and length-prefixed field helpers. Tags are built and extracted as
 * <NAME>value</NAME>. Lengths are written and read as hex prefixes whose lead byte tells how many
 * length bytes follow, and account records are put together from typed UTF-8 fields. It also
 * checks cutting text to a limit in UTF-16 units or encoded bytes without splitting a character,
 * and the parsing and printing of ports, host:port text and the 0/1/2 client type digits. Failing
 * parses are checked to leave their output argument unchanged.
 */
#include "foundation/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/types_base.h"

namespace {

TEST(Tags, BuildAndExtract) {
  EXPECT_EQ(VekTagBuild("NT", "Net 1"), "<NT>Net 1</NT>");
  EXPECT_EQ(VekTagBuild("CEF", ""), "<CEF></CEF>");

  struct Case {
    std::string name, data;
    bool ok;
    std::string value;
  };
  // A match needs the exact-case opening tag and a closing tag after it. Empty names and a
  // 126-character name find nothing.
  const Case cases[] = {
      {"NT", "<NT></NT>", true, ""},
      {"NT", "x<NT>abc", false, ""},             // opening tag only
      {"NT", "<NT></NT", false, ""},             // closing tag cut short
      {"NT", "<NT>abc</NT>", true, "abc"},
      {"SV", "<AL>1</AL><SV>2014</SV><SV>9</SV>", true, "2014"},  // first one wins
      {"SV", "<sv>1</sv>", false, ""},           // case-sensitive
      {"AL", "</AL>x<AL>5</AL>", true, "5"},     // closing tag searched after opening
      {"", "<>x</>", false, ""},
      {"NT", "", false, ""},
      {std::string(126, 'A'), "<" + std::string(126, 'A') + ">1</" + std::string(126, 'A') + ">",
       false, ""},
  };
  for (const Case& c : cases) {
    // "untouched" shows that a failed extract never writes value.
    std::string value = "untouched";
    EXPECT_EQ(VekTagExtract(c.name, c.data, value), c.ok) << c.data;
    EXPECT_EQ(value, c.ok ? c.value : "untouched") << c.data;
  }
}

TEST(Tags, HexLengthPrefixIsWrittenByLength) {
  // Up to 127 the length is one hex byte. Above that, the lead byte is 0x80 plus the count of
  // big-endian bytes that follow: 300 = 0x012C needs two, giving "82" then "012C".
  const std::pair<size_t, std::string> cases[] = {
      {0, "00"},       {1, "01"},       {127, "7F"},     {128, "8180"},      {200, "81C8"},
      {255, "81FF"},   {256, "820100"}, {300, "82012C"}, {65535, "82FFFF"},  {65536, "83010000"},
      {70000, "83011170"},
  };
  for (const auto& [n, prefix] : cases) {
    const std::string data(n, 'x');
    EXPECT_EQ(DaxHexLenField(data), prefix + data) << n;
  }
  // An empty value gives no field at all; otherwise the type character comes before the length, so
  // "ab" becomes '5', "02", "ab".
  EXPECT_EQ(DaxTypedHexLenField('5', ""), "");
  EXPECT_EQ(DaxTypedHexLenField('5', "ab"), "502ab");
  EXPECT_EQ(VekTypedUtf8Field('2', u""), "");
  // U+00E9 takes two UTF-8 bytes, so the length written counts bytes, not characters.
  EXPECT_EQ(VekTypedUtf8Field('2', u"\u00e9"), "202\xC3\xA9");
}

TEST(Tags, HexLengthPrefixIsReadFromABoundedSpan) {
  struct Case {
    std::string_view text;
    bool ok;
    uint32_t length;
    size_t consumed;
  };
  // Lead bytes 0x81 to 0x84 announce one to four length bytes, and bigger leads fail. Hex is read
  // in either case, and consumed is how far the cursor moves.
  const Case cases[] = {
      {"00", true, 0, 2},
      {"7f", true, 127, 2},
      {"80", true, 128, 2},             // 0x80 is the length itself
      {"8180", true, 128, 4},
      {"81c8data", true, 200, 4},
      {"83011170", true, 70000, 8},
      {"84FFFFFFFF", true, 0xFFFFFFFFu, 10},
      {"8500000000FF", false, 0, 0},    // five length bytes do not fit 32 bits
      {"FF", false, 0, 0},
      {"82012", false, 0, 0},           // truncated inside the length bytes
      {"8", false, 0, 0},               // truncated inside the lead byte
      {"", false, 0, 0},
      {"G0", false, 0, 0},
      {"81G0", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // A copy without a terminator, so an over-read is caught by the sanitizer.
    std::unique_ptr<char[]> buf(new char[c.text.size() + 1]);
    std::copy(c.text.begin(), c.text.end(), buf.get());
    const char* begin = buf.get();
    const char* cursor = begin;
    // 12345 is a sentinel: on failure both length and cursor must stay as they were.
    uint32_t length = 12345;
    EXPECT_EQ(DaxHexLenDecode(cursor, begin + c.text.size(), length), c.ok);
    EXPECT_EQ(length, c.ok ? c.length : 12345u);
    EXPECT_EQ(static_cast<size_t>(cursor - begin), c.consumed);

    // The string_view overload drops the consumed characters from the front of the view and keeps
    // the rest.
    std::string_view view(begin, c.text.size());
    EXPECT_EQ(DaxHexLenDecode(view, length), c.ok);
    EXPECT_EQ(view.size(), c.text.size() - c.consumed);
  }
}

TEST(Tags, HexToInt) {
  uint32_t v = 0;
  // Eight hex digits fill uint32_t; "100000000" needs nine significant digits and throws
  // EIntOverflow instead of returning false.
  EXPECT_TRUE(DaxHexToInt("FFFFFFF", v));
  EXPECT_EQ(v, 268435455u);
  EXPECT_TRUE(DaxHexToInt("7fffffff", v));
  EXPECT_EQ(v, 2147483647u);
  EXPECT_TRUE(DaxHexToInt("FFFFFFFF", v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_TRUE(DaxHexToInt("000000000A", v));  // leading zeros are not significant
  EXPECT_EQ(v, 10u);
  EXPECT_TRUE(DaxHexToInt("", v));
  EXPECT_EQ(v, 0u);
  v = 7;
  // A bad character returns false and leaves v alone, unlike overflow, which throws.
  EXPECT_FALSE(DaxHexToInt("12x4", v));
  EXPECT_EQ(v, 7u);
  try {
    DaxHexToInt("100000000", v);
    ADD_FAILURE() << "no overflow";
  } catch (const EIntOverflow& e) {
    EXPECT_EQ(e.Message(), "Integer overflow");
  }
}

TEST(Tags, TrimCutAndAccountRecord) {
  // Trimming comes first: "  abc  " becomes "abc" before the cut to 2 units leaves "ab".
  EXPECT_EQ(VekTrimCut(u"  abc  ", 2), u"ab");
  EXPECT_EQ(VekTrimCut(u" ab cd", 3), u"ab");  // trimmed again after the cut
  EXPECT_EQ(VekTrimCut(u"abc", 0), u"");
  // A cut never splits a character above U+FFFF (two units).
  EXPECT_EQ(VekTrimCut(u"ab\U0001F600", 3), u"ab");
  EXPECT_EQ(VekTrimCut(u"ab\U0001F600", 4), u"ab\U0001F600");
  // With 3 units the surrogate pair at units 1 and 2 fits whole, so the cut falls before "b".
  EXPECT_EQ(VekTrimCut(u"a\U0001F600b", 3), u"a\U0001F600");

  // With every field empty only the client type digit remains, since empty fields are left out.
  EXPECT_EQ(VekAccountRecord(clt_PC, u"", u"", u"", u"", u"", u"", u"", u""), "2");
  // Fields in type order, the password before the operator text.
  EXPECT_EQ(VekAccountRecord(clt_GATEWAY, u"a@b", u"OP", u"pw", u" 2m ", u"", u"", u"RU", u""),
            "1003a@b102pw202OP3022m502RU");
  // Band: 41 characters are cut to 40 and trimmed; UTF-8 lengths in bytes.
  const std::u16string band = u" " + std::u16string(39, u'b') + u" xy";
  const std::u16string city = std::u16string(70, u'\u0416');  // 2 bytes each in UTF-8
  const std::string rec =
      VekAccountRecord(clt_GATEWAY, u"", u"", u"", band, u"", city, u"", std::u16string(40, u'n'));
  std::string cityBytes;
  for (int i = 0; i < 64; ++i) cityBytes += "\xD0\x96";
  // The band keeps 39 b's, length 0x27. The 70 Ж of the city are cut to 64 characters, which is
  // 128 bytes and above 127, so the length is written as "81" "80". The 40 n's are cut to 32 =
  // 0x20.
  EXPECT_EQ(rec, "13" "27" + std::string(39, 'b') + "6" "8180" + cityBytes + "720" +
                     std::string(32, 'n'));
}

TEST(Tags, FitEncodedLengthCutsWholeCharacters) {
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  TAnsiUnicodeConverter cp1251;
  cp1251.SetCharset(u"CP1251");
  const std::u16string cyr = u"\u0416\u0416\u0416";  // 2 bytes each in UTF-8, 1 in CP1251
  // Limits count encoded bytes, and a character that would not fit whole is dropped, so 5 bytes
  // hold two 2-byte Ж.
  EXPECT_EQ(VekFitEncodedLength(utf8, 5, cyr), "\xD0\x96\xD0\x96");
  EXPECT_EQ(VekFitEncodedLength(utf8, 6, cyr), "\xD0\x96\xD0\x96\xD0\x96");
  EXPECT_EQ(VekFitEncodedLength(utf8, 1, cyr), "");
  EXPECT_EQ(VekFitEncodedLength(cp1251, 2, cyr), "\xC6\xC6");
  EXPECT_EQ(VekFitEncodedLength(cp1251, 50, std::u16string(60, u'a')), std::string(50, 'a'));
  EXPECT_EQ(VekFitEncodedLength(cp1251, 50, u""), "");

  // A character above U+FFFF goes whole: four bytes in UTF-8, one "?" where
  // the charset lacks it, so 50 of them fit in 50 bytes.
  const std::u16string smile = u"ab\U0001F600";
  EXPECT_EQ(VekFitEncodedLength(utf8, 5, smile), "ab");
  EXPECT_EQ(VekFitEncodedLength(utf8, 6, smile), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(VekFitEncodedLength(cp1251, 3, smile), "ab?");
  std::u16string smiles;
  for (int i = 0; i < 60; ++i) smiles += u"\U0001F600";
  EXPECT_EQ(VekFitEncodedLength(cp1251, 50, smiles), std::string(50, '?'));
}

TEST(Tags, HostPortAndPorts) {
  // An IPv6 literal such as ::1 is put in brackets so that the port separator stays unambiguous.
  EXPECT_EQ(VekHostPortText(u"vek.example.org", 10025), u"vek.example.org:10025");
  EXPECT_EQ(VekHostPortText(u"::1", 80), u"[::1]:80");

  // Ports from 1 to 65535 are accepted, with surrounding blanks and a leading '+'. On failure port
  // keeps -1, and the wide and narrow parsers are held to the same table.
  const std::pair<std::u16string, int32_t> cases[] = {
      {u"0", -1},  {u"65536", -1}, {u"-1", -1},   {u"12a", -1},
      {u"", -1},   {u" 8080 ", 8080}, {u"1", 1}, {u"65535", 65535}, {u"+80", 80},
  };
  for (const auto& [text, want] : cases) {
    int32_t port = -1;
    EXPECT_EQ(VekTryParsePort(text, port), want != -1) << std::string(text.begin(), text.end());
    EXPECT_EQ(port, want);
    port = -1;
    EXPECT_EQ(VekTryParsePortA(std::string(text.begin(), text.end()), port), want != -1);
    EXPECT_EQ(port, want);
  }
}

TEST(Tags, TypeDigits) {
  // Only '0' to '2' are accepted; '/' lies just below '0', and a rejected digit leaves v at its
  // last value.
  uint8_t v = 9;
  EXPECT_TRUE(VekDigitTo012('2', v));
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(VekDigitTo012('3', v));
  EXPECT_FALSE(VekDigitTo012('/', v));
  EXPECT_EQ(v, 2);
  EXPECT_EQ(Vek012ToDigit(clt_GATEWAY), "1");
}

}  // namespace
