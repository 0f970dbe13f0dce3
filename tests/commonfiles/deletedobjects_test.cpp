/*
 * Checks that a deleted-objects record read through the database layer takes each column from its
 * own position and reports a NULL object ID through its status field instead of a value. Rows go
 * in through the raw SQLite writer and come back ordered by rowid.
 */
#include "commonfiles/deletedobjects.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DeletedObjectsRecord = ConfigurationDatabase;

TEST_F(DeletedObjectsRecord, BindsEveryColumnByPositionWithTheNullStatus) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kDeletedObjectsTable, CDeletedObjectsRecord::kLayout);
    // A seventh row repeats row 0's values with NULL in each nullable column; the table ID still
    // reads PositionLong(3, 0) = 1003.
    InsertPositionRow(writer, kDeletedObjectsTable, CDeletedObjectsRecord::kLayout, 0, true);
  }
  std::vector<CDeletedObjectsRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [DeletedObjects] ORDER BY rowid", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), kPositionRows + 1);
  for (ULONG r = 0; r < kPositionRows; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rows[r].m_ObjectID, PositionLong(1, r));
    EXPECT_EQ(rows[r].m_ObjectIDStatus, DBSTATUS_S_OK);
    EXPECT_EQ(rows[r].m_TableID, PositionLong(3, r));
    EXPECT_EQ(rows[r].m_Sequence, PositionLong(4, r));
  }
  EXPECT_EQ(rows.back().m_ObjectID, 0);
  EXPECT_EQ(rows.back().m_ObjectIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows.back().m_TableID, PositionLong(3, 0));
}

}  // namespace
