// Creating a database file from an SQL script (the configuration schema, test fixtures).
#pragma once

#include <filesystem>

#include "platform/com/hresult.h"

// Creates the database file `database` and runs every statement of the SQL script `script` in
// it, in one transaction (so the script holds no BEGIN or COMMIT of its own). The file must not
// exist yet (STG_E_FILEALREADYEXISTS); a script that cannot be read (STG_E_FILENOTFOUND, E_FAIL)
// or fails (DB_E_ERRORSINCOMMAND, E_FAIL) leaves no file behind. Each failure is traced.
[[nodiscard]] HRESULT CreateDatabaseFromScript(const std::filesystem::path& database,
                                               const std::filesystem::path& script);
