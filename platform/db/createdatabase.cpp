/*
 * Builds a new SQLite database file from an SQL script. The script is read whole first; then the
 * file name is claimed exclusively, the file is opened through SQLite, and the script runs between
 * BEGIN and COMMIT. Any failure after the name is claimed removes the file again, so a failed call
 * leaves none of its own behind.
 */
#include "platform/db/createdatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/db/connection.h"
#include "platform/db/dberror.h"
#include "platform/trace/trace.h"

namespace {

// Reads the script in binary mode, so SQLite gets its bytes unchanged. After a failed open, errno
// picks STG_E_FILENOTFOUND for ENOENT and E_FAIL for anything else.
HRESULT ReadScript(const std::filesystem::path& script, std::string* text) {
  std::ifstream in(script, std::ios::binary);
  if (!in) {
    const HRESULT hr = errno == ENOENT ? STG_E_FILENOTFOUND : E_FAIL;
    ZV_TRACE_HR(0, hr, "Failed opening SQL script \"%s\".", script.c_str());
    return hr;
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    ZV_TRACE_HR(0, E_FAIL, "Failed reading SQL script \"%s\".", script.c_str());
    return E_FAIL;
  }
  *text = std::move(content).str();
  return S_OK;
}

}  // namespace

HRESULT CreateDatabaseFromScript(const std::filesystem::path& database,
                                 const std::filesystem::path& script) {
  std::string text;
  HRESULT hr = ReadScript(script, &text);
  if (FAILED(hr)) return hr;

  // Claim the name first, so that an existing file is never touched.
  const int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // With O_EXCL an existing name fails with EEXIST. errno maps to the storage codes the header
  // promises, and any other error becomes E_FAIL.
  if (fd < 0) {
    hr = errno == EEXIST   ? STG_E_FILEALREADYEXISTS
         : errno == ENOENT ? STG_E_FILENOTFOUND
         : errno == EACCES ? STG_E_ACCESSDENIED
                           : E_FAIL;
    ZV_TRACE_HR(0, hr, "Failed creating database \"%s\".", database.c_str());
    return hr;
  }
  ::close(fd);

  sqlite3* db = nullptr;
  // The file is reopened read-write without SQLITE_OPEN_CREATE, and SQLite takes the empty file
  // just made as a new database.
  int rc = sqlite3_open_v2(db_detail::PlainFileName(database.string()).c_str(), &db,
                           SQLITE_OPEN_READWRITE, nullptr);
  // message collects the error text of whichever sqlite3_exec fails. Each later step runs only
  // while rc is still SQLITE_OK.
  char* message = nullptr;
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, &message);
  }
  if (rc == SQLITE_OK) {
    // Runs the script's statements in turn and stops at the first that fails. The open transaction
    // is then rolled back when the connection closes.
    rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, &message);
  }
  if (rc != SQLITE_OK) {
    // A plain SQLITE_ERROR (the low byte of an extended code) means the script itself failed.
    // Other codes go through the shared mapping.
    hr = (rc & 0xFF) == SQLITE_ERROR ? DB_E_ERRORSINCOMMAND : db_detail::HResultFromSqlite(rc);
    // Picks the most specific reason first: the exec message, then the connection's last error,
    // and the generic code text only when open gave no handle.
    const char* reason = message != nullptr ? message
                         : db != nullptr    ? sqlite3_errmsg(db)
                                            : sqlite3_errstr(rc);
    ZV_TRACE_HR(0, hr, "Failed creating database \"%s\" from \"%s\": %s.", database.c_str(),
                script.c_str(), reason);
  }
  // Both calls accept null, which covers an open that failed before any exec.
  sqlite3_free(message);
  sqlite3_close_v2(db);
  if (FAILED(hr)) {
    std::error_code ignored;  // the file is ours and half made; nothing more to report
    std::filesystem::remove(database, ignored);
  }
  return hr;
}
