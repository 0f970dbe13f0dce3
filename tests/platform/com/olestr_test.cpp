/*
 * Tests the UTF-8/UTF-16 converters, the length and view helpers that accept null, a single-byte
 * code page mapping, and CompareNames. Ill-formed input is replaced with U+FFFD rather than
 * rejected. CompareNames orders names case-sensitively or not, and as a std::map comparator it
 * merges names that differ only in case.
 */
#include "platform/com/olestr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <map>
#include <vector>

TEST(WideStrings, Utf8RoundTrips) {
  const std::vector<std::string> texts = {
      "",
      "Line1.Meter3.Value",
      "Grüße, Ελλάδα",                 // two-byte sequences
      "温度 ℃ €",                      // three-byte sequences
      "\xF0\x9F\x98\x80 \xF0\x90\x8D\x88",  // outside the BMP: surrogate pairs
      std::string("nul\0inside", 10),
  };
  for (const auto& text : texts) {
    // Each text must come back unchanged through UTF-16, including the embedded NUL, so the
    // converters work on the full length rather than stopping at a terminator.
    EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
  }
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), WString(u"\U0001F600"));
  // One four-byte sequence becomes two UTF-16 code units, a surrogate pair.
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80").size(), 2u);
}

TEST(WideStrings, IllFormedInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    WString out;
  } cases[] = {
      {"a\x80z", u"a\uFFFDz"},                 // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},           // overlong encoding
      {"\xE2\x82", u"\uFFFD"},                 // truncated at the end
      {"\xE2\x82z", u"\uFFFDz"},               // truncated before another character
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF", u"\uFFFD"},
  };
  // A truncated sequence yields a single replacement character. An overlong, surrogate or
  // out-of-range sequence yields one per byte.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.in), c.out) << WideToUtf8(c.out);
  }
  // Unpaired surrogates in UTF-16.
  EXPECT_EQ(WideToUtf8(WString(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideToUtf8(WString(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(WString(1, char16_t(0xD83D))), "\xEF\xBF\xBD");
}

TEST(WideStrings, LengthAndViewOfNull) {
  // Null reads as length zero and as an empty view.
  EXPECT_EQ(WideLength(nullptr), 0u);
  EXPECT_EQ(WideLength(u"abc"), 3u);
  EXPECT_TRUE(WideView(nullptr).empty());
  EXPECT_EQ(WideView(u"abc"), u"abc");
}

TEST(CodePage, MapsEveryByteAndBack) {
  // Every byte must map to a code unit that maps back to the same byte, so the replacement byte is
  // never needed for this loop.
  for (int b = 0; b < 256; ++b) {
    OLECHAR ch = CodePageToWide(static_cast<BYTE>(b));
    EXPECT_EQ(WideToCodePage(ch, '?'), b) << b;
  }
  EXPECT_EQ(CodePageToWide(0x80), u'\u20AC');
  EXPECT_EQ(CodePageToWide(0x9F), u'\u0178');
  // 0x81 maps to the code unit of the same value, while 0x80 and 0x9F map to characters outside
  // that range.
  EXPECT_EQ(CodePageToWide(0x81), u'\u0081');
  EXPECT_EQ(CodePageToWide(0xE9), u'\u00E9');
  EXPECT_EQ(WideToCodePage(u'\u20AC', 0xFF), 0x80);
  EXPECT_EQ(WideToCodePage(u'\u4E2D', 0xFF), 0xFF) << "a character without a byte is replaced";
  // The string form converts code unit by code unit with the same replacement byte.
  EXPECT_EQ(WideToCodePage(WString(u"A\u20ACB\u4E2D"), 0xFF), std::string("A\x80" "B\xFF"));
  EXPECT_EQ(CodePageToWide(std::string("\x41\xE4\x80")), u"A\u00E4\u20AC");
}

TEST(NameComparison, CaseRulesAndPrefixOrdering) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool caseSensitive;
    int expected;  // sign
  } cases[] = {
      {u"Pump1", u"Pump1", true, 0},
      {u"Pump1", u"PUMP1", false, 0},
      {u"Pump1", u"PUMP1", true, 1},  // 'u' > 'U'
      {u"Pump", u"Pump1", true, -1},  // prefix sorts first
      {u"Pump", u"Pump1", false, -1},
      {u"Pump1", u"Pump", false, 1},
      {u"pump", u"PUMP10", false, -1},
      {u"", u"", true, 0},
      {u"", u"a", false, -1},
      {u"a_b", u"A-B", false, 1},  // '_' > '-'
      {u"Z", u"a", true, -1},      // code unit order
      {u"Z", u"a", false, 1},      // folded: 'z' > 'a'
  };
  for (const auto& c : cases) {
    // Only the sign of the result is checked, reduced to −1, 0 or 1.
    int r = CompareNames(c.a, c.b, c.caseSensitive);
    int sign = (r > 0) - (r < 0);
    EXPECT_EQ(sign, c.expected) << WideToUtf8(c.a) << " vs " << WideToUtf8(c.b)
                                << (c.caseSensitive ? " sensitive" : " insensitive");
  }
}

TEST(NameComparison, OrdersAMapSoThatCaseVariantsAreOneKey) {
  struct Less {
    // Ordering by the case-insensitive comparison makes keys that differ only in case equivalent.
    bool operator()(const WString& a, const WString& b) const { return CompareNames(a, b, false) < 0; }
  };
  std::map<WString, int, Less> names;
  names[u"Pump10"] = 1;
  names[u"Pump1"] = 2;
  // operator[] finds the existing Pump1 entry and overwrites its value, keeping the first spelling
  // as the key.
  names[u"PUMP1"] = 3;  // same key as Pump1
  names[u"Pump"] = 4;
  ASSERT_EQ(names.size(), 3u);
  std::vector<WString> order;
  for (const auto& [name, value] : names) order.push_back(name);
  // Prefixes sort before their extensions: Pump, then Pump1, then Pump10.
  EXPECT_EQ(order, (std::vector<WString>{u"Pump", u"Pump1", u"Pump10"}));
  // Lookup ignores case too, finding the value 3 written through PUMP1.
  EXPECT_EQ(names[u"pump1"], 3);
}
