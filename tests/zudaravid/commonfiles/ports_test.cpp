/*
 * Checks that CPortsRecord reads a Ports row into its fields by column position. The first test
 * compares every field of the position rows with PositionLong, PositionText or PositionYesNo for
 * that field's ordinal. The second test inserts a line with hand-picked serial settings and reads
 * the texts back through DBText. It also checks that a -1 yes/no value is kept as -1 and that a
 * column left out of the insert reads 0.
 */
#include "zudaravid/commonfiles/ports.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using PortsRecord = ConfigurationDatabase;

// Ordinal 2 is not compared: Name sits at 3 and the serial settings at 6 to 14.
TEST_F(PortsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kPortsTable, CPortsRecord::kLayout);
  }
  const auto rows = ReadPositionRows<CPortsRecord>(m_Database, kPortsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    EXPECT_EQ(row.m_ID, PositionLong(1, r));
    EXPECT_EQ(row.m_Name, PositionText(3, r));
    EXPECT_EQ(row.m_Sequence, PositionLong(4, r));
    EXPECT_EQ(row.m_BranchFlag, PositionYesNo(5, r));
    EXPECT_EQ(row.m_TransmissionMode, PositionLong(6, r));
    EXPECT_EQ(row.m_PortName, PositionText(7, r));
    EXPECT_EQ(row.m_BaudRate, PositionLong(8, r));
    EXPECT_EQ(row.m_DataBits, PositionLong(9, r));
    // CtsFlowControl and ParityCheck are yes/no columns, so they are compared through
    // PositionYesNo; the other serial settings are plain longs.
    EXPECT_EQ(row.m_CtsFlowControl, PositionYesNo(10, r));
    EXPECT_EQ(row.m_ParityCheck, PositionYesNo(11, r));
    EXPECT_EQ(row.m_Parity, PositionLong(12, r));
    EXPECT_EQ(row.m_RtsControl, PositionLong(13, r));
    EXPECT_EQ(row.m_StopBits, PositionLong(14, r));
  }
}

TEST_F(PortsRecord, ReadsALineAsAToolWritesIt) {
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [Ports] ([ID], [Name], [Sequence], [TransmissionMode], [PortName], "
                "[BaudRate], [DataBits], [ParityCheck], [Parity], [StopBits]) "
                "VALUES (1, 'Line1', 1, 1, '/dev/ttyUSB0', 19200, 8, -1, 2, 0)");
  }
  const auto row = ReadOnlyRow<CPortsRecord>(m_Database, kPortsTable);
  // DBText turns the fixed text field into a UTF-16 string for the comparison.
  EXPECT_EQ(DBText(row.m_Name), u"Line1");
  EXPECT_EQ(DBText(row.m_PortName), u"/dev/ttyUSB0");
  EXPECT_EQ(row.m_TransmissionMode, 1);
  EXPECT_EQ(row.m_BaudRate, 19200);
  // ParityCheck, stored as -1, reads -1; CtsFlowControl, left out of the insert, reads 0.
  EXPECT_EQ(row.m_ParityCheck, -1);
  EXPECT_EQ(row.m_CtsFlowControl, 0);
  EXPECT_EQ(row.m_Parity, 2);
}

}  // namespace
