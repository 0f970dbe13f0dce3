// Test helpers for database files: a temporary folder, raw file contents, and an independent
// writer (the SQLite C API directly, not our layer) that fills fixtures.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/com/olestr.h"
#include "platform/com/taskmem.h"
#include "platform/db/command.h"
#include "platform/db/createdatabase.h"
#include "platform/db/datasource.h"

namespace dbtest {

// A fresh folder under the test temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "zvdb.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_Path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return m_Path / name; }
  const std::filesystem::path& Path() const { return m_Path; }

 private:
  std::filesystem::path m_Path;
};

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-16LE bytes with a byte order mark.
inline std::string Utf16LeFile(WStringView text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// A read-write connection for building fixtures.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &m_Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_Db);
    }
    // A running server reads the file now and then: wait for it, as the configuration tool does.
    sqlite3_busy_timeout(m_Db, 10000);
  }
  ~Writer() { sqlite3_close_v2(m_Db); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_Db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }
  sqlite3* Get() const { return m_Db; }

 private:
  sqlite3* m_Db = nullptr;
};

// The initialisation string naming a database file.
inline WString InitString(const std::filesystem::path& database) {
  return u"Provider=ZudaraVid.SQLite;Data Source=\"" + Utf8ToWide(database.string()) +
         u"\";Persist Security Info=False";
}

// Values that tell the columns of a record apart, in kPositionRows rows: a field bound to the
// wrong column reads a wrong value in some row. Numbers and texts hold their column k (and row
// r) in every row. A yes/no column has only two values, so one row cannot tell two of them
// apart: across the rows, column k holds the bits of k (row r: bit r, −1 for a one), a pattern
// that no other column shares, so any two yes/no columns swapped show in some row.
constexpr ULONG kPositionRows = 6;  // bit patterns for columns 1 to 63
inline LONG PositionLong(ULONG k, ULONG r) { return static_cast<LONG>(1000 * (r + 1) + k); }
inline SHORT PositionShort(ULONG k, ULONG r) { return static_cast<SHORT>(100 * (r + 1) + k); }
inline BOOL PositionYesNo(ULONG k, ULONG r) { return (k >> r) & 1 ? -1 : 0; }
inline double PositionDouble(ULONG k, ULONG r) { return 100.0 * r + k + 0.25; }
inline std::string PositionText(ULONG k, ULONG r) {
  return "c" + std::to_string(k) + "r" + std::to_string(r);
}

// The literal of a column's position value. A column the server does not read gets a blob,
// which no other column type takes: reading the row shows that nothing looks at it.
inline std::string PositionLiteral(const DBColumnBinding& column, ULONG r) {
  const ULONG k = column.ordinal;
  switch (column.type) {
    case DBColumnType::Long: return std::to_string(PositionLong(k, r));
    case DBColumnType::Short: return std::to_string(PositionShort(k, r));
    case DBColumnType::YesNo: return std::to_string(PositionYesNo(k, r));
    case DBColumnType::Double: return std::to_string(PositionDouble(k, r));
    case DBColumnType::Text: return "'" + PositionText(k, r) + "'";
    case DBColumnType::Unread: return "x'0b0e'";
  }
  return "NULL";
}

// Inserts row r of position values; nullable columns get NULL when `nulls` is set. `id`
// replaces column 1 when not 0.
inline void InsertPositionRow(Writer& writer, const std::string& table,
                              const DBRecordLayout& layout, ULONG r, bool nulls = false,
                              LONG id = 0) {
  std::string values;
  for (const DBColumnBinding& column : layout.columns) {
    if (!values.empty()) values += ", ";
    if (column.ordinal == 1 && id != 0) {
      values += std::to_string(id);
    } else {
      values += nulls && column.nullable ? "NULL" : PositionLiteral(column, r);
    }
  }
  writer.Exec("INSERT INTO [" + table + "] VALUES (" + values + ")");
}

// Inserts the kPositionRows rows of position values.
inline void InsertPositionRows(Writer& writer, const std::string& table,
                               const DBRecordLayout& layout) {
  for (ULONG r = 0; r < kPositionRows; ++r) InsertPositionRow(writer, table, layout, r);
}

// Every row of `sql` read through the layer; the result is DB_S_ENDOFROWSET after the last row,
// or the first error.
template <class Record>
HRESULT ReadRows(const std::filesystem::path& database, const std::string& sql,
                 std::vector<Record>* rows) {
  CDataSource source;
  HRESULT hr = source.OpenFromInitializationString(InitString(database));
  CSession session;
  if (SUCCEEDED(hr)) hr = session.Open(source);
  CCommand command;
  if (SUCCEEDED(hr)) hr = command.Open(session, sql);
  Record row;
  while (SUCCEEDED(hr) && (hr = command.MoveNext(&row)) == S_OK) rows->push_back(row);
  return hr;
}

// The position rows of `table` read into Records, row r at index r.
template <class Record>
std::vector<Record> ReadPositionRows(const std::filesystem::path& database,
                                     const std::string& table) {
  std::vector<Record> rows;
  EXPECT_EQ(ReadRows(database, "SELECT * FROM [" + table + "] ORDER BY rowid", &rows),
            DB_S_ENDOFROWSET);
  EXPECT_EQ(rows.size(), kPositionRows) << table;
  return rows;
}

// The one row of `table` read into Record.
template <class Record>
Record ReadOnlyRow(const std::filesystem::path& database, const std::string& table) {
  std::vector<Record> rows;
  EXPECT_EQ(ReadRows(database, "SELECT * FROM [" + table + "]", &rows), DB_S_ENDOFROWSET);
  EXPECT_EQ(rows.size(), 1u) << table;
  return rows.empty() ? Record{} : rows.front();
}

#ifdef ZV_CONFIGURATION_SCHEMA
// A fresh database made from the configuration schema script.
class ConfigurationDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateDatabaseFromScript(m_Database, ZV_CONFIGURATION_SCHEMA), S_OK);
  }

  TempDir m_Dir;
  std::filesystem::path m_Database = m_Dir / "config.db";
};
#endif

// Runs `operation` with allocation n failing, for n = 0, 1, 2 ... until a run never reaches the
// failing allocation. Every run must return S_OK (the failure was one SQLite can do without) or
// E_OUTOFMEMORY; leaks show under the address sanitizer.
template <class Operation>
void ForEachAllocationFailure(Operation operation) {
  for (size_t n = 0;; ++n) {
    ASSERT_LT(n, 20000u) << "the operation never ran to its end";
    ScopedAllocationFailure failure(n, 1);
    const HRESULT hr = operation();
    ASSERT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY)
        << "allocation " << n << ": " << HResultToString(hr);
    // Not reached: the next n + 1 allocations include the failing one.
    bool pending = false;
    for (size_t i = 0; i <= n && !pending; ++i) pending = AllocationShouldFail();
    if (pending) {
      ASSERT_EQ(hr, S_OK) << "allocation " << n;
      ASSERT_GT(n, 0u) << "no allocation went through the injection";
      return;
    }
  }
}

}  // namespace dbtest
