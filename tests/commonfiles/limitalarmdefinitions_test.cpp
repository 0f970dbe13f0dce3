/*
 * Checks the limit alarm definition record: its plain columns, and four sub-conditions read from
 * twenty consecutive columns, five per limit, must each come from their own position. A second
 * test writes a few named limit columns and checks that each lands in the sub-condition of its
 * index.
 */
#include "commonfiles/limitalarmdefinitions.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using LimitAlarmDefinitionsRecord = ConfigurationDatabase;

TEST_F(LimitAlarmDefinitionsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kLimitAlarmDefinitionsTable,
                       CLimitAlarmDefinitionsRecord::kLayout);
  }
  const auto rows =
      ReadPositionRows<CLimitAlarmDefinitionsRecord>(m_Database, kLimitAlarmDefinitionsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_Name, PositionText(3, r));
    EXPECT_EQ(row.m_DefinitionValue5, PositionDouble(5, r));
    EXPECT_EQ(row.m_DefinitionFlag6, PositionYesNo(6, r));
    EXPECT_EQ(row.m_DefinitionText7, PositionText(7, r));
    EXPECT_EQ(row.m_DefinitionValue8, PositionDouble(8, r));
    // "LO_LO" 9-13, "LO" 14-18, "HI" 19-23, "HI_HI" 24-28.
    for (int index : {kLoLo, kLo, kHi, kHiHi}) {
      SCOPED_TRACE(index);
      // Five columns per sub-condition: index 2 gives first = 19, so enabled, limit, message,
      // severity and acknowledge come from columns 19 to 23.
      const ULONG first = 9 + 5 * index;
      const auto& sub = row.m_SubConditions[index];
      EXPECT_EQ(sub.m_Enabled, PositionYesNo(first, r));
      EXPECT_EQ(sub.m_Limit, PositionDouble(first + 1, r));
      EXPECT_EQ(sub.m_Message, PositionText(first + 2, r));
      EXPECT_EQ(sub.m_Severity, PositionLong(first + 3, r));
      EXPECT_EQ(sub.m_AcknowledgeRequired, PositionYesNo(first + 4, r));
    }
  }
}

TEST_F(LimitAlarmDefinitionsRecord, ReadsTheFourLimitsInTheirOrder) {
  {
    Writer writer(m_Database);
    // Only the ID, the four limits and three HI columns are written; the rest keep their schema
    // defaults.
    writer.Exec("INSERT INTO [LimitAlarmDefinitions] ([ID], [LoLoLimit], [LoLimit], [HiLimit], "
                "[HiHiLimit], [HiEnabled], [HiSeverity], [HiMessage]) "
                "VALUES (4, 10, 20, 80, 90, -1, 700, 'High')");
  }
  const auto row =
      ReadOnlyRow<CLimitAlarmDefinitionsRecord>(m_Database, kLimitAlarmDefinitionsTable);
  EXPECT_EQ(row.m_SubConditions[kLoLo].m_Limit, 10.0);
  EXPECT_EQ(row.m_SubConditions[kLo].m_Limit, 20.0);
  EXPECT_EQ(row.m_SubConditions[kHi].m_Limit, 80.0);
  EXPECT_EQ(row.m_SubConditions[kHiHi].m_Limit, 90.0);
  // HiEnabled was written as -1, the stored yes value, while LoEnabled was not written and reads
  // 0.
  EXPECT_EQ(row.m_SubConditions[kHi].m_Enabled, -1);
  EXPECT_EQ(row.m_SubConditions[kLo].m_Enabled, 0);
  EXPECT_EQ(row.m_SubConditions[kHi].m_Severity, 700);
  EXPECT_EQ(DBText(row.m_SubConditions[kHi].m_Message), u"High");
}

}  // namespace
