/*
 * Checks the ID sequences record: an empty configuration holds 31 counters, each named with a
 * leading '$' and still at 1, and every column binds by its position.
 */
#include "commonfiles/idsequences.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using IDSequencesRecord = ConfigurationDatabase;

TEST_F(IDSequencesRecord, ReadsTheCountersOfAnEmptyConfigurationAtTheirStart) {
  std::vector<CIDSequencesRecord> rows;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [IDSequences] ORDER BY [SeqName]", &rows),
            DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 18u + 13u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.m_SeqName[0], '$');
    EXPECT_EQ(row.m_ID, 1) << row.m_SeqName << ": nothing handed out yet";
  }
  EXPECT_STREQ(rows.front().m_SeqName, "$Conversions");
}

TEST_F(IDSequencesRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    // The schema seeds counters; left in place they would add to the six position rows, and
    // ReadPositionRows would see the wrong count.
    writer.Exec("DELETE FROM [IDSequences]");
    InsertPositionRows(writer, kIDSequencesTable, CIDSequencesRecord::kLayout);
  }
  const auto rows = ReadPositionRows<CIDSequencesRecord>(m_Database, kIDSequencesTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_SeqName, PositionText(1, r));
    EXPECT_EQ(row.m_ID, PositionLong(2, r));
  }
}

}  // namespace
