// Globally unique identifiers of interfaces and classes.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  // Data4 holds the last sixteen hex digits of the text form: two bytes before the final dash and
  // six after it.
  BYTE Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
  // Compares field by field, Data1 first; because GuidToString prints every field as fixed-width
  // upper-case hex, this order matches the order of the strings it produces.
  friend constexpr std::strong_ordering operator<=>(const GUID& a, const GUID& b) {
    if (auto c = a.Data1 <=> b.Data1; c != 0) return c;
    if (auto c = a.Data2 <=> b.Data2; c != 0) return c;
    if (auto c = a.Data3 <=> b.Data3; c != 0) return c;
    for (int i = 0; i < 8; ++i) {
      if (auto c = a.Data4[i] <=> b.Data4[i]; c != 0) return c;
    }
    return std::strong_ordering::equal;
  }
};

using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Registry form, upper case with braces: "{00000000-0000-0000-C000-000000000046}".
std::string GuidToString(const GUID& guid);

// Parses the registry form, with or without braces, in either case.
std::optional<GUID> GuidFromString(std::string_view text);

template <>
struct std::hash<GUID> {
  // Folds Data1, Data2, Data3 and the eight Data4 bytes with multiplier 31; unsigned overflow
  // wraps, and equal GUIDs hash equal because operator== compares the same fields.
  size_t operator()(const GUID& g) const noexcept {
    size_t h = g.Data1;
    h = h * 31 + g.Data2;
    h = h * 31 + g.Data3;
    for (BYTE b : g.Data4) h = h * 31 + b;
    return h;
  }
};
