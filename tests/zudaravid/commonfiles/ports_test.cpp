#include "zudaravid/commonfiles/ports.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using PortsRecord = ConfigurationDatabase;

TEST_F(PortsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRow(writer, kPortsTable, CPortsRecord::kLayout);
  }
  const auto row = ReadOnlyRow<CPortsRecord>(m_Database, kPortsTable);
  EXPECT_EQ(row.m_ID, PositionLong(1));
  EXPECT_EQ(row.m_ParentID, PositionLong(2));
  EXPECT_EQ(row.m_Name, PositionText(3));
  EXPECT_EQ(row.m_Sequence, PositionLong(4));
  EXPECT_EQ(row.m_BranchFlag, PositionYesNo(5));
  EXPECT_EQ(row.m_TransmissionMode, PositionLong(6));
  EXPECT_EQ(row.m_PortName, PositionText(7));
  EXPECT_EQ(row.m_BaudRate, PositionLong(8));
  EXPECT_EQ(row.m_DataBits, PositionLong(9));
  EXPECT_EQ(row.m_CtsFlowControl, PositionYesNo(10));
  EXPECT_EQ(row.m_ParityCheck, PositionYesNo(11));
  EXPECT_EQ(row.m_Parity, PositionLong(12));
  EXPECT_EQ(row.m_RtsControl, PositionLong(13));
  EXPECT_EQ(row.m_StopBits, PositionLong(14));
}

TEST_F(PortsRecord, ReadsALineAsAToolWritesIt) {
  {
    Writer writer(m_Database);
    writer.Exec("INSERT INTO [Ports] ([ID], [Name], [Sequence], [TransmissionMode], [PortName], "
                "[BaudRate], [DataBits], [ParityCheck], [Parity], [StopBits]) "
                "VALUES (1, 'Line1', 1, 1, '/dev/ttyUSB0', 19200, 8, -1, 2, 0)");
  }
  const auto row = ReadOnlyRow<CPortsRecord>(m_Database, kPortsTable);
  EXPECT_EQ(DBText(row.m_Name), u"Line1");
  EXPECT_EQ(DBText(row.m_PortName), u"/dev/ttyUSB0");
  EXPECT_EQ(row.m_TransmissionMode, 1);
  EXPECT_EQ(row.m_BaudRate, 19200);
  EXPECT_EQ(row.m_ParityCheck, -1);
  EXPECT_EQ(row.m_CtsFlowControl, 0);
  EXPECT_EQ(row.m_Parity, 2);
}

}  // namespace
