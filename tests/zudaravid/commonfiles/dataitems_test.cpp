/*
 * Checks that CDataItemsRecord reads the data item tables through its column layout.
 * ConfigurationDatabase is aliased so that the test names read as DataItemsRecord, and it supplies
 * a fresh database at m_Database. Each test writes its rows through a Writer that is destroyed at
 * the end of its block before the rows are read back. The tests cover binding by position across
 * all six tables, a NULL reference told apart from 0, and the cutting of a long initial value.
 */
#include "zudaravid/commonfiles/dataitems.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DataItemsRecord = ConfigurationDatabase;

// The plain, Root and two template variants, all read with the same CDataItemsRecord layout.
const char* const kDataItemTables[] = {kDataItemsTable,          kDataItemsRootTable,
                                       kTemplate1DataItemsTable, kTemplate1DataItemsRootTable,
                                       kTemplate2DataItemsTable, kTemplate2DataItemsRootTable};

TEST_F(DataItemsRecord, BindsEveryColumnByPositionInAllSixTables) {
  for (const char* table : kDataItemTables) {
    SCOPED_TRACE(table);
    {
      Writer writer(m_Database);
      // Each inserted value is derived from its column position and row number, and the Position
      // helpers rebuild it for comparison. Columns 5 and 15 to 26 are not checked below.
      InsertPositionRows(writer, table, CDataItemsRecord::kLayout);
    }
    const auto rows = ReadPositionRows<CDataItemsRecord>(m_Database, table);
    for (ULONG r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      const auto& row = rows[r];
      EXPECT_EQ(row.m_ID, PositionLong(1, r));
      EXPECT_EQ(row.m_ParentID, PositionLong(2, r));
      EXPECT_EQ(row.m_Name, PositionText(3, r));
      EXPECT_EQ(row.m_Sequence, PositionLong(4, r));
      EXPECT_EQ(row.m_SimulationFlag, PositionYesNo(6, r));
      EXPECT_EQ(row.m_SimulationSignalID, PositionLong(7, r));
      // A non-null reference reads back with status OK.
      EXPECT_EQ(row.m_SimulationSignalIDStatus, DBSTATUS_S_OK);
      EXPECT_EQ(row.m_ArrayFlag, PositionYesNo(8, r));
      EXPECT_EQ(row.m_ArrayDimension1, PositionLong(9, r));
      EXPECT_EQ(row.m_ArrayElementCount, PositionLong(10, r));
      EXPECT_EQ(row.m_InitialValueFlag, PositionYesNo(11, r));
      EXPECT_EQ(row.m_InitialValue, PositionText(12, r));
      EXPECT_EQ(row.m_ConversionFlag, PositionYesNo(13, r));
      EXPECT_EQ(row.m_ConversionID, PositionLong(14, r));
      EXPECT_EQ(row.m_ConversionIDStatus, DBSTATUS_S_OK);
      EXPECT_EQ(row.m_DataKind, PositionLong(27, r));
      EXPECT_EQ(row.m_Address, PositionLong(28, r));
      EXPECT_EQ(row.m_BitField, PositionYesNo(29, r));
      EXPECT_EQ(row.m_BitOffset, PositionLong(30, r));
      EXPECT_EQ(row.m_BitCount, PositionLong(31, r));
      EXPECT_EQ(row.m_DataTypeCode, PositionLong(32, r));
      EXPECT_EQ(row.m_DataLength, PositionLong(33, r));
      EXPECT_EQ(row.m_ItemFlag, PositionYesNo(34, r));
      EXPECT_EQ(row.m_ItemText, PositionText(35, r));
      EXPECT_EQ(row.m_DigitalAlarmDefinitionID, PositionLong(36, r));
      EXPECT_EQ(row.m_DigitalAlarmDefinitionIDStatus, DBSTATUS_S_OK);
      EXPECT_EQ(row.m_LimitAlarmDefinitionID, PositionLong(37, r));
      EXPECT_EQ(row.m_LimitAlarmDefinitionIDStatus, DBSTATUS_S_OK);
    }
  }
}

TEST_F(DataItemsRecord, TellsANullReferenceFromZero) {
  {
    Writer writer(m_Database);
    // Row 1 sets two references to NULL and two to 0; row 2 sets ConversionID to 0 and leaves the
    // others unset.
    writer.Exec("INSERT INTO [DataItems] ([ID], [ConversionID], [SimulationSignalID], "
                "[DigitalAlarmDefinitionID], [LimitAlarmDefinitionID]) "
                "VALUES (1, NULL, 0, 0, NULL)");
    writer.Exec("INSERT INTO [DataItems] ([ID], [ConversionID]) VALUES (2, 0)");
  }
  std::vector<CDataItemsRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [DataItems] ORDER BY [DataItems].[ID]", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u);
  // The status, not the value, is what tells NULL from 0.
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
  // A value of 302 characters: a bracket, 300 ones and a bracket. Only the first 255 are kept, so
  // the row holds "[" and 254 ones, without the closing bracket.
  const std::string value = "[" + std::string(300, '1') + "]";
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [DataItems] ([ID], [InitialValue]) VALUES (1, '" + value + "')");
  }
  const auto row = ReadOnlyRow<CDataItemsRecord>(m_Database, kDataItemsTable);
  EXPECT_EQ(std::string(row.m_InitialValue), value.substr(0, 255));
}

}  // namespace
