/*
 * Tests one-dimensional SAFEARRAY support: creating vectors of each element type, bounds and
 * element access, and deep copies of string and VARIANT elements. It also covers lock counting and
 * destruction, and clean failure when allocations fail. Arrays are destroyed through ArrayHolder,
 * so each test ends with SafeArrayDestroy reporting S_OK, while ScopedAllocationFailure drives the
 * out-of-memory paths. The element type sits in the DWORD before the descriptor, and cLocks is the
 * count that Lock, AccessData, Unlock, UnaccessData and Destroy share.
 */
#include "platform/com/safearray.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "tests/platform/com/variant_values.h"

using namespace test_values;

namespace {

// Destroys an array at the end of a test (the sanitizer run checks that nothing leaks).
struct ArrayHolder {
  SAFEARRAY* array;
  // Destroy must return S_OK, so an array left locked also fails the test.
  ~ArrayHolder() { EXPECT_EQ(SafeArrayDestroy(array), S_OK); }
};

// Returns the stored BSTR pointer itself, not a copy, so tests can compare identities; the caller
// must not free it.
BSTR BStrElement(SAFEARRAY* array, LONG index) {
  void* element = nullptr;
  EXPECT_EQ(SafeArrayPtrOfIndex(array, &index, &element), S_OK);
  return *static_cast<BSTR*>(element);
}

}  // namespace

TEST(SafeArray, DescriptorOfEveryElementType) {
  struct Case {
    VARTYPE vt;
    ULONG size;
    USHORT features;
  } cases[] = {
      {VT_I1, 1, FADF_HAVEVARTYPE},       {VT_UI1, 1, FADF_HAVEVARTYPE},
      {VT_I2, 2, FADF_HAVEVARTYPE},       {VT_UI2, 2, FADF_HAVEVARTYPE},
      {VT_BOOL, 2, FADF_HAVEVARTYPE},     {VT_I4, 4, FADF_HAVEVARTYPE},
      {VT_UI4, 4, FADF_HAVEVARTYPE},      {VT_INT, 4, FADF_HAVEVARTYPE},
      {VT_UINT, 4, FADF_HAVEVARTYPE},     {VT_R4, 4, FADF_HAVEVARTYPE},
      {VT_ERROR, 4, FADF_HAVEVARTYPE},    {VT_R8, 8, FADF_HAVEVARTYPE},
      {VT_CY, 8, FADF_HAVEVARTYPE},       {VT_DATE, 8, FADF_HAVEVARTYPE},
      {VT_DECIMAL, 16, FADF_HAVEVARTYPE}, {VT_BSTR, sizeof(BSTR), FADF_HAVEVARTYPE | FADF_BSTR},
      {VT_VARIANT, 16, FADF_HAVEVARTYPE | FADF_VARIANT},
  };
  for (const auto& c : cases) {
    // Lower bound −3 with 5 elements gives bounds −3 to 1, since upper = lower + count − 1 = −3 +
    // 5 − 1.
    ArrayHolder holder{SafeArrayCreateVector(c.vt, -3, 5)};
    SAFEARRAY* array = holder.array;
    ASSERT_NE(array, nullptr) << c.vt;
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(array), c.size);
    EXPECT_EQ(array->fFeatures, c.features);
    EXPECT_EQ(array->cLocks, 0u);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    // The element type sits in the DWORD just before the descriptor.
    DWORD stored;
    std::memcpy(&stored, reinterpret_cast<const char*>(array) - sizeof(DWORD), sizeof(stored));
    EXPECT_EQ(stored, c.vt);
    LONG lower = 0, upper = 0;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, -3);
    EXPECT_EQ(upper, 1);
    // Zero elements: null strings, VT_EMPTY variants.
    const std::string zeros(5 * c.size, '\0');
    // 5 × element size bytes are compared with zeros, covering every element.
    EXPECT_EQ(std::memcmp(array->pvData, zeros.data(), zeros.size()), 0);
  }
}

TEST(SafeArray, RefusesWhatItCannotBuild) {
  // Two dimensions, zero dimensions and null bounds are all refused.
  const SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, bounds), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  // Element types outside the table above are refused, an array type among them.
  for (VARTYPE vt : {VT_EMPTY, VT_NULL, VT_I8, VT_UI8, VT_UNKNOWN, VT_DISPATCH, VT_RECORD,
                     static_cast<VARTYPE>(VT_ARRAY | VT_I4)}) {
    EXPECT_EQ(SafeArrayCreateVector(vt, 0, 1), nullptr) << vt;
  }
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0x10000000), nullptr);  // 4 GiB of data
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 2), nullptr);      // upper bound overflows
}

TEST(SafeArray, EmptyArrayHasUpperBoundBelowLowerBound) {
  ArrayHolder holder{SafeArrayCreateVector(VT_R8, 1, 0)};
  ASSERT_NE(holder.array, nullptr);
  LONG upper = 99;
  EXPECT_EQ(SafeArrayGetUBound(holder.array, 1, &upper), S_OK);
  // With 0 elements the upper bound is 1 + 0 − 1 = 0, one below the lower bound, so no index is
  // valid.
  EXPECT_EQ(upper, 0);
  LONG index = 1;
  double value = 0;
  EXPECT_EQ(SafeArrayGetElement(holder.array, &index, &value), DISP_E_BADINDEX);
}

TEST(SafeArray, BadArgumentsAndIndexes) {
  ArrayHolder holder{SafeArrayCreateVector(VT_I4, -2, 3)};
  SAFEARRAY* array = holder.array;
  LONG bound = 0;
  // Dimensions are numbered from 1, so 0 and 2 are both out of range for a vector.
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &bound), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(array, 0, &bound), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetVartype(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetElemsize(nullptr), 0u);

  LONG value = 0;
  // Bounds are −2 to 0. −3 and 1 sit just outside them, and the LONG extremes check the range test
  // at the limits of the type.
  for (LONG index : {-3, 1, 0x7FFFFFFF, static_cast<LONG>(-0x7FFFFFFF - 1)}) {
    EXPECT_EQ(SafeArrayGetElement(array, &index, &value), DISP_E_BADINDEX) << index;
    EXPECT_EQ(SafeArrayPutElement(array, &index, &value), DISP_E_BADINDEX) << index;
  }
  LONG index = -2;
  EXPECT_EQ(SafeArrayGetElement(array, &index, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(array, &index, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(nullptr, &index, &value), E_INVALIDARG);
}

TEST(SafeArray, PlainElementsByIndexFromTheLowerBound) {
  ArrayHolder holder{SafeArrayCreateVector(VT_I4, -2, 3)};
  SAFEARRAY* array = holder.array;
  for (LONG index = -2; index <= 0; ++index) {
    const LONG value = index * 100;
    // Index − lower bound gives the slot: −2 → 0, −1 → 1, 0 → 2, as the raw reads below confirm.
    ASSERT_EQ(SafeArrayPutElement(array, &index, &value), S_OK);
  }
  const auto* data = static_cast<const LONG*>(array->pvData);
  EXPECT_EQ(data[0], -200);
  EXPECT_EQ(data[1], -100);
  EXPECT_EQ(data[2], 0);
  LONG index = -1, value = 0;
  EXPECT_EQ(SafeArrayGetElement(array, &index, &value), S_OK);
  EXPECT_EQ(value, -100);
  void* element = nullptr;
  EXPECT_EQ(SafeArrayPtrOfIndex(array, &index, &element), S_OK);
  // PtrOfIndex points straight into pvData, at slot 1 for index −1.
  EXPECT_EQ(element, &static_cast<LONG*>(array->pvData)[1]);
}

TEST(SafeArray, StringElementsAreCopiedInAndOut) {
  ArrayHolder holder{SafeArrayCreateVector(VT_BSTR, 0, 2)};
  SAFEARRAY* array = holder.array;
  BStr source = BStr::FromView(u"first");
  LONG index = 0;
  // Putting a BSTR stores a copy, so the element's pointer differs from source, which keeps its
  // own string.
  ASSERT_EQ(SafeArrayPutElement(array, &index, source.Get()), S_OK);
  EXPECT_NE(BStrElement(array, 0), source.Get());
  EXPECT_EQ(BStrView(BStrElement(array, 0)), u"first");
  // Putting again frees the previous string; null stores null.
  ASSERT_EQ(SafeArrayPutElement(array, &index, BStr::FromView(u"second").Get()), S_OK);
  EXPECT_EQ(BStrView(BStrElement(array, 0)), u"second");
  index = 1;
  ASSERT_EQ(SafeArrayPutElement(array, &index, nullptr), S_OK);
  EXPECT_EQ(BStrElement(array, 1), nullptr);

  BStr out;
  index = 0;
  // GetElement writes a fresh copy into the holder's emptied slot, so out owns a string separate
  // from the element.
  ASSERT_EQ(SafeArrayGetElement(array, &index, out.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_NE(out.Get(), BStrElement(array, 0));
  EXPECT_EQ(out.View(), u"second");
  {
    // The first two allocations fail: one for the copy in GetElement and one in PutElement.
    // Neither call may change the stored "second".
    ScopedAllocationFailure failure(0, 2);
    BSTR kept = nullptr;
    EXPECT_EQ(SafeArrayGetElement(array, &index, &kept), E_OUTOFMEMORY);
    EXPECT_EQ(SafeArrayPutElement(array, &index, out.Get()), E_OUTOFMEMORY);
  }
  EXPECT_EQ(BStrView(BStrElement(array, 0)), u"second");
}

TEST(SafeArray, VariantElementsAreCopiedInAndOut) {
  ArrayHolder holder{SafeArrayCreateVector(VT_VARIANT, 1, 2)};
  SAFEARRAY* array = holder.array;
  const ComVariant text = Str(u"value");
  LONG index = 1;
  // The VARIANT is copied into the element, and text keeps its own string.
  ASSERT_EQ(SafeArrayPutElement(array, &index, &text.Get()), S_OK);
  index = 2;
  const ComVariant nested = Arr(VT_BSTR, {Str(u"inner")});
  ASSERT_EQ(SafeArrayPutElement(array, &index, &nested.Get()), S_OK);

  ComVariant out = Str(u"replaced");
  // out already holds a string, which GetElement replaces with a copy of the nested array. The
  // copy's SAFEARRAY pointer differs from the stored one.
  ASSERT_EQ(SafeArrayGetElement(array, &index, out.GetAddress()), S_OK);
  EXPECT_TRUE(VariantEqual(out.Get(), nested.Get()));
  EXPECT_NE(out.Get().parray, static_cast<VARIANT*>(array->pvData)[1].parray);
  index = 1;
  ASSERT_EQ(SafeArrayGetElement(array, &index, out.GetAddress()), S_OK);
  EXPECT_TRUE(VariantEqual(out.Get(), text.Get()));
}

TEST(SafeArray, LocksKeepTheArrayAlive) {
  // This array is not held by ArrayHolder; the test destroys it itself once the locks are
  // balanced.
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG index = 0;
  ASSERT_EQ(SafeArrayPutElement(array, &index, BStr::FromView(u"x").Get()), S_OK);
  void* data = nullptr;
  // AccessData counts as one lock, so together with Lock the count reaches 2.
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(data, array->pvData);
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_EQ(array->cLocks, 2u);
  // Destroy refuses while locked and releases nothing, so the string is still readable.
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(BStrView(BStrElement(array, 0)), u"x");  // still intact
  EXPECT_EQ(SafeArrayUnlock(array), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
  // Unaccessing or unlocking with the count already at zero is E_UNEXPECTED and leaves the count
  // at zero.
  EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(array, nullptr), E_INVALIDARG);

  // The count goes up to 0xFFFF, and one more lock is refused.
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_EQ(SafeArrayLock(array), E_UNEXPECTED);
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(SafeArrayUnlock(array), S_OK);
  // With the count back at zero, destroy succeeds and frees the string element; a null array is
  // accepted too.
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, CopyIsDeep) {
  // A VARIANT array from index −1 holding a string, a nested string array, a real and an empty
  // value.
  const ComVariant source =
      Arr(VT_VARIANT, -1, {Str(u"a"), Arr(VT_BSTR, {Str(u"b"), Str(u"c")}), R8(2.5), Empty()});
  ASSERT_EQ(SafeArrayLock(source.Get().parray), S_OK);  // a locked array copies too
  SAFEARRAY* copy = nullptr;
  // Copying a locked source succeeds. The copy starts with no locks and keeps the source's lower
  // bound.
  ASSERT_EQ(SafeArrayCopy(source.Get().parray, &copy), S_OK);
  ASSERT_EQ(SafeArrayUnlock(source.Get().parray), S_OK);
  ArrayHolder holder{copy};
  EXPECT_EQ(copy->cLocks, 0u);
  EXPECT_EQ(copy->rgsabound[0].lLbound, -1);
  ComVariant copied;
  // Wraps the copy in a ComVariant only so VariantEqual can compare it with the source.
  copied.GetAddress()->vt = VT_ARRAY | VT_VARIANT;
  copied.GetAddress()->parray = copy;
  EXPECT_TRUE(VariantEqual(copied.Get(), source.Get()));
  const auto* from = static_cast<const VARIANT*>(source.Get().parray->pvData);
  const auto* to = static_cast<const VARIANT*>(copy->pvData);
  // Strings and nested arrays are duplicated, not shared, so their pointers differ.
  EXPECT_NE(to[0].bstrVal, from[0].bstrVal);
  EXPECT_NE(to[1].parray, from[1].parray);
  copied.Detach();  // the holder owns the copy

  // none is preset so the call visibly overwrites it with null for a null source.
  SAFEARRAY* none = copy;
  EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(SafeArrayCopy(copy, nullptr), E_INVALIDARG);
}

TEST(SafeArray, AllocationFailureAtEveryStepLeavesNothing) {
  // Creation: the descriptor, then the data.
  for (size_t succeedFirst = 0; succeedFirst < 2; ++succeedFirst) {
    // succeedFirst 0 fails the descriptor allocation and 1 fails the data allocation; both must
    // return null.
    ScopedAllocationFailure failure(succeedFirst, 1);
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 4), nullptr) << succeedFirst;
  }
  // Copies: descriptor, data, then each string (nested ones included).
  struct Case {
    ComVariant source;
    size_t allocations;
  } cases[] = {
      {Arr(VT_BSTR, {Str(u"a"), Str(u"b"), Str(u"c")}), 5},
      {Arr(VT_VARIANT, {Str(u"a"), Arr(VT_VARIANT, {Str(u"b"), Str(u"c")})}), 7},
  };
  // For each source, the first, second, … allocation fails in turn until a copy succeeds, so the
  // failed runs count the allocations one copy makes. The string array needs descriptor, data and
  // three strings: 5. The nested array needs descriptor, data, "a", the inner descriptor and data,
  // "b" and "c": 7.
  for (const auto& [source, allocations] : cases) {
    size_t failures = 0;
    for (size_t succeedFirst = 0;; ++succeedFirst) {
      SAFEARRAY* copy = nullptr;
      HRESULT hr;
      {
        // Only the copy runs under injected failure; the checks and the holder's destruction come
        // after the scope.
        ScopedAllocationFailure failure(succeedFirst, 1);
        hr = SafeArrayCopy(source.Get().parray, &copy);
      }
      if (hr == S_OK) {
        ArrayHolder holder{copy};
        break;
      }
      ++failures;
      EXPECT_EQ(hr, E_OUTOFMEMORY);
      // A failed copy must leave the out-parameter null.
      EXPECT_EQ(copy, nullptr);
      // Stops the loop if a copy never succeeds.
      ASSERT_LT(succeedFirst, 20u);
    }
    EXPECT_EQ(failures, allocations) << Describe(source.Get());
  }
}
