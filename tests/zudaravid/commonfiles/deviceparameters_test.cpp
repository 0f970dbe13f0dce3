/*
 * Checks that CDeviceParametersRecord reads a DeviceParameters row into its fields by column
 * position, and that it turns stored yes/no values into the -1/0 form. The first test fills the
 * table with position rows through InsertPositionRows. It then compares each field with the value
 * PositionLong or PositionYesNo gives for that column's ordinal and row index. The second test
 * inserts hand-picked values to show how a true flag is widened while a plain number is kept. Each
 * test closes its Writer at the end of its block, before the record reads the m_Database file of
 * the ConfigurationDatabase fixture.
 */
#include "zudaravid/commonfiles/deviceparameters.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DeviceParametersRecord = ConfigurationDatabase;

// Ordinals 2 to 4 are not compared; the checked fields sit at 1 and 5 to 39. A binding that is off
// by one column shows up as a mismatch at the first field that moved.
TEST_F(DeviceParametersRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kDeviceParametersTable, CDeviceParametersRecord::kLayout);
  }
  const auto rows = ReadPositionRows<CDeviceParametersRecord>(m_Database, kDeviceParametersTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_MaxReadCoils, PositionLong(5, r));
    EXPECT_EQ(row.m_MaxReadInputs, PositionLong(6, r));
    EXPECT_EQ(row.m_MaxReadHoldingRegisters, PositionLong(7, r));
    EXPECT_EQ(row.m_MaxReadInputRegisters, PositionLong(8, r));
    // OptionFlag i is column 9 + i, so i = 3 is column 12; the streamed i names the element that
    // failed.
    for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(row.m_OptionFlags[i], PositionYesNo(9 + i, r)) << i;
    EXPECT_EQ(row.m_MaxWriteCoils, PositionLong(13, r));
    EXPECT_EQ(row.m_MaxWriteHoldingRegisters, PositionLong(14, r));
    EXPECT_EQ(row.m_OptionValues[0], PositionLong(15, r));
    EXPECT_EQ(row.m_OptionValues[1], PositionLong(16, r));
    // FunctionFlag i is column 17 + i, so the 21 flags end at column 37, just before WordOrder at
    // 38.
    for (ULONG i = 0; i < 21; ++i) EXPECT_EQ(row.m_FunctionFlags[i], PositionYesNo(17 + i, r)) << i;
    EXPECT_EQ(row.m_WordOrder, PositionYesNo(38, r));
    EXPECT_EQ(row.m_ByteSwap, PositionYesNo(39, r));
  }
}

// Only ID, three function flags, WordOrder and OptionValue1 are inserted; every other column,
// ByteSwap among them, is left out and must read 0.
TEST_F(DeviceParametersRecord, WidensATrueFlagToMinusOne) {
  {
    Writer writer(m_Database);
    // −1 as the tool writes it, and 1 as another writer might: both are true.
    writer.Exec("INSERT INTO [DeviceParameters] ([ID], [FunctionFlag1], [FunctionFlag2], "
                "[FunctionFlag3], [WordOrder], [OptionValue1]) VALUES (1, -1, 1, 0, 1, -1)");
  }
  const auto row = ReadOnlyRow<CDeviceParametersRecord>(m_Database, kDeviceParametersTable);
  EXPECT_EQ(row.m_FunctionFlags[0], -1);
  // The 1 stored in FunctionFlag2 reads as -1, the same as the -1 in FunctionFlag1; the 0 in
  // FunctionFlag3 stays 0.
  EXPECT_EQ(row.m_FunctionFlags[1], -1);
  EXPECT_EQ(row.m_FunctionFlags[2], 0);
  // WordOrder, stored as 1, is widened the same way.
  EXPECT_EQ(row.m_WordOrder, -1);
  EXPECT_EQ(row.m_ByteSwap, 0);
  // OptionValue1 is a number, not a flag: its -1 is kept as it is and, read as a DWORD, has all 32
  // bits set.
  EXPECT_EQ(static_cast<DWORD>(row.m_OptionValues[0]), 0xFFFFFFFFu);
}

}  // namespace
