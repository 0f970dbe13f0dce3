#include "zudaravid/commonfiles/templatefolders.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using TemplateRecords = ConfigurationDatabase;

TEST_F(TemplateRecords, BindRootsByPositionInBothTemplates) {
  for (const char* table : {kTemplate1FoldersRootTable, kTemplate2FoldersRootTable}) {
    SCOPED_TRACE(table);
    {
      Writer writer(m_Database);
      InsertPositionRow(writer, table, CTemplateRootsRecord::kLayout);
    }
    const auto row = ReadOnlyRow<CTemplateRootsRecord>(m_Database, table);
    EXPECT_EQ(row.m_ID, PositionLong(1));
    EXPECT_EQ(row.m_ParentID, PositionLong(2));
    EXPECT_EQ(row.m_Name, PositionText(3));
    EXPECT_EQ(row.m_Sequence, PositionLong(4));
    EXPECT_EQ(row.m_Description, PositionText(5));
  }
}

TEST_F(TemplateRecords, BindFoldersByPositionInBothTemplates) {
  for (const char* table : {kTemplate1FoldersTable, kTemplate2FoldersTable}) {
    SCOPED_TRACE(table);
    {
      Writer writer(m_Database);
      InsertPositionRow(writer, table, CTemplateFoldersRecord::kLayout);
    }
    const auto row = ReadOnlyRow<CTemplateFoldersRecord>(m_Database, table);
    EXPECT_EQ(row.m_ID, PositionLong(1));
    EXPECT_EQ(row.m_TemplateRootID, PositionLong(2));
    EXPECT_EQ(row.m_ParentFolderID, PositionLong(3));
    EXPECT_EQ(row.m_Name, PositionText(4));
    EXPECT_EQ(row.m_Sequence, PositionLong(5));
    EXPECT_EQ(row.m_BranchFlag, PositionYesNo(6));
  }
}

}  // namespace
