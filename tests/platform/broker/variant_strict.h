// Exact comparison of values for marshalling tests: VariantEqual is the change detection's
// equality (a null string equals an empty one, 1.5 equals 1.50, +0 equals -0); a value that
// crossed the wire must come back bit for bit.
#pragma once

#include <cstring>

#include "platform/com/variant.h"

inline bool StrictlyEqual(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt & VT_ARRAY) {
    if (a.parray == nullptr || b.parray == nullptr) return a.parray == b.parray;
    VARTYPE ta = VT_EMPTY, tb = VT_EMPTY;
    (void)SafeArrayGetVartype(a.parray, &ta);
    (void)SafeArrayGetVartype(b.parray, &tb);
    if (ta != tb || a.parray->rgsabound[0].lLbound != b.parray->rgsabound[0].lLbound ||
        a.parray->rgsabound[0].cElements != b.parray->rgsabound[0].cElements) {
      return false;
    }
    for (ULONG i = 0; i < a.parray->rgsabound[0].cElements; ++i) {
      if (!StrictlyEqual(BorrowArrayElement(a.parray, i), BorrowArrayElement(b.parray, i))) {
        return false;
      }
    }
    return true;
  }
  if (a.vt == VT_BSTR) {
    if (a.bstrVal == nullptr || b.bstrVal == nullptr) return a.bstrVal == b.bstrVal;
    return SysStringByteLen(a.bstrVal) == SysStringByteLen(b.bstrVal) &&
           std::memcmp(a.bstrVal, b.bstrVal, SysStringByteLen(a.bstrVal)) == 0;
  }
  if (a.vt == VT_DECIMAL) {
    return a.decVal.signscale == b.decVal.signscale && a.decVal.Hi32 == b.decVal.Hi32 &&
           a.decVal.Lo64 == b.decVal.Lo64;
  }
  // Every other type lives in the 8-byte value slot; unused bytes are zero in both.
  return std::memcmp(&a.dblVal, &b.dblVal, sizeof(a.dblVal)) == 0;
}
