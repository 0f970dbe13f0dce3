#include "platform/db/connection.h"

#include <sqlite3.h>

#include "platform/com/taskmem.h"
#include "platform/db/dberror.h"

namespace db_detail {

namespace {

// SQLite allocates through the platform's allocation failure injection, so that tests can make
// any allocation inside the database layer fail and see E_OUTOFMEMORY come back cleanly.
sqlite3_mem_methods g_SystemMemory;

void* InjectableMalloc(int size) {
  if (AllocationShouldFail()) return nullptr;
  return g_SystemMemory.xMalloc(size);
}

void* InjectableRealloc(void* block, int size) {
  if (AllocationShouldFail()) return nullptr;
  return g_SystemMemory.xRealloc(block, size);
}

// Runs before main, so before anything in the process initialises SQLite (configuration is
// refused once it is initialised; then injection simply does not reach SQLite).
struct InstallAllocator {
  InstallAllocator() {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_SystemMemory) != SQLITE_OK ||
        g_SystemMemory.xMalloc == nullptr || g_SystemMemory.xRealloc == nullptr) {
      return;
    }
    sqlite3_mem_methods methods = g_SystemMemory;
    methods.xMalloc = InjectableMalloc;
    methods.xRealloc = InjectableRealloc;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  }
} g_InstallAllocator;

}  // namespace

Connection::~Connection() { sqlite3_close_v2(m_Db); }

HRESULT HResultFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return S_OK;
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return DB_SEC_E_PERMISSIONDENIED;
    case SQLITE_CONSTRAINT:
      return DB_E_INTEGRITYVIOLATION;
    default:
      return E_FAIL;
  }
}

std::string PlainFileName(std::string name) {
  if (name.empty() || name.front() != '/') name.insert(0, "./");
  return name;
}

}  // namespace db_detail
