/*
 * Runs one SQLite statement for a CCommand. Open compiles the text, refuses a second statement or
 * a wrong parameter count, binds the parameters and steps to the first row. MoveNext then copies
 * the waiting row into a fixed-layout record, column by column through BindColumn, and steps
 * again, so m_State always says whether a row is waiting. Calls whose sqlite3_errmsg text is read
 * hold the connection mutex through ConnectionLock. Each fetch resets the column statuses and the
 * refusal text, a step failure is kept in m_Failure for later calls, and every failing path of
 * Open ends in Close.
 */
#include "platform/db/command.h"

#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/db/connection.h"
#include "platform/db/datasource.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"

namespace {

// Holds the connection's mutex so that the error message read after a call is that call's,
// even when other threads use the same connection.
class ConnectionLock {
 public:
  // When SQLite runs without connection mutexes, sqlite3_db_mutex gives null, and entering or
  // leaving a null mutex does nothing.
  explicit ConnectionLock(sqlite3* db) : m_Mutex(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(m_Mutex);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(m_Mutex); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* m_Mutex;
};

// Only space, tab, CR and LF count, and an empty text is blank. A text holding only SQL comments
// is not blank here; Open catches it after preparing, by the null statement.
bool IsBlankText(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Masking with 0xFF drops the extended result code, leaving the primary one. The 13 characters are
// the length of "no such table", so this is a prefix match on SQLite's message.
bool IsNoSuchTable(int rc, const char* message) {
  return (rc & 0xFF) == SQLITE_ERROR && std::strncmp(message, "no such table", 13) == 0;
}

// Names a stored type for a refusal message. Any type not listed, SQLITE_NULL included, is named
// "NULL".
const char* StoredKindName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

}  // namespace

CCommand::CCommand(CCommand&& other) noexcept { *this = std::move(other); }

// Close finalizes this command's own statement before taking the other's. The source is left
// closed (no statement, kClosed, S_OK, no statuses, empty refusal), so its own Close or destructor
// has nothing left to release.
CCommand& CCommand::operator=(CCommand&& other) noexcept {
  if (this != &other) {
    Close();
    m_Connection = std::move(other.m_Connection);
    m_Statement = std::exchange(other.m_Statement, nullptr);
    m_State = std::exchange(other.m_State, State::kClosed);
    m_Failure = std::exchange(other.m_Failure, S_OK);
    m_Statuses = std::move(other.m_Statuses);
    other.m_Statuses.clear();
    std::memcpy(m_RowRefusal, other.m_RowRefusal, sizeof m_RowRefusal);
    other.m_RowRefusal[0] = '\0';
  }
  return *this;
}

// Can be called on a closed command. The statement is finalized while the connection is still
// held, because dropping the last holder closes the connection.
void CCommand::Close() {
  if (m_Statement != nullptr) sqlite3_finalize(m_Statement);
  m_Statement = nullptr;
  m_Connection.reset();
  m_State = State::kClosed;
  m_Failure = S_OK;
  m_Statuses.clear();
  m_RowRefusal[0] = '\0';
}

HRESULT CCommand::Open(const CSession& session, std::string_view sql,
                       std::span<const DBParameter> parameters) {
  Close();
  if (!session.m_Connection) {
    ZV_TRACE_HR(0, E_UNEXPECTED, "A command needs an open session.");
    return E_UNEXPECTED;
  }
  if (IsBlankText(sql)) {
    ZV_TRACE_HR(0, DB_E_NOCOMMAND, "The command has no text.");
    return DB_E_NOCOMMAND;
  }
  // sqlite3_prepare_v2 takes the length as an int.
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    ZV_TRACE_HR(0, DB_E_ERRORSINCOMMAND, "The command text is too long.");
    return DB_E_ERRORSINCOMMAND;
  }
  const int length = static_cast<int>(sql.size());
  sqlite3* db = session.m_Connection->m_Db;
  // Held for the rest of Open, so the messages read after prepare, bind and step belong to those
  // calls.
  ConnectionLock lock(db);

  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), length, &statement, &tail);
  if (rc != SQLITE_OK) {
    const char* message = sqlite3_errmsg(db);
    HRESULT hr = db_detail::HResultFromSqlite(rc);
    // HResultFromSqlite would turn a plain SQLITE_ERROR into E_FAIL; at prepare time it means the
    // text does not compile. Other codes, such as SQLITE_NOMEM, keep their mapping.
    if ((rc & 0xFF) == SQLITE_ERROR) {
      hr = IsNoSuchTable(rc, message) ? DB_E_NOTABLE : DB_E_ERRORSINCOMMAND;
    }
    ZV_TRACE_HR(0, hr, "Failed preparing \"%.*s\": %s.", length, sql.data(), message);
    return hr;
  }
  // For example, "-- note" is not blank text, yet it compiles to no statement.
  if (statement == nullptr) {  // only comments
    ZV_TRACE_HR(0, DB_E_NOCOMMAND, "The command has no text.");
    return DB_E_NOCOMMAND;
  }
  // Stored before the checks that follow, so that their Close finalizes it.
  m_Statement = statement;
  m_Connection = session.m_Connection;

  // What follows the statement may only be blanks and comments: a second statement would be
  // silently ignored otherwise.
  const std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  // `rest` is whatever prepare did not consume. "SELECT 1; SELECT 2" leaves " SELECT 2", which
  // prepares into a statement and is refused. "SELECT 1; -- end" prepares to nothing and is
  // accepted. A rest that does not compile is refused too.
  if (!IsBlankText(rest)) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr) {
      ZV_TRACE_HR(0, DB_E_ERRORSINCOMMAND, "The command \"%.*s\" holds more than one statement.",
                  length, sql.data());
      Close();
      return DB_E_ERRORSINCOMMAND;
    }
  }

  // "SELECT * FROM t WHERE a = ? AND b = ?" needs exactly two parameters; one or three fail here.
  if (static_cast<int>(parameters.size()) != sqlite3_bind_parameter_count(m_Statement)) {
    ZV_TRACE_HR(0, DB_E_ERRORSINCOMMAND,
                "The command \"%.*s\" takes %d parameters, %zu were given.", length, sql.data(),
                sqlite3_bind_parameter_count(m_Statement), parameters.size());
    Close();
    return DB_E_ERRORSINCOMMAND;
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int index = static_cast<int>(i + 1);
    const DBParameter& p = parameters[i];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(m_Statement, index);
    } else if (const auto* integer = std::get_if<LONGLONG>(&p)) {
      rc = sqlite3_bind_int64(m_Statement, index, *integer);
    } else if (const auto* real = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(m_Statement, index, *real);
    } else {
      const std::string_view text = std::get<std::string_view>(p);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the string_view only has to live through
      // this call.
      rc = sqlite3_bind_text64(m_Statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) {
      // Parameter values are not traced: they come from outside and may be anything.
      const HRESULT hr = (rc & 0xFF) == SQLITE_NOMEM ? E_OUTOFMEMORY : DB_E_ERRORSINCOMMAND;
      ZV_TRACE_HR(0, hr, "Failed binding parameter %d of \"%.*s\": %s.", index, length,
                  sql.data(), sqlite3_errstr(rc));
      Close();
      return hr;
    }
  }

  // Sized to the result's columns before the first step, every column unavailable until a row is
  // fetched. A statement without result columns, such as an UPDATE, gets no statuses.
  m_Statuses.assign(static_cast<size_t>(sqlite3_column_count(m_Statement)), DBSTATUS_E_UNAVAILABLE);
  // A statement that writes runs completely in this step and leaves the command in kEnded.
  rc = sqlite3_step(m_Statement);
  if (rc == SQLITE_ROW) {
    m_State = State::kRowReady;
  } else if (rc == SQLITE_DONE) {
    m_State = State::kEnded;
  } else {
    const HRESULT hr = StepFailure(rc);
    Close();
    return hr;
  }
  return S_OK;
}

// Reads the message under the caller's lock, so it is this step's message.
HRESULT CCommand::StepFailure(int rc) {
  // The caller holds the connection lock.
  const char* message = sqlite3_errmsg(m_Connection->m_Db);
  HRESULT hr = db_detail::HResultFromSqlite(rc);
  // A table dropped after this connection read the schema shows only when the statement runs.
  if (IsNoSuchTable(rc, message)) hr = DB_E_NOTABLE;
  ZV_TRACE_HR(0, hr, "Failed executing \"%s\": %s.", sqlite3_sql(m_Statement), message);
  return hr;
}

ULONG CCommand::GetColumnCount() const {
  return m_Statement != nullptr ? static_cast<ULONG>(sqlite3_column_count(m_Statement)) : 0;
}

// Before any fetch, and for ordinal 0 or beyond the column count, the answer is
// DBSTATUS_E_UNAVAILABLE.
DBSTATUS CCommand::GetColumnStatus(ULONG ordinal) const {
  if (ordinal == 0 || ordinal > m_Statuses.size()) return DBSTATUS_E_UNAVAILABLE;
  return m_Statuses[ordinal - 1];
}

HRESULT CCommand::MoveNext(const DBRecordLayout& layout, void* record, size_t size) {
  ZV_ASSERT(size == layout.size);
  if (record == nullptr || size != layout.size) return E_INVALIDARG;
  // Only kRowReady fetches. kEnded keeps answering DB_S_ENDOFROWSET, and kFailed returns the
  // stored step error each time.
  switch (m_State) {
    case State::kClosed:
      return E_UNEXPECTED;
    case State::kEnded:
      return DB_S_ENDOFROWSET;
    case State::kFailed:
      return m_Failure;
    case State::kRowReady:
      break;
  }

  ConnectionLock lock(m_Connection->m_Db);
  auto* bytes = static_cast<BYTE*>(record);
  // Zeroing first gives each field its default and gives a text field its terminator. A bad
  // column's field is then left zero, since BindColumn writes nothing to it.
  std::memset(bytes, 0, size);
  m_Statuses.assign(m_Statuses.size(), DBSTATUS_E_UNAVAILABLE);
  m_RowRefusal[0] = '\0';
  HRESULT hr = S_OK;
  for (const DBColumnBinding& column : layout.columns) {
    // The layout asks for a column the result lacks; the row is abandoned at the first such
    // column.
    if (column.ordinal == 0 || column.ordinal > m_Statuses.size()) {
      ZV_TRACE_HR(0, DB_E_BADBINDINFO,
                  "%s row: the result has %zu columns, the record needs column %u.", layout.name,
                  m_Statuses.size(), column.ordinal);
      hr = DB_E_BADBINDINFO;
      break;
    }
    // An Unread column keeps its zero field and DBSTATUS_E_UNAVAILABLE.
    if (column.type == DBColumnType::Unread) continue;  // never looked at, never refuses
    const HRESULT bound = BindColumn(layout, column, bytes);
    if (bound == E_OUTOFMEMORY) {
      hr = bound;
      break;
    }
    // A bad column refuses the row, but the columns after it are still filled: the caller
    // names the refused row by its key.
    if (FAILED(bound) && SUCCEEDED(hr)) hr = bound;
  }
  // These failures are not the row's, so the record and the refusal are reset, even if earlier
  // columns were filled. m_Statuses keeps what was set before the stop.
  if (hr == DB_E_BADBINDINFO || hr == E_OUTOFMEMORY) {
    std::memset(bytes, 0, size);
    m_RowRefusal[0] = '\0';
  }

  // Move on; a failure of the statement belongs to the next call, this row is complete.
  const int rc = sqlite3_step(m_Statement);
  if (rc == SQLITE_ROW) {
    m_State = State::kRowReady;
  } else if (rc == SQLITE_DONE) {
    m_State = State::kEnded;
  } else {
    m_Failure = StepFailure(rc);
    m_State = State::kFailed;
  }
  return hr;
}

// Converts one column of the current row into the field at valueOffset. It writes the status to
// statusOffset only for nullable columns and always to m_Statuses. It returns S_OK, E_OUTOFMEMORY,
// or the error chosen by fail.
HRESULT CCommand::BindColumn(const DBRecordLayout& layout, const DBColumnBinding& column,
                             BYTE* record) {
  // MoveNext has already checked that the ordinal is at least 1 and within the result, so the
  // index is in range.
  const int index = static_cast<int>(column.ordinal - 1);
  const int stored = sqlite3_column_type(m_Statement, index);
  BYTE* field = record + column.valueOffset;
  DBSTATUS status = DBSTATUS_S_OK;

  // Records the error status and builds the reason, keeping only the first bad column's reason in
  // m_RowRefusal. %.64s and snprintf keep the reason within the buffer size. The value field is
  // left untouched.
  auto fail = [&](HRESULT hr, DBSTATUS failure, const char* what) {
    m_Statuses[index] = failure;
    if (column.nullable) std::memcpy(record + column.statusOffset, &failure, sizeof failure);
    char reason[sizeof m_RowRefusal];
    std::snprintf(reason, sizeof reason, "column %u (%s) cannot hold %.64s", column.ordinal,
                  DBColumnTypeName(column.type), what);
    if (m_RowRefusal[0] == '\0') std::memcpy(m_RowRefusal, reason, sizeof reason);
    ZV_TRACE_HR(0, hr, "%s row: %s.", layout.name, reason);
    return hr;
  };

  // NULL in a column that is not nullable refuses the row.
  if (stored == SQLITE_NULL) {
    if (!column.nullable) return fail(DB_E_SCHEMAVIOLATION, DBSTATUS_E_SCHEMAVIOLATION, "NULL");
    status = DBSTATUS_S_ISNULL;  // the field stays 0 or empty
  } else {
    switch (column.type) {
      case DBColumnType::Long:
      case DBColumnType::Short:
      case DBColumnType::YesNo: {
        LONGLONG value = 0;
        double real = 0;
        // The stored value as a refusal names it. Made only for a refusal: a load reads every
        // integer column of every row through here.
        char text[32];
        // Called only on a refusal. %.17g prints enough digits to tell any two doubles apart.
        // to_chars leaves the last byte for the terminator, and 32 bytes hold any int64.
        auto storedText = [&]() -> const char* {
          if (stored == SQLITE_FLOAT) {
            std::snprintf(text, sizeof text, "%.17g", real);
          } else {
            *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0';
          }
          return text;
        };
        if (stored == SQLITE_INTEGER) {
          value = sqlite3_column_int64(m_Statement, index);
        } else if (stored == SQLITE_FLOAT) {
          real = sqlite3_column_double(m_Statement, index);
          // 2.5 is refused and 3.0 becomes 3. A NaN is unequal to its own truncation and is
          // refused here. An infinity passes this check and is handled below.
          if (real != std::trunc(real)) {  // a fraction (an infinity has none)
            return fail(DB_E_CANTCONVERTVALUE, DBSTATUS_E_CANTCONVERTVALUE, storedText());
          }
          // Any nonzero real, infinities included, is yes.
          if (column.type == DBColumnType::YesNo) {
            value = real != 0 ? 1 : 0;
          } else if (!std::isfinite(real) || real < -9223372036854775808.0 ||
                     real >= 9223372036854775808.0) {
            return fail(DB_E_DATAOVERFLOW, DBSTATUS_E_DATAOVERFLOW, storedText());
          } else {
            value = static_cast<LONGLONG>(real);
          }
        } else {
          // Text and blobs are never parsed into an integer column.
          return fail(DB_E_CANTCONVERTVALUE, DBSTATUS_E_CANTCONVERTVALUE, StoredKindName(stored));
        }
        if (column.type == DBColumnType::YesNo) {
          // Yes is stored as −1, not 1.
          const BOOL flag = value != 0 ? -1 : 0;
          std::memcpy(field, &flag, sizeof flag);
        } else if (column.type == DBColumnType::Long) {
          // 3000000000 overflows a Long; 40000 overflows a Short.
          if (value < INT32_MIN || value > INT32_MAX) {
            return fail(DB_E_DATAOVERFLOW, DBSTATUS_E_DATAOVERFLOW, storedText());
          }
          const LONG narrow = static_cast<LONG>(value);
          std::memcpy(field, &narrow, sizeof narrow);
        } else {
          if (value < INT16_MIN || value > INT16_MAX) {
            return fail(DB_E_DATAOVERFLOW, DBSTATUS_E_DATAOVERFLOW, storedText());
          }
          const SHORT narrow = static_cast<SHORT>(value);
          std::memcpy(field, &narrow, sizeof narrow);
        }
        break;
      }
      case DBColumnType::Unread:
        break;
      case DBColumnType::Double: {
        double real = 0;
        if (stored == SQLITE_FLOAT) {
          real = sqlite3_column_double(m_Statement, index);
        } else if (stored == SQLITE_INTEGER) {
          // Integers beyond 2^53 in magnitude round to the nearest double.
          real = static_cast<double>(sqlite3_column_int64(m_Statement, index));
        } else {
          return fail(DB_E_CANTCONVERTVALUE, DBSTATUS_E_CANTCONVERTVALUE, StoredKindName(stored));
        }
        std::memcpy(field, &real, sizeof real);
        break;
      }
      case DBColumnType::Text: {
        // Integers and reals pass on, and sqlite3_column_text gives them as text.
        if (stored == SQLITE_BLOB) {
          return fail(DB_E_CANTCONVERTVALUE, DBSTATUS_E_CANTCONVERTVALUE, "a blob");
        }
        // Numbers are taken as their text.
        const auto* text =
            reinterpret_cast<const char*>(sqlite3_column_text(m_Statement, index));
        // The column is not NULL (that case was handled above), so a null pointer here means the
        // conversion found no memory.
        if (text == nullptr) {
          ZV_TRACE_HR(0, E_OUTOFMEMORY, "%s row: out of memory reading column %u.",
                      layout.name, column.ordinal);
          return E_OUTOFMEMORY;
        }
        const auto bytes = static_cast<size_t>(sqlite3_column_bytes(m_Statement, index));
        // strnlen stops at an embedded NUL, so any bytes after it are dropped.
        const std::string_view stored(text, ::strnlen(text, bytes));
        // The first n−1 characters, 4 bytes each at most: they always fit the field.
        const size_t characters = DBTextCharacters(column);
        // Counts UTF-8 characters, not bytes, so a character is never split at the cut.
        size_t length = 0;
        for (size_t taken = 0; taken < characters && length < stored.size(); ++taken) {
          (void)DecodeUtf8(stored, &length);
        }
        // Cutting text does not refuse the row; it loads with DBSTATUS_S_TRUNCATED.
        if (length < stored.size()) {
          status = DBSTATUS_S_TRUNCATED;
          ZV_TRACE(2, "%s row: text of column %u cut to %zu characters.", layout.name,
                   column.ordinal, characters);
        }
        std::memcpy(field, text, length);  // the terminator is already there
        break;
      }
    }
  }
  // Reached only on success, with DBSTATUS_S_OK, _S_ISNULL or _S_TRUNCATED.
  if (column.nullable) std::memcpy(record + column.statusOffset, &status, sizeof status);
  m_Statuses[index] = status;
  return S_OK;
}
