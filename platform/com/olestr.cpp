/*
 * Converts between UTF-16 and UTF-8, converts between UTF-16 and Windows-1252, and compares names.
 * UTF-8 input is decoded one code point at a time by DecodeUtf8 and written with AppendUtf16.
 * UTF-16 input is paired into code points and written with AppendUtf8. Both directions turn
 * ill-formed input into U+FFFD instead of failing, and the code-page pair shares the kHighControls
 * table.
 */
#include "platform/com/olestr.h"

#include <cwctype>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(WString& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // For example, U+1F600 becomes 0xF600, which gives the high unit 0xD83D and the low unit
    // 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Windows-1252 characters of bytes 0x80..0x9F; the five unassigned bytes keep their value.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

char32_t DecodeUtf8(std::string_view in, size_t* at) {
  size_t i = *at;
  const size_t n = in.size();
  // in[i] is read unchecked, so *at must be below the size.
  const auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) {
    *at = i + 1;
    return b0;
  }
  // Expected length and the valid range of the second byte (Unicode table 3-7).
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // An E0 lead with a second byte under A0 would be an overlong form, and ED above 9F a
    // surrogate; F0 under 90 is overlong, and F4 above 8F lies past U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *at = i + 1;
    // Bytes 80..C1 and F5..FF cannot start a sequence, so each costs one byte.
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    // Reading past the end yields 0, which fails the range test, so a trailing E2 82 consumes both
    // bytes as one U+FFFD.
    const auto b = j < n ? static_cast<unsigned char>(in[j]) : 0;
    const unsigned char low = (k == 1) ? lo : 0x80;
    const unsigned char high = (k == 1) ? hi : 0xBF;
    if (j >= n || b < low || b > high) {
      // The maximal subpart consumed so far becomes one replacement character.
      *at = j;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  *at = j;
  return cp;
}

WString Utf8ToWide(std::string_view in) {
  WString out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) AppendUtf16(out, DecodeUtf8(in, &i));
  return out;
}

std::string WideToUtf8(WStringView in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        // D83D followed by DE00 combines to 0x1F600, and both units are consumed.
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

size_t WideLength(const OLECHAR* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

WStringView WideView(const OLECHAR* text) {
  return text == nullptr ? WStringView() : WStringView(text, WideLength(text));
}

OLECHAR CodePageToWide(BYTE byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

BYTE WideToCodePage(OLECHAR ch, BYTE replacement) {
  // Bytes A0..FF equal their Latin-1 code points; the table search also returns the five bytes
  // whose entry is their own value.
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<BYTE>(ch);
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == ch) return static_cast<BYTE>(0x80 + i);
  }
  return replacement;
}

WString CodePageToWide(std::string_view bytes) {
  WString out;
  out.reserve(bytes.size());
  for (char b : bytes) out.push_back(CodePageToWide(static_cast<BYTE>(b)));
  return out;
}

std::string WideToCodePage(WStringView text, BYTE replacement) {
  std::string out;
  out.reserve(text.size());
  for (OLECHAR c : text) out.push_back(static_cast<char>(WideToCodePage(c, replacement)));
  return out;
}

int CompareNames(WStringView a, WStringView b, bool caseSensitive) {
  // The loop runs one past the shorter length, reading a missing character as 0: "ab" against
  // "abc" compares 0 with 'c' at index 2 and returns -1.
  const size_t n = (a.size() < b.size() ? a.size() : b.size()) + 1;
  for (size_t i = 0; i < n; ++i) {
    wint_t ca = i < a.size() ? a[i] : 0;
    wint_t cb = i < b.size() ? b[i] : 0;
    if (!caseSensitive) {
      ca = std::towlower(ca);
      cb = std::towlower(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;  // both ended (or hold the same embedded terminator)
  }
  return 0;
}
