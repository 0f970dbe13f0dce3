/*
 * Checks position binding for the template tables. CTemplateRootsRecord reads both template root
 * tables, and CTemplateFoldersRecord reads both template folder tables. Each test loops over the
 * two tables of a pair, fills one with position rows, reads it back, and compares every bound
 * field with its position value for that ordinal and row. Because one record type serves both
 * tables of a pair, both tables must keep the same column order.
 */
#include "zudaravid/commonfiles/templatefolders.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using TemplateRecords = ConfigurationDatabase;

TEST_F(TemplateRecords, BindRootsByPositionInBothTemplates) {
  // Template 1 and template 2 roots share CTemplateRootsRecord, so the same checks hold for each
  // table.
  for (const char* table : {kTemplate1FoldersRootTable, kTemplate2FoldersRootTable}) {
    SCOPED_TRACE(table);
    {
      Writer writer(m_Database);
      InsertPositionRows(writer, table, CTemplateRootsRecord::kLayout);
    }
    const auto rows = ReadPositionRows<CTemplateRootsRecord>(m_Database, table);
    for (ULONG r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      // ID is at ordinal 1 and Name at 3; ordinal 2 is not compared.
      EXPECT_EQ(rows[r].m_ID, PositionLong(1, r));
      EXPECT_EQ(rows[r].m_Name, PositionText(3, r));
      EXPECT_EQ(rows[r].m_Sequence, PositionLong(4, r));
    }
  }
}

TEST_F(TemplateRecords, BindFoldersByPositionInBothTemplates) {
  // Template 1 and template 2 folders share CTemplateFoldersRecord, with ordinals 1 to 6 all
  // bound.
  for (const char* table : {kTemplate1FoldersTable, kTemplate2FoldersTable}) {
    SCOPED_TRACE(table);
    {
      Writer writer(m_Database);
      InsertPositionRows(writer, table, CTemplateFoldersRecord::kLayout);
    }
    const auto rows = ReadPositionRows<CTemplateFoldersRecord>(m_Database, table);
    for (ULONG r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(rows[r].m_ID, PositionLong(1, r));
      EXPECT_EQ(rows[r].m_TemplateRootID, PositionLong(2, r));
      EXPECT_EQ(rows[r].m_ParentFolderID, PositionLong(3, r));
      EXPECT_EQ(rows[r].m_Name, PositionText(4, r));
      EXPECT_EQ(rows[r].m_Sequence, PositionLong(5, r));
      EXPECT_EQ(rows[r].m_BranchFlag, PositionYesNo(6, r));
    }
  }
}

}  // namespace
