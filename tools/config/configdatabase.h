// The configuration tool's connection to a configuration database, and the bookkeeping every
// change keeps so that a running server applies it online.
//
// Sharing the file with a running server. The server opens the database read-only with a busy
// wait of its own; the file stays in the rollback-journal mode (a read-only reader of a
// write-ahead log would need write access to its side files). A change runs in one
// BEGIN IMMEDIATE transaction: it takes the write lock at once (a second tool waits for the
// first), readers go on reading the committed state while the change is prepared in memory,
// and only the commit holds the file exclusively, for the few milliseconds it takes to write
// the pages; a server read that meets it waits and then sees the whole change. The page cache
// is large enough that even a big import does not spill into the file before its commit. The
// tool itself waits up to its busy time (--wait) for readers to let go; when that runs out the
// change is rolled back and nothing is written.
//
// Bookkeeping of a change (all in the same transaction as the change):
//   - a written row of table T takes its Sequence from the counter "$T" of IDSequences, whose
//     ID is the next number to hand out. The server notices a change only when the largest
//     of all "$" counters grows, so the number handed out is never below that largest value:
//     a table whose counter lags behind jumps ahead to it first;
//   - a deleted row of one of the thirteen address-space tables leaves a DeletedObjects row with
//     the table's TableID, a number drawn the same way from "$Del$T", and the row's ID;
//   - new rows get IDs above every ID the table ever had (its rows and its recorded deletions),
//     so that a deletion the server has not applied yet never removes a newer row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zvconfig {

// A failure the person can act on: printed as it stands; nothing is written.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A column value: NULL, an integer, a real or UTF-8 text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// A compiled statement with its parameters bound ("?" in the SQL text, bound in order).
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, const std::vector<Value>& parameters = {});
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs to the next row: true when there is one, false at the end.
  bool Step();
  int ColumnCount() const;
  std::string ColumnName(int column) const;
  Value Get(int column) const;
  std::string Text(int column) const;

 private:
  sqlite3* m_Db;
  sqlite3_stmt* m_Statement = nullptr;
};

// A row as column name → value.
using Row = std::map<std::string, Value>;

// A value as a number (NULL and text: 0).
int64_t IntOf(const Value& value);
double RealOf(const Value& value);
// A column of a row; NULL when the row has no such column.
Value ColumnOf(const Row& row, const std::string& column);

class ConfigDatabase {
 public:
  // Opens an existing configuration database for reading and writing; waits up to `waitMs`
  // milliseconds for locks held by others. A missing file, a file that is not a database, and a
  // database without the configuration's bookkeeping tables are refused.
  ConfigDatabase(const std::filesystem::path& file, int waitMs);
  ~ConfigDatabase();
  ConfigDatabase(const ConfigDatabase&) = delete;
  ConfigDatabase& operator=(const ConfigDatabase&) = delete;

  sqlite3* Handle() const { return m_Db; }

  void Exec(const std::string& sql, const std::vector<Value>& parameters = {});
  std::vector<Row> Query(const std::string& sql, const std::vector<Value>& parameters = {});
  // The first column of the first row; `none` when there is no row or it is NULL.
  int64_t QueryInt(const std::string& sql, const std::vector<Value>& parameters, int64_t none = 0);

  // Transactions: Begin takes the write lock; a change that is not committed rolls back.
  void Begin();
  void Commit();
  void Rollback();
  bool InTransaction() const;

  // A new ID for a row of `table` (see the file comment).
  int64_t NewID(const std::string& table);
  // Inserts (id not in the table) or rewrites the row `id` of `table` with `columns`, its
  // Sequence drawn from "$" + table.
  void WriteRow(const std::string& table, int64_t id, const Row& columns);
  // Deletes the row `id` of `table`; an address-space table records the deletion.
  void DeleteRow(const std::string& table, int64_t id);

  // The number to store for a change counted by `counter` ("$T" or "$Del$T"); moves the counter
  // on. A missing counter row is created.
  int64_t DrawSequence(const std::string& counter);
  // The table's ID in TableIDs; 0 when it has none.
  int64_t TableID(const std::string& table);

 private:
  sqlite3* m_Db = nullptr;
};

// Whether `table` is one of the thirteen tables the address space is built from (they count
// their deletions).
bool IsAddressSpaceTable(const std::string& table);

// A transaction that rolls back unless committed.
class Change {
 public:
  explicit Change(ConfigDatabase& db) : m_Db(db) { m_Db.Begin(); }
  ~Change() {
    if (m_Db.InTransaction()) m_Db.Rollback();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  void Commit() { m_Db.Commit(); }

 private:
  ConfigDatabase& m_Db;
};

// Creates a new configuration database from the schema script; an existing file is refused.
void InitDatabase(const std::filesystem::path& file, const std::filesystem::path& schema);

}  // namespace zvconfig
