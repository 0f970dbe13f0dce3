// Test values: owned VARIANTs of every type, built without the conversions under test, and a
// readable description for failure messages.
#pragma once

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/variant.h"

namespace test_values {

// Copies size bytes of a scalar into the value area at offset 8, which every scalar member shares,
// then sets vt. Every caller here passes at most the 8 bytes of dblVal.
inline ComVariant Make(VARTYPE vt, const void* payload, size_t size) {
  VARIANT v;
  VariantInit(&v);
  std::memcpy(&v.dblVal, payload, size);
  v.vt = vt;
  return ComVariant(v);
}

inline ComVariant Empty() { return ComVariant(); }
inline ComVariant Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return ComVariant(v);
}
inline ComVariant I1(CHAR x) { return Make(VT_I1, &x, sizeof(x)); }
inline ComVariant UI1(BYTE x) { return Make(VT_UI1, &x, sizeof(x)); }
inline ComVariant I2(SHORT x) { return Make(VT_I2, &x, sizeof(x)); }
inline ComVariant UI2(USHORT x) { return Make(VT_UI2, &x, sizeof(x)); }
inline ComVariant I4(LONG x) { return Make(VT_I4, &x, sizeof(x)); }
inline ComVariant UI4(ULONG x) { return Make(VT_UI4, &x, sizeof(x)); }
inline ComVariant Int(INT x) { return Make(VT_INT, &x, sizeof(x)); }
inline ComVariant UInt(UINT x) { return Make(VT_UINT, &x, sizeof(x)); }
inline ComVariant R4(FLOAT x) { return Make(VT_R4, &x, sizeof(x)); }
inline ComVariant R8(DOUBLE x) { return Make(VT_R8, &x, sizeof(x)); }
inline ComVariant Date(DATE x) { return Make(VT_DATE, &x, sizeof(x)); }
// Currency from its raw count of ten-thousandths.
inline ComVariant Cy(LONGLONG raw) { return Make(VT_CY, &raw, sizeof(raw)); }
inline ComVariant Bool(bool x) {
  // VARIANT_TRUE is -1 and VARIANT_FALSE is 0.
  VARIANT_BOOL b = x ? VARIANT_TRUE : VARIANT_FALSE;
  return Make(VT_BOOL, &b, sizeof(b));
}
inline ComVariant Error(SCODE x) { return Make(VT_ERROR, &x, sizeof(x)); }
// Decimal from its fields: mantissa / 10^scale, negative when asked.
inline ComVariant Dec(unsigned long long low64, BYTE scale, bool negative = false,
                      ULONG high32 = 0) {
  VARIANT v;
  VariantInit(&v);
  v.decVal.scale = scale;
  v.decVal.sign = negative ? DECIMAL_NEG : 0;
  v.decVal.Hi32 = high32;
  v.decVal.Lo64 = low64;
  // vt is set after the decimal fields, as in the layout test, because the decimal's reserved word
  // is the same storage as vt.
  v.vt = VT_DECIMAL;
  return ComVariant(v);
}
inline ComVariant Str(WStringView text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // SysAllocStringLen takes the length explicitly, so embedded zero characters are kept in the
  // string.
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return ComVariant(v);
}

// Address of the value bytes of a scalar (what an array element of its type holds).
inline const void* PayloadOf(const VARIANT& v) {
  // A decimal's value spans the whole VARIANT, so its address is that of decVal, not of the 8-byte
  // value area.
  if (v.vt == VT_DECIMAL) return &v.decVal;
  if (v.vt == VT_BSTR) return v.bstrVal;  // SafeArrayPutElement takes the BSTR itself
  // Every other scalar's bytes start at the shared value area.
  return &v.dblVal;
}

// An array of element type `vt` from `lowerBound` holding copies of `elements` (each of type
// `vt`, or any type for VT_VARIANT).
inline ComVariant Arr(VARTYPE vt, LONG lowerBound, std::initializer_list<ComVariant> elements) {
  // One-dimensional, holding elements.size() elements that start at lowerBound.
  SAFEARRAY* array = SafeArrayCreateVector(vt, lowerBound, static_cast<ULONG>(elements.size()));
  LONG index = lowerBound;
  for (const ComVariant& element : elements) {
    // A VT_VARIANT array stores whole VARIANTs; any other array stores only the element's payload,
    // so each element must already be of type vt.
    const void* value = vt == VT_VARIANT ? &element.Get() : PayloadOf(element.Get());
    (void)SafeArrayPutElement(array, &index, value);
    ++index;
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | vt;
  v.parray = array;
  return ComVariant(v);
}
inline ComVariant Arr(VARTYPE vt, std::initializer_list<ComVariant> elements) {
  return Arr(vt, 0, elements);
}

inline std::string TypeName(VARTYPE vt) {
  // Indexed by the base type number; the number 15 has no type name and prints as itself.
  static const char* const kNames[] = {
      "EMPTY", "NULL", "I2",   "I4",   "R4",      "R8",  "CY", "DATE", "BSTR", "DISPATCH",
      "ERROR", "BOOL", "VARIANT", "UNKNOWN", "DECIMAL", "15", "I1", "UI1", "UI2", "UI4",
      "I8",    "UI8",  "INT",  "UINT"};
  const VARTYPE base = vt & VT_TYPEMASK;
  std::string name =
      base < std::size(kNames) ? kNames[base] : "vt" + std::to_string(static_cast<int>(base));
  return (vt & VT_ARRAY) ? "ARRAY|" + name : name;
}

// "I4 5", "BSTR \"abc\"", "ARRAY|R8 [1: 1, 2]" …, for failure messages.
inline std::string Describe(const VARIANT& v) {
  std::string text = TypeName(v.vt);
  // Only the first dimension is read, which is all that Arr creates. Each element is described
  // recursively, so nested arrays show nested brackets.
  if (v.vt & VT_ARRAY) {
    if (v.parray == nullptr) return text + " null";
    text += " [" + std::to_string(v.parray->rgsabound[0].lLbound) + ":";
    for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i) {
      text += (i ? ", " : " ") + Describe(BorrowArrayElement(v.parray, i));
    }
    return text + "]";
  }
  char buffer[64] = "";
  switch (v.vt) {
    case VT_I1: return text + " " + std::to_string(v.cVal);
    case VT_UI1: return text + " " + std::to_string(v.bVal);
    case VT_I2: return text + " " + std::to_string(v.iVal);
    case VT_UI2: return text + " " + std::to_string(v.uiVal);
    case VT_I4:
    case VT_INT: return text + " " + std::to_string(v.lVal);
    case VT_UI4:
    case VT_UINT: return text + " " + std::to_string(v.ulVal);
    // With 9 and 17 significant digits, any two distinct floats or doubles print differently, so a
    // failure shows the values that differ.
    case VT_R4: std::snprintf(buffer, sizeof(buffer), " %.9g", v.fltVal); return text + buffer;
    case VT_R8: std::snprintf(buffer, sizeof(buffer), " %.17g", v.dblVal); return text + buffer;
    case VT_DATE: std::snprintf(buffer, sizeof(buffer), " %.17g", v.date); return text + buffer;
    case VT_CY: return text + " raw " + std::to_string(v.cyVal.int64);
    case VT_BOOL: return text + " " + std::to_string(v.boolVal);
    case VT_ERROR: std::snprintf(buffer, sizeof(buffer), " 0x%08x", v.scode); return text + buffer;
    case VT_BSTR: return text + " \"" + WideToUtf8(BStrView(v.bstrVal)) + "\"";
    case VT_DECIMAL:
      // Printed as sign, high 32 bits, colon, low 64 bits and scale, so Dec(15, 1) reads DECIMAL
      // 0:15 e-1.
      std::snprintf(buffer, sizeof(buffer), " %s%u:%llu e-%u", v.decVal.sign ? "-" : "",
                    v.decVal.Hi32, static_cast<unsigned long long>(v.decVal.Lo64),
                    v.decVal.scale);
      return text + buffer;
    // Types without a case, such as EMPTY and NULL, show their name alone.
    default: return text;
  }
}

}  // namespace test_values
