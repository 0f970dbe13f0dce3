/*
 * Checks that CreateDatabaseFromScript builds a new database by running a SQL script, then reads
 * the result back by opening CDataSource, CSession and CCommand in that order. The failure test
 * shows that an existing target file is never changed and that a failed run leaves no file behind.
 */
#include "platform/db/createdatabase.h"

#include <gtest/gtest.h>

#include "platform/db/command.h"
#include "platform/db/datasource.h"
#include "platform/trace/trace.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

// Row type for a single-column result: kLayout binds the one LONG field to result column 1, which
// is enough to receive count(*).
struct Count {
  LONG m_Count;
  static const DBRecordLayout kLayout;
};
constexpr DBColumnBinding kCountColumns[] = {ZV_DB_COLUMN(Count, 1, Long, m_Count)};
constinit const DBRecordLayout Count::kLayout{"Count", kCountColumns, sizeof(Count)};

class CreateDatabase : public ::testing::Test {
 protected:
  dbtest::TempDir m_Dir;
  std::filesystem::path m_Script = m_Dir / "script.sql";
  std::filesystem::path m_Database = m_Dir / "new.db";
};

// The script mixes a "--" comment line with three statements; a count of 2 shows that both inserts
// ran, not just the first statement.
TEST_F(CreateDatabase, RunsEveryStatementOfTheScript) {
  dbtest::WriteFile(m_Script,
                    "-- a table and two rows\n"
                    "CREATE TABLE [A] ([X] INTEGER NOT NULL);\n"
                    "INSERT INTO [A] VALUES (1);\nINSERT INTO [A] VALUES (2);\n");
  ASSERT_EQ(CreateDatabaseFromScript(m_Database, m_Script), S_OK);
  CDataSource source;
  ASSERT_EQ(source.OpenFromInitializationString(dbtest::InitString(m_Database)), S_OK);
  CSession session;
  ASSERT_EQ(session.Open(source), S_OK);
  CCommand command;
  ASSERT_EQ(command.Open(session, "SELECT count(*) FROM [A]"), S_OK);
  Count count;
  ASSERT_EQ(command.MoveNext(&count), S_OK);
  EXPECT_EQ(count.m_Count, 2);
}

TEST_F(CreateDatabase, NeverTouchesAnExistingFileAndLeavesNothingBehindOnFailure) {
  dbtest::WriteFile(m_Script, "CREATE TABLE [A] ([X]);");
  dbtest::WriteFile(m_Database, "precious");
  EXPECT_EQ(CreateDatabaseFromScript(m_Database, m_Script), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(dbtest::ReadFile(m_Database), "precious");

  const auto fresh = m_Dir / "fresh.db";
  {
    TraceCapture capture;
    // The second CREATE fails after the first succeeded; the trace must name the target, the
    // script and the reason, and the half-built file must be gone afterwards.
    dbtest::WriteFile(m_Script, "CREATE TABLE [A] ([X]);\nCREATE TABLE [A] ([Y]);");
    EXPECT_EQ(CreateDatabaseFromScript(fresh, m_Script), DB_E_ERRORSINCOMMAND);
    EXPECT_TRUE(capture.Contains("Failed creating database \"" + fresh.string() + "\" from \"" +
                                 m_Script.string() + "\": table [A] already exists."));
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // A missing script fails before anything is created, and a target inside a missing folder
  // reports STG_E_FILENOTFOUND as well.
  EXPECT_EQ(CreateDatabaseFromScript(fresh, m_Dir / "missing.sql"), STG_E_FILENOTFOUND);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(CreateDatabaseFromScript(m_Dir / "no folder" / "x.db", m_Script), STG_E_FILENOTFOUND);
}

}  // namespace
