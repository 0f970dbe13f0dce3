// A configuration database that someone else wrote: every column of every table holds, row by
// row, every value its record cannot take (NULLs, numbers out of range, reals with fractions,
// infinities, text and blobs where numbers belong, texts far over their width, broken UTF-8).
// The tables keep their names and column order but have no types or constraints, so SQLite
// stores each value as given. Each row must load, or fail alone with its defined error; nothing
// may crash or leak, and a refused row keeps exactly the columns that could be read. Columns the
// server does not read take every value.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/db_support/dbtestsupport.h"
#include "zudaravid/commonfiles/configurationschema.h"

namespace {

using namespace dbtest;

// What a column of each type makes of a hostile value.
enum Outcome { kOk, kCut, kNull, kOverflow, kWrongType };

struct Hostile {
  const char* name;
  const char* literal;
  Outcome byType[5];  // long, short, yes/no, double, text
};

constexpr Outcome O = kOk, N = kNull, V = kOverflow, W = kWrongType, C = kCut;
const Hostile kHostile[] = {
    {"NULL", "NULL", {N, N, N, N, N}},
    {"2^31", "2147483648", {V, V, O, O, O}},
    {"-2^31 - 1", "-2147483649", {V, V, O, O, O}},
    {"largest integer", "9223372036854775807", {V, V, O, O, O}},
    {"smallest integer", "-9223372036854775808", {V, V, O, O, O}},
    {"2^15", "32768", {O, V, O, O, O}},
    {"fraction", "0.5", {W, W, W, O, O}},
    {"huge real", "1e308", {V, V, O, O, O}},
    {"infinity", "9e999", {V, V, O, O, O}},
    {"minus infinity", "-9e999", {V, V, O, O, O}},
    {"word", "'text'", {W, W, W, W, O}},
    {"number as text", "'12'", {W, W, W, W, O}},
    {"blob", "x'00ff'", {W, W, W, W, W}},
    {"empty blob", "x''", {W, W, W, W, W}},
    {"5000 bytes", "replace(hex(zeroblob(2500)), '0', 'x')", {W, W, W, W, C}},
    {"1500 euro signs", "replace(hex(zeroblob(750)), '00', '€')", {W, W, W, W, C}},
    {"embedded zero", "'a' || char(0) || 'b'", {W, W, W, W, O}},
    {"broken UTF-8", "CAST(x'c3' AS TEXT)", {W, W, W, W, O}},
};

struct Expected {
  HRESULT result;
  DBSTATUS status;
};

Expected Expect(const DBColumnBinding& column, const Hostile& hostile) {
  // A column the server does not read takes anything and is never looked at.
  if (column.type == DBColumnType::Unread) return {S_OK, DBSTATUS_E_UNAVAILABLE};
  switch (hostile.byType[static_cast<int>(column.type)]) {
    case kOk: return {S_OK, DBSTATUS_S_OK};
    case kCut: return {S_OK, DBSTATUS_S_TRUNCATED};
    case kNull:
      return column.nullable ? Expected{S_OK, DBSTATUS_S_ISNULL}
                             : Expected{DB_E_SCHEMAVIOLATION, DBSTATUS_E_SCHEMAVIOLATION};
    case kOverflow: return {DB_E_DATAOVERFLOW, DBSTATUS_E_DATAOVERFLOW};
    case kWrongType: return {DB_E_CANTCONVERTVALUE, DBSTATUS_E_CANTCONVERTVALUE};
  }
  return {E_UNEXPECTED, 0};
}

// One row of a table: the position value in every column, or the hostile value in `column`
// (every column when `column` is 0).
std::string RowValues(const DBRecordLayout& layout, ULONG column, const Hostile& hostile) {
  std::string values;
  for (const DBColumnBinding& binding : layout.columns) {
    if (!values.empty()) values += ", ";
    values += column == 0 || binding.ordinal == column ? hostile.literal
                                                       : PositionLiteral(binding, 0);
  }
  return values;
}

class HostileDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto schema = m_Dir / "schema.db";
    ASSERT_EQ(CreateConfigurationDatabase(schema), S_OK);
    Writer names(schema);
    Writer writer(m_Database);
    writer.Exec("BEGIN");
    for (const ConfigurationTable& table : ConfigurationTables()) {
      // The schema's column names, without types or constraints.
      std::string columns;
      const std::string pragma = "PRAGMA table_info([" + std::string(table.name) + "])";
      sqlite3_stmt* info = nullptr;
      sqlite3_prepare_v2(names.Get(), pragma.c_str(), -1, &info, nullptr);
      while (sqlite3_step(info) == SQLITE_ROW) {
        if (!columns.empty()) columns += ", ";
        columns += "[";
        columns += reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
        columns += "]";
      }
      sqlite3_finalize(info);
      writer.Exec("CREATE TABLE [" + std::string(table.name) + "] (" + columns + ")");

      const DBRecordLayout& layout = *table.layout;
      for (const DBColumnBinding& column : layout.columns) {
        for (const Hostile& hostile : kHostile) {
          writer.Exec("INSERT INTO [" + std::string(table.name) + "] VALUES (" +
                      RowValues(layout, column.ordinal, hostile) + ")");
        }
      }
      for (const Hostile& hostile : kHostile) {
        writer.Exec("INSERT INTO [" + std::string(table.name) + "] VALUES (" +
                    RowValues(layout, 0, hostile) + ")");
      }
    }
    writer.Exec("COMMIT");
    ASSERT_EQ(m_Source.OpenFromInitializationString(InitString(m_Database)), S_OK);
    ASSERT_EQ(m_Session.Open(m_Source), S_OK);
  }

  TempDir m_Dir;
  std::filesystem::path m_Database = m_Dir / "hostile.db";
  CDataSource m_Source;
  CSession m_Session;
};

TEST_F(HostileDatabase, EveryRowLoadsOrFailsAloneWithItsDefinedError) {
  size_t loaded = 0, refused = 0;
  for (const ConfigurationTable& table : ConfigurationTables()) {
    SCOPED_TRACE(table.name);
    const DBRecordLayout& layout = *table.layout;
    CCommand command;
    ASSERT_EQ(command.Open(m_Session, "SELECT * FROM [" + std::string(table.name) +
                                          "] ORDER BY rowid"),
              S_OK);
    std::vector<BYTE> record(layout.size);
    auto fetch = [&](const char* what) {
      std::memset(record.data(), 0xA5, record.size());
      const HRESULT hr = command.MoveNext(layout, record.data(), record.size());
      if (FAILED(hr)) {
        // A refused row keeps what could be read; a bad column holds its default and, when
        // nullable, its error status.
        for (const DBColumnBinding& column : layout.columns) {
          const DBSTATUS status = command.GetColumnStatus(column.ordinal);
          if (column.type == DBColumnType::Unread || status == DBSTATUS_S_OK ||
              status == DBSTATUS_S_ISNULL || status == DBSTATUS_S_TRUNCATED) {
            continue;
          }
          const std::vector<BYTE> field(record.begin() + column.valueOffset,
                                        record.begin() + column.valueOffset + column.width);
          EXPECT_EQ(field, std::vector<BYTE>(column.width, 0))
              << what << ": column " << column.ordinal;
          if (column.nullable) {
            DBSTATUS kept;
            std::memcpy(&kept, record.data() + column.statusOffset, sizeof kept);
            EXPECT_EQ(kept, status) << what << ": column " << column.ordinal;
          }
        }
        EXPECT_STRNE(command.GetRowRefusal(), "") << what;
        ++refused;
      } else {
        EXPECT_STREQ(command.GetRowRefusal(), "") << what;
        ++loaded;
      }
      // Every text field ends inside its buffer.
      for (const DBColumnBinding& column : layout.columns) {
        if (column.type == DBColumnType::Text) {
          EXPECT_EQ(record[column.valueOffset + column.width - 1], 0) << what;
        }
      }
      return hr;
    };

    for (const DBColumnBinding& column : layout.columns) {
      for (const Hostile& hostile : kHostile) {
        const std::string what = std::string(hostile.name) + " in column " +
                                 std::to_string(column.ordinal) + " (" +
                                 DBColumnTypeName(column.type) + ")";
        const Expected expected = Expect(column, hostile);
        EXPECT_EQ(fetch(what.c_str()), expected.result) << what;
        EXPECT_EQ(command.GetColumnStatus(column.ordinal), expected.status) << what;
        // Every other column holds its position value and is read, before and after the bad one.
        for (const DBColumnBinding& other : layout.columns) {
          if (other.ordinal != column.ordinal) {
            const DBSTATUS read = other.type == DBColumnType::Unread ? DBSTATUS_E_UNAVAILABLE
                                                                      : DBSTATUS_S_OK;
            EXPECT_EQ(command.GetColumnStatus(other.ordinal), read) << what;
          }
        }
        if (column.ordinal != 1 && layout.columns[0].type == DBColumnType::Long) {
          LONG id;
          std::memcpy(&id, record.data() + layout.columns[0].valueOffset, sizeof id);
          EXPECT_EQ(id, PositionLong(1, 0)) << what << ": the row's key is read";
        }
        if (column.nullable && SUCCEEDED(expected.result)) {
          DBSTATUS status;
          std::memcpy(&status, record.data() + column.statusOffset, sizeof status);
          EXPECT_EQ(status, expected.status) << what;
        }
      }
    }
    // The same value in every column: the first column that refuses it decides.
    for (const Hostile& hostile : kHostile) {
      Expected expected{S_OK, DBSTATUS_S_OK};
      for (const DBColumnBinding& column : layout.columns) {
        expected = Expect(column, hostile);
        if (FAILED(expected.result)) break;
      }
      const std::string what = std::string(hostile.name) + " in every column";
      EXPECT_EQ(fetch(what.c_str()), expected.result) << what;
    }
    EXPECT_EQ(command.MoveNext(layout, record.data(), record.size()), DB_S_ENDOFROWSET);
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
}

TEST_F(HostileDatabase, TheConfigurationStatementsRunOverHostileKeys) {
  // IDs and sequences of every type: the statements sort and select them without failing;
  // the rows they return are judged as above.
  char sql[1024];
  for (const ConfigurationTable& table : ConfigurationTables()) {
    if (table.tableID == 0) continue;
    SCOPED_TRACE(table.name);
    const DBRecordLayout& layout = *table.layout;
    std::vector<BYTE> record(layout.size);
    for (int form = 0; form < 2; ++form) {
      if (form == 0) {
        std::snprintf(sql, sizeof sql, "SELECT * FROM [%s] ORDER BY [%s].[%s]", table.name,
                      table.name, "ID");
      } else {
        std::snprintf(sql, sizeof sql,
                      "SELECT * FROM [%s] WHERE [%s].[%s] BETWEEN %ld AND %ld ORDER BY [%s].[%s]",
                      table.name, table.name, "Sequence", 1L, 0x7FFFFFFFL, table.name, "Sequence");
      }
      CCommand command;
      ASSERT_EQ(command.Open(m_Session, sql), S_OK) << sql;
      size_t rows = 0;
      HRESULT hr;
      while ((hr = command.MoveNext(layout, record.data(), record.size())) != DB_S_ENDOFROWSET) {
        ASSERT_TRUE(hr == S_OK || hr == DB_E_SCHEMAVIOLATION || hr == DB_E_CANTCONVERTVALUE ||
                    hr == DB_E_DATAOVERFLOW)
            << HResultToString(hr);
        ASSERT_LT(++rows, 100000u);
      }
      EXPECT_GT(rows, 0u) << sql;
    }
  }
  std::snprintf(sql, sizeof sql,
                "SELECT * FROM [%s] WHERE [%s].[%s] LIKE %ld AND [%s].[%s] BETWEEN %ld AND %ld "
                "ORDER BY [%s].[%s]",
                "DeletedObjects", "DeletedObjects", "TableID", 1003L, "DeletedObjects",
                "Sequence", 0L, 0x7FFFFFFFL, "DeletedObjects", "Sequence");
  CCommand command;
  ASSERT_EQ(command.Open(m_Session, sql), S_OK);
  std::vector<BYTE> record(ConfigurationTables()[2].layout->size);
  HRESULT hr;
  size_t rows = 0;
  while ((hr = command.MoveNext(*ConfigurationTables()[2].layout, record.data(), record.size())) !=
         DB_S_ENDOFROWSET) {
    ASSERT_LT(++rows, 100000u);
  }
  EXPECT_GT(rows, 0u);
}

}  // namespace
