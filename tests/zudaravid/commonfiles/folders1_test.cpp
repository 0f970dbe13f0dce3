#include "zudaravid/commonfiles/folders1.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using FoldersRecord = ConfigurationDatabase;

TEST_F(FoldersRecord, BindsEveryColumnByPositionWithTheNullStatus) {
  {
    Writer writer(m_Database);
    InsertPositionRow(writer, kFoldersTable, CFoldersRecord::kLayout, false, 1);
    InsertPositionRow(writer, kFoldersTable, CFoldersRecord::kLayout, true, 2);
  }
  std::vector<CFoldersRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [Folders] ORDER BY [Folders].[ID]", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u);
  const auto& row = rows[0];
  EXPECT_EQ(row.m_ID, 1);
  EXPECT_EQ(row.m_DeviceID, PositionLong(2));
  EXPECT_EQ(row.m_ParentFolderID, PositionLong(3));
  EXPECT_EQ(row.m_ParentFolderIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(row.m_Name, PositionText(4));
  EXPECT_EQ(row.m_Sequence, PositionLong(5));
  EXPECT_EQ(row.m_BranchFlag, PositionYesNo(6));
  EXPECT_EQ(row.m_UseTemplate1, PositionShort(7));
  EXPECT_EQ(row.m_Template1RootID, PositionLong(8));
  EXPECT_EQ(row.m_Template1RootIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(row.m_UseTemplate2, PositionShort(9));
  EXPECT_EQ(row.m_Template2RootID, PositionLong(10));
  EXPECT_EQ(row.m_Template2RootIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(row.m_TemplateBaseAddress, PositionLong(11));
  // A folder without parent folder hangs below its device: NULL, told apart from 0.
  EXPECT_EQ(rows[1].m_ParentFolderID, 0);
  EXPECT_EQ(rows[1].m_ParentFolderIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows[1].m_Template1RootIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows[1].m_Template2RootIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows[1].m_Name, PositionText(4));
}

}  // namespace
