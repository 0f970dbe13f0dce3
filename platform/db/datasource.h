// A data source (one open database file) and the sessions on it.
//
// The server only reads its configuration: a data source opens its SQLite file read-only, so no
// statement made through this layer can change the file. The database is named by the
// "Data Source" property of an initialisation string, given directly or read from a data link
// file; every other property (the provider, a password, ...) is accepted and ignored, and never
// traced. A relative file name is relative to the current directory.
//
// Lifetime and threads: CDataSource and CSession are handles sharing one connection; copies are
// cheap, and the connection closes when the last handle (or command, command.h) goes away.
// The connection is serialised by SQLite, so handles on one data source may be used from
// several threads; each handle object itself is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/com/hresult.h"
#include "platform/com/olestr.h"

struct sqlite3;

namespace db_detail {
struct Connection;
}

class CDataSource {
 public:
  CDataSource() = default;

  // Opens the database named by the "Data Source" of `initString`. Errors: E_INVALIDARG (a
  // malformed string or no "Data Source"); STG_E_FILENOTFOUND, STG_E_ACCESSDENIED; E_FAIL for a
  // file that is not a database or cannot be read; E_OUTOFMEMORY. Each failure is traced.
  // An open data source is closed first.
  [[nodiscard]] HRESULT OpenFromInitializationString(WStringView initString);
  // The same from the initialisation string stored in a data link file (LoadStringFromStorage).
  [[nodiscard]] HRESULT OpenFromFileName(WStringView dataLinkFile);
  void Close();

  bool IsOpen() const { return m_Connection != nullptr; }
  // The database file as opened (UTF-8), empty when closed.
  const std::string& GetFileName() const;

 private:
  friend class CSession;
  std::shared_ptr<db_detail::Connection> m_Connection;
};

class CSession {
 public:
  CSession() = default;

  // Opens a session on an open data source; E_UNEXPECTED when it is not open.
  [[nodiscard]] HRESULT Open(const CDataSource& dataSource);
  void Close() { m_Connection.reset(); }
  bool IsOpen() const { return m_Connection != nullptr; }

 private:
  friend class CCommand;
  std::shared_ptr<db_detail::Connection> m_Connection;
};
