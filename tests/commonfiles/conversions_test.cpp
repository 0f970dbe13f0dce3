/*
 * Tests how Conversions rows are handled, from the record's column binding to the conversion
 * objects built from a row. Rows inserted by position or by column name are read back into
 * CConversionsRecord. CreateConversionFromRow turns a record into an IOPCTKConversion, which the
 * Read and Write helpers drive through DeviceToClient and ClientToDevice to check scaling and
 * clamping. Refused rows give E_INVALIDARG and no object, and each leaves exactly one trace record
 * with its row ID and values. UpdateConversionFromRow changes a live object in place and keeps it
 * as it was when the row is refused.
 */
#include "commonfiles/conversions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/trace/trace.h"
#include "runtimelib/opcconfigurationobjects.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using ConversionsRecord = ConfigurationDatabase;

// Each column gets a value derived from its position, so a field bound to the wrong column shows
// up as a mismatch.
TEST_F(ConversionsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kConversionsTable, CConversionsRecord::kLayout);
  }
  const auto rows = ReadPositionRows<CConversionsRecord>(m_Database, kConversionsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_Name, PositionText(3, r));
    EXPECT_EQ(row.m_ConversionType, PositionLong(5, r));
    EXPECT_EQ(row.m_EULow, PositionDouble(6, r));
    EXPECT_EQ(row.m_EUHigh, PositionDouble(7, r));
    EXPECT_EQ(row.m_RawLow, PositionDouble(8, r));
    EXPECT_EQ(row.m_RawHigh, PositionDouble(9, r));
    EXPECT_EQ(row.m_ClampingMode, PositionLong(10, r));
    EXPECT_EQ(row.m_ClampLow, PositionDouble(11, r));
    EXPECT_EQ(row.m_ClampHigh, PositionDouble(12, r));
  }
}

// The insert names its columns the way a configuration tool writes them, and the values must come
// back in the matching fields.
TEST_F(ConversionsRecord, ReadsTheRangesAConfigurationToolWrites) {
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [Conversions] ([ID], [Name], [Sequence], [ConversionType], [EULow], "
                "[EUHigh], [RawLow], [RawHigh], [ClampingMode], [ClampLow], [ClampHigh]) "
                "VALUES (7, 'Tank level', 3, 1, 0, 100, 0, 4095, 2, 10, 20)");
  }
  const auto row = ReadOnlyRow<CConversionsRecord>(m_Database, kConversionsTable);
  EXPECT_EQ(row.m_ID, 7);
  EXPECT_EQ(DBText(row.m_Name), u"Tank level");
  EXPECT_EQ(row.m_ConversionType, 1);
  EXPECT_EQ(row.m_RawHigh, 4095.0);  // stored as an integer by the REAL column, read as double
  EXPECT_EQ(row.m_ClampingMode, 2);
  EXPECT_EQ(row.m_ClampHigh, 20.0);
}

}  // namespace

namespace {

using ConversionFromRow = ConfigurationDatabase;

// Wraps the raw value in a VT_R8 VARIANT, runs it through DeviceToClient, expects S_OK and returns
// the result's dblVal.
double Read(IOPCTKConversion* conversion, double raw) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_R8;
  in.dblVal = raw;
  EXPECT_EQ(conversion->DeviceToClient(&in, &out), S_OK);
  return out.dblVal;
}

// Runs an engineering-unit value through ClientToDevice, the same way Read runs DeviceToClient.
double Write(IOPCTKConversion* conversion, double eu) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_R8;
  in.dblVal = eu;
  EXPECT_EQ(conversion->ClientToDevice(&in, &out), S_OK);
  return out.dblVal;
}

// Every column lands where it belongs: distinct EU, raw and clamp ranges tell them apart.
TEST_F(ConversionFromRow, TakesEveryColumnOfARowReadFromTheDatabase) {
  {
    Writer writer(m_Database);
    // Positional insert: ID 7, name 'Tank level', type 1, EU range 10 to 20, raw range 100 to 200,
    // clamping mode 2 and clamp limits 12 to 18.
    writer.Exec("INSERT INTO [Conversions] VALUES (7, 0, 'Tank level', 3, 1, 10, 20, 100, 200, 2, "
                "12, 18)");
  }
  const auto row = ReadOnlyRow<CConversionsRecord>(m_Database, kConversionsTable);
  ComPtr<IOPCTKConversion> conversion;
  ASSERT_EQ(CreateConversionFromRow(row, conversion.ReleaseAndGetAddressOf()), S_OK);
  WString name;
  ASSERT_EQ(conversion->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Tank level");
  DWORD type = 0, mode = 0;
  ASSERT_EQ(conversion->GetConversionType(&type), S_OK);
  ASSERT_EQ(conversion->GetClampingMode(&mode), S_OK);
  EXPECT_EQ(type, OPCTK_CONVERSION_LINEAR);
  EXPECT_EQ(mode, OPCTK_CLAMP_LIMITS);
  // Raw 150 is halfway through 100 to 200, so the EU value is 10 + 0.5 × 10 = 15, which lies
  // inside the clamp limits.
  EXPECT_DOUBLE_EQ(Read(conversion.Get(), 150), 15.0);
  EXPECT_DOUBLE_EQ(Read(conversion.Get(), 200), 18.0);  // 20, clamped
  EXPECT_DOUBLE_EQ(Read(conversion.Get(), 100), 12.0);  // 10, clamped
  EXPECT_DOUBLE_EQ(Write(conversion.Get(), 20), 200.0);  // writes are not clamped
}

// Builds a row with ID 7 and name "Flow", which is why every expected trace text says "row 7".
CConversionsRecord Row(LONG type, LONG mode, double euLow, double euHigh, double rawLow,
                       double rawHigh, double clampLow, double clampHigh) {
  CConversionsRecord row{};
  row.m_ID = 7;
  std::strcpy(row.m_Name, "Flow");
  row.m_ConversionType = type;
  row.m_ClampingMode = mode;
  row.m_EULow = euLow;
  row.m_EUHigh = euHigh;
  row.m_RawLow = rawLow;
  row.m_RawHigh = rawHigh;
  row.m_ClampLow = clampLow;
  row.m_ClampHigh = clampHigh;
  return row;
}

// Rows a conversion refuses are refused whole and traced with their ID; values in columns that
// the type and mode do not use (a tool leaves zeros there) are no reason to refuse a row.
TEST(ConversionRows, RefusedRowsMakeNoConversion) {
  struct Case {
    const char* what;
    CConversionsRecord row;
    HRESULT hr;
    const char* trace;
  };
  const Case cases[] = {
      {"a tool's row without scaling", Row(0, 0, 0, 0, 0, 0, 0, 0), S_OK, nullptr},
      {"square root with unused clamp limits", Row(2, 0, 0, 100, 0, 4095, 5, 5), S_OK, nullptr},
      {"scaling with no ranges", Row(1, 0, 0, 0, 0, 0, 0, 0), E_INVALIDARG,
       "Conversions row 7 refused: type 1, clamping mode 0, EU range 0 to 0, raw range 0 to 0, "
       "clamp limits 0 to 0."},
      {"clamp limits 5 and 5 in use", Row(1, 2, 0, 100, 0, 4095, 5, 5), E_INVALIDARG,
       "Conversions row 7 refused: type 1, clamping mode 2, EU range 0 to 100, raw range 0 to "
       "4095, clamp limits 5 to 5."},
      {"an unknown type", Row(3, 0, 0, 100, 0, 4095, 0, 0), E_INVALIDARG,
       "Conversions row 7 refused: type 3, clamping mode 0, EU range 0 to 100, raw range 0 to "
       "4095, clamp limits 0 to 0."},
      {"a negative type", Row(-1, 0, 0, 100, 0, 4095, 0, 0), E_INVALIDARG,
       "Conversions row 7 refused: type -1, clamping mode 0, EU range 0 to 100, raw range 0 to "
       "4095, clamp limits 0 to 0."},
      {"an unknown mode", Row(0, 4, 0, 100, 0, 4095, 0, 1), E_INVALIDARG,
       "Conversions row 7 refused: type 0, clamping mode 4, EU range 0 to 100, raw range 0 to "
       "4095, clamp limits 0 to 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Collects the trace records written while this case runs.
    TraceCapture trace(0);
    IOPCTKConversion* conversion = nullptr;
    EXPECT_EQ(CreateConversionFromRow(c.row, &conversion), c.hr);
    // A conversion is handed out only when the call succeeds. Any conversion that was created is
    // released so that no case leaks it.
    EXPECT_EQ(conversion != nullptr, SUCCEEDED(c.hr));
    if (conversion) conversion->Release();
    if (c.trace == nullptr) {
      EXPECT_TRUE(trace.Texts().empty());
      continue;
    }
    const auto records = trace.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.trace);
    ASSERT_EQ(records[0].elements.size(), 1u);
    EXPECT_EQ(records[0].elements[0].first, "HRESULT");
    // 0x80070057 is the value of E_INVALIDARG, recorded with the trace as its HRESULT element.
    EXPECT_EQ(records[0].elements[0].second, "0x80070057");
  }
}

// A re-read row changes the loaded object in place; a refused one leaves it as it was.
TEST(ConversionRows, UpdateInPlace) {
  ComPtr<IOPCTKConversion> conversion;
  ASSERT_EQ(CreateConversionFromRow(Row(1, 0, 0, 100, 0, 4095, 0, 0),
                                    conversion.ReleaseAndGetAddressOf()),
            S_OK);
  // The changed row is type 2 with raw range 0 to 100 and EU range 0 to 10.
  CConversionsRecord changed = Row(2, 1, 0, 10, 0, 100, 0, 0);
  std::strcpy(changed.m_Name, "Flow 2");
  ASSERT_EQ(UpdateConversionFromRow(conversion.Get(), changed), S_OK);
  WString name;
  ASSERT_EQ(conversion->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Flow 2");
  // Raw 25 is a quarter of the raw range, and its square root gives 0.5 of the EU span, which is
  // 5.
  EXPECT_DOUBLE_EQ(Read(conversion.Get(), 25), 5.0);
  // Raw 400 lies beyond the raw high of 100, and under clamping mode 1 the read gives the EU high
  // of 10.
  EXPECT_DOUBLE_EQ(Read(conversion.Get(), 400), 10.0);

  TraceCapture trace(0);
  // An EU range of 5 to 5 is refused with one trace record. The checks after it show that the name
  // and scaling set by the previous update are kept.
  EXPECT_EQ(UpdateConversionFromRow(conversion.Get(), Row(1, 0, 5, 5, 0, 100, 0, 0)),
            E_INVALIDARG);
  EXPECT_EQ(trace.Texts().size(), 1u);
  ASSERT_EQ(conversion->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Flow 2");
  EXPECT_DOUBLE_EQ(Read(conversion.Get(), 25), 5.0);

  // A null conversion to update and a null out-pointer are both rejected with E_POINTER.
  EXPECT_EQ(UpdateConversionFromRow(nullptr, changed), E_POINTER);
  EXPECT_EQ(CreateConversionFromRow(changed, nullptr), E_POINTER);
}

}  // namespace
