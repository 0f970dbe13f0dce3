/*
 * Checks the digital alarm definition record against its table: every bound column must land in
 * its own field, and an overlong message must come back cut to 255 bytes. Both tests fill a fresh
 * configuration database through the raw writer and read it back through the layer.
 */
#include "commonfiles/digitalalarmdefinitions.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using DigitalAlarmDefinitionsRecord = ConfigurationDatabase;

TEST_F(DigitalAlarmDefinitionsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kDigitalAlarmDefinitionsTable,
                       CDigitalAlarmDefinitionsRecord::kLayout);
  }
  const auto rows =
      ReadPositionRows<CDigitalAlarmDefinitionsRecord>(m_Database, kDigitalAlarmDefinitionsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_Name, PositionText(3, r));
    EXPECT_EQ(row.m_DefinitionValue5, PositionDouble(5, r));
    // Yes/no columns are told apart across rows: column 6 is binary 110, so rows 1 and 2 read -1
    // and the others 0.
    EXPECT_EQ(row.m_DefinitionFlag6, PositionYesNo(6, r));
    EXPECT_EQ(row.m_DefinitionText7, PositionText(7, r));
    EXPECT_EQ(row.m_DefinitionFlag8, PositionYesNo(8, r));
    EXPECT_EQ(row.m_DefinitionFlag9, PositionYesNo(9, r));
    EXPECT_EQ(row.m_Message, PositionText(10, r));
    EXPECT_EQ(row.m_Severity, PositionLong(11, r));
    EXPECT_EQ(row.m_DefinitionFlag12, PositionYesNo(12, r));
  }
}

TEST_F(DigitalAlarmDefinitionsRecord, KeepsAMessageOf255Bytes) {
  // Longer than the 255 bytes the field keeps, so a cut shows.
  const std::string message(300, 'm');
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [DigitalAlarmDefinitions] ([ID], [Message]) VALUES (1, '" +
                message + "')");
  }
  const auto row =
      ReadOnlyRow<CDigitalAlarmDefinitionsRecord>(m_Database, kDigitalAlarmDefinitionsTable);
  EXPECT_EQ(std::string(row.m_Message), message.substr(0, 255));
}

}  // namespace
