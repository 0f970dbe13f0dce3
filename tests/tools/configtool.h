// The configuration tool's test fixture: a database made with `init`, the tool run as a process
// on it, and the database checked the server's way (its row records through the data layer, and
// its configuration object loading the file).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commonfiles/conversions.h"
#include "commonfiles/deletedobjects.h"
#include "commonfiles/digitalalarmdefinitions.h"
#include "commonfiles/idsequences.h"
#include "commonfiles/limitalarmdefinitions.h"
#include "commonfiles/signals.h"
#include "tests/db_support/dbtestsupport.h"
#include "tests/runtimelib/engine_test_support.h"
#include "tests/tools/programs.h"
#include "zudaravid/commonfiles/dataitems.h"
#include "zudaravid/commonfiles/deviceparameters.h"
#include "zudaravid/commonfiles/devices.h"
#include "zudaravid/commonfiles/folders1.h"
#include "zudaravid/commonfiles/ports.h"
#include "zudaravid/commonfiles/templatefolders.h"
#include "zudaravid/runtime/modbusrtuconfiguration.h"

namespace toolstest {

inline std::string Join(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The server's configuration object on a database file: loads it, and answers the periodic
// change check and the incremental load as the component asks them.
class ServerConfiguration {
 public:
  explicit ServerConfiguration(const std::filesystem::path& database) : m_Database(database) {
    EXPECT_EQ(CreateComObject(&m_Component), S_OK);
    m_Component->configurationFileName = Utf8ToWide(database.string());
    EXPECT_EQ(CreateComObject(&m_Configuration), S_OK);
    EXPECT_EQ(m_Configuration->SetComponent(m_Component.Get()), S_OK);
  }
  ~ServerConfiguration() { (void)m_Configuration->SetComponent(nullptr); }
  ServerConfiguration(const ServerConfiguration&) = delete;
  ServerConfiguration& operator=(const ServerConfiguration&) = delete;

  HRESULT Load() {
    ComPtr<IPersistFile> file;
    EXPECT_EQ(m_Configuration.As(&file), S_OK);
    return file->Load(Utf8ToWide(m_Database.string()).c_str(), 0);
  }
  // The load that follows a change check's status 1.
  HRESULT Update() {
    EXPECT_EQ(m_Configuration->SetChangesOnly(TRUE), S_OK);
    const HRESULT hr = Load();
    EXPECT_EQ(m_Configuration->SetChangesOnly(FALSE), S_OK);
    return hr;
  }
  // The change check's status (99 when the check failed).
  WORD Check() {
    WORD status = 99;
    EXPECT_EQ(m_Configuration->CheckForChanges(&status), S_OK);
    return status;
  }
  CZudaraVidConfiguration* operator->() const { return m_Configuration.Get(); }

 private:
  std::filesystem::path m_Database;
  ComPtr<enginetest::TestComponent> m_Component;
  ComPtr<CZudaraVidConfiguration> m_Configuration;
};

// One cell of a query as text (numbers as their text): for the columns only the tool reads, which
// the server's row records do not carry.
struct CTextCellRecord {
  char m_Text[DBTextBytes(256)];
  static const DBRecordLayout kLayout;
};
inline constexpr DBColumnBinding kTextCellColumns[] = {
    ZV_DB_COLUMN(CTextCellRecord, 1, Text, m_Text)};
inline constinit const DBRecordLayout CTextCellRecord::kLayout{"CTextCellRecord", kTextCellColumns,
                                                               sizeof(CTextCellRecord)};

class ConfigTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const Result made = RunProgram({ConfigProgram(), "init", m_Database.string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  Result Config(std::vector<std::string> args) {
    args.insert(args.begin(), {ConfigProgram(), m_Database.string()});
    return RunProgram(args);
  }
  // A command that must succeed; its output.
  std::string Ok(const std::vector<std::string>& args) {
    const Result result = Config(args);
    EXPECT_EQ(result.status, 0) << Join(args) << ": " << result.err;
    return result.out;
  }

  template <class Record>
  std::vector<Record> Rows(const std::string& table) {
    std::vector<Record> rows;
    EXPECT_EQ(dbtest::ReadRows(m_Database, "SELECT * FROM [" + table + "] ORDER BY [ID]", &rows),
              DB_S_ENDOFROWSET)
        << table;
    return rows;
  }
  // The row of `table` named `name` (a failure and an empty record when there is none).
  template <class Record>
  Record Named(const std::string& table, const std::string& name) {
    for (const Record& row : Rows<Record>(table)) {
      if (name == row.m_Name) return row;
    }
    ADD_FAILURE() << "no " << name << " in " << table;
    return Record{};
  }
  // The first cell of the first row of `sql` as text (empty, and a failure, when there is none).
  std::string Cell(const std::string& sql) {
    std::vector<CTextCellRecord> rows;
    EXPECT_EQ(dbtest::ReadRows(m_Database, sql, &rows), DB_S_ENDOFROWSET) << sql;
    if (rows.empty()) {
      ADD_FAILURE() << "no row for " << sql;
      return {};
    }
    return rows[0].m_Text;
  }
  // The ID of the row of `table` whose Name column is `name`.
  LONG IdNamed(const std::string& table, const std::string& name) {
    return std::stol(Cell("SELECT [ID] FROM [" + table + "] WHERE [Name] = '" + name + "'"));
  }
  // The next number a counter hands out (0 when there is no such counter).
  LONG Counter(const std::string& name) {
    for (const CIDSequencesRecord& row : Rows<CIDSequencesRecord>("IDSequences")) {
      if (name == row.m_SeqName) return row.m_ID;
    }
    return 0;
  }
  std::vector<CDeletedObjectsRecord> Deleted() {
    std::vector<CDeletedObjectsRecord> rows;
    EXPECT_EQ(
        dbtest::ReadRows(m_Database,
                         "SELECT * FROM [DeletedObjects] ORDER BY [Sequence], [ObjectID]", &rows),
        DB_S_ENDOFROWSET);
    return rows;
  }
  std::string Bytes() const { return dbtest::ReadFile(m_Database); }

  dbtest::TempDir m_Dir;
  std::filesystem::path m_Database = m_Dir / "plant.db";
};

}  // namespace toolstest
