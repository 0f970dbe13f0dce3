#include "zudaravid/commonfiles/devices.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DevicesRecord = ConfigurationDatabase;

TEST_F(DevicesRecord, BindsEveryColumnByPositionWithTheNullStatus) {
  {
    Writer writer(m_Database);
    InsertPositionRow(writer, kDevicesTable, CDevicesRecord::kLayout, false, 1);
    InsertPositionRow(writer, kDevicesTable, CDevicesRecord::kLayout, true, 2);
  }
  std::vector<CDevicesRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [Devices] ORDER BY [Devices].[ID]", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u);
  const auto& row = rows[0];
  EXPECT_EQ(row.m_ID, 1);
  EXPECT_EQ(row.m_PortID, PositionLong(2));
  EXPECT_EQ(row.m_Name, PositionText(3));
  EXPECT_EQ(row.m_Sequence, PositionLong(4));
  EXPECT_EQ(row.m_BranchFlag, PositionYesNo(5));
  EXPECT_EQ(row.m_StationAddress, PositionLong(6));
  EXPECT_EQ(row.m_DeviceType, PositionLong(7));
  EXPECT_EQ(row.m_ParameterSetID, PositionLong(8));
  EXPECT_EQ(row.m_ParameterSetIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(row.m_ResponseTimeout, PositionLong(9));
  EXPECT_EQ(row.m_WriteTimeout, PositionLong(10));
  EXPECT_EQ(row.m_TimeoutsToSuspend, PositionLong(11));
  EXPECT_EQ(row.m_SuspendPeriod, PositionLong(12));
  EXPECT_EQ(row.m_MaxBitGap, PositionLong(13));
  EXPECT_EQ(row.m_MaxRegisterGap, PositionLong(14));
  EXPECT_EQ(row.m_UseTemplate1, PositionShort(15));
  EXPECT_EQ(row.m_Template1RootID, PositionLong(16));
  EXPECT_EQ(row.m_UseTemplate2, PositionShort(17));
  EXPECT_EQ(row.m_Template2RootID, PositionLong(18));
  EXPECT_EQ(row.m_TemplateBaseAddress, PositionLong(19));
  EXPECT_EQ(rows[1].m_ParameterSetID, 0);
  EXPECT_EQ(rows[1].m_ParameterSetIDStatus, DBSTATUS_S_ISNULL);
}

TEST_F(DevicesRecord, KeepsTheTemplateFlagAsStored) {
  // Only −1 means yes to the device; a stored 1 must reach it as 1, not as a widened true.
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [Devices] ([ID], [UseTemplate1], [Template1RootID], [UseTemplate2], "
                "[Template2RootID]) VALUES (1, 1, 5, -1, 6)");
  }
  const auto row = ReadOnlyRow<CDevicesRecord>(m_Database, kDevicesTable);
  EXPECT_EQ(row.m_UseTemplate1, 1);
  EXPECT_EQ(row.m_Template1RootID, 5);
  EXPECT_EQ(row.m_UseTemplate2, -1);
  EXPECT_EQ(row.m_Template2RootID, 6);
}

}  // namespace
