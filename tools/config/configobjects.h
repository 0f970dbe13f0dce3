// Configuration objects between settings (configmodel.h) and table rows: where an object's row
// lives, its settings read from the row, the checks a change must pass, and the columns written.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/config/configdatabase.h"
#include "tools/config/configmodel.h"
#include "tools/config/configtree.h"

namespace zvconfig {

// An object named by a path: where it is (or would be) and, when it exists, its row.
struct Target {
  const Kind* kind = nullptr;
  std::string path;   // as typed
  std::string name;   // the last segment
  NodeKey parent;     // kinds of the tree: the row it hangs below
  std::string table;  // the row's table (for a new row: the table it goes to)
  int64_t id = 0;     // 0: no such object yet
};

// Finds the object `path` of `kind`: its parent must exist; the object itself may not. A path of
// the wrong shape, a missing parent, and a row of another kind at that place are refused.
Target Locate(ConfigDatabase& db, const Tree& tree, const Kind& kind, const std::string& path);
// The same for an object that must exist.
Target LocateExisting(ConfigDatabase& db, const Tree& tree, const Kind& kind,
                      const std::string& path);

// The table of the kind's rows when it does not depend on the place (configuration-wide kinds,
// ports, devices, folders); "" otherwise.
std::string FixedTable(const Kind& kind);

// The settings of a new object: every setting's default.
Settings DefaultSettings(const Kind& kind);
// The settings of an existing object from its row.
Settings ReadSettings(ConfigDatabase& db, const Tree& tree, const Target& target);

// A change of one object: the settings given (as typed), and for devices and folders the
// templates to show and to stop showing.
struct Edit {
  std::vector<std::pair<std::string, std::string>> values;  // setting name → text
  std::string newName;                                      // empty: keep the name
  std::vector<std::string> showTemplates;
  std::vector<std::string> hideTemplates;
};

// Applies an edit to settings (parsed and checked one by one). Returns the names of the settings
// it set.
std::set<std::string> ApplyEdit(ConfigDatabase& db, const Tree& tree, const Kind& kind,
                                const Edit& edit, Settings* settings);

// Completes and checks the settings of `target` (named `name`) as a whole: derived defaults,
// combinations, ranges, references, names beside it in the tree, template addresses.
void Validate(ConfigDatabase& db, const Tree& tree, const Target& target, const std::string& name,
              const std::set<std::string>& given, Settings* settings);

// The columns of the row: settings, name and the parent's columns.
Row Columns(ConfigDatabase& db, const Tree& tree, const Target& target, const std::string& name,
            const Settings& settings);

// The tree node a written row makes (kinds of the tree).
TreeNode NodeOf(const Target& target, const std::string& name, const Row& columns);

// What still refers to an object: a list of descriptions ("device Line1.Meter3", ...); an
// object with references cannot be deleted.
std::vector<std::string> ReferencesTo(ConfigDatabase& db, const Tree& tree, const Target& target);

// The number of Modbus addresses a data item occupies, as the server counts them; 0 when the
// combination is not one the server can read.
int64_t AddressCount(int64_t kind, int64_t typeCode, int64_t length, int64_t elements);

// A name of the row `id` of `table` for messages and settings: its name, or "#id" when no such
// row exists.
std::string ReferenceName(ConfigDatabase& db, const std::string& table, int64_t id);

// The whole row `id` of `table`.
Row ReadRow(ConfigDatabase& db, const std::string& table, int64_t id);

// The name of the kind of a tree row, for messages ("port", "folder", ...).
const char* NodeTypeName(NodeType type);

}  // namespace zvconfig
