// The configuration tool's commands. Each change runs in one transaction and either writes all
// of itself with its bookkeeping or nothing (a refused change throws ConfigError).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

#include "tools/config/configdatabase.h"
#include "tools/config/configobjects.h"

namespace zvconfig {

// Each returns the line that tells the person what was done.
std::string AddObject(ConfigDatabase& db, const Kind& kind, const std::string& path,
                      const Edit& edit);
std::string ChangeObject(ConfigDatabase& db, const Kind& kind, const std::string& path,
                         const Edit& edit);
// An object with rows below it goes only with `recursive` (and takes them along); an object that
// others refer to does not go.
std::string DeleteObject(ConfigDatabase& db, const Kind& kind, const std::string& path,
                         bool recursive);

// The address space the server builds from the database, below `under` (empty: all of it):
// one line per node, indented; `flat`: one line per item, with its full item ID. `templates`
// adds the templates themselves. Rows the server cannot place are listed at the end.
void ShowTree(ConfigDatabase& db, const std::string& under, bool flat, bool templates,
              std::ostream& out);

// Every object of a kind ("conversion", "port", ...), or the built-in device profiles
// ("profiles"), one per line with its settings as options.
void ListObjects(ConfigDatabase& db, const std::string& what, std::ostream& out);

// Data items as CSV: a header row of the setting names, then one row per item (plant items by
// item ID, template items by template and their path in it).
void ExportItems(ConfigDatabase& db, std::ostream& out);
// Adds or changes the items of a CSV file made like ExportItems' (columns in any order; absent
// columns keep their values; an empty cell is no value). One transaction: an error in any row
// writes nothing and names the file's line.
std::string ImportItems(ConfigDatabase& db, std::istream& in, const std::string& source);

// The schema script `init` makes databases from: share/zudaravid/schema.sql beside the
// program's folder when installed, else the script of the source tree it was built from.
std::filesystem::path SchemaScript();

}  // namespace zvconfig
