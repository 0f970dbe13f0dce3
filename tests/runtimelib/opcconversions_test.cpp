/*
 * Tests the conversion that turns device values into client values on read and back on write,
 * using a conversion type, raw and EU ranges, and a clamping mode with its limits. MakeConversion
 * builds one from a Scale by calling each setter, and Convert pushes a VARIANT through
 * DeviceToClient or ClientToDevice. The tests cover the linear and square-root formulas with their
 * worked values, clamping that applies only to reads, which inputs and arrays are accepted,
 * allocation failures, the rules of each setter and of SetSettings, the interfaces, and readers on
 * other threads while the settings change.
 */
#include "runtimelib/opcconversions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "platform/com/taskmem.h"
#include "tests/platform/com/variant_values.h"

namespace {

using namespace test_values;

// Used both as an input and, in the expected column, as a marker that the result must be NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum Direction { kRead, kWrite };

// The defaults map raw 0 to 4095 linearly onto EU 0 to 100 without clamping. The limits 10 to 20
// take effect only when a case picks OPCTK_CLAMP_LIMITS.
struct Scale {
  DWORD type = OPCTK_CONVERSION_LINEAR;
  DWORD mode = OPCTK_CLAMP_NONE;
  double euLow = 0, euHigh = 100, rawLow = 0, rawHigh = 4095;
  double clampLow = 10, clampHigh = 20;
};

// Every setter is called in order, type first. A failing setter records a failed expectation but
// the conversion is still returned.
ComPtr<COPCConversionBase> MakeConversion(const Scale& s) {
  ComPtr<COPCConversionBase> conversion;
  EXPECT_EQ(CreateComObject(&conversion), S_OK);
  EXPECT_EQ(conversion->SetConversionType(s.type), S_OK);
  EXPECT_EQ(conversion->SetClampingMode(s.mode), S_OK);
  EXPECT_EQ(conversion->SetEURange(s.euLow, s.euHigh), S_OK);
  EXPECT_EQ(conversion->SetRawRange(s.rawLow, s.rawHigh), S_OK);
  EXPECT_EQ(conversion->SetClampLimits(s.clampLow, s.clampHigh), S_OK);
  return conversion;
}

HRESULT Convert(IOPCTKConversion* conversion, Direction direction, const VARIANT& in,
                ComVariant* out) {
  // The output's old contents are handed to the callee, so tests can see whether a failed call
  // left them alone.
  return direction == kRead ? conversion->DeviceToClient(&in, out->GetAddress())
                            : conversion->ClientToDevice(&in, out->GetAddress());
}

// Converts one double; NaN in the result when the call failed.
double ConvertDouble(IOPCTKConversion* conversion, Direction direction, double x,
                     HRESULT* hr = nullptr) {
  ComVariant out;
  const HRESULT result = Convert(conversion, direction, R8(x).Get(), &out);
  if (hr) *hr = result;
  // A NaN result alone cannot tell failure from a NaN value; callers that care pass hr.
  if (FAILED(result)) return kNaN;
  EXPECT_EQ(out.Type(), VT_R8);
  return out.Get().dblVal;
}

// The formulas, their clamping and what they refuse, one double at a time.
TEST(COPCConversionBase, ConvertsByTypeAndClampsOnlyReads) {
  const Scale linear;
  Scale root = linear;
  root.type = OPCTK_CONVERSION_SQUARE_ROOT;
  Scale clampEU = linear;
  clampEU.mode = OPCTK_CLAMP_EU_RANGE;
  Scale clampLimits = linear;
  clampLimits.mode = OPCTK_CLAMP_LIMITS;
  Scale invertedRaw = linear;
  invertedRaw.rawLow = 100;
  invertedRaw.rawHigh = 0;
  Scale invertedEU = clampEU;
  invertedEU.euLow = 100;
  // With EU from 100 down to 0, a read below raw low maps above 100 and clamps to 100, and raw
  // 5000 maps below 0 and clamps to 0.
  invertedEU.euHigh = 0;
  Scale none = clampEU;
  none.type = OPCTK_CONVERSION_NONE;
  Scale noneUnclamped = none;
  noneUnclamped.mode = OPCTK_CLAMP_NONE;
  Scale huge = linear;  // a span so steep that finite raw values overflow
  // The slope is 1e300 / 1e-300 = 1e600, which is not a finite double, so raw 1e10 overflows.
  huge.rawHigh = 1e-300;
  huge.euHigh = 1e300;
  Scale hugeClamped = huge;
  hugeClamped.mode = OPCTK_CLAMP_EU_RANGE;
  Scale hugeInverse = linear;  // the same for writes
  hugeInverse.rawHigh = 1e300;
  // The write slope is 1e300 / 1e-300, so an EU value of 1e10 overflows the same way.
  hugeInverse.euHigh = 1e-300;

  struct Case {
    const char* what;
    Scale scale;
    Direction direction;
    double in;
    double expected;  // NaN: the result is NaN
    HRESULT hr = S_OK;
  };
  // Square root: raw 1023.75 is 0.25 of the raw span, its root is 0.5, and that gives EU 50.
  // Inverted raw: raw 25 is (25 - 100) / (0 - 100) = 0.75 of the way, so EU 75. Clamp to limits:
  // raw 614.25 is 0.15 of 4095, so EU 15, which lies inside 10 to 20.
  const Case cases[] = {
      {"linear: raw high reads as EU high", linear, kRead, 4095, 100.0},
      {"linear: raw low reads as EU low", linear, kRead, 0, 0.0},
      {"linear: a write of 50 sends 2047.5", linear, kWrite, 50, 2047.5},
      {"linear: unclamped above the range", linear, kRead, 5000, 5000 * 100.0 / 4095},
      {"square root: raw 1023.75 reads as 50", root, kRead, 1023.75, 50.0},
      {"square root: a write of 50 sends 1023.75", root, kWrite, 50, 1023.75},
      {"square root: raw high", root, kRead, 4095, 100.0},
      {"square root: below raw low has no root", root, kRead, -1, 0, OPC_E_RANGE},
      {"square root: a write below EU low is not mirrored", root, kWrite, -50, 0, OPC_E_RANGE},
      {"clamp to EU range: raw 5000 reads as 100", clampEU, kRead, 5000, 100.0},
      {"clamp to EU range: below raw low reads as EU low", clampEU, kRead, -100, 0.0},
      {"clamp to EU range: inside the range", clampEU, kRead, 2047.5, 50.0},
      {"clamp to EU range: writes are not clamped", clampEU, kWrite, 150, 6142.5},
      {"clamp to limits: raw 4095 reads as 20", clampLimits, kRead, 4095, 20.0},
      {"clamp to limits: raw 0 reads as 10", clampLimits, kRead, 0, 10.0},
      {"clamp to limits: inside the limits", clampLimits, kRead, 614.25, 15.0},
      {"clamp to limits: writes are not clamped", clampLimits, kWrite, 50, 2047.5},
      {"inverted raw range: reads", invertedRaw, kRead, 25, 75.0},
      {"inverted raw range: writes", invertedRaw, kWrite, 75, 25.0},
      {"inverted EU range clamps above", invertedEU, kRead, -100, 100.0},
      {"inverted EU range clamps below", invertedEU, kRead, 5000, 0.0},
      {"inverted EU range inside", invertedEU, kRead, 1023.75, 75.0},
      {"none: the value itself", noneUnclamped, kRead, 5000, 5000.0},
      {"none: writes the value itself", none, kWrite, 5000, 5000.0},
      {"none still clamps reads", none, kRead, 5000, 100.0},
      {"overflow of a finite value is refused", huge, kRead, 1e10, 0, DISP_E_OVERFLOW},
      {"overflow of a write is refused", hugeInverse, kWrite, 1e10, 0, DISP_E_OVERFLOW},
      {"an overflow clamps to the range", hugeClamped, kRead, 1e10, 1e300},
      {"a device NaN goes through", linear, kRead, kNaN, kNaN},
      {"a device NaN is not clamped into a number", clampEU, kRead, kNaN, kNaN},
      {"a device infinity clamps", clampEU, kRead, kInf, 100.0},
      {"a device infinity goes through unclamped", linear, kRead, -kInf, -kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh conversion for each case keeps settings from leaking between cases.
    const ComPtr<COPCConversionBase> conversion = MakeConversion(c.scale);
    HRESULT hr;
    const double result = ConvertDouble(conversion.Get(), c.direction, c.in, &hr);
    EXPECT_EQ(hr, c.hr) << HResultToString(hr);
    // For a failing case only the code is checked.
    if (FAILED(c.hr)) continue;
    // NaN never equals itself, so a NaN result is checked with isnan.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(result)) << result;
    } else {
      EXPECT_DOUBLE_EQ(result, c.expected);
    }
  }
}

// Any value that becomes a double converts; one that does not returns the conversion's own
// error and leaves the output alone.
TEST(COPCConversionBase, TakesAnyValueThatBecomesADouble) {
  const ComPtr<COPCConversionBase> conversion = MakeConversion(Scale{});
  struct Case {
    ComVariant in;
    HRESULT hr;
    double expected;
  };
  Case cases[] = {
      {I2(4095), S_OK, 100.0},
      {UI4(4095), S_OK, 100.0},
      {R4(2047.5f), S_OK, 50.0},
      {Str(u"4095"), S_OK, 100.0},
      {Dec(40950, 1), S_OK, 100.0},
      {Bool(false), S_OK, 0.0},
      {Str(u"tank"), DISP_E_TYPEMISMATCH, 0},
      {Null(), DISP_E_TYPEMISMATCH, 0},
      {Make(VT_UNKNOWN, "", 0), DISP_E_BADVARTYPE, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(Describe(c.in.Get()));
    for (Direction direction : {kRead, kWrite}) {
      // The output starts as the text "previous". A failing conversion must leave it as it was.
      ComVariant out = Str(u"previous");
      const HRESULT hr = Convert(conversion.Get(), direction, c.in.Get(), &out);
      EXPECT_EQ(hr, c.hr) << HResultToString(hr);
      if (FAILED(c.hr)) {
        ASSERT_EQ(out.Type(), VT_BSTR);
        EXPECT_EQ(BStrView(out.Get().bstrVal), u"previous");
      } else if (direction == kRead) {
        ASSERT_EQ(out.Type(), VT_R8);
        EXPECT_DOUBLE_EQ(out.Get().dblVal, c.expected);
      }
    }
  }
  ComVariant out;
  // A null input or a null output is E_INVALIDARG.
  EXPECT_EQ(conversion->DeviceToClient(nullptr, out.GetAddress()), E_INVALIDARG);
  EXPECT_EQ(conversion->ClientToDevice(&out.Get(), nullptr), E_INVALIDARG);
}

TEST(COPCConversionBase, ConvertsInPlace) {
  const ComPtr<COPCConversionBase> conversion = MakeConversion(Scale{});
  ComVariant value = Str(u"4095");
  // Input and output are the same VARIANT, so the text must be read before the output is replaced.
  ASSERT_EQ(conversion->DeviceToClient(&value.Get(), value.GetAddress()), S_OK);
  ASSERT_EQ(value.Type(), VT_R8);
  EXPECT_DOUBLE_EQ(value.Get().dblVal, 100.0);

  value = Arr(VT_I2, {I2(0), I2(4095)});
  ASSERT_EQ(conversion->DeviceToClient(&value.Get(), value.GetAddress()), S_OK);
  EXPECT_EQ(Describe(value.Get()), "ARRAY|R8 [0: R8 0, R8 100]");
}

// Arrays: element by element into a new VT_R8 array with the same bounds; the first failing
// element ends the conversion with its error.
TEST(COPCConversionBase, ConvertsArraysElementByElement) {
  Scale root;
  root.type = OPCTK_CONVERSION_SQUARE_ROOT;
  Scale clamped;
  clamped.mode = OPCTK_CLAMP_EU_RANGE;
  struct Case {
    const char* what;
    Scale scale;
    Direction direction;
    ComVariant in;
    HRESULT hr;
    std::string expected;  // Describe of the result
  };
  // -4095 reads as -100 because no clamping is set. With clamping, 5000 reads as 100 and 1023.75
  // as 25. The write of 150 is 1.5 times the raw span, which is 6142.5.
  Case cases[] = {
      {"shorts from lower bound 5", Scale{}, kRead, Arr(VT_I2, 5, {I2(0), I2(4095), I2(-4095)}),
       S_OK, "ARRAY|R8 [5: R8 0, R8 100, R8 -100]"},
      {"reads are clamped per element", clamped, kRead, Arr(VT_R8, {R8(5000), R8(1023.75)}),
       S_OK, "ARRAY|R8 [0: R8 100, R8 25]"},
      {"writes are not clamped", clamped, kWrite, Arr(VT_R8, -3, {R8(150)}), S_OK,
       "ARRAY|R8 [-3: R8 6142.5]"},
      {"variants of mixed types", Scale{}, kRead,
       Arr(VT_VARIANT, {I4(4095), Str(u"2047.5"), Bool(false)}), S_OK,
       "ARRAY|R8 [0: R8 100, R8 50, R8 0]"},
      {"an empty array keeps its bound", Scale{}, kRead, Arr(VT_I4, 7, {}), S_OK,
       "ARRAY|R8 [7:]"},
      {"a text element that is no number", Scale{}, kRead,
       Arr(VT_VARIANT, {I4(1), Str(u"x"), I4(2)}), DISP_E_TYPEMISMATCH, ""},
      {"an element below raw low of a square root", root, kRead,
       Arr(VT_R8, {R8(4095), R8(-1), R8(0)}), OPC_E_RANGE, ""},
      {"an element that is an array", Scale{}, kRead,
       Arr(VT_VARIANT, {Arr(VT_I4, {I4(1)})}), DISP_E_TYPEMISMATCH, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ComPtr<COPCConversionBase> conversion = MakeConversion(c.scale);
    // The output starts as I4 -1, and on failure it must still describe as that.
    ComVariant out = I4(-1);
    const HRESULT hr = Convert(conversion.Get(), c.direction, c.in.Get(), &out);
    EXPECT_EQ(hr, c.hr) << HResultToString(hr);
    EXPECT_EQ(Describe(out.Get()), SUCCEEDED(c.hr) ? c.expected : "I4 -1");
  }
}

TEST(COPCConversionBase, RefusesArraysItCannotRead) {
  const ComPtr<COPCConversionBase> conversion = MakeConversion(Scale{});
  // No array converts to no array.
  VARIANT none;
  VariantInit(&none);
  // The type says array, but the array pointer stays null from VariantInit. The result is an R8
  // array that is also null.
  none.vt = VT_ARRAY | VT_I2;
  ComVariant out;
  ASSERT_EQ(conversion->DeviceToClient(&none, out.GetAddress()), S_OK);
  EXPECT_EQ(Describe(out.Get()), "ARRAY|R8 null");

  // An array whose elements are not of the type the value says.
  ComVariant shorts = Arr(VT_I2, {I2(1)});
  // A plain VARIANT copy that shares the shorts' array and is never cleared; only its type is
  // changed.
  VARIANT mislabelled = shorts.Get();
  mislabelled.vt = VT_ARRAY | VT_I4;
  // The type says four-byte integers but the array holds shorts, which is DISP_E_BADVARTYPE.
  EXPECT_EQ(conversion->DeviceToClient(&mislabelled, out.GetAddress()), DISP_E_BADVARTYPE);
}

// The result array's descriptor and data are two allocations; either failing gives
// DISP_E_BADVARTYPE and leaks nothing.
TEST(COPCConversionBase, ResultArrayThatCannotBeAllocated) {
  const ComPtr<COPCConversionBase> conversion = MakeConversion(Scale{});
  const ComVariant in = Arr(VT_I2, {I2(1), I2(2), I2(3)});
  // n picks which of the two allocations fails: the descriptor or the data.
  for (size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    ComVariant out;
    ScopedAllocationFailure failure(n, 1);
    EXPECT_EQ(conversion->DeviceToClient(&in.Get(), out.GetAddress()), DISP_E_BADVARTYPE);
    // The output stays empty after either failure.
    EXPECT_EQ(out.Type(), VT_EMPTY);
  }
}

// Setters refuse only what their rules say, and a refused call changes nothing: the value read
// for raw 1000 afterwards tells which settings are in force.
TEST(COPCConversionBase, SetterRules) {
  using Setter = std::function<HRESULT(COPCConversionBase&)>;
  const double base = 1000 * 100.0 / 4095;  // linear 0..4095 → 0..100, no clamping
  struct Case {
    const char* what;
    Setter set;
    HRESULT hr;
    double readOf1000;
  };
  const Case cases[] = {
      {"raw range low = high", [](auto& c) { return c.SetRawRange(5, 5); }, E_INVALIDARG, base},
      {"raw range NaN low", [](auto& c) { return c.SetRawRange(kNaN, 1); }, E_INVALIDARG, base},
      {"raw range NaN high", [](auto& c) { return c.SetRawRange(0, kNaN); }, E_INVALIDARG, base},
      {"raw range inverted", [](auto& c) { return c.SetRawRange(4095, 0); }, S_OK,
       100.0 - base},
      {"raw range 100 to 0", [](auto& c) { return c.SetRawRange(100, 0); }, S_OK, -900.0},
      {"EU range low = high", [](auto& c) { return c.SetEURange(0, 0); }, E_INVALIDARG, base},
      {"EU range NaN", [](auto& c) { return c.SetEURange(kNaN, kNaN); }, E_INVALIDARG, base},
      {"EU range inverted", [](auto& c) { return c.SetEURange(100, 0); }, S_OK, 100.0 - base},
      {"clamp limits 5 and 5", [](auto& c) { return c.SetClampLimits(5, 5); }, E_INVALIDARG,
       base},
      {"clamp limits high below low",
       [](auto& c) {
         // The clamping mode is switched on after the refused call, so the read shows which limits
         // are still in force.
         const HRESULT hr = c.SetClampLimits(6, 5);
         (void)c.SetClampingMode(OPCTK_CLAMP_LIMITS);
         return hr;
       },
       E_INVALIDARG, 20.0},
      {"clamp limits with NaN",
       [](auto& c) {
         const HRESULT hr = c.SetClampLimits(kNaN, 50);
         (void)c.SetClampingMode(OPCTK_CLAMP_LIMITS);
         return hr;
       },
       E_INVALIDARG, 20.0},
      {"clamp limits 30 to 40",
       [](auto& c) {
         const HRESULT hr = c.SetClampLimits(30, 40);
         (void)c.SetClampingMode(OPCTK_CLAMP_LIMITS);
         return hr;
       },
       S_OK, 30.0},
      {"unknown conversion type", [](auto& c) { return c.SetConversionType(3); }, E_INVALIDARG,
       base},
      {"square root type",
       [](auto& c) { return c.SetConversionType(OPCTK_CONVERSION_SQUARE_ROOT); }, S_OK,
       100.0 * std::sqrt(1000 / 4095.0)},
      {"unknown clamping mode", [](auto& c) { return c.SetClampingMode(3); }, E_INVALIDARG, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the default Scale, so a result other than base shows exactly what the
    // setter changed.
    const ComPtr<COPCConversionBase> conversion = MakeConversion(Scale{});
    EXPECT_EQ(c.set(*conversion.Get()), c.hr);
    EXPECT_DOUBLE_EQ(ConvertDouble(conversion.Get(), kRead, 1000), c.readOf1000);
  }
}

TEST(COPCConversionBase, GettersAndInterfaces) {
  ComPtr<COPCConversionBase> conversion;
  ASSERT_EQ(CreateComObject(&conversion), S_OK);
  // 99 is not a valid type or mode, so the getter must overwrite it.
  DWORD value = 99;
  EXPECT_EQ(conversion->GetConversionType(&value), S_OK);
  // A fresh object has no conversion and no clamping, unlike the linear default of Scale.
  EXPECT_EQ(value, OPCTK_CONVERSION_NONE);
  EXPECT_EQ(conversion->GetClampingMode(&value), S_OK);
  EXPECT_EQ(value, OPCTK_CLAMP_NONE);
  EXPECT_EQ(conversion->SetConversionType(OPCTK_CONVERSION_SQUARE_ROOT), S_OK);
  EXPECT_EQ(conversion->SetClampingMode(OPCTK_CLAMP_LIMITS), S_OK);
  EXPECT_EQ(conversion->GetConversionType(&value), S_OK);
  EXPECT_EQ(value, OPCTK_CONVERSION_SQUARE_ROOT);
  EXPECT_EQ(conversion->GetClampingMode(&value), S_OK);
  EXPECT_EQ(value, OPCTK_CLAMP_LIMITS);

  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(conversion->GetDataType(&type), S_OK);
  EXPECT_EQ(type, VT_R8);

  // The preset "x" shows that GetName writes an empty name rather than leaving the string as it
  // was.
  WString name = u"x";
  EXPECT_EQ(conversion->GetName(&name), S_OK);
  EXPECT_EQ(name, u"");
  EXPECT_EQ(conversion->SetName(u"Tank level"), S_OK);
  EXPECT_EQ(conversion->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Tank level");

  EXPECT_EQ(conversion->GetName(nullptr), E_POINTER);
  EXPECT_EQ(conversion->GetDataType(nullptr), E_POINTER);
  EXPECT_EQ(conversion->GetClampingMode(nullptr), E_POINTER);
  EXPECT_EQ(conversion->GetConversionType(nullptr), E_POINTER);

  // Identity is the first interface; each interface is reachable from the others.
  ComPtr<IUnknown> unknown;
  ComPtr<IOPCTKConversion> main;
  ComPtr<IOPCTKClampingConversion> clamping;
  ComPtr<IOPCTKRangeConversion> range;
  ComPtr<IOPCTKConversionSettings> settings;
  ASSERT_EQ(conversion.As(&unknown), S_OK);
  ASSERT_EQ(conversion.As(&main), S_OK);
  // The raw addresses are compared because the identity pointer must be the main interface itself,
  // not just the same object.
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(main.Get()));
  ASSERT_EQ(main.As(&clamping), S_OK);
  ASSERT_EQ(clamping.As(&range), S_OK);
  ASSERT_EQ(range.As(&settings), S_OK);
  EXPECT_TRUE(IsSameObject(settings.Get(), main.Get()));
}

// All settings in one step: refused as a whole, or taken as a whole. Unused pairs that their
// setters would refuse (a tool's zeros) keep their values.
TEST(COPCConversionBase, SettingsAllOrNothing) {
  OPCTKConversionSettings good;
  good.conversionType = OPCTK_CONVERSION_LINEAR;
  good.euLow = 0;
  good.euHigh = 100;
  good.rawLow = 0;
  good.rawHigh = 4095;
  good.clampLow = 10;
  good.clampHigh = 20;
  // Returns a copy of good with one change made by the given callable.
  auto with = [&](auto change) {
    OPCTKConversionSettings s = good;
    change(s);
    return s;
  };
  OPCTKConversionSettings zeros;  // what a configuration tool leaves in unused columns
  zeros.euHigh = zeros.rawHigh = zeros.clampHigh = 0;
  struct Case {
    const char* what;
    OPCTKConversionSettings settings;
    HRESULT hr;
  };
  const Case cases[] = {
      {"a full linear row", good, S_OK},
      {"unknown type", with([](auto& s) { s.conversionType = 3; }), E_INVALIDARG},
      {"unknown mode", with([](auto& s) { s.clampingMode = 0xFFFFFFFF; }), E_INVALIDARG},
      {"scaling with equal raw bounds", with([](auto& s) { s.rawHigh = 0; }), E_INVALIDARG},
      {"scaling with a NaN EU bound", with([](auto& s) { s.euLow = kNaN; }), E_INVALIDARG},
      {"clamping to EU range of equal bounds",
       with([](auto& s) {
         s.conversionType = OPCTK_CONVERSION_NONE;
         s.clampingMode = OPCTK_CLAMP_EU_RANGE;
         s.euHigh = 0;
       }),
       E_INVALIDARG},
      {"clamping to limits 5 and 5",
       with([](auto& s) {
         s.clampingMode = OPCTK_CLAMP_LIMITS;
         s.clampLow = s.clampHigh = 5;
       }),
       E_INVALIDARG},
      {"a tool's row of zeros without scaling",
       with([&](auto& s) {
         // The whole row is replaced by zeros, then scaling is turned off, so the equal zero
         // bounds are unused.
         s = zeros;
         s.conversionType = OPCTK_CONVERSION_NONE;
       }),
       S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<COPCConversionBase> conversion;
    ASSERT_EQ(CreateComObject(&conversion), S_OK);
    // Known settings first: square root 0..1 → 0..10, clamped to the limits 2 to 3.
    OPCTKConversionSettings before;
    before.conversionType = OPCTK_CONVERSION_SQUARE_ROOT;
    before.clampingMode = OPCTK_CLAMP_LIMITS;
    before.euHigh = 10;
    before.clampLow = 2;
    before.clampHigh = 3;
    ASSERT_EQ(conversion->SetSettings(u"before", before), S_OK);
    // On failure nothing of c.settings is taken, not even the name "after".
    ASSERT_EQ(conversion->SetSettings(u"after", c.settings), c.hr);

    WString name;
    ASSERT_EQ(conversion->GetName(&name), S_OK);
    DWORD type = 0, mode = 0;
    ASSERT_EQ(conversion->GetConversionType(&type), S_OK);
    ASSERT_EQ(conversion->GetClampingMode(&mode), S_OK);
    const OPCTKConversionSettings& expected = SUCCEEDED(c.hr) ? c.settings : before;
    EXPECT_EQ(name, SUCCEEDED(c.hr) ? u"after" : u"before");
    EXPECT_EQ(type, expected.conversionType);
    EXPECT_EQ(mode, expected.clampingMode);
  }

  // The zeros left the ranges and limits of before: switching scaling and clamping back on
  // uses them.
  ComPtr<COPCConversionBase> conversion;
  ASSERT_EQ(CreateComObject(&conversion), S_OK);
  // good sets linear 0 to 4095 onto 0 to 100 and limits 10 to 20. The zeros row that follows turns
  // scaling off but leaves those numbers stored.
  ASSERT_EQ(conversion->SetSettings(u"", good), S_OK);
  OPCTKConversionSettings tool = zeros;
  ASSERT_EQ(conversion->SetSettings(u"", tool), S_OK);
  // No scaling: 4095 reads as itself.
  EXPECT_DOUBLE_EQ(ConvertDouble(conversion.Get(), kRead, 4095), 4095.0);
  ASSERT_EQ(conversion->SetConversionType(OPCTK_CONVERSION_LINEAR), S_OK);
  ASSERT_EQ(conversion->SetClampingMode(OPCTK_CLAMP_LIMITS), S_OK);
  // Linear maps 4095 to 100, which clamps to the high limit 20 of good. That proves the zeros did
  // not overwrite the stored ranges and limits.
  EXPECT_DOUBLE_EQ(ConvertDouble(conversion.Get(), kRead, 4095), 20.0);
}

// Readers on several threads while the settings change under them: every result belongs to the
// old settings or to the new ones, never to a mix of the two.
TEST(COPCConversionBase, ReadersNeverSeeHalfOfNewSettings) {
  // a maps raw 0 to 4095 onto EU 0 to 100, and b swaps the two highs. Raw 50 then reads about
  // 1.221 under a and 2047.5 under b.
  OPCTKConversionSettings a;
  a.conversionType = OPCTK_CONVERSION_LINEAR;
  a.euHigh = 100;
  a.rawHigh = 4095;
  OPCTKConversionSettings b = a;
  b.euHigh = 4095;
  b.rawHigh = 100;
  const double fromA = 50 * 100.0 / 4095, fromB = 50 * 4095.0 / 100;  // a mix gives 50

  ComPtr<COPCConversionBase> conversion;
  ASSERT_EQ(CreateComObject(&conversion), S_OK);
  ASSERT_EQ(conversion->SetSettings(u"a", a), S_OK);
  // Shared by the readers and the changing thread, so all are atomics.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, mixed{0}, failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      const ComVariant in = R8(50);
      // Each reader keeps converting the same raw 50 until the main thread sets stop.
      while (!stop) {
        ComVariant out;
        if (conversion->DeviceToClient(&in.Get(), out.GetAddress()) != S_OK) {
          ++failed;
        } else if (out.Get().dblVal != fromA && out.Get().dblVal != fromB) {
          ++mixed;
        }
        ++reads;
      }
    });
  }
  // Changes go on until the readers have read plenty alongside them.
  for (int i = 0; i < 20000 || reads < 20000; ++i) {
    // Even i installs b and odd i installs a, so the first change moves away from the a set at the
    // start.
    ASSERT_EQ(conversion->SetSettings(i % 2 ? u"a" : u"b", i % 2 ? a : b), S_OK);
  }
  stop = true;
  // Joining before the checks makes sure the counters are final.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
