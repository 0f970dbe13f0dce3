/*
 * Exercises CDataSource opening a database from an initialisation string or from a data link file,
 * and the read-only access that follows through CSession and CCommand. SetUp writes a one-row
 * table holding 42 into a file whose name needs quoting, and ReadValue opens a session and a
 * command on an open source to read that row back. The failure tests check return codes, check
 * that the source stays closed so that a session on it fails with E_UNEXPECTED, and check what the
 * traces say or must never say.
 */
#include "platform/db/datasource.h"

#include <gtest/gtest.h>

#include "platform/db/command.h"
#include "platform/db/connectionstring.h"
#include "platform/trace/trace.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

// Row type ReadValue reads: the single LONG is bound to result column 1.
struct Number {
  LONG m_Value;
  static const DBRecordLayout kLayout;
};
constexpr DBColumnBinding kNumberColumns[] = {ZV_DB_COLUMN(Number, 1, Long, m_Value)};
constinit const DBRecordLayout Number::kLayout{"Number", kNumberColumns, sizeof(Number)};

class DataSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer lives only within SetUp's scope, so it is gone before any test opens the file
    // through the layer under test.
    dbtest::Writer writer(m_Database);
    writer.Exec("CREATE TABLE [Values] ([Value] INTEGER); INSERT INTO [Values] VALUES (42);");
  }

  // The one value of the database, read through the layer.
  static HRESULT ReadValue(const CDataSource& source, LONG* value) {
    // A fresh session and command are opened on each call, so this works on any open source; it
    // returns the first failing step's code, and S_OK from MoveNext means a row was read.
    CSession session;
    HRESULT hr = session.Open(source);
    if (FAILED(hr)) return hr;
    CCommand command;
    hr = command.Open(session, "SELECT * FROM [Values]");
    if (FAILED(hr)) return hr;
    Number row;
    hr = command.MoveNext(&row);
    *value = row.m_Value;
    return hr;
  }

  // Declared before m_Database, whose initializer uses it, since members initialise in declaration
  // order.
  dbtest::TempDir m_Dir;
  // A name with blanks and a ";" must survive quoting.
  std::filesystem::path m_Database = m_Dir / "my config; 1.db";
};

// Extra properties such as a database password are accepted next to Data Source; after Close,
// IsOpen is false and GetFileName returns an empty string.
TEST_F(DataSource, OpensFromAnInitialisationString) {
  CDataSource source;
  ASSERT_EQ(source.OpenFromInitializationString(dbtest::InitString(m_Database) +
                                                u";Database Password=dbq.KMZ"),
            S_OK);
  EXPECT_TRUE(source.IsOpen());
  EXPECT_EQ(source.GetFileName(), m_Database.string());
  LONG value = 0;
  EXPECT_EQ(ReadValue(source, &value), S_OK);
  EXPECT_EQ(value, 42);
  source.Close();
  EXPECT_FALSE(source.IsOpen());
  EXPECT_EQ(source.GetFileName(), "");
}

TEST_F(DataSource, OpensFromADataLinkFileInEitherEncoding) {
  const WString file = u"[oledb]\r\n; Everything after this line is the initialisation string\r\n" +
                       dbtest::InitString(m_Database) + u"\r\n";
  // The same text is written once as UTF-16LE and once as UTF-8 into the same link file, and each
  // version is read with a fresh source.
  for (const std::string& bytes : {dbtest::Utf16LeFile(file), WideToUtf8(file)}) {
    const auto link = m_Dir / "config.udl";
    dbtest::WriteFile(link, bytes);
    CDataSource source;
    ASSERT_EQ(source.OpenFromFileName(Utf8ToWide(link.string())), S_OK);
    LONG value = 0;
    EXPECT_EQ(ReadValue(source, &value), S_OK);
    EXPECT_EQ(value, 42);
  }
}

TEST_F(DataSource, TakesARelativeNameFromTheCurrentFolder) {
  const auto previous = std::filesystem::current_path();
  // A relative Data Source is resolved against the current folder. Only EXPECT checks come before
  // the restore, so no failure returns early and leaves the folder changed.
  std::filesystem::current_path(m_Dir.Path());
  CDataSource source;
  // "my config" alone names no existing file in the folder.
  EXPECT_EQ(source.OpenFromInitializationString(u"Data Source=my config"), STG_E_FILENOTFOUND);
  // Unquoted, the ";" would end the value and leave " 1.db" without a key.
  EXPECT_EQ(source.OpenFromInitializationString(u"Data Source=my config; 1.db"), E_INVALIDARG);
  EXPECT_EQ(source.OpenFromInitializationString(u"Data Source='my config; 1.db'"), S_OK);
  std::filesystem::current_path(previous);
  LONG value = 0;
  EXPECT_EQ(ReadValue(source, &value), S_OK) << "the open connection keeps its file";
}

// The text file is long enough to be judged by its header and is traced as "file is not a
// database"; the six-byte file, the missing file and the folder fail without a checked trace. An
// empty trace in a case means only the result is checked.
TEST_F(DataSource, FailsCleanlyOnEverySourceThatIsNoDatabase) {
  dbtest::WriteFile(m_Dir / "text.db", "This is a text file, long enough to hold a header. "
                                       "It is certainly not a database of any kind at all.");
  dbtest::WriteFile(m_Dir / "short.db", "SQLite");
  std::filesystem::create_directory(m_Dir / "folder.db");
  const std::string text = (m_Dir / "text.db").string();
  struct Case {
    WString initString;
    HRESULT result;
    std::string trace;
  } cases[] = {
      {dbtest::InitString(m_Dir / "text.db"), E_FAIL,
       "Failed opening database \"" + text + "\": file is not a database."},
      {dbtest::InitString(m_Dir / "short.db"), E_FAIL, ""},
      {dbtest::InitString(m_Dir / "missing.db"), STG_E_FILENOTFOUND, ""},
      {dbtest::InitString(m_Dir / "folder.db"), E_FAIL, ""},
      {u"Provider=ZudaraVid.SQLite", E_INVALIDARG,
       "The initialisation string names no Data Source."},
      {u"Data Source=", E_INVALIDARG, "The initialisation string names no Data Source."},
      {u"Data Source=\"unterminated", E_INVALIDARG, ""},
  };
  for (const auto& c : cases) {
    TraceCapture capture;
    CDataSource source;
    EXPECT_EQ(source.OpenFromInitializationString(c.initString), c.result)
        << WideToUtf8(c.initString);
    // Whatever the failure, the source must stay closed, so a session opened on it gets
    // E_UNEXPECTED.
    EXPECT_FALSE(source.IsOpen());
    if (!c.trace.empty()) {
      EXPECT_TRUE(capture.Contains(c.trace)) << WideToUtf8(c.initString);
    }
    CSession session;
    EXPECT_EQ(session.Open(source), E_UNEXPECTED);
  }
}

// The file is missing, so the open fails after the password has been parsed. The non-empty check
// keeps the loop below from passing over no records, and the loop searches both each record's text
// and every element value.
TEST_F(DataSource, NeverTracesThePassword) {
  TraceCapture capture;
  CDataSource source;
  EXPECT_EQ(source.OpenFromInitializationString(u"Data Source=" +
                                                Utf8ToWide((m_Dir / "missing.db").string()) +
                                                u";Database Password=Pa55word"),
            STG_E_FILENOTFOUND);
  ASSERT_FALSE(capture.Texts().empty());
  for (const auto& record : capture.Records()) {
    EXPECT_EQ(record.text.find("Pa55word"), std::string::npos);
    for (const auto& [name, value] : record.elements) {
      EXPECT_EQ(value.find("Pa55word"), std::string::npos);
    }
  }
}

// Each write must fail with DB_SEC_E_PERMISSIONDENIED, leave the command closed and be traced
// exactly once; afterwards the file bytes are unchanged and the row still reads 42.
TEST_F(DataSource, IsReadOnly) {
  CDataSource source;
  ASSERT_EQ(source.OpenFromInitializationString(dbtest::InitString(m_Database)), S_OK);
  CSession session;
  ASSERT_EQ(session.Open(source), S_OK);
  const std::string before = dbtest::ReadFile(m_Database);
  for (const char* write : {"INSERT INTO [Values] VALUES (7)", "UPDATE [Values] SET [Value] = 0",
                            "DELETE FROM [Values]", "CREATE TABLE [Other] ([X])",
                            "DROP TABLE [Values]"}) {
    TraceCapture capture;
    CCommand command;
    EXPECT_EQ(command.Open(session, write), DB_SEC_E_PERMISSIONDENIED) << write;
    EXPECT_FALSE(command.IsOpen());
    EXPECT_EQ(capture.Count(std::string("Failed executing \"") + write +
                            "\": attempt to write a readonly database."),
              1u)
        << write;
  }
  EXPECT_EQ(dbtest::ReadFile(m_Database), before);
  LONG value = 0;
  EXPECT_EQ(ReadValue(source, &value), S_OK);
  EXPECT_EQ(value, 42);
}

TEST_F(DataSource, ReportsADamagedFileAsAnErrorOfTheRead) {
  {
    // 2000 rows of 500 zero-padded digits give about a megabyte of text, so the size check holds
    // and cutting the file to a third loses most of the rows.
    dbtest::Writer writer(m_Database);
    writer.Exec("CREATE TABLE [Big] ([Text] TEXT)");
    writer.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                "INSERT INTO [Big] SELECT printf('%0500d', i) FROM n");
  }
  // Keep the header and the schema page, lose most of the data.
  std::string bytes = dbtest::ReadFile(m_Database);
  ASSERT_GT(bytes.size(), 64u * 1024);
  bytes.resize(bytes.size() / 3);
  dbtest::WriteFile(m_Database, bytes);

  struct Text {
    char m_Text[DBTextBytes(600)];  // text(600)
  };
  static constexpr DBColumnBinding kColumns[] = {ZV_DB_COLUMN(Text, 1, Text, m_Text)};
  static constexpr DBRecordLayout kLayout{"Text", kColumns, sizeof(Text)};

  // The damage may show when opening or while reading; either way the final hr must be E_FAIL. The
  // loop stops at the first MoveNext that is not S_OK, so a success code afterwards would mean the
  // cut went unnoticed, and a further MoveNext must repeat the same failure.
  CDataSource source;
  HRESULT hr = source.OpenFromInitializationString(dbtest::InitString(m_Database));
  if (SUCCEEDED(hr)) {
    CSession session;
    ASSERT_EQ(session.Open(source), S_OK);
    CCommand command;
    hr = command.Open(session, "SELECT [Text] FROM [Big]");
    Text row;
    size_t rows = 0;
    while (SUCCEEDED(hr) && (hr = command.MoveNext(kLayout, &row, sizeof row)) == S_OK) ++rows;
    EXPECT_LT(rows, 2000u);
    if (SUCCEEDED(hr)) FAIL() << "a damaged file read to its end";
    EXPECT_EQ(command.MoveNext(kLayout, &row, sizeof row), hr) << "the failure stays";
  }
  EXPECT_EQ(hr, E_FAIL);
}

TEST_F(DataSource, ReturnsOutOfMemoryWhereverAnAllocationFails) {
  // The lambda opens and reads, and returns the first failing code to ForEachAllocationFailure;
  // the value is checked only when the whole read returned S_OK.
  dbtest::ForEachAllocationFailure([&] {
    CDataSource source;
    HRESULT hr = source.OpenFromInitializationString(dbtest::InitString(m_Database));
    LONG value = 0;
    if (SUCCEEDED(hr)) hr = ReadValue(source, &value);
    if (hr == S_OK) {
      EXPECT_EQ(value, 42);
    }
    return hr;
  });
}

}  // namespace
