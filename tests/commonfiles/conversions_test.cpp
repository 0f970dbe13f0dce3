#include "commonfiles/conversions.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using ConversionsRecord = ConfigurationDatabase;

TEST_F(ConversionsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRow(writer, kConversionsTable, CConversionsRecord::kLayout);
  }
  const auto row = ReadOnlyRow<CConversionsRecord>(m_Database, kConversionsTable);
  EXPECT_EQ(row.m_ID, PositionLong(1));
  EXPECT_EQ(row.m_ParentID, PositionLong(2));
  EXPECT_EQ(row.m_Name, PositionText(3));
  EXPECT_EQ(row.m_Sequence, PositionLong(4));
  EXPECT_EQ(row.m_ConversionType, PositionLong(5));
  EXPECT_EQ(row.m_EULow, PositionDouble(6));
  EXPECT_EQ(row.m_EUHigh, PositionDouble(7));
  EXPECT_EQ(row.m_RawLow, PositionDouble(8));
  EXPECT_EQ(row.m_RawHigh, PositionDouble(9));
  EXPECT_EQ(row.m_ClampingMode, PositionLong(10));
  EXPECT_EQ(row.m_ClampLow, PositionDouble(11));
  EXPECT_EQ(row.m_ClampHigh, PositionDouble(12));
}

TEST_F(ConversionsRecord, ReadsTheRangesAConfigurationToolWrites) {
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [Conversions] ([ID], [Name], [Sequence], [ConversionType], [EULow], "
                "[EUHigh], [RawLow], [RawHigh], [ClampingMode], [ClampLow], [ClampHigh]) "
                "VALUES (7, 'Tank level', 3, 1, 0, 100, 0, 4095, 2, 10, 20)");
  }
  const auto row = ReadOnlyRow<CConversionsRecord>(m_Database, kConversionsTable);
  EXPECT_EQ(row.m_ID, 7);
  EXPECT_EQ(DBText(row.m_Name), u"Tank level");
  EXPECT_EQ(row.m_ConversionType, 1);
  EXPECT_EQ(row.m_RawHigh, 4095.0);  // stored as an integer by the REAL column, read as double
  EXPECT_EQ(row.m_ClampingMode, 2);
  EXPECT_EQ(row.m_ClampHigh, 20.0);
}

}  // namespace
