// Values for the broker's marshalling tests: every kind a VARIANT may hold here, and an exact
// comparison. VariantEqual is the change detection's equality (a null string equals an empty
// one, 1.5 equals 1.50, +0 equals -0); a value that crossed the wire must come back bit for bit.
#pragma once

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/broker/marshal.h"
#include "platform/com/variant.h"
#include "tests/platform/com/variant_values.h"

namespace wire_values {

using namespace test_values;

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

inline ComVariant NullString() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  return ComVariant(v);
}

inline ComVariant NullArray(VARTYPE element) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | element;
  return ComVariant(v);
}

// A BSTR of an odd number of bytes, as SysAllocStringByteLen can make.
inline ComVariant OddBytes() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringByteLen("abc", 3);
  return ComVariant(v);
}

inline ComVariant Nested(int depth) {
  ComVariant value = I4(depth);
  for (int i = 0; i < depth; ++i) {
    VARIANT inner = value.Detach();
    SAFEARRAY* parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    static_cast<VARIANT*>(parray->pvData)[0] = inner;  // the array takes the value over
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = parray;
    value = ComVariant(v);
  }
  return value;
}

inline std::vector<ComVariant> EveryKindOfValue() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ComVariant> values;
  values.push_back(Empty());
  values.push_back(Null());
  values.push_back(I1(-128));
  values.push_back(I2(-32768));
  values.push_back(I4(INT32_MIN));
  values.push_back(UI1(255));
  values.push_back(UI2(65535));
  values.push_back(UI4(UINT32_MAX));
  values.push_back(Int(-7));
  values.push_back(UInt(4000000000u));
  values.push_back(R4(-0.0f));
  values.push_back(R4(std::numeric_limits<float>::infinity()));
  values.push_back(R8(0.1));
  values.push_back(R8(-nan));
  values.push_back(R8(std::numeric_limits<double>::denorm_min()));
  values.push_back(Cy(INT64_MIN));
  values.push_back(Date(-657434.0));
  values.push_back(Str(u"Grüße \u20ac \U0001F600"));
  values.push_back(Str(u""));
  values.push_back(NullString());
  values.push_back(OddBytes());
  values.push_back(Str(std::u16string(u"a\0b", 3)));
  values.push_back(Bool(true));
  values.push_back(Bool(false));
  values.push_back(Make(VT_BOOL, "\x01\x00", 2));  // a non-canonical true is kept as it is
  values.push_back(Error(static_cast<SCODE>(0x80020004)));
  values.push_back(Dec(15, 1, true));
  values.push_back(Dec(150, 2));  // equal in value to 1.5, different in scale: kept
  values.push_back(Dec(~0ull, 28, false, 0xFFFFFFFF));
  values.push_back(Arr(VT_I1, -3, {I1(-1), I1(2)}));
  values.push_back(Arr(VT_I2, {I2(1), I2(-2)}));
  values.push_back(Arr(VT_I4, INT32_MIN, {I4(5)}));
  values.push_back(Arr(VT_UI1, 1, {UI1(0), UI1(255), UI1(7)}));
  values.push_back(Arr(VT_UI2, {UI2(65535)}));
  values.push_back(Arr(VT_UI4, {UI4(1), UI4(UINT32_MAX)}));
  values.push_back(Arr(VT_INT, {Int(-1)}));
  values.push_back(Arr(VT_UINT, {UInt(3)}));
  values.push_back(Arr(VT_R4, {R4(1.5f), R4(-0.0f)}));
  values.push_back(Arr(VT_R8, 10, {R8(nan), R8(1e300)}));
  values.push_back(Arr(VT_CY, {Cy(12345), Cy(-1)}));
  values.push_back(Arr(VT_DATE, {Date(45000.5)}));
  values.push_back(Arr(VT_BSTR, {Str(u"x"), NullString(), Str(u"")}));
  values.push_back(Arr(VT_BOOL, {Bool(true), Bool(false)}));
  values.push_back(Arr(VT_ERROR, {Error(E_FAIL)}));
  values.push_back(Arr(VT_DECIMAL, {Dec(1, 0), Dec(25, 1, true)}));
  values.push_back(Arr(VT_VARIANT, -1,
                       {Empty(), Null(), Str(u"v"), Arr(VT_BSTR, {Str(u"in")}), NullArray(VT_R8),
                        Arr(VT_VARIANT, {I2(1)})}));
  values.push_back(Arr(VT_I4, 7, {}));  // empty, with its lower bound
  values.push_back(Arr(VT_VARIANT, {}));
  values.push_back(NullArray(VT_I4));
  values.push_back(NullArray(VT_VARIANT));
  values.push_back(Nested(kMaxVariantDepth));
  return values;
}

}  // namespace wire_values
