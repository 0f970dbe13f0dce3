/*
 * Tests VariantChangeTypeEx and its relatives against a table of conversions, then covers argument
 * checks, array element handling and injected allocation failures. It also checks agreement with
 * VariantCanChangeType, a locale flag that turns true into 1, and ParseInitialValue. Values come
 * from the test_values builders and are compared with VariantEqual. A failed conversion must leave
 * the destination unchanged. A result must be the same whether it goes into another VARIANT or
 * back into the source, so CheckRow runs every row both ways.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "tests/platform/com/variant_values.h"

using namespace test_values;

namespace {

// NaN: integer, currency, decimal and date targets refuse it with DISP_E_OVERFLOW, while VT_R4
// keeps it, VT_BOOL reads it as true and VT_BSTR prints 1.#QNAN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity overflows integer, VT_R4 and VT_DECIMAL targets, and prints as 1.#INF or -1.#INF.
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a conversion must give: a value of the target type, or a failure code.
struct Expect {
  // The expected code; value is compared only when it is a success code.
  HRESULT hr;
  ComVariant value;
};
// Is and Fails build the two kinds of expectation, and a failure carries an empty ComVariant.
Expect Is(ComVariant value) { return Expect{S_OK, std::move(value)}; }
Expect Fails(HRESULT hr) { return Expect{hr, ComVariant()}; }

struct Row {
  ComVariant source;
  VARTYPE target;
  Expect expect;
  // Conversion flags such as VARIANT_ALPHABOOL; most rows use 0.
  USHORT flags = 0;
};

// Runs one row two ways: into another VARIANT that holds a string (freed on success, kept on
// failure), and in place.
void CheckRow(const Row& row, size_t index) {
  // Names the row index, source and target in every failure message.
  const std::string context = "row " + std::to_string(index) + ": " +
                              Describe(row.source.Get()) + " -> " + TypeName(row.target);
  // The destination starts as a string. A success shows that string replaced, and a failure shows
  // it kept.
  ComVariant dest = Str(u"previous");
  HRESULT hr = VariantChangeTypeEx(dest.GetAddress(), &row.source.Get(), LOCALE_SYSTEM_DEFAULT,
                                   row.flags, row.target);
  // Codes are compared as text so a mismatch prints both names.
  EXPECT_EQ(HResultToString(hr), HResultToString(row.expect.hr)) << context;
  if (SUCCEEDED(row.expect.hr)) {
    EXPECT_EQ(dest.Type(), row.target) << context;
    EXPECT_TRUE(VariantEqual(dest.Get(), row.expect.value.Get()))
        << context << "\n  got      " << Describe(dest.Get()) << "\n  expected "
        << Describe(row.expect.value.Get());
  } else {
    // On failure the destination must still be exactly "previous".
    EXPECT_TRUE(VariantEqual(dest.Get(), Str(u"previous").Get())) << context;
  }

  ComVariant inPlace;
  // The in-place run works on a copy, so the row's own source stays untouched.
  ASSERT_EQ(inPlace.CopyFrom(row.source.Get()), S_OK) << context;
  // Source and destination are the same VARIANT. LOCALE_NEUTRAL stands in for
  // LOCALE_SYSTEM_DEFAULT, which the locale test below expects to give the same results.
  hr = VariantChangeTypeEx(inPlace.GetAddress(), inPlace.GetAddress(), LOCALE_NEUTRAL,
                           row.flags, row.target);
  EXPECT_EQ(HResultToString(hr), HResultToString(row.expect.hr)) << context << " (in place)";
  // A failed in-place conversion must leave the source value as it was.
  const VARIANT& expected = SUCCEEDED(row.expect.hr) ? row.expect.value.Get() : row.source.Get();
  EXPECT_TRUE(VariantEqual(inPlace.Get(), expected))
      << context << " (in place)\n  got " << Describe(inPlace.Get());
}

// The largest DECIMAL: 2^96 − 1.
ComVariant DecMax(bool negative = false) {
  // Dec takes the low 64 bits, the scale, the sign and the high 32 bits, so this sets all 96
  // mantissa bits at scale 0.
  return Dec(0xFFFFFFFFFFFFFFFFull, 0, negative, 0xFFFFFFFF);
}

}  // namespace

TEST(VariantChangeType, ConversionMatrix) {
  // Currency holds the value times 10000: Cy(25000) is 2.5 and becomes 2, Cy(15001) is 1.5001 and
  // becomes 2, and I4(5) becomes Cy(50000). A real becomes currency through its shortest decimal,
  // so 0.00015 is a tie at four decimals and rounds to Cy(2). Dec(42949672945, 1) is 4294967294.5,
  // which rounds to the even 4294967294. A scale of 29 is refused with E_INVALIDARG.
  const Row rows[] = {
      // VT_EMPTY and VT_NULL.
      {Empty(), VT_I4, Is(I4(0))},
      {Empty(), VT_UI1, Is(UI1(0))},
      {Empty(), VT_R8, Is(R8(0.0))},
      {Empty(), VT_CY, Is(Cy(0))},
      {Empty(), VT_DATE, Is(Date(0.0))},
      {Empty(), VT_BOOL, Is(Bool(false))},
      {Empty(), VT_DECIMAL, Is(Dec(0, 0))},
      {Empty(), VT_BSTR, Is(Str(u""))},
      {Empty(), VT_NULL, Is(Null())},
      {Empty(), VT_ERROR, Fails(DISP_E_TYPEMISMATCH)},
      {Null(), VT_NULL, Is(Null())},
      {Null(), VT_EMPTY, Fails(DISP_E_TYPEMISMATCH)},
      {Null(), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Null(), VT_BSTR, Fails(DISP_E_TYPEMISMATCH)},
      {Null(), VT_BOOL, Fails(DISP_E_TYPEMISMATCH)},
      {I4(7), VT_EMPTY, Is(Empty())},
      {Str(u"x"), VT_EMPTY, Is(Empty())},
      {Str(u"x"), VT_NULL, Is(Null())},
      {Dec(15, 1), VT_NULL, Is(Null())},

      // VT_ERROR, VT_VARIANT and types this platform does not hold.
      {Error(E_FAIL), VT_ERROR, Is(Error(E_FAIL))},
      {Error(E_FAIL), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Error(E_FAIL), VT_BSTR, Fails(DISP_E_TYPEMISMATCH)},
      {Error(E_FAIL), VT_EMPTY, Fails(DISP_E_TYPEMISMATCH)},
      {Error(E_FAIL), VT_NULL, Fails(DISP_E_TYPEMISMATCH)},
      {I4(5), VT_ERROR, Fails(DISP_E_TYPEMISMATCH)},
      {I4(5), VT_VARIANT, Fails(DISP_E_TYPEMISMATCH)},
      {I4(5), VT_I8, Fails(DISP_E_BADVARTYPE)},
      {I4(5), VT_UI8, Fails(DISP_E_BADVARTYPE)},
      {I4(5), VT_UNKNOWN, Fails(DISP_E_BADVARTYPE)},
      {I4(5), VT_DISPATCH, Fails(DISP_E_BADVARTYPE)},
      {I4(5), VT_I4 | VT_VECTOR, Fails(DISP_E_BADVARTYPE)},
      {I4(5), VT_I4 | VT_BYREF, Fails(DISP_E_BADVARTYPE)},
      {I4(5), 15, Fails(DISP_E_BADVARTYPE)},

      // Integers among themselves: range checks.
      {I4(127), VT_I1, Is(I1(127))},
      {I4(128), VT_I1, Fails(DISP_E_OVERFLOW)},
      {I4(-128), VT_I1, Is(I1(-128))},
      {I4(-129), VT_I1, Fails(DISP_E_OVERFLOW)},
      {I2(-1), VT_UI1, Fails(DISP_E_OVERFLOW)},
      {UI1(200), VT_I1, Fails(DISP_E_OVERFLOW)},
      {UI2(40000), VT_I2, Fails(DISP_E_OVERFLOW)},
      {I4(65535), VT_UI2, Is(UI2(65535))},
      {I4(65536), VT_UI2, Fails(DISP_E_OVERFLOW)},
      {I4(-1), VT_UI4, Fails(DISP_E_OVERFLOW)},
      {UI4(4294967295u), VT_I4, Fails(DISP_E_OVERFLOW)},
      {UI4(4294967295u), VT_UINT, Is(UInt(4294967295u))},
      {UI4(2147483647u), VT_INT, Is(Int(2147483647))},
      {Int(-5), VT_I2, Is(I2(-5))},
      {I4(16777217), VT_R4, Is(R4(16777216.0f))},
      {I2(-5), VT_R8, Is(R8(-5.0))},
      {UI4(4294967295u), VT_R8, Is(R8(4294967295.0))},

      // Reals to integers: round half to even; NaN, infinities and range are overflow.
      {R8(2.5), VT_I4, Is(I4(2))},
      {R8(3.5), VT_I4, Is(I4(4))},
      {R8(-2.5), VT_I4, Is(I4(-2))},
      {R8(-3.5), VT_I4, Is(I4(-4))},
      {R8(2.4999999), VT_I2, Is(I2(2))},
      {R8(2.5000001), VT_I2, Is(I2(3))},
      {R4(0.5f), VT_UI1, Is(UI1(0))},
      {R4(1.5f), VT_UI1, Is(UI1(2))},
      {R8(-0.5), VT_UI1, Is(UI1(0))},
      {R8(-0.6), VT_UI1, Fails(DISP_E_OVERFLOW)},
      {R8(255.5), VT_UI1, Fails(DISP_E_OVERFLOW)},
      {R8(32767.5), VT_I2, Fails(DISP_E_OVERFLOW)},
      {R8(-32768.5), VT_I2, Is(I2(-32768))},
      {R8(2147483647.4), VT_I4, Is(I4(2147483647))},
      {R8(2147483647.5), VT_I4, Fails(DISP_E_OVERFLOW)},
      {R8(-2147483648.5), VT_I4, Is(I4(-2147483647 - 1))},
      {R8(4294967295.0), VT_UI4, Is(UI4(4294967295u))},
      {R8(1e300), VT_I4, Fails(DISP_E_OVERFLOW)},
      {R8(kNaN), VT_I4, Fails(DISP_E_OVERFLOW)},
      {R8(kInf), VT_I2, Fails(DISP_E_OVERFLOW)},
      {Date(45000.0), VT_I2, Fails(DISP_E_OVERFLOW)},
      {Str(u"255"), VT_UI1, Is(UI1(255))},
      {Str(u"256"), VT_UI1, Fails(DISP_E_OVERFLOW)},
      {Str(u"-128"), VT_I1, Is(I1(-128))},
      {Dec(4294967295u, 0), VT_UI4, Is(UI4(4294967295u))},
      {Dec(4294967296u, 0), VT_UI4, Fails(DISP_E_OVERFLOW)},
      {Dec(42949672945u, 1), VT_UINT, Is(UInt(4294967294u))},  // 4294967294.5 to even
      {Dec(42949672955u, 1), VT_UINT, Fails(DISP_E_OVERFLOW)},  // 4294967295.5 to even
      {Date(45000.5), VT_I4, Is(I4(45000))},
      {Date(45001.5), VT_I4, Is(I4(45002))},

      // Reals among themselves.
      {R4(1.1f), VT_R8, Is(R8(static_cast<double>(1.1f)))},
      {R8(3.4e38), VT_R4, Is(R4(3.4e38f))},
      {R8(1e39), VT_R4, Fails(DISP_E_OVERFLOW)},
      {R8(-1e39), VT_R4, Fails(DISP_E_OVERFLOW)},
      {R8(kInf), VT_R4, Fails(DISP_E_OVERFLOW)},
      {R8(1e-50), VT_R4, Is(R4(0.0f))},
      {R8(kNaN), VT_R4, Is(R4(std::numeric_limits<float>::quiet_NaN()))},

      // Currency: exact to and from integers, text and decimals; half to even at 4 decimals.
      {I4(5), VT_CY, Is(Cy(50000))},
      {UI4(4294967295u), VT_CY, Is(Cy(42949672950000))},
      {Cy(25000), VT_I4, Is(I4(2))},
      {Cy(35000), VT_I4, Is(I4(4))},
      {Cy(-25000), VT_I4, Is(I4(-2))},
      {Cy(-35000), VT_I4, Is(I4(-4))},
      {Cy(15001), VT_I2, Is(I2(2))},
      {Cy(1280000), VT_I1, Fails(DISP_E_OVERFLOW)},
      {R8(1.23456789), VT_CY, Is(Cy(12346))},
      // A real stands for its shortest decimal: 0.00015 is a tie, although the double is
      // below it and 0.00015 × 10000 in double arithmetic is 1.4999999…
      {R8(0.00005), VT_CY, Is(Cy(0))},
      {R8(0.00015), VT_CY, Is(Cy(2))},
      {R8(0.00025), VT_CY, Is(Cy(2))},
      {R4(0.1f), VT_CY, Is(Cy(1000))},
      {R8(-922337203685477.5), VT_CY, Is(Cy(-9223372036854775000))},
      {R8(-1.5), VT_CY, Is(Cy(-15000))},
      {R8(922337203685477.0), VT_CY, Is(Cy(9223372036854770000))},
      {R8(1e15), VT_CY, Fails(DISP_E_OVERFLOW)},
      {R8(kNaN), VT_CY, Fails(DISP_E_OVERFLOW)},
      {Str(u"1.23445"), VT_CY, Is(Cy(12344))},
      {Str(u"1.23455"), VT_CY, Is(Cy(12346))},
      {Str(u"922337203685477.5807"), VT_CY, Is(Cy(std::numeric_limits<LONGLONG>::max()))},
      {Str(u"922337203685477.5808"), VT_CY, Fails(DISP_E_OVERFLOW)},
      {Str(u"-922337203685477.5808"), VT_CY, Is(Cy(std::numeric_limits<LONGLONG>::min()))},
      {Dec(123455, 5), VT_CY, Is(Cy(12346))},
      {Dec(123445, 5, true), VT_CY, Is(Cy(-12344))},
      {Cy(1), VT_R8, Is(R8(0.0001))},
      {Cy(12345), VT_R4, Is(R4(1.2345f))},
      {Cy(-12345), VT_DECIMAL, Is(Dec(12345, 4, true))},
      {Cy(123456), VT_BSTR, Is(Str(u"12.3456"))},
      {Cy(125000), VT_BSTR, Is(Str(u"12.5"))},
      {Cy(10000), VT_BSTR, Is(Str(u"1"))},
      {Cy(-1), VT_BSTR, Is(Str(u"-0.0001"))},
      {Cy(std::numeric_limits<LONGLONG>::min()), VT_BSTR, Is(Str(u"-922337203685477.5808"))},

      // Decimal: exact with integers and text; 15 (VT_R8) or 7 (VT_R4) digits from reals.
      {I4(-42), VT_DECIMAL, Is(Dec(42, 0, true))},
      {UI4(4294967295u), VT_DECIMAL, Is(Dec(4294967295u, 0))},
      {R8(0.1), VT_DECIMAL, Is(Dec(1, 1))},
      {R8(1.0 / 3.0), VT_DECIMAL, Is(Dec(333333333333333ull, 15))},
      {R4(0.1f), VT_DECIMAL, Is(Dec(1, 1))},
      {R8(-2.5), VT_DECIMAL, Is(Dec(25, 1, true))},
      {R8(1e28), VT_DECIMAL, Is(Dec(0x3E25026110000000ull, 0, false, 0x204FCE5E))},
      {R8(1e29), VT_DECIMAL, Fails(DISP_E_OVERFLOW)},
      {R8(kNaN), VT_DECIMAL, Fails(DISP_E_OVERFLOW)},
      {Date(1.5), VT_DECIMAL, Is(Dec(15, 1))},
      {Dec(25, 1), VT_I4, Is(I4(2))},
      {Dec(35, 1), VT_I4, Is(I4(4))},
      {Dec(25, 1, true), VT_I4, Is(I4(-2))},
      {Dec(200, 0), VT_I1, Fails(DISP_E_OVERFLOW)},
      {Dec(1, 1), VT_R8, Is(R8(0.1))},
      {DecMax(), VT_R8, Is(R8(79228162514264337593543950335.0))},
      {DecMax(true), VT_I4, Fails(DISP_E_OVERFLOW)},
      {Dec(0, 3, true), VT_BOOL, Is(Bool(false))},
      {Dec(150, 2), VT_BSTR, Is(Str(u"1.5"))},
      {Dec(1, 3, true), VT_BSTR, Is(Str(u"-0.001"))},
      {Dec(0, 2, true), VT_BSTR, Is(Str(u"0"))},
      {Dec(1, 28), VT_BSTR, Is(Str(u"0.0000000000000000000000000001"))},
      {DecMax(true), VT_BSTR, Is(Str(u"-79228162514264337593543950335"))},
      {Dec(1, 29), VT_BSTR, Fails(E_INVALIDARG)},
      {Dec(1, 29), VT_I4, Fails(E_INVALIDARG)},
      {Str(u"0.1"), VT_DECIMAL, Is(Dec(1, 1))},
      {Str(u"-1.50"), VT_DECIMAL, Is(Dec(15, 1, true))},
      {Str(u"1e-30"), VT_DECIMAL, Is(Dec(0, 0))},
      {Str(u"79228162514264337593543950335"), VT_DECIMAL, Is(DecMax())},
      {Str(u"79228162514264337593543950336"), VT_DECIMAL, Fails(DISP_E_OVERFLOW)},
      // More digits than fit: as many fraction digits as 96 bits hold, half to even.
      {Str(u"7.9228162514264337593543950335"), VT_DECIMAL,
       Is(Dec(0xFFFFFFFFFFFFFFFFull, 28, false, 0xFFFFFFFF))},
      {Str(u"7.9228162514264337593543950336"), VT_DECIMAL,
       Is(Dec(0x999999999999999Aull, 27, false, 0x19999999))},

      // Booleans: true is −1, any non-zero number is true.
      {Bool(true), VT_I4, Is(I4(-1))},
      {Bool(true), VT_I1, Is(I1(-1))},
      {Bool(true), VT_UI1, Is(UI1(255))},
      {Bool(true), VT_UI2, Is(UI2(65535))},
      {Bool(true), VT_UI4, Is(UI4(4294967295u))},
      {Bool(true), VT_R8, Is(R8(-1.0))},
      {Bool(true), VT_CY, Is(Cy(-10000))},
      {Bool(true), VT_DECIMAL, Is(Dec(1, 0, true))},
      {Bool(true), VT_DATE, Is(Date(-1.0))},
      {Bool(false), VT_R4, Is(R4(0.0f))},
      {Bool(true), VT_BSTR, Is(Str(u"-1"))},
      {Bool(false), VT_BSTR, Is(Str(u"0"))},
      {Bool(true), VT_BSTR, Is(Str(u"True")), VARIANT_ALPHABOOL},
      {Bool(false), VT_BSTR, Is(Str(u"False")), VARIANT_ALPHABOOL},
      {Bool(true), VT_BSTR, Is(Str(u"True")), VARIANT_LOCALBOOL},
      {Bool(true), VT_BSTR, Is(Str(u"-1")), VARIANT_NOVALUEPROP | VARIANT_NOUSEROVERRIDE},
      {I4(2), VT_BOOL, Is(Bool(true))},
      {I4(0), VT_BOOL, Is(Bool(false))},
      {UI1(255), VT_BOOL, Is(Bool(true))},
      {R8(0.1), VT_BOOL, Is(Bool(true))},
      {R8(kNaN), VT_BOOL, Is(Bool(true))},
      {R4(-0.0f), VT_BOOL, Is(Bool(false))},
      {Cy(1), VT_BOOL, Is(Bool(true))},
      {Date(0.5), VT_BOOL, Is(Bool(true))},
      {Str(u"True"), VT_BOOL, Is(Bool(true))},
      {Str(u"tRUE"), VT_BOOL, Is(Bool(true))},
      {Str(u"false"), VT_BOOL, Is(Bool(false))},
      {Str(u"#TRUE#"), VT_BOOL, Is(Bool(true))},
      {Str(u"#FALSE#"), VT_BOOL, Is(Bool(false))},
      {Str(u"0"), VT_BOOL, Is(Bool(false))},
      {Str(u"-1"), VT_BOOL, Is(Bool(true))},
      {Str(u" 2.5 "), VT_BOOL, Is(Bool(true))},
      {Str(u"yes"), VT_BOOL, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u""), VT_BOOL, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"1e400"), VT_BOOL, Fails(DISP_E_OVERFLOW)},
      {Str(u"True"), VT_I4, Fails(DISP_E_TYPEMISMATCH)},

      // Text to numbers in the invariant locale.
      {Str(u" 42 "), VT_I4, Is(I4(42))},
      {Str(u"+42"), VT_I4, Is(I4(42))},
      {Str(u"- 42"), VT_I2, Is(I2(-42))},
      {Str(u"\t-7\r\n"), VT_I1, Is(I1(-7))},
      {Str(u"1,234"), VT_I4, Is(I4(1234))},
      {Str(u"1,234.5"), VT_R8, Is(R8(1234.5))},
      {Str(u".5"), VT_R8, Is(R8(0.5))},
      {Str(u"5."), VT_R8, Is(R8(5.0))},
      {Str(u"-1.5E-3"), VT_R8, Is(R8(-0.0015))},
      {Str(u"1e3"), VT_I2, Is(I2(1000))},
      {Str(u"1.5e+1"), VT_I4, Is(I4(15))},
      {Str(u"2.5"), VT_I4, Is(I4(2))},
      {Str(u"3.5"), VT_I4, Is(I4(4))},
      {Str(u"-2.5"), VT_I4, Is(I4(-2))},
      {Str(u"2.50000000000000000001"), VT_I4, Is(I4(3))},
      {Str(u"-0.4"), VT_UI4, Is(UI4(0))},
      {Str(u"0.1"), VT_R8, Is(R8(0.1))},
      {Str(u"0.1"), VT_R4, Is(R4(0.1f))},
      {Str(u"4294967295"), VT_UI4, Is(UI4(4294967295u))},
      {Str(u"2147483648"), VT_I4, Fails(DISP_E_OVERFLOW)},
      {Str(u"1e10"), VT_I4, Fails(DISP_E_OVERFLOW)},
      {Str(u"-1"), VT_UI2, Fails(DISP_E_OVERFLOW)},
      {Str(u"1e400"), VT_R8, Fails(DISP_E_OVERFLOW)},
      {Str(u"1e-400"), VT_R8, Is(R8(0.0))},
      {Str(u"1e39"), VT_R4, Fails(DISP_E_OVERFLOW)},
      {Str(u"abc"), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u""), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"   "), VT_R8, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"-"), VT_R8, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"."), VT_R8, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"1.2.3"), VT_R8, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"1e"), VT_R8, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"e5"), VT_R8, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"--1"), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u",5"), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"1 2"), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"0x10"), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"1.#INF"), VT_R8, Fails(DISP_E_TYPEMISMATCH)},
      // The text ends at its first NUL, as the parsers read a zero-terminated string.
      {Str(WStringView(u"12\0xyz", 6)), VT_I4, Is(I4(12))},

      // Numbers to text.
      {I4(-42), VT_BSTR, Is(Str(u"-42"))},
      {I1(-128), VT_BSTR, Is(Str(u"-128"))},
      {UI4(4294967295u), VT_BSTR, Is(Str(u"4294967295"))},
      {R8(2.5), VT_BSTR, Is(Str(u"2.5"))},
      {R8(100.0), VT_BSTR, Is(Str(u"100"))},
      {R8(0.1), VT_BSTR, Is(Str(u"0.1"))},
      {R8(1.0 / 3.0), VT_BSTR, Is(Str(u"0.333333333333333"))},
      {R8(-2.0 / 3.0), VT_BSTR, Is(Str(u"-0.666666666666667"))},
      {R8(123456789012345.0), VT_BSTR, Is(Str(u"123456789012345"))},
      {R8(1234567890123456.0), VT_BSTR, Is(Str(u"1.23456789012346E+15"))},
      {R8(1e20), VT_BSTR, Is(Str(u"1E+20"))},
      {R8(1e-300), VT_BSTR, Is(Str(u"1E-300"))},
      {R8(0.0001), VT_BSTR, Is(Str(u"0.0001"))},
      {R8(0.00001), VT_BSTR, Is(Str(u"1E-05"))},
      {R8(-0.0), VT_BSTR, Is(Str(u"0"))},
      {R8(kInf), VT_BSTR, Is(Str(u"1.#INF"))},
      {R8(-kInf), VT_BSTR, Is(Str(u"-1.#INF"))},
      {R8(kNaN), VT_BSTR, Is(Str(u"1.#QNAN"))},
      {R4(0.1f), VT_BSTR, Is(Str(u"0.1"))},
      {R4(1.0f / 3.0f), VT_BSTR, Is(Str(u"0.3333333"))},
      {R4(16777216.0f), VT_BSTR, Is(Str(u"1.677722E+07"))},
      {R4(-1.5f), VT_BSTR, Is(Str(u"-1.5"))},

      // Dates: days since 1899-12-30, text in the invariant locale.
      {Date(45000.75), VT_BSTR, Is(Str(u"03/15/2023 18:00:00"))},
      {Date(45000.0), VT_BSTR, Is(Str(u"03/15/2023"))},
      {Date(0.75), VT_BSTR, Is(Str(u"18:00:00"))},
      {Date(0.0), VT_BSTR, Is(Str(u"00:00:00"))},
      {Date(1.0), VT_BSTR, Is(Str(u"12/31/1899"))},
      {Date(-1.25), VT_BSTR, Is(Str(u"12/29/1899 06:00:00"))},
      {Date(45000.999999), VT_BSTR, Is(Str(u"03/16/2023"))},
      {Date(-657434.0), VT_BSTR, Is(Str(u"01/01/0100"))},
      {Date(2958465.5), VT_BSTR, Is(Str(u"12/31/9999 12:00:00"))},
      {Date(3e6), VT_BSTR, Fails(E_INVALIDARG)},
      {Date(kNaN), VT_BSTR, Fails(E_INVALIDARG)},
      {Str(u"03/15/2023 18:00:00"), VT_DATE, Is(Date(45000.75))},
      {Str(u" 3/15/2023  6:00:00 PM "), VT_DATE, Is(Date(45000.75))},
      {Str(u"3-15-2023 6:00pm"), VT_DATE, Is(Date(45000.75))},
      {Str(u"6:00 PM 3/15/2023"), VT_DATE, Is(Date(45000.75))},
      {Str(u"2023-03-15"), VT_DATE, Is(Date(45000.0))},
      {Str(u"18:00"), VT_DATE, Is(Date(0.75))},
      {Str(u"12:00:00 AM"), VT_DATE, Is(Date(0.0))},
      {Str(u"12:00 PM"), VT_DATE, Is(Date(0.5))},
      {Str(u"12/29/1899 06:00:00"), VT_DATE, Is(Date(-1.25))},
      {Str(u"1/1/30"), VT_DATE, Is(Date(10959.0))},
      {Str(u"1/1/29"), VT_DATE, Is(Date(47119.0))},
      {Str(u"2/29/2024"), VT_DATE, Is(Date(45351.0))},
      {Str(u"2/29/2023"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"13/1/2023"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"1/1/99999"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"24:00"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"13:00 PM"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"10:60"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"3/15"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"3/15/2023 3/16/2023"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"45000"), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u""), VT_DATE, Fails(DISP_E_TYPEMISMATCH)},
      {Date(45000.75), VT_R8, Is(R8(45000.75))},
      {R8(45000.75), VT_DATE, Is(Date(45000.75))},
      {I4(45000), VT_DATE, Is(Date(45000.0))},
      {R8(-657434.5), VT_DATE, Is(Date(-657434.5))},
      {R8(-657435.0), VT_DATE, Fails(DISP_E_OVERFLOW)},
      {R8(2958466.0), VT_DATE, Fails(DISP_E_OVERFLOW)},
      {I4(3000000), VT_DATE, Fails(DISP_E_OVERFLOW)},
      {R8(kNaN), VT_DATE, Fails(DISP_E_OVERFLOW)},
      {Cy(15000), VT_DATE, Is(Date(1.5))},
      {Date(1.5), VT_CY, Is(Cy(15000))},

      // Strings to strings keep every code unit.
      {Str(WStringView(u"a\0b", 3)), VT_BSTR, Is(Str(WStringView(u"a\0b", 3)))},

      // Arrays: element by element, same bounds; the first failing element fails the whole.
      {Arr(VT_I4, 1, {I4(1), I4(2), I4(3)}), VT_ARRAY | VT_R8,
       Is(Arr(VT_R8, 1, {R8(1.0), R8(2.0), R8(3.0)}))},
      {Arr(VT_R8, -2, {R8(1.5), R8(2.5), R8(-0.5)}), VT_ARRAY | VT_I2,
       Is(Arr(VT_I2, -2, {I2(2), I2(2), I2(0)}))},
      {Arr(VT_R8, {R8(1.0), R8(1e10), R8(2.0)}), VT_ARRAY | VT_I4, Fails(DISP_E_OVERFLOW)},
      {Arr(VT_BSTR, {Str(u"1"), Str(u"x"), Str(u"3")}), VT_ARRAY | VT_I4,
       Fails(DISP_E_TYPEMISMATCH)},
      {Arr(VT_I4, {I4(1), I4(-2)}), VT_ARRAY | VT_BSTR, Is(Arr(VT_BSTR, {Str(u"1"), Str(u"-2")}))},
      {Arr(VT_BOOL, {Bool(true), Bool(false)}), VT_ARRAY | VT_I4, Is(Arr(VT_I4, {I4(-1), I4(0)}))},
      {Arr(VT_I4, {I4(5)}), VT_ARRAY | VT_VARIANT, Is(Arr(VT_VARIANT, {I4(5)}))},
      {Arr(VT_VARIANT, {I4(1), Str(u"2"), R8(2.5)}), VT_ARRAY | VT_I2,
       Is(Arr(VT_I2, {I2(1), I2(2), I2(2)}))},
      {Arr(VT_VARIANT, {I4(1), Null()}), VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Arr(VT_VARIANT, {Arr(VT_I4, {I4(1)})}), VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Arr(VT_VARIANT, {Str(u"a"), Empty()}), VT_ARRAY | VT_VARIANT,
       Is(Arr(VT_VARIANT, {Str(u"a"), Empty()}))},
      {Arr(VT_DECIMAL, {Dec(25, 1)}), VT_ARRAY | VT_CY, Is(Arr(VT_CY, {Cy(25000)}))},
      {Arr(VT_DATE, {Date(45000.75), Date(0.5)}), VT_ARRAY | VT_BSTR,
       Is(Arr(VT_BSTR, {Str(u"03/15/2023 18:00:00"), Str(u"12:00:00")}))},
      {Arr(VT_I4, {}), VT_ARRAY | VT_R8, Is(Arr(VT_R8, {}))},
      {Arr(VT_I4, {I4(1)}), VT_ARRAY | VT_I4, Is(Arr(VT_I4, {I4(1)}))},
      {Arr(VT_I4, {I4(1)}), VT_ARRAY | VT_ERROR, Fails(DISP_E_TYPEMISMATCH)},
      {Arr(VT_I4, {I4(1)}), VT_ARRAY | VT_EMPTY, Fails(DISP_E_BADVARTYPE)},
      {Arr(VT_I4, {I4(1)}), VT_ARRAY | VT_I8, Fails(DISP_E_BADVARTYPE)},
      {Arr(VT_I4, {I4(1)}), VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Arr(VT_I4, {I4(1)}), VT_BSTR, Fails(DISP_E_TYPEMISMATCH)},
      {I4(1), VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {Str(u"1"), VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      // VT_BSTR and arrays of VT_UI1 convert as the string's bytes.
      {Str(u"AB"), VT_ARRAY | VT_UI1,
       Is(Arr(VT_UI1, {UI1(0x41), UI1(0), UI1(0x42), UI1(0)}))},
      {Arr(VT_UI1, 3, {UI1(0x41), UI1(0), UI1(0x42), UI1(0)}), VT_BSTR, Is(Str(u"AB"))},
  };
  // True is −1, so it becomes 255 as VT_UI1 and 65535 as VT_UI2, and any non-zero number, NaN
  // included, becomes true. Dates count days since 1899-12-30, with the time of day as the
  // fraction: 45000.75 prints as 03/15/2023 18:00:00. Array rows keep the source's bounds. A
  // VT_BSTR becomes a VT_UI1 array of its bytes, low byte first, so u"AB" gives 0x41, 0, 0x42, 0.
  for (size_t i = 0; i < std::size(rows); ++i) CheckRow(rows[i], i);
}

// Every locale identifier tried, the defaults and three explicit ones, gives the same results: '.'
// is the decimal point, ',' a digit group separator, and dates print month/day/year.
TEST(VariantChangeType, EveryLocaleIsTheInvariantOne) {
  for (LCID lcid : {LOCALE_SYSTEM_DEFAULT, LOCALE_NEUTRAL, LOCALE_USER_DEFAULT, LCID{0x0407},
                    LCID{0x040C}, LCID{0x007F}}) {
    ComVariant text;
    ASSERT_EQ(VariantChangeTypeEx(text.GetAddress(), &R8(1234.5).Get(), lcid, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BStrView(text.Get().bstrVal), u"1234.5") << lcid;
    ComVariant number;
    // "1,234.5" must parse with its group separator under every locale, just as 1234.5 must print
    // without one.
    ASSERT_EQ(VariantChangeTypeEx(number.GetAddress(), &Str(u"1,234.5").Get(), lcid, 0, VT_R8),
              S_OK);
    EXPECT_EQ(number.Get().dblVal, 1234.5) << lcid;
    ComVariant date;
    ASSERT_EQ(VariantChangeTypeEx(date.GetAddress(), &Date(45000.75).Get(), lcid, 0, VT_BSTR),
              S_OK);
    EXPECT_EQ(BStrView(date.Get().bstrVal), u"03/15/2023 18:00:00") << lcid;
  }
}

TEST(VariantChangeType, OddByteArrayBecomesAnOddLengthString) {
  ComVariant bytes = Arr(VT_UI1, {UI1('A'), UI1('B'), UI1('C')});
  ComVariant text;
  // Three bytes give a BSTR with byte length 3, which SysStringLen cannot express in whole code
  // units; converting back must restore exactly those three bytes.
  ASSERT_EQ(VariantChangeType(text.GetAddress(), &bytes.Get(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(SysStringByteLen(text.Get().bstrVal), 3u);
  // In place: text is both source and destination.
  ASSERT_EQ(VariantChangeType(text.GetAddress(), &text.Get(), 0, VT_ARRAY | VT_UI1), S_OK);
  EXPECT_TRUE(VariantEqual(text.Get(), bytes.Get())) << Describe(text.Get());
}

TEST(VariantChangeType, NullArgumentsAndInvalidSources) {
  ComVariant value = I4(1);
  // A null destination or source is E_INVALIDARG, and an unsupported source type is
  // DISP_E_BADVARTYPE; none of these failures changes value.
  EXPECT_EQ(VariantChangeType(nullptr, &value.Get(), 0, VT_R8), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(value.GetAddress(), nullptr, 0, VT_R8), E_INVALIDARG);
  VARIANT invalid;
  VariantInit(&invalid);
  invalid.vt = VT_I8;
  EXPECT_EQ(VariantChangeType(value.GetAddress(), &invalid, 0, VT_I4), DISP_E_BADVARTYPE);
  invalid.vt = VT_VARIANT;  // a bare VT_VARIANT is not a value
  EXPECT_EQ(VariantChangeType(value.GetAddress(), &invalid, 0, VT_I4), DISP_E_BADVARTYPE);
  EXPECT_TRUE(VariantEqual(value.Get(), I4(1).Get()));
}

TEST(VariantChangeType, ArrayWithWrongElementTypeIsRefused) {
  ComVariant value = Arr(VT_I2, {I2(1)});
  // The mismatch between the VARIANT's type and the array's own element type must be refused with
  // DISP_E_BADVARTYPE.
  value.GetAddress()->vt = VT_ARRAY | VT_I4;  // disagrees with the array's own element type
  ComVariant dest;
  EXPECT_EQ(VariantChangeType(dest.GetAddress(), &value.Get(), 0, VT_ARRAY | VT_R8),
            DISP_E_BADVARTYPE);
  // Restores the true type so the ComVariant destructor frees the array as the VT_I2 array it is.
  value.GetAddress()->vt = VT_ARRAY | VT_I2;
}

TEST(VariantChangeType, FailureInTheMiddleOfAnArrayFreesWhatWasConverted) {
  // Two strings are made before the third element fails; the sanitizer run proves they are
  // freed, and the destination keeps its value.
  struct Case {
    ComVariant source;
    VARTYPE target;
    HRESULT hr;
  } cases[] = {
      {Arr(VT_VARIANT, {I4(1), I4(2), Null(), I4(4)}), VT_ARRAY | VT_BSTR,
       DISP_E_TYPEMISMATCH},
      {Arr(VT_VARIANT, {Str(u"a"), Str(u"b"), Error(E_FAIL)}), VT_ARRAY | VT_BSTR,
       DISP_E_TYPEMISMATCH},
      {Arr(VT_R8, {R8(1.0), R8(2.0), R8(kInf)}), VT_ARRAY | VT_DECIMAL, DISP_E_OVERFLOW},
      {Arr(VT_BSTR, {Str(u"1"), Str(u"2"), Str(u"oops")}), VT_ARRAY | VT_R8,
       DISP_E_TYPEMISMATCH},
  };
  for (const auto& c : cases) {
    // A destination holding an array shows that a failed conversion neither frees it nor changes
    // it.
    ComVariant dest = Arr(VT_BSTR, {Str(u"kept")});
    EXPECT_EQ(VariantChangeType(dest.GetAddress(), &c.source.Get(), 0, c.target), c.hr)
        << Describe(c.source.Get());
    EXPECT_TRUE(VariantEqual(dest.Get(), Arr(VT_BSTR, {Str(u"kept")}).Get()));
  }
}

TEST(VariantChangeType, AllocationFailureAtEveryStepIsCleanOutOfMemory) {
  // Each conversion runs with its n-th allocation failing, n = 1, 2, …, until it succeeds;
  // every failing run reports E_OUTOFMEMORY and leaves the destination as it was.
  struct Case {
    ComVariant source;
    VARTYPE target;
    ComVariant expected;
  } cases[] = {
      {I4(42), VT_BSTR, Str(u"42")},
      {Str(u"text"), VT_BSTR, Str(u"text")},
      {Str(u"AB"), VT_ARRAY | VT_UI1, Arr(VT_UI1, {UI1(0x41), UI1(0), UI1(0x42), UI1(0)})},
      {Arr(VT_I4, {I4(1), I4(2), I4(3)}), VT_ARRAY | VT_BSTR,
       Arr(VT_BSTR, {Str(u"1"), Str(u"2"), Str(u"3")})},
      {Arr(VT_BSTR, {Str(u"x"), Str(u"y")}), VT_ARRAY | VT_VARIANT,
       Arr(VT_VARIANT, {Str(u"x"), Str(u"y")})},
      {Arr(VT_VARIANT, {Str(u"x"), Arr(VT_BSTR, {Str(u"y")})}), VT_ARRAY | VT_VARIANT,
       Arr(VT_VARIANT, {Str(u"x"), Arr(VT_BSTR, {Str(u"y")})})},
  };
  for (const auto& c : cases) {
    size_t failures = 0;
    // succeedFirst lets that many allocations through and fails the next, so run n fails
    // allocation n + 1. The loop ends at the first run that gets past every allocation.
    for (size_t succeedFirst = 0;; ++succeedFirst) {
      // Reset each run, so every failure is checked against the same starting value.
      ComVariant dest = I4(-7);
      HRESULT hr;
      {
        ScopedAllocationFailure failure(succeedFirst, 1);
        hr = VariantChangeType(dest.GetAddress(), &c.source.Get(), 0, c.target);
      }
      if (hr == E_OUTOFMEMORY) {
        ++failures;
        // An out-of-memory failure must leave the destination at −7.
        EXPECT_TRUE(VariantEqual(dest.Get(), I4(-7).Get()));
        ASSERT_LT(succeedFirst, 20u) << "never succeeds";
        continue;
      }
      ASSERT_EQ(hr, S_OK) << Describe(c.source.Get());
      EXPECT_TRUE(VariantEqual(dest.Get(), c.expected.Get())) << Describe(dest.Get());
      break;
    }
    // At least one failing run shows that each conversion allocates and so reaches its
    // out-of-memory path.
    EXPECT_GT(failures, 0u) << "no allocation was tried for " << Describe(c.source.Get());
  }
}

TEST(VariantChangeType, CanChangeTypeAgreesWithTheConverter) {
  // For every pair of types, a type-level "no" must mean that sample values fail with the
  // same code, and a value that converts must have a type-level "yes".
  std::vector<ComVariant> samples;
  // There is one sample per scalar type plus a few arrays, each holding 1 (Cy(10000) is 1.0), so
  // most conversions can succeed.
  samples.push_back(Empty());
  samples.push_back(Null());
  samples.push_back(I1(1));
  samples.push_back(I2(1));
  samples.push_back(I4(1));
  samples.push_back(UI1(1));
  samples.push_back(UI2(1));
  samples.push_back(UI4(1));
  samples.push_back(Int(1));
  samples.push_back(UInt(1));
  samples.push_back(R4(1.0f));
  samples.push_back(R8(1.0));
  samples.push_back(Cy(10000));
  samples.push_back(Date(1.0));
  samples.push_back(Str(u"1"));
  samples.push_back(Bool(true));
  samples.push_back(Error(1));
  samples.push_back(Dec(1, 0));
  samples.push_back(Arr(VT_I4, {I4(1)}));
  samples.push_back(Arr(VT_UI1, {UI1(1), UI1(0)}));
  samples.push_back(Arr(VT_BSTR, {Str(u"1")}));
  samples.push_back(Arr(VT_VARIANT, {I4(1)}));
  samples.push_back(Arr(VT_ERROR, {Error(1)}));
  std::vector<VARTYPE> targets;
  // Every type code from VT_EMPTY to VT_UINT, alone and as an array, including codes the converter
  // refuses with DISP_E_BADVARTYPE.
  for (VARTYPE vt = 0; vt <= VT_UINT; ++vt) {
    targets.push_back(vt);
    targets.push_back(VT_ARRAY | vt);
  }
  // Pairs whose values decide: the samples' text is a number, not a date, and a VT_VARIANT
  // element's own type decides.
  auto valueDecides = [](VARTYPE from, VARTYPE to) {
    const VARTYPE elementFrom = from & ~VT_ARRAY, elementTo = to & ~VT_ARRAY;
    // Text to date depends on the text, and a VT_VARIANT array depends on each element's own type,
    // so for these pairs a type-level yes does not promise success.
    return (elementFrom == VT_BSTR && elementTo == VT_DATE) || elementFrom == VT_VARIANT;
  };
  for (const ComVariant& sample : samples) {
    for (VARTYPE to : targets) {
      const HRESULT pair = VariantCanChangeType(sample.Type(), to);
      ComVariant dest;
      const HRESULT hr = VariantChangeType(dest.GetAddress(), &sample.Get(), 0, to);
      const std::string context = Describe(sample.Get()) + " -> " + TypeName(to);
      // A type-level refusal must match the value-level code exactly.
      if (FAILED(pair)) {
        EXPECT_EQ(hr, pair) << context;
      } else if (!valueDecides(sample.Type(), to)) {
        EXPECT_EQ(hr, S_OK) << context;
      }
      // Any conversion that succeeds must also be allowed at the type level.
      if (SUCCEEDED(hr)) {
        EXPECT_EQ(pair, S_OK) << context;
      }
    }
  }
}

// Under the flag, true becomes 1 for number targets, array and VARIANT elements included. Date,
// text and boolean targets keep true as −1 or true.
TEST(VariantChangeType, BoolAsOneUnderTheTagLocale) {
  const DWORD plain = LOCALE_SYSTEM_DEFAULT;
  // ORs the flag bit into the locale argument; the plain case shows that true is −1 without it.
  const DWORD asOne = LOCALE_SYSTEM_DEFAULT | kConversionLocaleBoolAsOne;
  struct Case {
    ComVariant source;
    DWORD locale;
    VARTYPE target;
    ComVariant expected;
  } cases[] = {
      {Bool(true), plain, VT_I4, I4(-1)},
      {Bool(true), asOne, VT_I4, I4(1)},
      {Bool(false), asOne, VT_I4, I4(0)},
      {Bool(true), asOne, VT_UI1, UI1(1)},
      {Bool(true), asOne, VT_UI4, UI4(1)},
      {Bool(true), asOne, VT_R8, R8(1.0)},
      {Bool(true), asOne, VT_R4, R4(1.0f)},
      {Bool(true), asOne, VT_CY, Cy(10000)},
      {Bool(true), asOne, VT_DECIMAL, Dec(1, 0)},
      // Not numbers: a date, text and booleans keep their usual forms.
      {Bool(true), asOne, VT_DATE, Date(-1.0)},
      {Bool(true), asOne, VT_BSTR, Str(u"-1")},
      {Bool(true), asOne, VT_BOOL, Bool(true)},
      {I4(5), asOne, VT_BOOL, Bool(true)},
      {Arr(VT_BOOL, {Bool(true), Bool(false)}), asOne, VT_ARRAY | VT_I2,
       Arr(VT_I2, {I2(1), I2(0)})},
      {Arr(VT_VARIANT, {Bool(true)}), asOne, VT_ARRAY | VT_R8, Arr(VT_R8, {R8(1.0)})},
  };
  for (const auto& c : cases) {
    ComVariant dest;
    // Every case must succeed; only the resulting value differs with the flag.
    ASSERT_EQ(VariantChangeTypeByLocale(dest.GetAddress(), &c.source.Get(), c.locale, 0,
                                        c.target),
              S_OK);
    EXPECT_TRUE(VariantEqual(dest.Get(), c.expected.Get()))
        << Describe(c.source.Get()) << " -> " << Describe(dest.Get());
  }
}

TEST(VariantChangeType, TextRoundTrips) {
  // Values with at most 15 (VT_R8) or 7 (VT_R4) significant digits print and parse back
  // exactly; longer ones print rounded, as OLE does.
  const ComVariant values[] = {
      R8(0.1),        R8(-1234.5678), R8(6.02214076e23), R8(1e-5),  R8(-2.5e-300),
      R4(0.1f),       R4(-1.5f),      Cy(-12345678),     Cy(1),     Dec(123456789, 5, true),
      Date(45000.75), Date(-1.25),    I1(-128),          I2(-32768), UI4(4294967295u),
      Bool(true),     Bool(false),
  };
  for (const ComVariant& value : values) {
    ComVariant text;
    // The value goes to text and then back to its own type, and VariantEqual must find the round
    // trip exact.
    ASSERT_EQ(VariantChangeType(text.GetAddress(), &value.Get(), 0, VT_BSTR), S_OK);
    ComVariant back;
    ASSERT_EQ(VariantChangeType(back.GetAddress(), &text.Get(), 0, value.Type()), S_OK)
        << Describe(text.Get());
    EXPECT_TRUE(VariantEqual(back.Get(), value.Get()))
        << Describe(value.Get()) << " -> " << Describe(text.Get()) << " -> "
        << Describe(back.Get());
  }
}

// ParseInitialValue reads text as a value of the given type. For an array type the text must start
// with '[' and end with ']', and its comma-separated items convert one by one. A quoted item keeps
// commas and spaces, and a doubled quote stands for one quote. An empty item is an empty string,
// which a number type refuses.
TEST(ParseInitialValue, ScalarsAndLists) {
  struct Case {
    std::u16string text;
    VARTYPE type;
    Expect expect;
  } cases[] = {
      {u"42", VT_I4, Is(I4(42))},
      {u" -3.5 ", VT_R4, Is(R4(-3.5f))},
      {u"True", VT_BOOL, Is(Bool(true))},
      {u"0", VT_BOOL, Is(Bool(false))},
      {u"-1", VT_BOOL, Is(Bool(true))},
      {u"hello, world", VT_BSTR, Is(Str(u"hello, world"))},
      {u"[1, 2]", VT_BSTR, Is(Str(u"[1, 2]"))},
      {u"", VT_BSTR, Is(Str(u""))},
      {u"70000", VT_UI2, Fails(DISP_E_OVERFLOW)},
      {u"abc", VT_I2, Fails(DISP_E_TYPEMISMATCH)},
      {u"", VT_I2, Fails(DISP_E_TYPEMISMATCH)},
      // Lists for array types.
      {u"[1, 2, 3]", VT_ARRAY | VT_I2, Is(Arr(VT_I2, {I2(1), I2(2), I2(3)}))},
      {u"[ 1.5 ,-2,3e2 ]", VT_ARRAY | VT_R4, Is(Arr(VT_R4, {R4(1.5f), R4(-2.0f), R4(300.0f)}))},
      {u"[True,False,1]", VT_ARRAY | VT_BOOL,
       Is(Arr(VT_BOOL, {Bool(true), Bool(false), Bool(true)}))},
      {u"[65535]", VT_ARRAY | VT_UI4, Is(Arr(VT_UI4, {UI4(65535)}))},
      {u"[]", VT_ARRAY | VT_I4, Is(Arr(VT_I4, {}))},
      {u"[   ]", VT_ARRAY | VT_I4, Is(Arr(VT_I4, {}))},
      {u"[a, b c ,d]", VT_ARRAY | VT_BSTR, Is(Arr(VT_BSTR, {Str(u"a"), Str(u"b c"), Str(u"d")}))},
      {u"[\"a, b\", \" c \",\"say \"\"hi\"\"\"]", VT_ARRAY | VT_BSTR,
       Is(Arr(VT_BSTR, {Str(u"a, b"), Str(u" c "), Str(u"say \"hi\"")}))},
      {u"[\"1,000\", 2]", VT_ARRAY | VT_I4, Is(Arr(VT_I4, {I4(1000), I4(2)}))},
      {u"[x,,y]", VT_ARRAY | VT_BSTR, Is(Arr(VT_BSTR, {Str(u"x"), Str(u""), Str(u"y")}))},
      {u"[1,]", VT_ARRAY | VT_BSTR, Is(Arr(VT_BSTR, {Str(u"1"), Str(u"")}))},
      {u"[1, 2]", VT_ARRAY | VT_VARIANT, Is(Arr(VT_VARIANT, {Str(u"1"), Str(u"2")}))},
      {u"[1, x, 3]", VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {u"[1, 70000]", VT_ARRAY | VT_I2, Fails(DISP_E_OVERFLOW)},
      {u"[1,,3]", VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {u"[\"open]", VT_ARRAY | VT_BSTR, Fails(DISP_E_TYPEMISMATCH)},
      {u"[\"a\" b]", VT_ARRAY | VT_BSTR, Fails(DISP_E_TYPEMISMATCH)},
      // Without the brackets the text converts as a whole, which an array type refuses.
      {u"1, 2", VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {u" [1, 2]", VT_ARRAY | VT_I4, Fails(DISP_E_TYPEMISMATCH)},
      {u"[1]", VT_ARRAY | VT_EMPTY, Fails(DISP_E_BADVARTYPE)},
      {u"1", VT_I8, Fails(DISP_E_BADVARTYPE)},
  };
  for (const auto& c : cases) {
    const std::string context = WideToUtf8(c.text) + " as " + TypeName(c.type);
    const ComVariant previous = Str(u"previous");
    // The destination starts as "previous" so a failure can be seen to keep it.
    ComVariant value = Str(u"previous");
    const HRESULT hr = ParseInitialValue(c.text, c.type, value.GetAddress());
    EXPECT_EQ(HResultToString(hr), HResultToString(c.expect.hr)) << context;
    const VARIANT& expected = SUCCEEDED(c.expect.hr) ? c.expect.value.Get() : previous.Get();
    EXPECT_TRUE(VariantEqual(value.Get(), expected)) << context << ": " << Describe(value.Get());
  }
  // A null destination is E_INVALIDARG.
  EXPECT_EQ(ParseInitialValue(u"1", VT_I4, nullptr), E_INVALIDARG);
}

TEST(ParseInitialValue, AllocationFailureAtEveryStepIsCleanOutOfMemory) {
  const std::u16string text = u"[alpha, \"beta\", gamma]";
  // The list's array takes two allocations, descriptor and data, and each of the three items takes
  // two, its source string and its converted copy: 2 + 3 × 2 = 8 failing runs before success.
  size_t failures = 0;
  for (size_t succeedFirst = 0;; ++succeedFirst) {
    // Reset each run, since every out-of-memory run must leave it at I4(3).
    ComVariant value = I4(3);
    HRESULT hr;
    {
      ScopedAllocationFailure failure(succeedFirst, 1);
      hr = ParseInitialValue(text, VT_ARRAY | VT_BSTR, value.GetAddress());
    }
    if (hr == E_OUTOFMEMORY) {
      ++failures;
      EXPECT_TRUE(VariantEqual(value.Get(), I4(3).Get()));
      ASSERT_LT(succeedFirst, 20u);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(VariantEqual(
        value.Get(), Arr(VT_BSTR, {Str(u"alpha"), Str(u"beta"), Str(u"gamma")}).Get()));
    break;
  }
  // The array, then per element a source string and its converted copy.
  EXPECT_EQ(failures, 8u);
}
