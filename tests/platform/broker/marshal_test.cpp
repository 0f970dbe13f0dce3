/*
 * Tests the broker's conversion between COM values (VARIANT, BSTR, GUID, FILETIME) and Cap'n Proto
 * wire structs. RoundTrip encodes, flattens the message to words and decodes through a
 * FlatArrayMessageReader, so decoding sees exactly what the wire would carry. The cases cover
 * exact round trips of every sample value, refusals in both directions with specific HRESULTs,
 * injected allocation failures, null versus empty strings, GUID byte order, and time extremes.
 */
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
#include "tests/platform/broker/wire_values.h"

using namespace wire_values;

namespace {

// Encodes `value` into a message, flattens it to words as the wire carries it, and decodes it.
HRESULT RoundTrip(const VARIANT& value, VARIANT* result) {
  capnp::MallocMessageBuilder builder;
  // An encoding failure is returned before anything is flattened, so result is left untouched.
  HRESULT hr = VariantToWire(value, builder.initRoot<broker_wire::Variant>());
  if (FAILED(hr)) return hr;
  kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
  capnp::FlatArrayMessageReader reader(words);
  return VariantFromWire(reader.getRoot<broker_wire::Variant>(), result);
}

}  // namespace

TEST(BrokerMarshal, EveryValueRoundTripsExactly) {
  for (const ComVariant& value : EveryKindOfValue()) {
    ComVariant result;
    // ASSERT stops at the first value that fails to decode; Describe names it in the message.
    ASSERT_EQ(RoundTrip(value.Get(), result.GetAddress()), S_OK) << Describe(value.Get());
    // StrictlyEqual checks type and bits. The VariantEqual check requires the copy to compare to
    // the original just as the original compares to itself, so a value VariantEqual finds unequal
    // to itself must stay so.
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
    // VariantInit and then setting only vt gives a value with no payload, so nothing needs
    // freeing.
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
  };
  // A VT_I4 array that claims to hold strings (a copy that shares the array, not owning it).
  ComVariant numbers = Arr(VT_I4, {I4(1)});
  // A shallow copy that is never cleared: numbers stays the array's only owner, and only the label
  // changes, so the encoder meets VT_I4 data marked as strings.
  VARIANT mislabelled = numbers.Get();
  mislabelled.vt = VT_ARRAY | VT_BSTR;
  // One level past the limit gives E_INVALIDARG, unlike the bad-type cases.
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
      {"null array of arrays", [](auto v) { v.setNullArray(VT_ARRAY | VT_I4); }, DISP_E_BADVARTYPE},
      {"upper bound past LONG",
       [](auto v) {
         auto array = v.initArray();
         // Upper bound = lower + count - 1 = INT32_MAX + 2 - 1, one past what a LONG holds.
         array.setLowerBound(INT32_MAX);
         array.initI4(2);
       },
       E_INVALIDARG},
      {"nested too deep",
       [](auto v) {
         // Runs kMaxVariantDepth + 1 times, each pass wrapping the next value in a one-element
         // variant array, so the I4 ends up one level deeper than allowed.
         for (int i = 0; i <= kMaxVariantDepth; ++i) {
           v = v.initArray().initVariant(1)[0];
         }
         v.setI4(1);
       },
       E_INVALIDARG},
      {"element that fails inside a variant array",
       [](auto v) {
         // The BSTR in element 0 is decoded before element 1 fails, so passing the VT_EMPTY check
         // means the decoder freed what it had built.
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
    // result is never initialised before the call, so this holds only if the decoder sets VT_EMPTY
    // on every failure.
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
  // Each pass lets one more allocation through before the injected failure; every pass short of
  // the full count must fail with E_OUTOFMEMORY and an empty result, and the first success ends
  // the loop.
  for (size_t succeed = 0;; ++succeed) {
    VARIANT result;
    HRESULT hr;
    {
      // The inner scope confines the failure to the decode, so the checks and VariantClear
      // allocate normally.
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
  // SysAllocStringLen with length 0 gives a non-null BSTR with no characters, which must stay
  // apart from nullptr.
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
    // Null and empty both have no characters, so only this pointer check tells them apart; the
    // next line checks the content.
    EXPECT_EQ(result.Get() == nullptr, c.text == nullptr) << c.name;
    EXPECT_EQ(result.View(), BStrView(c.text)) << c.name;
  }
}

TEST(BrokerMarshal, GuidsAndTimesRoundTrip) {
  const GUID guids[] = {
      GUID_NULL,
      IID_IUnknown,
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
  // The Data4 bytes FE DC BA 98 76 54 32 10 are packed with the first byte as the most
  // significant.
  EXPECT_EQ(builder.getRoot<broker_wire::Guid>().getData4(), 0xFEDCBA9876543210ull);

  // Zero, one, the Unix epoch and all 64 bits set test both ends of the tick range through both
  // conversions.
  for (ULONGLONG ticks : {ULONGLONG{0}, ULONGLONG{1}, kUnixEpochTicks, ~ULONGLONG{0}}) {
    EXPECT_EQ(FileTimeFromWire(FileTimeToWire(TicksToFileTime(ticks))), TicksToFileTime(ticks));
  }
}
