#include "commonfiles/signals.h"

#include <gtest/gtest.h>

#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using SimulationSignalsRecord = ConfigurationDatabase;

TEST_F(SimulationSignalsRecord, BindsEveryColumnByPosition) {
  {
    Writer writer(m_Database);
    InsertPositionRow(writer, kSimulationSignalsTable, CSimulationSignalsRecord::kLayout);
  }
  const auto row = ReadOnlyRow<CSimulationSignalsRecord>(m_Database, kSimulationSignalsTable);
  EXPECT_EQ(row.m_ID, PositionLong(1));
  EXPECT_EQ(row.m_ParentID, PositionLong(2));
  EXPECT_EQ(row.m_Name, PositionText(3));
  EXPECT_EQ(row.m_Sequence, PositionLong(4));
  EXPECT_EQ(row.m_SignalType, PositionLong(5));
  EXPECT_EQ(row.m_Offset, PositionDouble(6));
  EXPECT_EQ(row.m_Amplitude, PositionDouble(7));
  EXPECT_EQ(row.m_Period, PositionDouble(8));
  EXPECT_EQ(row.m_Phase, PositionDouble(9));
  EXPECT_EQ(row.m_Split, PositionDouble(10));
  EXPECT_EQ(row.m_Steps, PositionLong(11));
}

}  // namespace
