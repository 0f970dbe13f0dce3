// A command from SQL text and its forward-only rowset: rows are fetched one at a time, in the
// statement's order, into a row record bound by column position (dbrecord.h).
//
//   CCommand command;
//   HRESULT hr = command.Open(session, "SELECT * FROM [Ports] ORDER BY [Ports].[ID]");
//   CPortsRecord row;
//   while (SUCCEEDED(hr) && (hr = command.MoveNext(&row)) == S_OK) { ... }
//   // hr is DB_S_ENDOFROWSET after the last row, or the error that ended the fetch
//
// Values from outside (names a person typed, ...) never go into the SQL text: they are bound as
// parameters ("?" in the text, DBParameter values in order), which SQL cannot misread.
//
// A command holds its session's connection; it is used by one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/db/dbrecord.h"

struct sqlite3_stmt;
class CSession;

namespace db_detail {
struct Connection;
}

// A parameter value: NULL, an integer, a real or UTF-8 text.
using DBParameter = std::variant<std::nullptr_t, LONGLONG, double, std::string_view>;

class CCommand {
 public:
  CCommand() = default;
  ~CCommand() { Close(); }
  CCommand(CCommand&& other) noexcept;
  CCommand& operator=(CCommand&& other) noexcept;
  CCommand(const CCommand&) = delete;
  CCommand& operator=(const CCommand&) = delete;

  // Compiles `sql` (exactly one statement), binds `parameters` to its "?" placeholders in order
  // and executes it up to its first row. Errors: E_UNEXPECTED (session not open), DB_E_NOCOMMAND
  // (empty text), DB_E_NOTABLE (a table does not exist), DB_E_ERRORSINCOMMAND (the text does
  // not compile, holds more than one statement, or the parameters do not match its
  // placeholders), DB_SEC_E_PERMISSIONDENIED (a write: the source is read-only), E_OUTOFMEMORY,
  // E_FAIL (the file is damaged, or a writer held it longer than the wait). Each is traced.
  // An open command is closed first.
  [[nodiscard]] HRESULT Open(const CSession& session, std::string_view sql,
                             std::span<const DBParameter> parameters = {});
  void Close();
  bool IsOpen() const { return m_Statement != nullptr; }

  // Fetches the next row into `record`. S_OK: the record holds the row. DB_S_ENDOFROWSET: there
  // are no more rows (and stay none).
  //
  // A row the record cannot hold is refused: the call fails with the error of its first bad
  // column (DB_E_SCHEMAVIOLATION, DB_E_CANTCONVERTVALUE or DB_E_DATAOVERFLOW, see dbrecord.h),
  // every bad column is traced, and GetRowRefusal() says why ("column 8 (double) cannot hold
  // text"). The record is still filled as far as it can be: after a refused row, the field of
  // every column whose status (GetColumnStatus) is DBSTATUS_S_OK, _S_ISNULL or _S_TRUNCATED
  // holds its value, as in a row that loads, so the row's key can still be read to name it; the
  // field of a bad column holds its default (zero, an empty text), and the status field of a bad
  // nullable column holds its error status. The fetch may go on with the next row.
  //
  // Failures that are not the row's: DB_E_BADBINDINFO (the result has fewer columns than the
  // record) and E_OUTOFMEMORY leave the whole record at its defaults and GetRowRefusal() empty.
  // A failure of the statement itself (E_FAIL, E_OUTOFMEMORY) ends the rowset and is returned
  // again by later calls. E_UNEXPECTED when the command is not open.
  template <class Record>
  [[nodiscard]] HRESULT MoveNext(Record* record) {
    return MoveNext(Record::kLayout, record, sizeof(Record));
  }
  [[nodiscard]] HRESULT MoveNext(const DBRecordLayout& layout, void* record, size_t size);

  // Number of columns of the result (0 when not open).
  ULONG GetColumnCount() const;
  // Status of a column of the last fetched row (ordinal 1-based): DBSTATUS_S_OK, _S_ISNULL,
  // _S_TRUNCATED, or the error that failed the row; DBSTATUS_E_UNAVAILABLE for a column that
  // was not fetched.
  DBSTATUS GetColumnStatus(ULONG ordinal) const;
  // Why the last fetched row was refused: its first bad column and what it held; empty when the
  // row was not refused (it loaded, or the fetch failed for a reason that is not the row's).
  const char* GetRowRefusal() const { return m_RowRefusal; }

 private:
  enum class State { kClosed, kRowReady, kEnded, kFailed };

  HRESULT BindColumn(const DBRecordLayout& layout, const DBColumnBinding& column, BYTE* record);
  HRESULT StepFailure(int rc);

  std::shared_ptr<db_detail::Connection> m_Connection;
  sqlite3_stmt* m_Statement = nullptr;
  State m_State = State::kClosed;
  HRESULT m_Failure = S_OK;            // kFailed: the error returned again
  std::vector<DBSTATUS> m_Statuses;    // of the last fetched row, by ordinal − 1
  char m_RowRefusal[160] = "";         // of the last fetched row; a fetch allocates nothing
};
