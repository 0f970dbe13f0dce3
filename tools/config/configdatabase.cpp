/*
 * Wraps an SQLite connection for the configuration tool. Statement prepares, binds and steps one
 * SQL text, and ConfigDatabase builds Exec, Query and QueryInt on it. Every SQLite failure goes
 * through Fail, which turns a lock timeout into a message saying nothing was written. WriteRow and
 * DeleteRow keep the change bookkeeping: each draws a Sequence from an IDSequences counter through
 * DrawSequence, and deletions in address-space tables add a DeletedObjects row. When these run
 * between Begin and Commit, a ConfigError thrown part way is rolled back with the rest of the
 * change.
 */
#include "tools/config/configdatabase.h"

#include <chrono>
#include <cmath>

#include "platform/db/createdatabase.h"
#include "zudaravid/commonfiles/configurationschema.h"

namespace zvconfig {

namespace {

// The page cache of a change: big enough that the pages of a large import stay in memory until
// the commit writes them (a spill would hold the file exclusively while the change is built).
constexpr char kCacheSize[] = "PRAGMA cache_size = -65536";  // KiB

[[noreturn]] void Fail(sqlite3* db, int rc, const std::string& what) {
  // The low byte is the primary result code, so extended codes such as SQLITE_BUSY_SNAPSHOT or
  // SQLITE_LOCKED_SHAREDCACHE also count as a lock.
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
    throw ConfigError("the database stayed locked by another program (" + what +
                      "); nothing was written. Try again, or wait longer with --wait");
  }
  // Without a connection there is no error message to read, so the generic text of the code is
  // used.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw ConfigError(what + ": " + message);
}

// Binds by the alternative the Value holds. Text is bound with its byte length, so embedded NULs
// are kept, and SQLITE_TRANSIENT makes SQLite copy it, so the string need not outlive the call.
void BindValue(sqlite3* db, sqlite3_stmt* statement, int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(statement, index);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(statement, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(statement, index, *d);
  } else {
    const std::string& text = std::get<std::string>(value);
    rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) Fail(db, rc, "cannot bind a value");
}

// Table and column names cannot be bound as parameters, so they are pasted into the SQL text in
// brackets.
std::string Bracketed(const std::string& name) { return "[" + name + "]"; }

// The OLE Automation date of now: days since 1899-12-30, UTC.
double NowAsDate() {
  using namespace std::chrono;
  // 25569 is the day number of the Unix epoch on that scale, so 86400 seconds after the epoch
  // gives 25570.0.
  const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  return seconds / 86400.0 + 25569.0;
}

}  // namespace

// A real is truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
int64_t IntOf(const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<int64_t>(*d);
  return 0;
}

double RealOf(const Value& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  return 0.0;
}

// An absent column and a stored NULL both come back as NULL, so callers cannot tell them apart.
Value ColumnOf(const Row& row, const std::string& column) {
  const auto found = row.find(column);
  return found == row.end() ? Value{} : found->second;
}

// Statement

Statement::Statement(sqlite3* db, const std::string& sql, const std::vector<Value>& parameters)
    : m_Db(db) {
  // Only the first statement of the text is compiled; with a null tail pointer anything after it
  // is ignored.
  const int rc =
      sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_Statement, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "cannot read the database");
  // A count mismatch is a programming error, so it throws logic_error rather than ConfigError. The
  // statement is finalized here because a throwing constructor never runs the destructor.
  if (sqlite3_bind_parameter_count(m_Statement) != static_cast<int>(parameters.size())) {
    sqlite3_finalize(m_Statement);
    throw std::logic_error("parameters do not match the statement: " + sql);
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    BindValue(db, m_Statement, static_cast<int>(i + 1), parameters[i]);
  }
}

Statement::~Statement() { sqlite3_finalize(m_Statement); }

// Any result other than a row or the end, such as busy or a constraint, throws through Fail. Fail
// never returns, so no value is needed after it.
bool Statement::Step() {
  const int rc = sqlite3_step(m_Statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(m_Db, rc, "cannot read or write the database");
}

int Statement::ColumnCount() const { return sqlite3_column_count(m_Statement); }

std::string Statement::ColumnName(int column) const {
  return sqlite3_column_name(m_Statement, column);
}

// The default branch covers TEXT and BLOB, and both are read as bytes into a string.
Value Statement::Get(int column) const {
  switch (sqlite3_column_type(m_Statement, column)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(m_Statement, column));
    case SQLITE_FLOAT: return sqlite3_column_double(m_Statement, column);
    default: return Text(column);
  }
}

// The byte count is read after sqlite3_column_text, so it measures the text form just fetched. A
// NULL column gives an empty string.
std::string Statement::Text(int column) const {
  const auto* text = sqlite3_column_text(m_Statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(m_Statement, column)));
}

// ConfigDatabase

ConfigDatabase::ConfigDatabase(const std::filesystem::path& file, int waitMs) {
  std::error_code error;
  // The error_code overload does not throw; a missing path and a folder are both refused here.
  if (!std::filesystem::is_regular_file(file, error)) {
    throw ConfigError(file.string() + ": no such database (make one with: zudaravid-config init " +
                      file.string() + ")");
  }
  // An absolute name: SQLite never reads it as ":memory:" or a URI.
  const std::string name = std::filesystem::absolute(file, error).string();
  // READWRITE without CREATE, so SQLite never makes a new file; init is the only way to create
  // one.
  const int rc = sqlite3_open_v2(name.c_str(), &m_Db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = m_Db != nullptr ? sqlite3_errmsg(m_Db) : sqlite3_errstr(rc);
    sqlite3_close_v2(m_Db);
    m_Db = nullptr;
    throw ConfigError(file.string() + ": cannot open: " + message);
  }
  // The catch closes the handle because the destructor will not run after a throwing constructor,
  // and it prefixes the file name to the message.
  try {
    // The file may come from anywhere: its schema must not run functions with side effects.
    sqlite3_db_config(m_Db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Defensive mode turns off SQL features that could corrupt the file, such as writing to
    // sqlite_master.
    sqlite3_db_config(m_Db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // Every statement that meets a lock retries for up to waitMs before Fail reports it.
    sqlite3_busy_timeout(m_Db, waitMs);
    // Exactly all four bookkeeping tables must exist. A file that is not an SQLite database
    // already fails inside this query with a ConfigError.
    const int64_t bookkeeping = QueryInt(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('IDSequences', 'TableIDs', 'DeletedObjects', 'Ports')",
        {});
    if (bookkeeping != 4)
      throw ConfigError("not a configuration database (its tables are missing)");
    // A write-ahead log would lock the read-only server out: back to the rollback journal.
    const auto mode = Query("PRAGMA journal_mode");
    // Only WAL is switched back; any other journal mode is left as it is.
    if (!mode.empty() && ColumnOf(mode.front(), "journal_mode") == Value{"wal"}) {
      Exec("PRAGMA journal_mode = DELETE");
    }
    Exec(kCacheSize);
    // FULL syncs the file at each commit, so a committed change survives a power loss.
    Exec("PRAGMA synchronous = FULL");
  } catch (const ConfigError& e) {
    sqlite3_close_v2(m_Db);
    m_Db = nullptr;
    throw ConfigError(file.string() + ": " + e.what());
  }
}

ConfigDatabase::~ConfigDatabase() {
  // An open transaction is rolled back before closing, and the result is ignored because a
  // destructor must not throw. Closing a null handle is a no-op.
  if (m_Db != nullptr && InTransaction()) sqlite3_exec(m_Db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(m_Db);
}

void ConfigDatabase::Exec(const std::string& sql, const std::vector<Value>& parameters) {
  Statement statement(m_Db, sql, parameters);
  while (statement.Step()) {
  }
}

// Column names become the keys, so when a result has two columns of the same name, the later one
// overwrites the earlier.
std::vector<Row> ConfigDatabase::Query(const std::string& sql,
                                       const std::vector<Value>& parameters) {
  Statement statement(m_Db, sql, parameters);
  std::vector<Row> rows;
  while (statement.Step()) {
    Row row;
    for (int c = 0; c < statement.ColumnCount(); ++c)
      row[statement.ColumnName(c)] = statement.Get(c);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Only the first row is read; any further rows are ignored.
int64_t ConfigDatabase::QueryInt(const std::string& sql, const std::vector<Value>& parameters,
                                 int64_t none) {
  Statement statement(m_Db, sql, parameters);
  if (!statement.Step()) return none;
  const Value value = statement.Get(0);
  return std::holds_alternative<std::monostate>(value) ? none : IntOf(value);
}

// IMMEDIATE takes the write lock now. A second writer waits its busy time and then fails with the
// lock message from Fail.
void ConfigDatabase::Begin() { Exec("BEGIN IMMEDIATE"); }

void ConfigDatabase::Commit() { Exec("COMMIT"); }

// Runs through sqlite3_exec with its result ignored, so it never throws and can be called from the
// Change destructor.
void ConfigDatabase::Rollback() { sqlite3_exec(m_Db, "ROLLBACK", nullptr, nullptr, nullptr); }

// Autocommit is off exactly while a BEGIN is open.
bool ConfigDatabase::InTransaction() const { return sqlite3_get_autocommit(m_Db) == 0; }

// QueryInt returns its default of 0 when no row names the table.
int64_t ConfigDatabase::TableID(const std::string& table) {
  return QueryInt("SELECT [TableID] FROM [TableIDs] WHERE [TableName] = ?", {table});
}

// Takes the largest ID the table ever had. Example: rows up to ID 40 and a recorded deletion of 57
// give 58. An empty table with no deletions reads max() as NULL, that is 0, and gives 1. A table
// without a TableID skips the deletions.
int64_t ConfigDatabase::NewID(const std::string& table) {
  int64_t highest = QueryInt("SELECT max([ID]) FROM " + Bracketed(table), {});
  const int64_t tableID = TableID(table);
  if (tableID != 0) {
    highest = std::max(highest, QueryInt("SELECT max([ObjectID]) FROM [DeletedObjects] "
                                         "WHERE [TableID] = ?",
                                         {tableID}));
  }
  // IDs stay at most 0x7FFFFFFF, the largest signed 32-bit value.
  if (highest >= 0x7FFFFFFF) throw ConfigError("table " + table + " has run out of row IDs");
  return highest + 1;
}

// The counter is created at 1 when it is missing, so a table's first draw starts from 1 or from
// the largest counter.
int64_t ConfigDatabase::DrawSequence(const std::string& counter) {
  Exec("INSERT OR IGNORE INTO [IDSequences] ([SeqName], [ID]) VALUES (?, 1)", {counter});
  const int64_t own = QueryInt("SELECT [ID] FROM [IDSequences] WHERE [SeqName] = ?", {counter});
  // '$%' matches every "$T" and "$Del$T" counter, this one included. Example: own 5 and largest 12
  // give number 12 and set own to 13, so the largest grows on every draw.
  const int64_t largest =
      QueryInt("SELECT max([ID]) FROM [IDSequences] WHERE [SeqName] LIKE '$%'", {});
  const int64_t number = std::max(own, largest);
  if (number >= 0x7FFFFFFF) throw ConfigError("the change counter " + counter + " has run out");
  Exec("UPDATE [IDSequences] SET [ID] = ? WHERE [SeqName] = ?", {number + 1, counter});
  return number;
}

// The Sequence is drawn before the existence check and is written in both branches. An update
// touches only the given columns, so the others keep their values; an insert leaves unlisted
// columns to their defaults.
void ConfigDatabase::WriteRow(const std::string& table, int64_t id, const Row& columns) {
  const int64_t sequence = DrawSequence("$" + table);
  const bool exists =
      QueryInt("SELECT count(*) FROM " + Bracketed(table) + " WHERE [ID] = ?", {id}) != 0;
  std::vector<Value> values;
  std::string sql;
  if (exists) {
    sql = "UPDATE " + Bracketed(table) + " SET [Sequence] = ?";
    values.push_back(sequence);
    for (const auto& [column, value] : columns) {
      sql += ", " + Bracketed(column) + " = ?";
      values.push_back(value);
    }
    sql += " WHERE [ID] = ?";
    values.push_back(id);
  } else {
    std::string names = "[ID], [Sequence]";
    std::string marks = "?, ?";
    values = {id, sequence};
    for (const auto& [column, value] : columns) {
      names += ", " + Bracketed(column);
      marks += ", ?";
      values.push_back(value);
    }
    sql = "INSERT INTO " + Bracketed(table) + " (" + names + ") VALUES (" + marks + ")";
  }
  Exec(sql, values);
}

// The missing-TableID throw comes after the DELETE, so undoing that DELETE is left to the
// enclosing transaction's rollback. The deletion row uses the same id that was removed.
void ConfigDatabase::DeleteRow(const std::string& table, int64_t id) {
  Exec("DELETE FROM " + Bracketed(table) + " WHERE [ID] = ?", {id});
  if (!IsAddressSpaceTable(table)) return;
  const int64_t tableID = TableID(table);
  if (tableID == 0) throw ConfigError("the database has no table ID for " + table);
  const int64_t sequence = DrawSequence("$Del$" + table);
  Exec(
      "INSERT INTO [DeletedObjects] ([ObjectID], [DeletedTime], [TableID], [Sequence]) "
      "VALUES (?, ?, ?, ?)",
      {id, NowAsDate(), tableID, sequence});
}

// A linear search by exact name; a table that is not listed gives false.
bool IsAddressSpaceTable(const std::string& table) {
  for (const ConfigurationTable& entry : ConfigurationTables()) {
    // Table IDs 1 to 13 are the address-space tables, in their load order.
    if (table == entry.name) return entry.tableID >= 1 && entry.tableID <= 13;
  }
  return false;
}

void InitDatabase(const std::filesystem::path& file, const std::filesystem::path& schema) {
  std::error_code error;
  // symlink_status does not follow links, so even a dangling symbolic link counts as an existing
  // file.
  if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
    throw ConfigError(file.string() + " exists already: init makes a new database only");
  }
  if (!std::filesystem::is_regular_file(schema, error)) {
    throw ConfigError("the schema script " + schema.string() + " is missing");
  }
  // The result codes are mapped to messages. The exists case covers a file that appeared after the
  // check above, and any other failure gets the generic message.
  const HRESULT hr = CreateDatabaseFromScript(file, schema);
  if (hr == STG_E_FILEALREADYEXISTS) {
    throw ConfigError(file.string() + " exists already: init makes a new database only");
  }
  if (hr == STG_E_FILENOTFOUND) {
    throw ConfigError(file.string() + ": cannot create it (does its folder exist?)");
  }
  if (hr == STG_E_ACCESSDENIED) throw ConfigError(file.string() + ": permission denied");
  if (FAILED(hr)) throw ConfigError(file.string() + ": cannot create the database");
}

}  // namespace zvconfig
