/*
 * Tests the automation VARIANT support: the struct layout, which type codes are accepted, and
 * VariantClear, VariantCopy and VariantEqual on scalars, strings, decimals and nested safe arrays.
 * It also tests the ComVariant holder that owns one VARIANT. Test values come from the test_values
 * helpers, which build VARIANTs directly rather than through the functions under test. Failure
 * paths must leave their arguments as they were: a locked array, an unsupported type or a failed
 * allocation must not change or free the destination.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/com/taskmem.h"
#include "tests/platform/com/variant_values.h"

using namespace test_values;

// Every scalar member of the union sits at offset 8, after vt and the three reserved words. A
// DECIMAL instead covers the whole struct, with Hi32 at 4 and Lo64 at 8.
TEST(Variant, LayoutIsTheAutomationOne) {
  VARIANT v;
  VariantInit(&v);
  const auto* base = reinterpret_cast<const char*>(&v);
  EXPECT_EQ(reinterpret_cast<const char*>(&v.lVal) - base, 8);
  EXPECT_EQ(reinterpret_cast<const char*>(&v.bstrVal) - base, 8);
  EXPECT_EQ(reinterpret_cast<const char*>(&v.decVal.Hi32) - base, 4);
  EXPECT_EQ(reinterpret_cast<const char*>(&v.decVal.Lo64) - base, 8);
  // The decimal's reserved word is the vt: store the decimal, then the type.
  v.decVal.wReserved = 0x1234;
  EXPECT_EQ(v.vt, 0x1234);
  CY cy;
  cy.int64 = 0x1122334455667788LL;
  // CY's halves are checked as the low and high 32 bits of int64.
  EXPECT_EQ(cy.Lo, 0x55667788u);
  EXPECT_EQ(cy.Hi, 0x11223344);
}

TEST(Variant, ValidTypes) {
  for (VARTYPE vt : {VT_EMPTY, VT_NULL, VT_I1, VT_I2, VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_INT,
                     VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL, VT_ERROR,
                     VT_DECIMAL}) {
    EXPECT_TRUE(IsValidVariantType(vt)) << vt;
    // An array of each listed type is also valid, except EMPTY and NULL, which are skipped here
    // and refused in the second list.
    if (vt > VT_NULL) {
      EXPECT_TRUE(IsValidVariantType(VT_ARRAY | vt)) << vt;
    }
  }
  // VARIANT is valid only as an array element; on its own it is in the refused list.
  EXPECT_TRUE(IsValidVariantType(VT_ARRAY | VT_VARIANT));
  // Refused: VARIANT on its own, 64-bit integers, interface, record and void types, the number 15,
  // arrays of EMPTY or NULL, and the BYREF and VECTOR flags, including BYREF inside an array.
  for (VARTYPE vt : {VT_VARIANT, VT_I8, VT_UI8, VT_UNKNOWN, VT_DISPATCH, VT_RECORD, VT_VOID,
                     static_cast<VARTYPE>(15), static_cast<VARTYPE>(VT_ARRAY | VT_EMPTY),
                     static_cast<VARTYPE>(VT_ARRAY | VT_NULL),
                     static_cast<VARTYPE>(VT_BYREF | VT_I4),
                     static_cast<VARTYPE>(VT_VECTOR | VT_I4),
                     static_cast<VARTYPE>(VT_ARRAY | VT_BYREF | VT_I4)}) {
    EXPECT_FALSE(IsValidVariantType(vt)) << vt;
  }
}

TEST(Variant, ClearFreesAndRefusesWhatItMustNotTouch) {
  ComVariant text = Str(u"abc");
  EXPECT_EQ(VariantClear(text.GetAddress()), S_OK);
  EXPECT_EQ(text.Type(), VT_EMPTY);

  ComVariant array = Arr(VT_VARIANT, {Str(u"a"), Arr(VT_BSTR, {Str(u"b")})});
  SAFEARRAY* parray = array.Get().parray;
  ASSERT_EQ(SafeArrayLock(parray), S_OK);
  // While the array is locked, VariantClear fails and keeps the pointer, so nothing is freed under
  // the lock.
  EXPECT_EQ(VariantClear(array.GetAddress()), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(array.Get().parray, parray);
  ASSERT_EQ(SafeArrayUnlock(parray), S_OK);
  EXPECT_EQ(VariantClear(array.GetAddress()), S_OK);  // nested strings and arrays freed
  EXPECT_EQ(array.Type(), VT_EMPTY);

  VARIANT invalid;
  VariantInit(&invalid);
  invalid.vt = VT_UNKNOWN;
  invalid.lVal = 77;
  // An unsupported type is refused before anything is touched: vt and the payload stay as they
  // were.
  EXPECT_EQ(VariantClear(&invalid), DISP_E_BADVARTYPE);
  EXPECT_EQ(invalid.vt, VT_UNKNOWN);
  EXPECT_EQ(invalid.lVal, 77);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);

  VARIANT nullArray;
  VariantInit(&nullArray);
  nullArray.vt = VT_ARRAY | VT_I4;
  // An array type with a null parray clears without error.
  EXPECT_EQ(VariantClear(&nullArray), S_OK);
}

TEST(Variant, CopyIsDeepAndReplacesTheDestination) {
  const ComVariant sources[] = {
      Empty(), Null(), I4(-5), R8(2.5), Cy(12345), Date(1.5), Bool(true), Error(E_FAIL),
      Dec(12345, 3, true), Str(u"text"), Str(WStringView(u"a\0b", 3)),
      Arr(VT_BSTR, 2, {Str(u"x"), Str(u"y")}),
      Arr(VT_VARIANT, {I4(1), Arr(VT_VARIANT, {Str(u"deep")})}),
  };
  for (const ComVariant& source : sources) {
    ComVariant dest = Str(u"previous");  // freed by the copy
    ASSERT_EQ(VariantCopy(dest.GetAddress(), &source.Get()), S_OK);
    // This compares by value; the pointer checks below prove that strings and arrays were
    // duplicated, not shared.
    EXPECT_TRUE(VariantEqual(dest.Get(), source.Get())) << Describe(source.Get());
    if (source.Type() == VT_BSTR) {
      EXPECT_NE(dest.Get().bstrVal, source.Get().bstrVal);
    }
    if (source.Type() & VT_ARRAY) {
      EXPECT_NE(dest.Get().parray, source.Get().parray);
    }
    if (source.Type() == VT_DECIMAL) {
      // The 12 bytes from Hi32 cover Hi32 and Lo64, the whole mantissa, and signscale holds sign
      // and scale. So the decimal is copied field for field, not just to an equal value such as
      // 1.500 for 1.5.
      EXPECT_EQ(std::memcmp(&dest.Get().decVal.Hi32, &source.Get().decVal.Hi32, 12), 0);
      EXPECT_EQ(dest.Get().decVal.signscale, source.Get().decVal.signscale);
    }
  }
  // Onto itself: nothing changes, nothing is freed.
  ComVariant self = Str(u"same");
  const BSTR before = self.Get().bstrVal;
  // Copying a variant onto itself returns S_OK with the same BSTR, so the source is not freed
  // before it is read.
  EXPECT_EQ(VariantCopy(self.GetAddress(), &self.Get()), S_OK);
  EXPECT_EQ(self.Get().bstrVal, before);
}

TEST(Variant, CopyFailuresLeaveTheDestination) {
  ComVariant dest = Str(u"kept");
  VARIANT invalid;
  VariantInit(&invalid);
  invalid.vt = VT_I8;
  // VT_I8 is an unsupported type, so the copy is refused; after this and the two null arguments,
  // dest still holds "kept".
  EXPECT_EQ(VariantCopy(dest.GetAddress(), &invalid), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopy(nullptr, &dest.Get()), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(dest.GetAddress(), nullptr), E_INVALIDARG);
  EXPECT_TRUE(VariantEqual(dest.Get(), Str(u"kept").Get()));

  // A destination that cannot be cleared keeps its value; the copy made is freed.
  ComVariant locked = Arr(VT_BSTR, {Str(u"locked")});
  ASSERT_EQ(SafeArrayLock(locked.Get().parray), S_OK);
  // The locked array in locked cannot be cleared, so copying dest's string into it fails and
  // locked keeps its array type.
  EXPECT_EQ(VariantCopy(locked.GetAddress(), &dest.Get()), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(locked.Type(), VT_ARRAY | VT_BSTR);
  ASSERT_EQ(SafeArrayUnlock(locked.Get().parray), S_OK);

  // Out of memory at every step of a nested copy.
  const ComVariant source = Arr(VT_VARIANT, {Str(u"a"), Arr(VT_BSTR, {Str(u"b")})});
  size_t failures = 0;
  // succeedFirst grows by one each pass, and the loop ends at the first pass where the copy
  // succeeds. The test expects one failed pass per allocation that the nested copy makes.
  for (size_t succeedFirst = 0;; ++succeedFirst) {
    HRESULT hr;
    {
      ScopedAllocationFailure failure(succeedFirst, 1);
      hr = VariantCopy(dest.GetAddress(), &source.Get());
    }
    if (hr == S_OK) break;
    ++failures;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    // After each failure dest must still hold "kept": whatever part of the copy was made is
    // dropped and the old value stays.
    EXPECT_TRUE(VariantEqual(dest.Get(), Str(u"kept").Get()));
    // Bounds the loop in case the copy never succeeds.
    ASSERT_LT(succeedFirst, 20u);
  }
  EXPECT_EQ(failures, 6u);  // descriptor, data, "a", descriptor, data, "b"
  EXPECT_TRUE(VariantEqual(dest.Get(), source.Get()));
}

TEST(Variant, EqualityForChangeDetection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values are equal when a caller would see no change: same type and same value. NaN equals NaN,
  // -0.0 equals 0.0, decimals compare by value whatever their scale, and a null BSTR equals an
  // empty one. Arrays are equal only with the same element type, lower bound, count and elements.
  struct Case {
    ComVariant a;
    ComVariant b;
    bool equal;
  } cases[] = {
      {Empty(), Empty(), true},
      {Null(), Null(), true},
      {Empty(), Null(), false},
      {I4(5), I4(5), true},
      {I4(5), I4(6), false},
      {I4(5), Int(5), false},  // a change of type is a change
      {I4(5), R8(5.0), false},
      {UI1(1), UI1(1), true},
      {R8(0.0), R8(-0.0), true},
      {R8(nan), R8(nan), true},  // a value that stays NaN is not a change
      {R8(nan), R8(0.0), false},
      {R4(std::nanf("")), R4(std::nanf("1")), true},
      {R4(1.5f), R4(1.5f), true},
      {Date(1.5), Date(1.5), true},
      {Cy(1), Cy(2), false},
      {Bool(true), Bool(true), true},
      {Bool(true), Bool(false), false},
      {Error(E_FAIL), Error(E_FAIL), true},
      {Error(E_FAIL), Error(E_ABORT), false},
      {Dec(15, 1), Dec(1500, 3), true},  // 1.5 = 1.500
      {Dec(15, 1), Dec(15, 1, true), false},
      {Dec(0, 0), Dec(0, 5, true), true},  // zero has no sign
      {Dec(15, 1), Dec(15, 2), false},
      {Str(u"abc"), Str(u"abc"), true},
      {Str(u"abc"), Str(u"abd"), false},
      {Str(u"ab"), Str(WStringView(u"ab\0", 3)), false},
      {Str(u""), ComVariant([] {
         VARIANT v;
         VariantInit(&v);
         v.vt = VT_BSTR;  // a null BSTR is the empty string
         return v;
       }()),
       true},
      {Arr(VT_I4, {I4(1), I4(2)}), Arr(VT_I4, {I4(1), I4(2)}), true},
      {Arr(VT_I4, {I4(1), I4(2)}), Arr(VT_I4, {I4(1), I4(3)}), false},
      {Arr(VT_I4, {I4(1), I4(2)}), Arr(VT_I4, {I4(1)}), false},
      {Arr(VT_I4, 0, {I4(1)}), Arr(VT_I4, 1, {I4(1)}), false},
      {Arr(VT_I4, {I4(1)}), Arr(VT_UI4, {UI4(1)}), false},
      {Arr(VT_R8, {R8(nan)}), Arr(VT_R8, {R8(nan)}), true},
      {Arr(VT_BSTR, {Str(u"a")}), Arr(VT_BSTR, {Str(u"a")}), true},
      {Arr(VT_VARIANT, {I4(1), Arr(VT_BSTR, {Str(u"x")})}),
       Arr(VT_VARIANT, {I4(1), Arr(VT_BSTR, {Str(u"x")})}), true},
      {Arr(VT_VARIANT, {I4(1), Arr(VT_BSTR, {Str(u"x")})}),
       Arr(VT_VARIANT, {I4(1), Arr(VT_BSTR, {Str(u"y")})}), false},
      {Arr(VT_VARIANT, {I4(1)}), Arr(VT_VARIANT, {R8(1.0)}), false},
  };
  // Each case is checked both ways round, and each left value against itself, so equality is
  // symmetric and reflexive for these values.
  for (const auto& c : cases) {
    EXPECT_EQ(VariantEqual(c.a.Get(), c.b.Get()), c.equal)
        << Describe(c.a.Get()) << " vs " << Describe(c.b.Get());
    EXPECT_EQ(VariantEqual(c.b.Get(), c.a.Get()), c.equal);
    EXPECT_TRUE(VariantEqual(c.a.Get(), c.a.Get()));
  }
  VARIANT invalid;
  VariantInit(&invalid);
  invalid.vt = VT_I8;
  // An unsupported type is unequal even to itself, so an invalid value reads as a change.
  EXPECT_FALSE(VariantEqual(invalid, invalid));
}

TEST(Variant, HolderOwnsOneValue) {
  ComVariant held = Str(u"one");
  ComVariant moved(std::move(held));
  // A moved-from holder is left empty, so only one holder frees the string.
  EXPECT_EQ(held.Type(), VT_EMPTY);
  EXPECT_EQ(moved.Type(), VT_BSTR);
  held = std::move(moved);
  EXPECT_EQ(BStrView(held.Get().bstrVal), u"one");

  ASSERT_EQ(held.ChangeType(VT_ARRAY | VT_UI1), S_OK);  // in place, the old string freed
  // "one" is three UTF-16 units, so the byte array has 6 elements.
  EXPECT_EQ(held.Get().parray->rgsabound[0].cElements, 6u);

  ComVariant other;
  ASSERT_EQ(other.CopyFrom(held.Get()), S_OK);
  EXPECT_TRUE(VariantEqual(other.Get(), held.Get()));

  // Detach hands the raw VARIANT to the caller and empties the holder, so the string is owned only
  // by raw until Attach takes it back.
  VARIANT raw = held.Detach();
  EXPECT_EQ(held.Type(), VT_EMPTY);
  held.Attach(raw);  // owned again
  // I4(3) is a temporary; Detach takes its value out before the temporary is destroyed.
  other.Attach(I4(3).Detach());
  EXPECT_EQ(other.Type(), VT_I4);
  EXPECT_EQ(held.Clear(), S_OK);
  EXPECT_EQ(held.Type(), VT_EMPTY);
}
