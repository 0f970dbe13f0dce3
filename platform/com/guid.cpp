/*
 * Converts GUIDs to and from registry text. GuidToString prints each field as fixed-width
 * upper-case hex. GuidFromString checks the length and the dash positions, then reads each field
 * with ReadHex, which accepts digits of either case through HexDigit.
 */
#include "platform/com/guid.h"

#include <cstdio>

std::string GuidToString(const GUID& g) {
  // Holds 38 visible characters, including the braces and four dashes, plus the terminator.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at text[pos].
bool ReadHex(std::string_view text, size_t pos, int digits, uint32_t& out) {
  // The bound check keeps reads inside text; at most 8 digits are asked for, so out cannot
  // overflow.
  if (pos + digits > text.size()) return false;
  out = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

}  // namespace

std::optional<GUID> GuidFromString(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    // Only a 38-character text may carry braces, and it is cut to the 36 characters inside them.
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  GUID g{};
  uint32_t v = 0;
  if (!ReadHex(text, 0, 8, v)) return std::nullopt;
  g.Data1 = v;
  if (!ReadHex(text, 9, 4, v)) return std::nullopt;
  g.Data2 = static_cast<WORD>(v);
  if (!ReadHex(text, 14, 4, v)) return std::nullopt;
  g.Data3 = static_cast<WORD>(v);
  // Data4 is two bytes at 19 and 21, then the dash at 23, then six bytes from 24, each byte two
  // hex digits.
  static constexpr size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  return g;
}
