/*
 * Checks that CFoldersRecord reads a Folders row into its fields by column position, with status
 * fields for its three nullable IDs: ParentFolderID, Template1RootID and Template2RootID. The test
 * writes the position rows plus one extra row in which these columns are NULL, then reads them all
 * in rowid order. Every position row must match its position values and report DBSTATUS_S_OK for
 * all three statuses. The extra row must report ISNULL for each of them, while its other columns
 * still carry ordinary values.
 */
#include "zudaravid/commonfiles/folders1.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using FoldersRecord = ConfigurationDatabase;

TEST_F(FoldersRecord, BindsEveryColumnByPositionWithTheNullStatus) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kFoldersTable, CFoldersRecord::kLayout);
    // Last in ID order, which is the table's row order.
    InsertPositionRow(writer, kFoldersTable, CFoldersRecord::kLayout, 0, true, 99999);
  }
  std::vector<CFoldersRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [Folders] ORDER BY rowid", &rows),
            DB_S_ENDOFROWSET);
  // The kPositionRows position rows plus the NULL row at the end.
  ASSERT_EQ(rows.size(), kPositionRows + 1);
  for (ULONG r = 0; r < kPositionRows; ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_DeviceID, PositionLong(2, r));
    EXPECT_EQ(row.m_ParentFolderID, PositionLong(3, r));
    // Each of the three nullable IDs has its own status field, and each is checked right after its
    // value.
    EXPECT_EQ(row.m_ParentFolderIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(row.m_Name, PositionText(4, r));
    EXPECT_EQ(row.m_Sequence, PositionLong(5, r));
    EXPECT_EQ(row.m_BranchFlag, PositionYesNo(6, r));
    EXPECT_EQ(row.m_UseTemplate1, PositionShort(7, r));
    EXPECT_EQ(row.m_Template1RootID, PositionLong(8, r));
    EXPECT_EQ(row.m_Template1RootIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(row.m_UseTemplate2, PositionShort(9, r));
    EXPECT_EQ(row.m_Template2RootID, PositionLong(10, r));
    EXPECT_EQ(row.m_Template2RootIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(row.m_TemplateBaseAddress, PositionLong(11, r));
  }
  // A folder without parent folder hangs below its device: NULL, told apart from 0.
  const auto& last = rows.back();
  EXPECT_EQ(last.m_ParentFolderID, 0);
  EXPECT_EQ(last.m_ParentFolderIDStatus, DBSTATUS_S_ISNULL);
  // Both template root IDs are NULL in the extra row as well, and each reports ISNULL on its own.
  EXPECT_EQ(last.m_Template1RootIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(last.m_Template2RootIDStatus, DBSTATUS_S_ISNULL);
  // The extra row's Name is the row-0 position text, so the row is well formed apart from its NULL
  // IDs.
  EXPECT_EQ(last.m_Name, PositionText(4, 0));
}

}  // namespace
