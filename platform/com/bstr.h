// BSTR: the length-prefixed strings of values and interfaces.
//
// Layout of one allocation (task memory, so allocation failure can be injected):
//
//   offset  size      content
//   0       4         byte length n of the text (DWORD, not counting the terminator)
//   4       n         the text, UTF-16 code units; embedded NULs are allowed
//   4 + n   2 (or 3)  a zero terminator (one more zero byte first when n is odd)
//
// A BSTR points at offset 4, so it can be read as a zero-terminated wide string. A null BSTR is
// a valid empty string everywhere a BSTR is read.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/com/olestr.h"
#include "platform/com/types.h"

using BSTR = OLECHAR*;

// A copy of a zero-terminated string; null for a null `text` or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A string of `length` code units copied from `text`, or zero-filled when `text` is null.
// Null when memory runs out or the length does not fit the prefix.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// A string of `length` bytes copied from `bytes` (zero-filled when null); an odd length is kept.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
// Frees a string; null is allowed.
void SysFreeString(BSTR text);
// Replaces *target by a copy of `text` (null for a null `text`). FALSE when memory runs out or
// `target` is null; *target is then unchanged. `text` may point into *target.
INT SysReAllocString(BSTR* target, const OLECHAR* text);
// As SysReAllocString, with an explicit length (SysAllocStringLen rules).
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
// Length in code units and in bytes, from the prefix; 0 for a null string.
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// The whole text of a BSTR as a view (empty for null), embedded NULs included.
inline WStringView BStrView(BSTR text) { return WStringView(text, SysStringLen(text)); }

// Owns one BSTR and frees it when it goes.
class BStr {
 public:
  BStr() noexcept = default;
  // Takes over a string the caller owns.
  explicit BStr(BSTR owned) noexcept : m_Str(owned) {}
  BStr(BStr&& other) noexcept : m_Str(std::exchange(other.m_Str, nullptr)) {}
  BStr& operator=(BStr&& other) noexcept {
    if (this != &other) Attach(std::exchange(other.m_Str, nullptr));
    return *this;
  }
  BStr(const BStr&) = delete;
  BStr& operator=(const BStr&) = delete;
  ~BStr() { SysFreeString(m_Str); }

  // A new string holding `text`; empty (Get() null) when memory runs out, so check Get() when
  // `text` is not empty.
  static BStr FromView(WStringView text) {
    return BStr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  }

  BSTR Get() const noexcept { return m_Str; }
  UINT Length() const noexcept { return SysStringLen(m_Str); }
  WStringView View() const noexcept { return BStrView(m_Str); }

  void Attach(BSTR owned) noexcept {
    SysFreeString(m_Str);
    m_Str = owned;
  }
  BSTR Detach() noexcept { return std::exchange(m_Str, nullptr); }
  // For out-parameters: frees the current string first.
  BSTR* ReleaseAndGetAddressOf() noexcept {
    Attach(nullptr);
    return &m_Str;
  }

 private:
  BSTR m_Str = nullptr;
};
