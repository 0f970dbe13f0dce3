#include "platform/broker/marshal.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/com/unknown.h"
#include "tests/platform/broker/variant_strict.h"
#include "tests/platform/com/variant_values.h"

using namespace test_values;

namespace {

// Encodes `value` into a message, flattens it to words as the wire carries it, and decodes it.
HRESULT RoundTrip(const VARIANT& value, VARIANT* result) {
  capnp::MallocMessageBuilder builder;
  HRESULT hr = VariantToWire(value, builder.initRoot<broker_wire::Variant>());
  if (FAILED(hr)) return hr;
  kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
  capnp::FlatArrayMessageReader reader(words);
  return VariantFromWire(reader.getRoot<broker_wire::Variant>(), result);
}

ComVariant NullString() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  return ComVariant(v);
}

ComVariant NullArray(VARTYPE element) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | element;
  return ComVariant(v);
}

// A BSTR of an odd number of bytes, as SysAllocStringByteLen can make.
ComVariant OddBytes() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringByteLen("abc", 3);
  return ComVariant(v);
}

ComVariant Nested(int depth) {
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

std::vector<ComVariant> EveryKindOfValue() {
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
                       {Empty(), Null(), Str(u"v"), Arr(VT_BSTR, {Str(u"in")}),
                        NullArray(VT_R8), Arr(VT_VARIANT, {I2(1)})}));
  values.push_back(Arr(VT_I4, 7, {}));  // empty, with its lower bound
  values.push_back(Arr(VT_VARIANT, {}));
  values.push_back(NullArray(VT_I4));
  values.push_back(NullArray(VT_VARIANT));
  values.push_back(Nested(kMaxVariantDepth));
  return values;
}

}  // namespace

TEST(BrokerMarshal, EveryValueRoundTripsExactly) {
  for (const ComVariant& value : EveryKindOfValue()) {
    ComVariant result;
    ASSERT_EQ(RoundTrip(value.Get(), result.GetAddress()), S_OK) << Describe(value.Get());
    EXPECT_TRUE(StrictlyEqual(value.Get(), result.Get()))
        << Describe(value.Get()) << " came back as " << Describe(result.Get());
    // The same value as the change detection sees it.
    EXPECT_EQ(VariantEqual(value.Get(), result.Get()), VariantEqual(value.Get(), value.Get()))
        << Describe(value.Get());
  }
}

TEST(BrokerMarshal, ValuesThatCannotTravelAreRefused) {
  // Values this platform never holds, as raw VARIANTs that own nothing.
  auto raw = [](VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
  };
  // A VT_I4 array that claims to hold strings (a copy that shares the array, not owning it).
  ComVariant numbers = Arr(VT_I4, {I4(1)});
  VARIANT mislabelled = numbers.Get();
  mislabelled.vt = VT_ARRAY | VT_BSTR;
  ComVariant deep = Nested(kMaxVariantDepth + 1);
  struct Case {
    const char* name;
    VARIANT value;
    HRESULT expected;
  };
  const Case cases[] = {
      {"VT_I8", raw(VT_I8), DISP_E_BADVARTYPE},
      {"VT_UNKNOWN", raw(VT_UNKNOWN), DISP_E_BADVARTYPE},
      {"VT_BYREF|VT_I4", raw(VT_BYREF | VT_I4), DISP_E_BADVARTYPE},
      {"VT_ARRAY|VT_EMPTY", raw(VT_ARRAY | VT_EMPTY), DISP_E_BADVARTYPE},
      {"mislabelled array", mislabelled, DISP_E_BADVARTYPE},
      {"nested too deep", deep.Get(), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    capnp::MallocMessageBuilder builder;
    EXPECT_EQ(VariantToWire(c.value, builder.initRoot<broker_wire::Variant>()), c.expected)
        << c.name;
  }
}

TEST(BrokerMarshal, WireValuesThatCannotBeHeldAreRefused) {
  struct Case {
    const char* name;
    void (*build)(broker_wire::Variant::Builder);
    HRESULT expected;
  };
  const Case cases[] = {
      {"null array of VT_I8", [](auto v) { v.setNullArray(VT_I8); }, DISP_E_BADVARTYPE},
      {"null array of VT_EMPTY", [](auto v) { v.setNullArray(VT_EMPTY); }, DISP_E_BADVARTYPE},
      {"null array of arrays", [](auto v) { v.setNullArray(VT_ARRAY | VT_I4); },
       DISP_E_BADVARTYPE},
      {"upper bound past LONG",
       [](auto v) {
         auto array = v.initArray();
         array.setLowerBound(INT32_MAX);
         array.initI4(2);
       },
       E_INVALIDARG},
      {"nested too deep",
       [](auto v) {
         for (int i = 0; i <= kMaxVariantDepth; ++i) {
           v = v.initArray().initVariant(1)[0];
         }
         v.setI4(1);
       },
       E_INVALIDARG},
      {"element that fails inside a variant array",
       [](auto v) {
         auto list = v.initArray().initVariant(3);
         list[0].initBstr().setText(kj::StringPtr("ok").asBytes());
         list[1].setNullArray(VT_UNKNOWN);
         list[2].setI4(3);
       },
       DISP_E_BADVARTYPE},
  };
  for (const Case& c : cases) {
    capnp::MallocMessageBuilder builder;
    c.build(builder.initRoot<broker_wire::Variant>());
    VARIANT result;
    EXPECT_EQ(VariantFromWire(builder.getRoot<broker_wire::Variant>().asReader(), &result),
              c.expected)
        << c.name;
    EXPECT_EQ(result.vt, VT_EMPTY) << c.name;
  }
}

TEST(BrokerMarshal, MemoryRunningOutLeavesNothingBehind) {
  // An array of strings needs the descriptor, the data and one allocation per string: fail each
  // in turn, and the value decodes cleanly or not at all.
  ComVariant value = Arr(VT_VARIANT, {Str(u"a"), Arr(VT_BSTR, {Str(u"b"), Str(u"c")})});
  capnp::MallocMessageBuilder builder;
  ASSERT_EQ(VariantToWire(value.Get(), builder.initRoot<broker_wire::Variant>()), S_OK);
  auto wire = builder.getRoot<broker_wire::Variant>().asReader();
  for (size_t succeed = 0;; ++succeed) {
    VARIANT result;
    HRESULT hr;
    {
      ScopedAllocationFailure failure(succeed, 1);
      hr = VariantFromWire(wire, &result);
    }
    if (SUCCEEDED(hr)) {
      EXPECT_TRUE(StrictlyEqual(value.Get(), result));
      (void)VariantClear(&result);
      break;
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << succeed;
    EXPECT_EQ(result.vt, VT_EMPTY);
  }
}

TEST(BrokerMarshal, StringsKeepNullApartFromEmpty) {
  struct Case {
    const char* name;
    BSTR text;
  };
  BStr empty(SysAllocStringLen(u"", 0));
  BStr text(SysAllocString(u"Tag.Value"));
  const Case cases[] = {{"null", nullptr}, {"empty", empty.Get()}, {"text", text.Get()}};
  for (const Case& c : cases) {
    capnp::MallocMessageBuilder builder;
    BStrToWire(c.text, builder.initRoot<broker_wire::BStr>());
    BStr result;
    ASSERT_EQ(BStrFromWire(builder.getRoot<broker_wire::BStr>().asReader(),
                           result.ReleaseAndGetAddressOf()),
              S_OK);
    EXPECT_EQ(result.Get() == nullptr, c.text == nullptr) << c.name;
    EXPECT_EQ(result.View(), BStrView(c.text)) << c.name;
  }
}

TEST(BrokerMarshal, GuidsAndTimesRoundTrip) {
  const GUID guids[] = {GUID_NULL, IID_IUnknown,
                        {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}},
                        {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
  for (const GUID& guid : guids) {
    capnp::MallocMessageBuilder builder;
    GuidToWire(guid, builder.initRoot<broker_wire::Guid>());
    EXPECT_EQ(GuidFromWire(builder.getRoot<broker_wire::Guid>().asReader()), guid)
        << GuidToString(guid);
  }
  // Data4 reads in registry order in the wire field.
  capnp::MallocMessageBuilder builder;
  GuidToWire(guids[2], builder.initRoot<broker_wire::Guid>());
  EXPECT_EQ(builder.getRoot<broker_wire::Guid>().getData4(), 0xFEDCBA9876543210ull);

  for (ULONGLONG ticks : {ULONGLONG{0}, ULONGLONG{1}, kUnixEpochTicks, ~ULONGLONG{0}}) {
    EXPECT_EQ(FileTimeFromWire(FileTimeToWire(TicksToFileTime(ticks))), TicksToFileTime(ticks));
  }
}
