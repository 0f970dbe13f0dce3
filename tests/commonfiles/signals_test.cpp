/*
 * Checks simulation signal records and the signal objects built from them. A record binds each
 * column by position; CreateSimulationSignalFromRow turns a record into a link holding a signal of
 * the row's type, each parameter column reaching the interface that carries it.
 * UpdateSimulationSignalFromRow re-applies a row to an existing link, keeping the held signal
 * while the type stays and replacing it when the type changes. An unknown type fails with
 * E_INVALIDARG and one trace line naming the row ID; a null pointer fails with E_POINTER.
 */
#include "commonfiles/signals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trace/trace.h"
#include "runtimelib/opcconfigurationobjects.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using SimulationSignalsRecord = ConfigurationDatabase;

TEST_F(SimulationSignalsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kSimulationSignalsTable, CSimulationSignalsRecord::kLayout);
  }
  const auto rows = ReadPositionRows<CSimulationSignalsRecord>(m_Database, kSimulationSignalsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_Name, PositionText(3, r));
    EXPECT_EQ(row.m_SignalType, PositionLong(5, r));
    EXPECT_EQ(row.m_Offset, PositionDouble(6, r));
    EXPECT_EQ(row.m_Amplitude, PositionDouble(7, r));
    EXPECT_EQ(row.m_Period, PositionDouble(8, r));
    EXPECT_EQ(row.m_Phase, PositionDouble(9, r));
    EXPECT_EQ(row.m_Split, PositionDouble(10, r));
    EXPECT_EQ(row.m_Steps, PositionLong(11, r));
  }
}

}  // namespace

namespace {

using SignalFromRow = ConfigurationDatabase;

template <class I>
ComPtr<I> HeldAs(IOPCTKSignal* link) {
  ComPtr<IOPCTKSignalBaseType> held;
  EXPECT_EQ(link->GetSignal(held.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<I> typed;
  if (held) {
    EXPECT_EQ(held.As(&typed), S_OK);
  }
  return typed;
}

// Returns -1 when the link holds no signal, a type the unknown-type test shows is rejected.
LONG HeldType(IOPCTKSignal* link) {
  LONG type = -1;
  const ComPtr<IOPCTKSignalParameters> typed = HeldAs<IOPCTKSignalParameters>(link);
  if (typed) {
    EXPECT_EQ(typed->GetSignalType(&type), S_OK);
  }
  return type;
}

// Each call is one read, expected as a 4-byte integer; for a read-count signal the value goes 1,
// 2, 3 on successive calls.
LONG ReadCount(IOPCTKSignal* link) {
  FILETIME timeStamp{};
  WORD quality = 0;
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(link->Read(0, &timeStamp, &quality, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  return value.lVal;
}

// Every parameter column lands in its parameter: a step row and a square row with distinct
// values in every column.
TEST_F(SignalFromRow, TakesEveryParameterOfARowReadFromTheDatabase) {
  {
    Writer writer(m_Database);
    // Type 7 makes a step signal and 5 a square one, as the checks below show; offset, amplitude,
    // period, phase, split and steps then take distinct values from 6.5 to 11.
    writer.Exec("INSERT INTO [SimulationSignals] VALUES (3, 0, 'Stairs', 1, 7, 6.5, 7.5, 8.5, "
                "9.5, 10.5, 11)");
    writer.Exec("INSERT INTO [SimulationSignals] VALUES (4, 0, 'Pulse', 1, 5, 1.5, 2.5, 3.5, "
                "4.5, 0.25, 0)");
  }
  std::vector<CSimulationSignalsRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [SimulationSignals] ORDER BY [ID]", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u);

  ComPtr<IOPCTKSignal> stairs, pulse;
  ASSERT_EQ(CreateSimulationSignalFromRow(rows[0], stairs.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(CreateSimulationSignalFromRow(rows[1], pulse.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(HeldType(stairs.Get()), OPCTK_SIGNAL_STEP);
  EXPECT_EQ(HeldType(pulse.Get()), OPCTK_SIGNAL_SQUARE);

  double value = 0;
  const auto located = HeldAs<IOPCTKLocatedSignal>(stairs.Get());
  ASSERT_EQ(located->GetOffset(&value), S_OK);
  EXPECT_EQ(value, 6.5);
  ASSERT_EQ(located->GetAmplitude(&value), S_OK);
  EXPECT_EQ(value, 7.5);
  const auto periodic = HeldAs<IOPCTKPeriodicSignal>(stairs.Get());
  ASSERT_EQ(periodic->GetPeriod(&value), S_OK);
  EXPECT_EQ(value, 8.5);
  ASSERT_EQ(periodic->GetPhase(&value), S_OK);
  EXPECT_EQ(value, 9.5);
  LONG steps = 0;
  ASSERT_EQ(HeldAs<IOPCTKStepSignal>(stairs.Get())->GetSteps(&steps), S_OK);
  EXPECT_EQ(steps, 11);
  ASSERT_EQ(HeldAs<IOPCTKSplitSignal>(pulse.Get())->GetSplit(&value), S_OK);
  EXPECT_EQ(value, 0.25);
  ASSERT_EQ(HeldAs<IOPCTKPeriodicSignal>(pulse.Get())->GetPeriod(&value), S_OK);
  EXPECT_EQ(value, 3.5);
}

// A minimal record with row ID 4, which the unknown-type trace names, and period, split and steps
// set so each known type can be built.
CSimulationSignalsRecord Row(LONG type) {
  CSimulationSignalsRecord row{};
  row.m_ID = 4;
  row.m_SignalType = type;
  row.m_Period = 10;
  row.m_Split = 0.5;
  row.m_Steps = 3;
  return row;
}

TEST(SignalRows, EachTypeMakesItsSignalAndUnknownTypesNone) {
  // Every value from OPCTK_SIGNAL_READ_COUNT to OPCTK_SIGNAL_STEP must build and report its own
  // type.
  for (LONG type = OPCTK_SIGNAL_READ_COUNT; type <= OPCTK_SIGNAL_STEP; ++type) {
    SCOPED_TRACE(type);
    ComPtr<IOPCTKSignal> link;
    ASSERT_EQ(CreateSimulationSignalFromRow(Row(type), link.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(HeldType(link.Get()), type);
  }
  // 8 is one past the step type and -1 below the range: no link is made, the out pointer stays
  // null and exactly one trace line appears.
  for (LONG type : {8, -1}) {
    SCOPED_TRACE(type);
    TraceCapture trace(0);
    IOPCTKSignal* link = nullptr;
    EXPECT_EQ(CreateSimulationSignalFromRow(Row(type), &link), E_INVALIDARG);
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(trace.Texts(), std::vector<std::string>{
                                 "SimulationSignals row 4 has the unknown signal type " +
                                 std::to_string(type) + "."});
  }
  EXPECT_EQ(CreateSimulationSignalFromRow(Row(0), nullptr), E_POINTER);
}

// A re-read row: the same type updates the signal in place (its counter goes on); a new type
// replaces the signal inside the same link; an unknown type leaves the link without a signal.
TEST(SignalRows, UpdateKeepsTheLink) {
  ComPtr<IOPCTKSignal> link;
  ASSERT_EQ(CreateSimulationSignalFromRow(Row(OPCTK_SIGNAL_READ_COUNT),
                                          link.ReleaseAndGetAddressOf()),
            S_OK);
  // After the same-type update the fourth read gives 4, so the held counter was kept rather than
  // rebuilt.
  for (LONG expected : {1, 2, 3}) EXPECT_EQ(ReadCount(link.Get()), expected);
  ASSERT_EQ(UpdateSimulationSignalFromRow(link.Get(), Row(OPCTK_SIGNAL_READ_COUNT)), S_OK);
  EXPECT_EQ(ReadCount(link.Get()), 4);

  CSimulationSignalsRecord sine = Row(OPCTK_SIGNAL_SINE);
  ASSERT_EQ(UpdateSimulationSignalFromRow(link.Get(), sine), S_OK);
  EXPECT_EQ(HeldType(link.Get()), OPCTK_SIGNAL_SINE);
  // Kept so the next update, which changes only the offset, can be shown to reuse this same
  // object.
  const ComPtr<IOPCTKLocatedSignal> located = HeldAs<IOPCTKLocatedSignal>(link.Get());
  sine.m_Offset = 42;
  ASSERT_EQ(UpdateSimulationSignalFromRow(link.Get(), sine), S_OK);
  EXPECT_EQ(HeldAs<IOPCTKLocatedSignal>(link.Get()), located);
  double offset = 0;
  ASSERT_EQ(located->GetOffset(&offset), S_OK);
  EXPECT_EQ(offset, 42);

  TraceCapture trace(0);
  // The failed update drops the held signal: GetSignal then gives S_FALSE and a read fails with
  // E_FAIL and quality 0x04.
  EXPECT_EQ(UpdateSimulationSignalFromRow(link.Get(), Row(12)), E_INVALIDARG);
  EXPECT_EQ(trace.Texts(),
            std::vector<std::string>{"SimulationSignals row 4 has the unknown signal type 12."});
  ComPtr<IOPCTKSignalBaseType> held;
  EXPECT_EQ(link->GetSignal(held.ReleaseAndGetAddressOf()), S_FALSE);
  FILETIME timeStamp{};
  WORD quality = 0;
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(link->Read(0, &timeStamp, &quality, &value), E_FAIL);
  EXPECT_EQ(quality, 0x04);

  EXPECT_EQ(UpdateSimulationSignalFromRow(nullptr, Row(0)), E_POINTER);
}

}  // namespace
