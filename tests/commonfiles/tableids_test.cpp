/*
 * Checks the table IDs record: the schema seeds 18 rows numbered 1 to 18 in read order, and each
 * column binds by its position once those seeded rows are removed.
 */
#include "commonfiles/tableids.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using TableIDsRecord = ConfigurationDatabase;

TEST_F(TableIDsRecord, ReadsOneIDPerConfigurationTable) {
  std::vector<CTableIDsRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [TableIDs]", &rows), DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 18u);
  // With no ORDER BY, read order must follow the IDs: index i holds i + 1, so index 8 holds 9, the
  // row named Ports.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].m_TableID, LONG(i + 1));
  EXPECT_STREQ(rows[0].m_TableName, "Template1FoldersRoot");
  EXPECT_STREQ(rows[8].m_TableName, "Ports");
  EXPECT_STREQ(rows[17].m_TableName, "DeviceParameters");
}

TEST_F(TableIDsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    writer.Exec("DELETE FROM [TableIDs]");
    InsertPositionRows(writer, kTableIDsTable, CTableIDsRecord::kLayout);
  }
  const auto rows = ReadPositionRows<CTableIDsRecord>(m_Database, kTableIDsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_TableID, PositionLong(1, r));
    EXPECT_EQ(row.m_TableName, PositionText(2, r));
  }
}

}  // namespace
