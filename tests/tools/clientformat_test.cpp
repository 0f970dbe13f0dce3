// How the client writes values, times, qualities and types: JSON that every reader takes (no
// NaN, exact currency and decimal digits, arrays element by element), ISO 8601 times on both
// sides of 1970, quality words in words, and the --type names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/com/olestr.h"
#include "platform/com/vardate.h"
#include "runtimelib/opcda.h"
#include "tests/tools/clienttest.h"
#include "tools/client/clientformat.h"

namespace zvclient {
namespace {

// Begins with VariantInit so the variant starts empty, then sets only the type; each caller fills
// the matching union member. VT_EMPTY is used as is and must format as null in JSON and as empty
// text.
VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

ComVariant Real(double value) {
  VARIANT v = Make(VT_R8);
  v.dblVal = value;
  return ComVariant(v);
}

// Allocates the string with SysAllocString and hands the variant to a ComVariant, so the
// quote-escaping case has a real BSTR.
ComVariant Text(const char16_t* text) {
  VARIANT v = Make(VT_BSTR);
  v.bstrVal = SysAllocString(text);
  return ComVariant(v);
}

// An array parsed the way the server reads initial values ("[1, 2]").
ComVariant Array(const char16_t* text, VARTYPE element) {
  // Goes through the server's own initial-value parser with VT_ARRAY set on the element type. A
  // parse failure fails the test, but the possibly empty value is still returned.
  ComVariant value;
  EXPECT_EQ(ParseInitialValue(text, static_cast<VARTYPE>(VT_ARRAY | element), value.GetAddress()),
            S_OK);
  return value;
}

TEST(ClientFormat, JsonStringsEscapeWhatJsonRequires) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"Grüße €", "\"Grüße €\""},  // UTF-8 passes as it is
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
  // Fields keep the order they were added in. AddRaw inserts its text without quotes, which is how
  // nested JSON such as arrays gets in.
  EXPECT_EQ(JsonObject().Add("a", "x").Add("n", -3LL).Add("b", true).AddRaw("z", "null").Text(),
            "{\"a\":\"x\",\"n\":-3,\"b\":true,\"z\":null}");
}

TEST(ClientFormat, ValuesKeepTheirKindInJson) {
  VARIANT i2 = Make(VT_I2);
  i2.iVal = -5;
  VARIANT ui4 = Make(VT_UI4);
  ui4.ulVal = 4294967295u;
  VARIANT r4 = Make(VT_R4);
  r4.fltVal = 0.1f;
  VARIANT yes = Make(VT_BOOL);
  yes.boolVal = VARIANT_TRUE;
  VARIANT cy = Make(VT_CY);
  // Currency is an integer scaled by 10000: -12345678 / 10000 = -1234.5678. JSON writes it as a
  // string to keep every digit.
  cy.cyVal.int64 = -12345678;  // -1234.5678
  VARIANT error = Make(VT_ERROR);
  error.scode = OPC_E_BADTYPE;
  ComVariant decimal;
  // Twenty-one significant digits are more than a double holds. The decimal therefore also goes
  // out as a JSON string.
  ASSERT_EQ(ParseInitialValue(u"12345678901234567890.5", VT_DECIMAL, decimal.GetAddress()), S_OK);
  VARIANT date = Make(VT_DATE);
  ASSERT_TRUE(TextToDate(u"2026-12-13 12:43:17", &date.date));

  const double inf = std::numeric_limits<double>::infinity();
  const ComVariant quoted = Text(u"say \"hi\"");
  // NaN and both infinities have no JSON form, so they must become null there. Their text form
  // keeps the words nan, inf and -inf.
  const ComVariant half = Real(2.5), nan = Real(std::nan("")), plus = Real(inf), minus = Real(-inf);
  const struct {
    VARIANT value;
    std::string json, text;
  } cases[] = {
      {Make(VT_EMPTY), "null", ""},
      {i2, "-5", "-5"},
      {ui4, "4294967295", "4294967295"},
      {r4, "0.1", "0.1"},  // the float's shortest text, not 0.100000001
      {half.Get(), "2.5", "2.5"},
      {nan.Get(), "null", "nan"},
      {plus.Get(), "null", "inf"},
      {minus.Get(), "null", "-inf"},
      {yes, "true", "true"},
      {quoted.Get(), "\"say \\\"hi\\\"\"", "say \"hi\""},
      {cy, "\"-1234.5678\"", "-1234.5678"},
      {decimal.Get(), "\"12345678901234567890.5\"", "12345678901234567890.5"},
      {date, "\"2026-12-13T12:43:17.000Z\"", "2026-12-13T12:43:17.000Z"},
      {error, "\"0xc0040004\"", "0xc0040004"},
  };
  // Every value is checked in both output forms. SCOPED_TRACE labels a failure with the type's
  // name.
  for (const auto& c : cases) {
    SCOPED_TRACE(VarTypeName(c.value.vt));
    EXPECT_EQ(ValueToJson(c.value), c.json);
    EXPECT_EQ(ValueToText(c.value), c.text);
  }
}

TEST(ClientFormat, ArraysAreJsonArraysOfTheirElements) {
  const ComVariant reals = Array(u"[1.5, 0, -2]", VT_R8);
  EXPECT_EQ(ValueToJson(reals.Get()), "[1.5,0,-2]");
  EXPECT_EQ(ValueToText(reals.Get()), "[1.5, 0, -2]");
  // The quoted element keeps its comma instead of splitting on it. The text form shows string
  // elements in quotes.
  const ComVariant texts = Array(u"[a, \"b,c\"]", VT_BSTR);
  EXPECT_EQ(ValueToJson(texts.Get()), "[\"a\",\"b,c\"]");
  EXPECT_EQ(ValueToText(texts.Get()), "[\"a\", \"b,c\"]");
  EXPECT_EQ(ValueToJson(Array(u"[]", VT_I4).Get()), "[]");

  // A NaN inside an array is null too: the line stays JSON.
  ComVariant nan = Array(u"[1, 2]", VT_R8);
  // Index 1 is the second element, since the parsed array is zero-based; it becomes NaN. That is
  // why the JSON reads [1,null].
  LONG index = 1;
  const double value = std::nan("");
  ASSERT_EQ(SafeArrayPutElement(nan.Get().parray, &index, &value), S_OK);
  EXPECT_EQ(ValueToJson(nan.Get()), "[1,null]");

  std::string error;
  std::vector<toolstest::JsonRecord> records;
  // ParseJsonLines uses python3's json module, which refuses NaN, so passing proves the line is
  // valid JSON. The array field's text comes back in python's spacing, "[1, null]".
  ASSERT_TRUE(toolstest::ParseJsonLines(
      JsonObject().AddRaw("a", ValueToJson(nan.Get())).AddRaw("t", ValueToJson(texts.Get())).Text() + "\n",
      &records, &error))
      << error;
  EXPECT_EQ(records.at(0).at("a").text, "[1, null]");
}

TEST(ClientFormat, TimesAreIsoUtcOnBothSidesOf1970) {
  // Turns Unix milliseconds into FILETIME ticks as kUnixEpochTicks + ms * kFileTimeTicksPerMs. A
  // negative ms lands before 1970, so -1 gives 1969-12-31T23:59:59.999Z.
  auto at = [](long long unixMs) {
    return TicksToFileTime(static_cast<ULONGLONG>(
        static_cast<long long>(kUnixEpochTicks) + unixMs * static_cast<long long>(kFileTimeTicksPerMs)));
  };
  EXPECT_EQ(IsoTime(at(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoTime(at(1709251199999)), "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(IsoTime(at(-1)), "1969-12-31T23:59:59.999Z");
  // Tick 0 is the FILETIME origin in 1601. IsoTime prints it, but TimeToJson treats it as no time
  // at all.
  EXPECT_EQ(IsoTime(TicksToFileTime(0)), "1601-01-01T00:00:00.000Z");
  EXPECT_EQ(TimeToJson(TicksToFileTime(0)), "null") << "the zero time is no time";
  EXPECT_EQ(TimeToJson(at(0)), "\"1970-01-01T00:00:00.000Z\"");
}

// These bytes follow the OPC quality layout: two quality bits, four substatus bits, two limit
// bits. For example, 0x45 is 01 0001 01, meaning Uncertain, substatus 1 (Last Usable Value), limit
// 1 (Low).
TEST(ClientFormat, QualitiesInWords) {
  const struct {
    WORD quality;
    const char* text;
  } cases[] = {
      {0xC0, "Good"},
      {0xD8, "Good, Local Override"},
      {0x00, "Bad"},
      {0x18, "Bad, Comm Failure"},
      {0x1C, "Bad, Out of Service"},
      {0x04, "Bad, Config Error"},
      {0x03, "Bad, Constant"},
      {0x45, "Uncertain, Last Usable Value, Low"},
      {0x56, "Uncertain, EU Units Exceeded, High"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualityText(c.quality), c.text) << c.quality;
}

// Names match case-insensitively, with or without VT_, and a trailing [] adds VT_ARRAY. Numbers
// are taken as VARTYPEs: 8195 is 0x2000 | 3, an I4 array. EMPTY, I8 and 99 are refused.
TEST(ClientFormat, TypesByNameOrNumber) {
  const struct {
    const char* text;
    bool ok;
    VARTYPE vt;
  } cases[] = {
      {"R8", true, VT_R8},       {"r8", true, VT_R8},      {"VT_I2", true, VT_I2},
      {"vt_bstr", true, VT_BSTR}, {"R4[]", true, VT_ARRAY | VT_R4}, {"5", true, VT_R8},
      {"8195", true, VT_ARRAY | VT_I4},
      {"Bogus", false, 0},       {"", false, 0},           {"EMPTY", false, 0},
      {"I8", false, 0},          {"99", false, 0},         {"[]", false, 0},
  };
  for (const auto& c : cases) {
    VARTYPE vt = 0;
    EXPECT_EQ(ParseVarType(c.text, &vt), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(vt, c.vt) << c.text;
    }
  }
  EXPECT_EQ(VarTypeName(VT_ARRAY | VT_R4), "R4[]");
  EXPECT_EQ(VarTypeName(VT_UI2), "UI2");
  // A flag the names do not cover falls back to the decimal number: VT_BYREF 16384 + VT_I2 2 =
  // 16386.
  EXPECT_EQ(VarTypeName(VT_BYREF | VT_I2), "16386");
}

}  // namespace
}  // namespace zvclient
