// The statements the configuration formats, run unchanged against the configuration schema,
// through a data link file that names the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "commonfiles/deletedobjects.h"
#include "commonfiles/idsequences.h"
#include "commonfiles/tableids.h"
#include "tests/db_support/dbtestsupport.h"
#include "zudaravid/commonfiles/configurationschema.h"
#include "zudaravid/commonfiles/ports.h"

namespace {

using namespace dbtest;

// Each test gets a fresh schema database holding three Ports rows, adjusted change counters and
// five deletion records. The data source is opened through a data link file rather than directly.
class StatementForms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateConfigurationDatabase(m_Database), S_OK);
    {
      Writer writer(m_Database);
      // The rows are inserted with IDs 3, 1, 2 and sequences 5, 9, 7, so insertion order, ID order
      // and sequence order all differ; each ORDER BY must do the sorting.
      writer.Exec("INSERT INTO [Ports] ([ID], [Name], [Sequence]) VALUES "
                  "(3, 'Line3', 5), (1, 'Line1', 9), (2, 'Line2', 7)");
      // The $Ports counter holds the next value, so the last sequence used is 11 - 1 = 10, the
      // value the counter test expects.
      writer.Exec("UPDATE [IDSequences] SET [ID] = 11 WHERE [SeqName] = '$Ports'");
      writer.Exec("UPDATE [IDSequences] SET [ID] = 4 WHERE [SeqName] = '$Del$Ports'");
      // These two names do not begin with '$', so LIKE '$%' must skip them. Had they matched, the
      // highest counter would be 50 and the derived sequence 49.
      writer.Exec("INSERT INTO [IDSequences] VALUES ('Ports', 40), ('x$Ports', 50)");
      // Deletions of Ports (9), of a table whose ID merely contains 9 (19), and of Devices.
      writer.Exec("INSERT INTO [DeletedObjects] VALUES (31, NULL, 9, 1), (32, 45000.5, 9, 2), "
                  "(33, NULL, 9, 3), (34, NULL, 19, 2), (35, NULL, 10, 2)");
    }
    const auto link = m_Dir / "config.udl";
    // The link file is UTF-16LE text: an [oledb] header, a comment line starting with ';', then
    // the initialisation string. Opening by file name must look past the header and the comment.
    WriteFile(link, Utf16LeFile(u"[oledb]\r\n; initialisation string below\r\n" +
                                InitString(m_Database) + u"\r\n"));
    ASSERT_EQ(m_Source.OpenFromFileName(Utf8ToWide(link.string())), S_OK);
  }

  // Opens a new session on m_Source for each call and copies every fetched row into rows. It
  // returns DB_S_ENDOFROWSET when all rows were read, or the first failing result of opening or
  // fetching, in which case rows holds what came before.
  template <class Record>
  HRESULT Run(const char* sql, std::vector<Record>* rows) {
    CSession session;
    HRESULT hr = session.Open(m_Source);
    CCommand command;
    if (SUCCEEDED(hr)) hr = command.Open(session, sql);
    Record row;
    while (SUCCEEDED(hr) && (hr = command.MoveNext(&row)) == S_OK) rows->push_back(row);
    return hr;
  }

  TempDir m_Dir;
  std::filesystem::path m_Database = m_Dir / "config.db";
  CDataSource m_Source;
  // Shared buffer for the formatted statement; 1024 bytes is enough for every form used here.
  char m_Sql[1024];
};

TEST_F(StatementForms, FullLoadInIDOrder) {
  std::snprintf(m_Sql, sizeof m_Sql, "SELECT * FROM [%s] ORDER BY [%s].[%s]", "Ports", "Ports",
                "ID");
  std::vector<CPortsRecord> rows;
  // The rows were inserted as 3, 1, 2; the ORDER BY returns them as 1, 2, 3.
  ASSERT_EQ(Run(m_Sql, &rows), DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].m_ID, 1);
  EXPECT_EQ(rows[1].m_ID, 2);
  EXPECT_EQ(rows[2].m_ID, 3);
  EXPECT_EQ(DBText(rows[2].m_Name), u"Line3");
}

TEST_F(StatementForms, ChangedRowsBetweenTwoSequencesInSequenceOrder) {
  // Rows changed after sequence 5 up to 9.
  const long a = 5, b = 9;
  // BETWEEN is inclusive, so a + 1 = 6 through 9 takes sequences 7 and 9 and leaves out 5, which
  // was already seen.
  std::snprintf(m_Sql, sizeof m_Sql,
                "SELECT * FROM [%s] WHERE [%s].[%s] BETWEEN %ld AND %ld ORDER BY [%s].[%s]",
                "Ports", "Ports", "Sequence", a + 1, b, "Ports", "Sequence");
  std::vector<CPortsRecord> rows;
  ASSERT_EQ(Run(m_Sql, &rows), DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].m_ID, 2);  // sequence 7
  EXPECT_EQ(rows[1].m_ID, 1);  // sequence 9
}

TEST_F(StatementForms, DeletedRowsOfOneTableBetweenTwoSequences) {
  // Only rows whose TableID matches 9 and whose Sequence is 2 or 3 qualify. Of the five inserted,
  // 31 has sequence 1, 34 is table 19 and 35 is table 10, which leaves 32 and 33.
  std::snprintf(m_Sql, sizeof m_Sql,
                "SELECT * FROM [%s] WHERE [%s].[%s] LIKE %ld AND [%s].[%s] BETWEEN %ld AND %ld "
                "ORDER BY [%s].[%s]",
                "DeletedObjects", "DeletedObjects", "TableID", 9L, "DeletedObjects", "Sequence",
                2L, 3L, "DeletedObjects", "Sequence");
  std::vector<CDeletedObjectsRecord> rows;
  ASSERT_EQ(Run(m_Sql, &rows), DB_S_ENDOFROWSET);
  ASSERT_EQ(rows.size(), 2u) << "LIKE 9 matches table 9 only, not 19";
  EXPECT_EQ(rows[0].m_ObjectID, 32);
  EXPECT_EQ(rows[0].m_Sequence, 2);
  EXPECT_EQ(rows[1].m_ObjectID, 33);
  EXPECT_EQ(rows[1].m_Sequence, 3);
  for (const auto& row : rows) EXPECT_EQ(row.m_TableID, 9);
}

TEST_F(StatementForms, CountersWhoseNamesBeginWithADollar) {
  // The %% in the format yields a single %, so the statement reads LIKE '$%'.
  std::snprintf(m_Sql, sizeof m_Sql, "SELECT * FROM [%s] WHERE [%s].[%s] LIKE '%s%%'",
                "IDSequences", "IDSequences", "SeqName", "$");
  std::vector<CIDSequencesRecord> rows;
  ASSERT_EQ(Run(m_Sql, &rows), DB_S_ENDOFROWSET);
  EXPECT_EQ(rows.size(), 18u + 13u) << "'Ports' and 'x$Ports' are not change counters";
  LONG configurationSequence = 0;
  LONG ports = -1;
  for (const auto& row : rows) {
    EXPECT_EQ(row.m_SeqName[0], '$');
    // Each counter holds its next value, so ID - 1 is its last sequence. The largest of these over
    // all '$' counters is the configuration's sequence, here $Ports' 11 - 1 = 10.
    configurationSequence = std::max(configurationSequence, row.m_ID - 1);
    if (DBText(row.m_SeqName) == u"$Ports") ports = row.m_ID - 1;
  }
  EXPECT_EQ(ports, 10);
  EXPECT_EQ(configurationSequence, 10);
}

TEST_F(StatementForms, AllTableIDs) {
  std::snprintf(m_Sql, sizeof m_Sql, "SELECT * FROM [%s]", "TableIDs");
  std::vector<CTableIDsRecord> rows;
  ASSERT_EQ(Run(m_Sql, &rows), DB_S_ENDOFROWSET);
  // One row for each table listed in TableIDs.
  EXPECT_EQ(rows.size(), 18u);
}

TEST_F(StatementForms, FailOnAMissingTable) {
  {
    Writer writer(m_Database);
    // The table is dropped after SetUp opened m_Source, so both kinds of connection can be
    // checked.
    writer.Exec("DROP TABLE [DeletedObjects]");
  }
  // A connection reads the schema when it opens: this one knows the table is gone.
  CDataSource source;
  ASSERT_EQ(source.OpenFromInitializationString(InitString(m_Database)), S_OK);
  CSession session;
  ASSERT_EQ(session.Open(source), S_OK);
  std::snprintf(m_Sql, sizeof m_Sql,
                "SELECT * FROM [%s] WHERE [%s].[%s] LIKE %ld AND [%s].[%s] BETWEEN %ld AND %ld "
                "ORDER BY [%s].[%s]",
                "DeletedObjects", "DeletedObjects", "TableID", 9L, "DeletedObjects", "Sequence",
                1L, 3L, "DeletedObjects", "Sequence");
  CCommand command;
  // The open itself fails with DB_E_NOTABLE; no row is fetched.
  EXPECT_EQ(command.Open(session, m_Sql), DB_E_NOTABLE);
  // The connection opened before the drop learns of it too.
  std::vector<CDeletedObjectsRecord> rows;
  // Run uses m_Source, opened before the drop, and gets the same error through its new session.
  EXPECT_EQ(Run(m_Sql, &rows), DB_E_NOTABLE);
}

}  // namespace
