/*
 * Checks that CDevicesRecord reads a Devices row into its fields by column position, and that it
 * reports a NULL ParameterSetID through its status field. The first test writes the position rows
 * and one extra row, then reads all of them back in rowid order with ReadRows. Each position row's
 * fields must match PositionLong, PositionText, PositionYesNo or PositionShort for their ordinal.
 * The extra row carries the NULL case. The second test shows that the two template flags reach the
 * record exactly as stored, unlike the widened yes/no columns.
 */
#include "zudaravid/commonfiles/devices.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DevicesRecord = ConfigurationDatabase;

// Every position row holds a ParameterSetID, so each must report DBSTATUS_S_OK; only the extra
// row's NULL shows that the status field actually tracks the column.
TEST_F(DevicesRecord, BindsEveryColumnByPositionWithTheNullStatus) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kDevicesTable, CDevicesRecord::kLayout);
    // Last in ID order, which is the table's row order.
    InsertPositionRow(writer, kDevicesTable, CDevicesRecord::kLayout, 0, true, 99999);
  }
  std::vector<CDevicesRecord> rows;
  // ReadRows must end with DB_S_ENDOFROWSET after the last row. Ordering by rowid keeps the extra
  // row last, where rows.back() expects it.
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [Devices] ORDER BY rowid", &rows),
            DB_S_ENDOFROWSET);
  // The kPositionRows position rows plus the one extra row.
  ASSERT_EQ(rows.size(), kPositionRows + 1);
  // Only the position rows are compared field by field; the extra row is checked on its own below.
  for (ULONG r = 0; r < kPositionRows; ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_PortID, PositionLong(2, r));
    EXPECT_EQ(row.m_Name, PositionText(3, r));
    EXPECT_EQ(row.m_Sequence, PositionLong(4, r));
    EXPECT_EQ(row.m_BranchFlag, PositionYesNo(5, r));
    EXPECT_EQ(row.m_StationAddress, PositionLong(6, r));
    EXPECT_EQ(row.m_DeviceType, PositionLong(7, r));
    EXPECT_EQ(row.m_ParameterSetID, PositionLong(8, r));
    EXPECT_EQ(row.m_ParameterSetIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(row.m_ResponseTimeout, PositionLong(9, r));
    EXPECT_EQ(row.m_WriteTimeout, PositionLong(10, r));
    EXPECT_EQ(row.m_TimeoutsToSuspend, PositionLong(11, r));
    EXPECT_EQ(row.m_SuspendPeriod, PositionLong(12, r));
    EXPECT_EQ(row.m_MaxBitGap, PositionLong(13, r));
    EXPECT_EQ(row.m_MaxRegisterGap, PositionLong(14, r));
    // The template flags are compared as shorts from PositionShort, not as yes/no values, because
    // they are not widened (see the next test).
    EXPECT_EQ(row.m_UseTemplate1, PositionShort(15, r));
    EXPECT_EQ(row.m_Template1RootID, PositionLong(16, r));
    EXPECT_EQ(row.m_UseTemplate2, PositionShort(17, r));
    EXPECT_EQ(row.m_Template2RootID, PositionLong(18, r));
    EXPECT_EQ(row.m_TemplateBaseAddress, PositionLong(19, r));
  }
  // The NULL ParameterSetID reaches the field as 0, so only the ISNULL status tells it apart from
  // a stored 0.
  EXPECT_EQ(rows.back().m_ParameterSetID, 0);
  EXPECT_EQ(rows.back().m_ParameterSetIDStatus, DBSTATUS_S_ISNULL);
}

TEST_F(DevicesRecord, KeepsTheTemplateFlagAsStored) {
  // Only −1 means yes to the device; a stored 1 must reach it as 1, not as a widened true.
  {
    Writer writer(m_Database);
    // UseTemplate1 holds 1 and UseTemplate2 holds -1. The root IDs 5 and 6 show that the column
    // after each flag still lines up.
    writer.Exec("INSERT INTO [Devices] ([ID], [UseTemplate1], [Template1RootID], [UseTemplate2], "
                "[Template2RootID]) VALUES (1, 1, 5, -1, 6)");
  }
  const auto row = ReadOnlyRow<CDevicesRecord>(m_Database, kDevicesTable);
  // The stored 1 comes back as 1, where a yes/no column such as WordOrder in DeviceParameters
  // would read -1.
  EXPECT_EQ(row.m_UseTemplate1, 1);
  EXPECT_EQ(row.m_Template1RootID, 5);
  EXPECT_EQ(row.m_UseTemplate2, -1);
  EXPECT_EQ(row.m_Template2RootID, 6);
}

}  // namespace
