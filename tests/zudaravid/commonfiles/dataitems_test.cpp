#include "zudaravid/commonfiles/dataitems.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DataItemsRecord = ConfigurationDatabase;

const char* const kDataItemTables[] = {kDataItemsTable,          kDataItemsRootTable,
                                       kTemplate1DataItemsTable, kTemplate1DataItemsRootTable,
                                       kTemplate2DataItemsTable, kTemplate2DataItemsRootTable};

TEST_F(DataItemsRecord, BindsEveryColumnByPositionInAllSixTables) {
  for (const char* table : kDataItemTables) {
    SCOPED_TRACE(table);
    {
      Writer writer(m_Database);
      InsertPositionRow(writer, table, CDataItemsRecord::kLayout);
    }
    const auto row = ReadOnlyRow<CDataItemsRecord>(m_Database, table);
    EXPECT_EQ(row.m_ID, PositionLong(1));
    EXPECT_EQ(row.m_ParentID, PositionLong(2));
    EXPECT_EQ(row.m_Name, PositionText(3));
    EXPECT_EQ(row.m_Sequence, PositionLong(4));
    EXPECT_EQ(row.m_ToolFlag5, PositionYesNo(5));
    EXPECT_EQ(row.m_SimulationFlag, PositionYesNo(6));
    EXPECT_EQ(row.m_SimulationSignalID, PositionLong(7));
    EXPECT_EQ(row.m_SimulationSignalIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(row.m_ArrayFlag, PositionYesNo(8));
    EXPECT_EQ(row.m_ArrayDimension1, PositionLong(9));
    EXPECT_EQ(row.m_ArrayElementCount, PositionLong(10));
    EXPECT_EQ(row.m_InitialValueFlag, PositionYesNo(11));
    EXPECT_EQ(row.m_InitialValue, PositionText(12));
    EXPECT_EQ(row.m_ConversionFlag, PositionYesNo(13));
    EXPECT_EQ(row.m_ConversionID, PositionLong(14));
    EXPECT_EQ(row.m_ConversionIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(row.m_ToolText15, PositionText(15));
    EXPECT_EQ(row.m_ToolText16, PositionText(16));
    EXPECT_EQ(row.m_ToolText17, PositionText(17));
    EXPECT_EQ(row.m_ToolText18, PositionText(18));
    EXPECT_EQ(row.m_ToolText19, PositionText(19));
    EXPECT_EQ(row.m_ToolNumber20, PositionLong(20));
    EXPECT_EQ(row.m_ToolNumber21, PositionLong(21));
    EXPECT_EQ(row.m_ToolFlag22, PositionYesNo(22));
    EXPECT_EQ(row.m_ToolText23, PositionText(23));
    EXPECT_EQ(row.m_ToolText24, PositionText(24));
    EXPECT_EQ(row.m_ToolText25, PositionText(25));
    EXPECT_EQ(row.m_ToolText26, PositionText(26));
    EXPECT_EQ(row.m_DataKind, PositionLong(27));
    EXPECT_EQ(row.m_Address, PositionLong(28));
    EXPECT_EQ(row.m_BitField, PositionYesNo(29));
    EXPECT_EQ(row.m_BitOffset, PositionLong(30));
    EXPECT_EQ(row.m_BitCount, PositionLong(31));
    EXPECT_EQ(row.m_DataTypeCode, PositionLong(32));
    EXPECT_EQ(row.m_DataLength, PositionLong(33));
    EXPECT_EQ(row.m_ItemFlag, PositionYesNo(34));
    EXPECT_EQ(row.m_ItemText, PositionText(35));
    EXPECT_EQ(row.m_DigitalAlarmDefinitionID, PositionLong(36));
    EXPECT_EQ(row.m_DigitalAlarmDefinitionIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(row.m_LimitAlarmDefinitionID, PositionLong(37));
    EXPECT_EQ(row.m_LimitAlarmDefinitionIDStatus, DBSTATUS_S_OK);
  }
}

TEST_F(DataItemsRecord, TellsANullReferenceFromZero) {
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [DataItems] ([ID], [ConversionID], [SimulationSignalID], "
                "[DigitalAlarmDefinitionID], [LimitAlarmDefinitionID]) "
                "VALUES (1, NULL, 0, 0, NULL)");
    writer.Exec("INSERT INTO [DataItems] ([ID], [ConversionID]) VALUES (2, 0)");
  }
  std::vector<CDataItemsRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [DataItems] ORDER BY [DataItems].[ID]", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].m_ConversionIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows[0].m_SimulationSignalIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(rows[0].m_DigitalAlarmDefinitionIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(rows[0].m_LimitAlarmDefinitionIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows[1].m_ConversionID, 0);
  EXPECT_EQ(rows[1].m_ConversionIDStatus, DBSTATUS_S_OK);
  // Both read as "no conversion": a NULL ID and an ID of 0 alike.
  EXPECT_EQ(rows[0].m_ConversionID, rows[1].m_ConversionID);
}

TEST_F(DataItemsRecord, KeepsAnInitialValueOf255Bytes) {
  const std::string value = "[" + std::string(300, '1') + "]";
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [DataItems] ([ID], [InitialValue]) VALUES (1, '" + value + "')");
  }
  const auto row = ReadOnlyRow<CDataItemsRecord>(m_Database, kDataItemsTable);
  EXPECT_EQ(std::string(row.m_InitialValue), value.substr(0, 255));
}

}  // namespace
