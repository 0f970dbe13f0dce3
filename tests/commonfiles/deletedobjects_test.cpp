#include "commonfiles/deletedobjects.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DeletedObjectsRecord = ConfigurationDatabase;

TEST_F(DeletedObjectsRecord, BindsEveryColumnByPositionWithTheNullStatus) {
  {
    Writer writer(m_Database);
    InsertPositionRow(writer, kDeletedObjectsTable, CDeletedObjectsRecord::kLayout);
    InsertPositionRow(writer, kDeletedObjectsTable, CDeletedObjectsRecord::kLayout, true);
  }
  std::vector<CDeletedObjectsRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [DeletedObjects] ORDER BY rowid", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].m_ObjectID, PositionLong(1));
  EXPECT_EQ(rows[0].m_ObjectIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(rows[0].m_DeletedTime, PositionDouble(2));
  EXPECT_EQ(rows[0].m_DeletedTimeStatus, DBSTATUS_S_OK);
  EXPECT_EQ(rows[0].m_TableID, PositionLong(3));
  EXPECT_EQ(rows[0].m_Sequence, PositionLong(4));
  EXPECT_EQ(rows[1].m_ObjectID, 0);
  EXPECT_EQ(rows[1].m_ObjectIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows[1].m_DeletedTime, 0.0);
  EXPECT_EQ(rows[1].m_DeletedTimeStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(rows[1].m_TableID, PositionLong(3));
}

}  // namespace
