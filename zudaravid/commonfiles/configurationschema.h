// The configuration database as a whole: every table with its row record and table ID, and the
// SQL script (sql/schema.sql) that creates an empty configuration.
#pragma once

#include <filesystem>
#include <span>

#include "platform/com/hresult.h"
#include "platform/db/dbrecord.h"

struct ConfigurationTable {
  const char* name;
  LONG tableID;                  // its row in TableIDs; 0 for the bookkeeping tables
  const DBRecordLayout* layout;  // the row record it is read into
};

// The bookkeeping tables (IDSequences, TableIDs, DeletedObjects), then the thirteen address-space
// tables and the five configuration-wide tables, each in the order the server loads them.
std::span<const ConfigurationTable> ConfigurationTables();

// The schema script of the source tree this program was built from.
std::filesystem::path ConfigurationSchemaScript();

// Creates an empty configuration database (CreateDatabaseFromScript with the schema script).
[[nodiscard]] HRESULT CreateConfigurationDatabase(const std::filesystem::path& database);
