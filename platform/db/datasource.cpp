#include "platform/db/datasource.h"

#include <sqlite3.h>

#include <cerrno>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/connectionstring.h"
#include "platform/db/dberror.h"
#include "platform/trace/trace.h"

namespace {

// How long a read waits for the configuration tool to finish a write before it fails.
constexpr int kBusyTimeoutMs = 5000;

HRESULT OpenFailure(sqlite3* db, int rc, const std::string& fileName) {
  HRESULT hr = db_detail::HResultFromSqlite(rc);
  if ((rc & 0xFF) == SQLITE_CANTOPEN) {
    const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
    hr = error == ENOENT                     ? STG_E_FILENOTFOUND
         : (error == EACCES || error == EPERM) ? STG_E_ACCESSDENIED
                                               : E_FAIL;
  }
  ZV_TRACE_HR(0, hr, "Failed opening database \"%s\": %s.", fileName.c_str(),
              db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_close_v2(db);
  return hr;
}

}  // namespace

HRESULT CDataSource::OpenFromInitializationString(WStringView initString) {
  Close();
  std::vector<DBProperty> properties;
  HRESULT hr = ParseConnectionString(initString, &properties);
  if (FAILED(hr)) return hr;
  const WString* dataSource = FindProperty(properties, u"Data Source");
  if (dataSource == nullptr || dataSource->empty()) {
    ZV_TRACE_HR(0, E_INVALIDARG, "The initialisation string names no Data Source.");
    return E_INVALIDARG;
  }
  const std::string fileName = WideToUtf8(*dataSource);

  // SQLite opens lazily: reading the schema at once makes a file that is not a database fail
  // here rather than at the first statement.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_detail::PlainFileName(fileName).c_str(), &db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // The file may come from anywhere: its schema must not run functions with side effects,
    // and nothing may change the file's structure.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return OpenFailure(db, rc, fileName);

  auto* connection = new (std::nothrow) db_detail::Connection(db, fileName);
  if (connection == nullptr) {
    sqlite3_close_v2(db);
    return E_OUTOFMEMORY;
  }
  m_Connection.reset(connection);
  return S_OK;
}

HRESULT CDataSource::OpenFromFileName(WStringView dataLinkFile) {
  Close();
  WString initString;
  HRESULT hr = LoadStringFromStorage(dataLinkFile, &initString);
  if (FAILED(hr)) return hr;
  return OpenFromInitializationString(initString);
}

void CDataSource::Close() { m_Connection.reset(); }

const std::string& CDataSource::GetFileName() const {
  static const std::string kNone;
  return m_Connection ? m_Connection->m_FileName : kNone;
}

HRESULT CSession::Open(const CDataSource& dataSource) {
  if (!dataSource.m_Connection) {
    ZV_TRACE_HR(0, E_UNEXPECTED, "A session needs an open data source.");
    return E_UNEXPECTED;
  }
  m_Connection = dataSource.m_Connection;
  return S_OK;
}
