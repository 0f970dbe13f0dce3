// Internal to platform/db: the SQLite connection shared by data source, sessions and commands,
// and the mapping of SQLite result codes to HRESULTs.
#pragma once

#include <string>

#include "platform/com/hresult.h"

struct sqlite3;

namespace db_detail {

// One open SQLite connection; closed when the last holder lets go.
struct Connection {
  Connection(sqlite3* db, std::string fileName) : m_Db(db), m_FileName(std::move(fileName)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* m_Db;
  std::string m_FileName;
};

// The HRESULT of an SQLite result code: S_OK for SQLITE_OK, SQLITE_ROW and SQLITE_DONE;
// E_OUTOFMEMORY, DB_SEC_E_PERMISSIONDENIED (read-only, permissions), DB_E_INTEGRITYVIOLATION
// (constraints); E_FAIL for everything else (a file that is not a database, corruption, I/O,
// a lock held too long).
HRESULT HResultFromSqlite(int rc);

// A name SQLite takes as a plain file name: a relative name gets "./" so that names such as
// "file:..." or ":memory:" are never read as URIs or as an in-memory database.
std::string PlainFileName(std::string name);

}  // namespace db_detail
