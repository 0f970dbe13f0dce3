/*
 * Carries out the configuration tool's commands on the configuration database: adding, changing
 * and deleting objects found by path, printing the server's tree, listing objects, and exporting
 * or importing items as CSV. Each editing command follows the same steps. It opens a Change,
 * builds a Tree, locates the Target, applies the Edit to Settings, validates them, turns them into
 * row columns and writes. Change.Commit comes last, so it is reached only when no ConfigError was
 * thrown on the way.
 */
#include "tools/config/configcommands.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <sstream>

#include "platform/com/olestr.h"
#include "runtimelib/opcaccessrights.h"
#include "tools/config/configcsv.h"
#include "zudaravid/commonfiles/configurationschema.h"
#include "zudaravid/runtime/modbusrtusettings.h"

namespace zvconfig {

namespace {

// Null equals only null, and text equals only identical text. Any other pair is compared through
// RealOf, so an integer 1 and a real 1.0 count as the same value.
bool SameValue(const Value& a, const Value& b) {
  const bool aNull = std::holds_alternative<std::monostate>(a);
  const bool bNull = std::holds_alternative<std::monostate>(b);
  if (aNull || bNull) return aNull == bNull;
  const auto* aText = std::get_if<std::string>(&a);
  const auto* bText = std::get_if<std::string>(&b);
  if (aText || bText) return aText && bText && *aText == *bText;
  return RealOf(a) == RealOf(b);
}

// Quotes text for a shell. Text with no blank, quote, backslash, dollar or backtick is returned as
// it is. Anything else, including the empty string, is wrapped in single quotes, and each inner
// quote is written as '\'' (close, escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  if (!text.empty() && text.find_first_of(" '\"\\$`") == std::string::npos) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Settings as the options that give them: "--type linear --raw-low 0 ...".
std::string AsOptions(const Kind& kind, const Settings& settings) {
  // Only settings that are set are written, in the kind's setting order.
  std::string text;
  for (const Setting& setting : kind.settings) {
    if (!IsSet(settings, setting.name)) continue;
    text += " --" + std::string(setting.name) + " " +
            Quoted(FormatSetting(setting, settings.at(setting.name)));
  }
  // Both template slots come out as the same --template option, first then second.
  for (const char* key : {"template1", "template2"}) {
    if (IsSet(settings, key))
      text += " --template " + Quoted(std::get<std::string>(settings.at(key)));
  }
  return text;
}

// Writes the row of a settled edit: nothing when its columns hold these values already.
// Returns whether it wrote.
bool WriteIfChanged(ConfigDatabase& db, const Target& target, const Row& columns) {
  // Only the given columns are compared, and extra columns in the stored row are ignored. A column
  // missing from the stored row counts as a change.
  const Row current = ReadRow(db, target.table, target.id);
  bool same = true;
  for (const auto& [column, value] : columns) {
    const auto found = current.find(column);
    if (found == current.end() || !SameValue(found->second, value)) same = false;
  }
  if (same) return false;
  db.WriteRow(target.table, target.id, columns);
  return true;
}

// Rows below a node, deepest first.
void CollectBelow(const Tree& tree, const NodeKey& key, std::vector<const TreeNode*>* rows) {
  // Each child is pushed after everything below it, so a child always comes after its own
  // descendants. Deleting in this order removes children before their parents.
  for (const TreeNode* child : tree.Children(key)) {
    CollectBelow(tree, child->key, rows);
    rows->push_back(child);
  }
}

std::string Plural(size_t count, const std::string& word) {
  // 1 gives "1 row", while 0 and 3 give "0 rows" and "3 rows".
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// --- Show -------------------------------------------------------------------------------------

std::string AddressRange(int64_t first, int64_t count) {
  // AddressRange(40, 3) gives "40-42". A count of 0 or 1 gives "40".
  return count > 1 ? std::to_string(first) + "-" + std::to_string(first + count - 1)
                   : std::to_string(first);
}

// One data item as a line: table, addresses (with the base of the template instance it is shown
// in), type and access, then what feeds, scales and watches it.
std::string DescribeItem(const Kind& kind, const Settings& s, int64_t base) {
  const int64_t dataKind = IntSetting(s, "kind");
  const int64_t type = IntSetting(s, "type");
  // The number of addresses the item occupies depends on its data kind, its type, and its length
  // and element settings.
  const int64_t count =
      AddressCount(dataKind, type, IntSetting(s, "length"), IntSetting(s, "elements"));
  std::string text = ChoiceText(kDataKindNames, dataKind);
  // A data kind with no name is shown by its number.
  if (text.empty()) text = "kind " + std::to_string(dataKind);
  // The template instance's base is added to the address: address 10 shown under base 100 prints
  // 110. A count below 1 still shows one address.
  text += " " + AddressRange(IntSetting(s, "address") + base, std::max<int64_t>(count, 1));
  const std::string typeName = ChoiceText(kDataTypeNames, type);
  text += " " + (typeName.empty() ? "type " + std::to_string(type) : typeName);
  if (IsSet(s, "length")) text += "(" + std::to_string(IntSetting(s, "length")) + ")";
  if (IsSet(s, "elements")) text += "[" + std::to_string(IntSetting(s, "elements")) + "]";
  if (IsSet(s, "bit-offset")) {
    const int64_t offset = IntSetting(s, "bit-offset");
    text += " bits " + AddressRange(offset, IntSetting(s, "bit-count"));
  }
  // Access is derived from the data kind and whether the item addresses bits, not from a stored
  // setting.
  const DWORD rights =
      GetDataItemAccessRights(static_cast<DWORD>(dataKind), IsSet(s, "bit-offset") ? TRUE : FALSE);
  // Any rights other than readable, or readable and writeable, print as "no access".
  text += rights == (OPC_READABLE | OPC_WRITEABLE) ? ", read-write"
          : rights == OPC_READABLE                 ? ", read-only"
                                                   : ", no access";
  for (const char* name :
       {"conversion", "signal", "initial-value", "digital-alarm", "limit-alarm"}) {
    if (IsSet(s, name)) {
      text += ", " + std::string(name) + " " + FormatSetting(*FindSetting(kind, name), s.at(name));
    }
  }
  return text;
}

class TreePrinter {
 public:
  TreePrinter(ConfigDatabase& db, const Tree& tree, bool flat, std::ostream& out)
      : m_Db(db), m_Tree(tree), m_Flat(flat), m_Out(out) {}

  // Prints `node` at `depth` and what the server shows below it. `itemID` is its item ID,
  // `base` the base address of the template instance it is part of, `from` that template.
  void Print(const TreeNode& node, int depth, const std::string& itemID, int64_t base,
             const std::string& from) {
    // Items and template items are printed as leaves and have nothing below them.
    const bool leaf = node.type == NodeType::Item || node.type == NodeType::TemplateItem;
    Line(depth, node.name, itemID, Describe(node, base) + from, leaf);
    if (leaf) return;

    // Children come from three sources: the node's own child rows, fixed port setting leaves, and
    // the children of templates shown under this node.
    struct Entry {
      std::string name;
      const TreeNode* node = nullptr;  // null: a port setting item
      std::string value;               // port setting items
      int64_t base = 0;
      std::string from;
    };
    std::vector<Entry> entries;
    for (const TreeNode* child : m_Tree.Children(node.key)) {
      entries.push_back({child->name, child, {}, base, from});
    }
    if (node.type == NodeType::Port) {
      const Row row = ReadRow(m_Db, node.key.table, node.key.id);
      // A port has one read-only leaf for each name in kPortLeafNames, with its value taken from
      // the port's row.
      for (size_t i = 0; i < std::size(kPortLeafNames); ++i) {
        entries.push_back({kPortLeafNames[i], nullptr, PortSetting(row, i), 0, {}});
      }
    }
    // Template children take the device or folder's own base (node.base), not the base passed in.
    // The "from" text names the template, so nested items show where they came from.
    if (node.type == NodeType::Device || node.type == NodeType::Folder) {
      for (const NodeKey& root : m_Tree.ShownTemplates(node)) {
        const TreeNode* rootNode = m_Tree.Get(root);
        if (rootNode == nullptr) continue;
        for (const TreeNode* child : m_Tree.Children(root)) {
          entries.push_back({child->name,
                             child,
                             {},
                             node.base,
                             " (template " + rootNode->name + ", base address " +
                                 std::to_string(node.base) + ")"});
        }
      }
    }
    // Branches first, then leaves, each in name order.
    auto isLeaf = [](const Entry& e) {
      return e.node == nullptr || e.node->type == NodeType::Item ||
             e.node->type == NodeType::TemplateItem;
    };
    // Branches sort before leaves, and names within each group go through CompareNames.
    // stable_sort keeps insertion order among names that compare equal.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      if (isLeaf(a) != isLeaf(b)) return !isLeaf(a);
      return CompareNames(Utf8ToWide(a.name), Utf8ToWide(b.name), false) < 0;
    });
    for (const Entry& entry : entries) {
      // The item ID is built by joining names with dots, and a child of an empty ID is just its
      // name.
      const std::string childID = itemID.empty() ? entry.name : itemID + "." + entry.name;
      if (entry.node == nullptr) {
        Line(depth + 1, entry.name, childID, "port setting, read-only = " + entry.value, true);
      } else {
        Print(*entry.node, depth + 1, childID, entry.base, entry.from);
      }
    }
  }

 private:
  // The flat form lists the leaves (what clients add as items) by item ID.
  void Line(int depth, const std::string& name, const std::string& itemID,
            const std::string& description, bool leaf) {
    // In flat form branches print nothing, but their children are still visited through Print.
    if (m_Flat) {
      if (leaf) m_Out << itemID << "  " << description << "\n";
      return;
    }
    std::string head(static_cast<size_t>(depth) * 2, ' ');
    head += name;
    // Names are padded to 32 columns so the descriptions line up. Longer names are not cut, which
    // pushes their description right.
    if (head.size() < 32) head.resize(32, ' ');
    m_Out << head << "  " << description << "\n";
  }

  // The index picks a column in the same order as kPortLeafNames. Text is shown quoted, and a
  // value that is neither text nor an integer reads as 0.
  static std::string PortSetting(const Row& row, size_t index) {
    static const char* const kColumns[] = {"PortName",       "BaudRate",    "DataBits",
                                           "CtsFlowControl", "ParityCheck", "Parity",
                                           "RtsControl",     "StopBits"};
    const auto found = row.find(kColumns[index]);
    if (found == row.end()) return {};
    if (const auto* text = std::get_if<std::string>(&found->second)) return "\"" + *text + "\"";
    const int64_t value =
        std::holds_alternative<int64_t>(found->second) ? std::get<int64_t>(found->second) : 0;
    // Indexes 3 and 4 (CtsFlowControl, ParityCheck) print as booleans. BaudRate (index 1) prints
    // in full. The rest print only their low byte, so 0x108 prints as 8.
    if (index == 3 || index == 4) return value != 0 ? "true" : "false";
    return std::to_string(index == 1 ? value : value & 0xFF);
  }

  std::string Describe(const TreeNode& node, int64_t base) {
    switch (node.type) {
      case NodeType::Port: {
        const Settings s = ReadSettings(m_Db, m_Tree, Located(node, KindID::Port));
        const Kind& kind = KindOf(KindID::Port);
        const int64_t parity = IntSetting(s, "parity");
        // Line settings in the usual short form: 8N1, 8E1, ...
        const char parityLetter = parity >= 0 && parity <= 4 ? "NOEMS"[parity] : '?';
        return "port " + FormatSetting(*FindSetting(kind, "mode"), s.at("mode")) + " " +
               FormatSetting(*FindSetting(kind, "device"), s.at("device")) + " " +
               std::to_string(IntSetting(s, "baud")) + " " +
               std::to_string(IntSetting(s, "data-bits")) + parityLetter +
               (IntSetting(s, "stop-bits") == 2 ? "2" : "1");
      }
      case NodeType::Device: {
        const Settings s = ReadSettings(m_Db, m_Tree, Located(node, KindID::Device));
        std::string text = "device station " + std::to_string(IntSetting(s, "station"));
        // When parameters are set they are shown instead of the profile number.
        text += IsSet(s, "parameters") ? ", parameters " + std::get<std::string>(s.at("parameters"))
                                       : ", profile " + std::to_string(IntSetting(s, "profile"));
        return text;
      }
      case NodeType::Folder:
      case NodeType::TemplateFolder: return "folder";
      case NodeType::Template: return "template";
      case NodeType::Item:
      case NodeType::TemplateItem: {
        const KindID kind = node.type == NodeType::Item ? KindID::Item : KindID::TemplateItem;
        return DescribeItem(KindOf(kind), ReadSettings(m_Db, m_Tree, Located(node, kind)), base);
      }
      default: return {};
    }
  }

  // Builds a Target from a node so that ReadSettings can read its row; the target's path is left
  // empty.
  static Target Located(const TreeNode& node, KindID kind) {
    Target target;
    target.kind = &KindOf(kind);
    target.table = node.key.table;
    target.id = node.key.id;
    target.parent = node.parent;
    target.name = node.name;
    return target;
  }

  ConfigDatabase& m_Db;
  const Tree& m_Tree;
  bool m_Flat;
  std::ostream& m_Out;
};

// --- Items as CSV -----------------------------------------------------------------------------

constexpr char kTemplateColumn[] = "template";
constexpr char kItemColumn[] = "item";

}  // namespace

std::string AddObject(ConfigDatabase& db, const Kind& kind, const std::string& path,
                      const Edit& edit) {
  Change change(db);
  Tree tree(db);
  // Locate gives an id of 0 when nothing exists at the path, and only that case may be added.
  Target target = Locate(db, tree, kind, path);
  if (target.id != 0) {
    throw ConfigError(std::string(kind.name) + " " + path + " exists already (use change)");
  }
  Settings settings = DefaultSettings(kind);
  const std::set<std::string> given = ApplyEdit(db, tree, kind, edit, &settings);
  Validate(db, tree, target, target.name, given, &settings);
  // A template's table depends on its family setting, so it is known only after the edit has been
  // applied and validated.
  if (kind.id == KindID::Template) {
    target.table = TemplateRootTable(static_cast<int>(IntSetting(settings, "family")));
  }
  const Row columns = Columns(db, tree, target, target.name, settings);
  // The new ID is taken only after validation and Columns have succeeded.
  target.id = db.NewID(target.table);
  db.WriteRow(target.table, target.id, columns);
  change.Commit();
  return "added " + std::string(kind.name) + " " + path;
}

std::string ChangeObject(ConfigDatabase& db, const Kind& kind, const std::string& path,
                         const Edit& edit) {
  Change change(db);
  Tree tree(db);
  const Target target = LocateExisting(db, tree, kind, path);
  Settings settings = ReadSettings(db, tree, target);
  const std::set<std::string> given = ApplyEdit(db, tree, kind, edit, &settings);
  // A rename is validated and written under the new name, while the lookup used the old path.
  const std::string name = edit.newName.empty() ? target.name : edit.newName;
  Validate(db, tree, target, name, given, &settings);
  const Row columns = Columns(db, tree, target, name, settings);
  // When nothing differs, the command returns before Commit and writes nothing.
  if (!WriteIfChanged(db, target, columns)) {
    return "nothing to change in " + std::string(kind.name) + " " + path;
  }
  change.Commit();
  return "changed " + std::string(kind.name) + " " + path +
         (name != target.name ? " (now named " + name + ")" : "");
}

std::string DeleteObject(ConfigDatabase& db, const Kind& kind, const std::string& path,
                         bool recursive) {
  Change change(db);
  Tree tree(db);
  const Target target = LocateExisting(db, tree, kind, path);
  // An object that is still referenced is never deleted.
  const std::vector<std::string> references = ReferencesTo(db, tree, target);
  if (!references.empty()) {
    std::string list;
    // At most five referrers are named. With 7 the message names 5 and adds "and 2 more".
    for (size_t i = 0; i < references.size() && i < 5; ++i) list += (i ? ", " : "") + references[i];
    if (references.size() > 5) list += " and " + std::to_string(references.size() - 5) + " more";
    throw ConfigError("cannot delete " + std::string(kind.name) + " " + path + ": " +
                      (kind.id == KindID::Template ? "shown by " : "used by ") + list);
  }
  std::vector<const TreeNode*> below;
  // An object that is not in the tree has nothing below it.
  if (tree.Get({target.table, target.id}) != nullptr) {
    CollectBelow(tree, {target.table, target.id}, &below);
  }
  // Rows below the target are deleted only with recursive. Otherwise the command throws before
  // anything is deleted.
  if (!below.empty() && !recursive) {
    throw ConfigError(std::string(kind.name) + " " + path + " holds " +
                      Plural(below.size(), "row") +
                      " below it: delete them first, or give "
                      "--recursive to delete them with it");
  }
  // CollectBelow's deepest-first order removes children before their parents, and the target
  // itself goes last.
  for (const TreeNode* node : below) db.DeleteRow(node->key.table, node->key.id);
  db.DeleteRow(target.table, target.id);
  change.Commit();
  return "deleted " + std::string(kind.name) + " " + path +
         (below.empty() ? "" : " and " + Plural(below.size(), "row") + " below it");
}

void ShowTree(ConfigDatabase& db, const std::string& under, bool flat, bool templates,
              std::ostream& out) {
  Tree tree(db);
  TreePrinter printer(db, tree, flat, out);
  if (under.empty()) {
    // With no path given, every port under the root is printed at depth 0, with its name as its
    // item ID.
    for (const TreeNode* port : tree.Children(kRootKey)) printer.Print(*port, 0, port->name, 0, "");
  } else {
    NodeKey at = kRootKey;
    std::string itemID;
    std::string rest = under;
    const TreeNode* node = nullptr;
    // The path is walked one dotted part at a time. "Line1.Meter3" looks up Line1 under the root
    // and then Meter3 under Line1, and any part that is not found throws.
    while (!rest.empty()) {
      const size_t dot = rest.find('.');
      const std::string name = rest.substr(0, dot);
      rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
      node = tree.Child(at, name);
      if (node == nullptr) throw ConfigError(under + " does not exist");
      at = node->key;
      // The item ID is rebuilt from the names stored in the nodes.
      itemID += (itemID.empty() ? "" : ".") + node->name;
    }
    printer.Print(*node, 0, itemID, 0, "");
  }
  if (templates) {
    if (!flat) out << "\nTemplates (shown below the devices and folders that name them):\n";
    for (const TreeNode* root : tree.Children(kTemplatesKey)) {
      // Templates are printed indented under a heading, or at depth 0 in flat form, each tagged
      // with its family.
      printer.Print(*root, flat ? 0 : 1, root->name, 0,
                    " (family " + std::to_string(root->family) + ")");
    }
  }
  const auto unplaced = tree.Unplaced();
  // Rows the tree could not place are listed only when the whole tree is shown.
  if (!unplaced.empty() && under.empty()) {
    out << "\nRows the server cannot place (their parent is missing):\n";
    for (const TreeNode* node : unplaced) {
      out << "  " << node->key.table << " ID " << node->key.id << " " << node->name << "\n";
    }
  }
}

void ListObjects(ConfigDatabase& db, const std::string& what, std::ostream& out) {
  if (what == "profiles") {
    out << "profile  read coils  read inputs  read holding  read input-registers  write coils  "
           "write holding  block\n";
    // Profile keys 1 to 11 are printed. The result of ResolveDeviceProfile is ignored, and each
    // profile's limits are printed.
    for (DWORD key = 1; key <= 11; ++key) {
      CZudaraVidDeviceProfile profile;
      (void)ResolveDeviceProfile(key, nullptr, &profile);
      const auto& l = profile.m_Limits;
      char line[160];
      // Each field width matches its header word, for example %7u under "profile" and %10u under
      // "read coils".
      std::snprintf(line, sizeof line, "%7u  %10u  %11u  %12u  %20u  %11u  %13u  %5u\n", key,
                    l[kLimitMaxReadCoils], l[kLimitMaxReadInputs], l[kLimitMaxReadHoldingRegisters],
                    l[kLimitMaxReadInputRegisters], l[kLimitMaxWriteCoils],
                    l[kLimitMaxWriteHoldingRegisters], l[kLimitBlockSize]);
      out << line;
    }
    return;
  }
  const Kind* kind = FindKind(what);
  if (kind == nullptr) throw ConfigError("list: no kind named '" + what + "'");
  Tree tree(db);
  std::vector<Target> targets;
  const std::string table = FixedTable(*kind);
  // Kinds with a fixed table, other than ports, devices and folders, are read straight from that
  // table in name order. All other kinds are gathered from the tree by node type.
  if (!table.empty() && kind->id != KindID::Port && kind->id != KindID::Device &&
      kind->id != KindID::Folder) {
    for (const Row& row : db.Query("SELECT [ID], [Name] FROM [" + table + "] ORDER BY [Name]")) {
      Target target;
      target.kind = kind;
      target.table = table;
      target.id = std::get<int64_t>(row.at("ID"));
      target.path = ReferenceName(db, table, target.id);
      targets.push_back(target);
    }
  } else {
    static const std::map<KindID, NodeType> kTypes = {
        {KindID::Port, NodeType::Port},
        {KindID::Device, NodeType::Device},
        {KindID::Folder, NodeType::Folder},
        {KindID::Item, NodeType::Item},
        {KindID::Template, NodeType::Template},
        {KindID::TemplateFolder, NodeType::TemplateFolder},
        {KindID::TemplateItem, NodeType::TemplateItem}};
    // at() throws for a kind that has no entry in kTypes.
    for (const TreeNode* node : tree.OfType(kTypes.at(kind->id))) {
      Target target;
      target.kind = kind;
      target.table = node->key.table;
      target.id = node->key.id;
      target.parent = node->parent;
      target.path = tree.Path(node->key);
      targets.push_back(target);
    }
  }
  for (const Target& target : targets) {
    // Each line is the object's path followed by the options that give its current settings.
    out << target.path << AsOptions(*kind, ReadSettings(db, tree, target)) << "\n";
  }
}

void ExportItems(ConfigDatabase& db, std::ostream& out) {
  const Kind& kind = KindOf(KindID::Item);
  std::vector<std::string> header = {kTemplateColumn, kItemColumn};
  // The columns are template, item, then every setting of the Item kind in the kind's order.
  for (const Setting& setting : kind.settings) header.push_back(setting.name);
  WriteCsvRecord(out, header);
  Tree tree(db);
  for (NodeType type : {NodeType::Item, NodeType::TemplateItem}) {
    for (const TreeNode* node : tree.OfType(type)) {
      Target target;
      target.kind = &KindOf(type == NodeType::Item ? KindID::Item : KindID::TemplateItem);
      target.table = node->key.table;
      target.id = node->key.id;
      target.parent = node->parent;
      const Settings settings = ReadSettings(db, tree, target);
      std::string path = tree.Path(node->key);
      std::string templateName;
      if (type == NodeType::TemplateItem) {
        // A template item's path is split at its first dot, so "Pump.Flow" gives template "Pump"
        // and item "Flow". Plain items leave the template column empty.
        const size_t dot = path.find('.');
        templateName = path.substr(0, dot);
        path = path.substr(dot + 1);
      }
      std::vector<std::string> fields = {templateName, path};
      for (const Setting& setting : kind.settings) {
        fields.push_back(FormatSetting(setting, settings.at(setting.name)));
      }
      WriteCsvRecord(out, fields);
    }
  }
}

std::string ImportItems(ConfigDatabase& db, std::istream& in, const std::string& source) {
  const std::vector<CsvRecord> records = ReadCsv(in, source);
  if (records.empty()) throw ConfigError(source + ": empty (a header row is needed)");
  const Kind& itemKind = KindOf(KindID::Item);
  const CsvRecord& header = records.front();
  // Every header name must be unique and must be item, template or an Item setting, and the item
  // column is required.
  int itemColumn = -1, templateColumn = -1;
  std::vector<const Setting*> columns;
  std::set<std::string> seen;
  for (size_t c = 0; c < header.fields.size(); ++c) {
    const std::string& name = header.fields[c];
    const std::string where = source + ":" + std::to_string(header.line) + ": ";
    if (!seen.insert(name).second) throw ConfigError(where + "column '" + name + "' appears twice");
    if (name == kItemColumn) itemColumn = static_cast<int>(c);
    if (name == kTemplateColumn) templateColumn = static_cast<int>(c);
    const Setting* setting = FindSetting(itemKind, name);
    if (setting == nullptr && name != kItemColumn && name != kTemplateColumn) {
      throw ConfigError(where + "unknown column '" + name + "'");
    }
    // item and template get a null entry, so columns keeps the same indexes as the fields of each
    // record.
    columns.push_back(setting);
  }
  if (itemColumn < 0) {
    throw ConfigError(source + ":" + std::to_string(header.line) +
                      ": the column 'item' is missing");
  }

  Change change(db);
  Tree tree(db);
  size_t added = 0, changed = 0, unchanged = 0;
  std::map<NodeKey, size_t> lines;  // items already in the file, by row
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    const std::string where = source + ":" + std::to_string(record.line) + ": ";
    try {
      // Every record must have exactly as many fields as the header.
      if (record.fields.size() != header.fields.size()) {
        throw ConfigError(Plural(record.fields.size(), "field") + " where the header has " +
                          std::to_string(header.fields.size()));
      }
      const std::string templateName = templateColumn >= 0 ? record.fields[templateColumn] : "";
      // A non-empty template field makes the row a template item, at the path template.item.
      const Kind& kind = KindOf(templateName.empty() ? KindID::Item : KindID::TemplateItem);
      const std::string path = templateName.empty()
                                   ? record.fields[itemColumn]
                                   : templateName + "." + record.fields[itemColumn];
      Target target = Locate(db, tree, kind, path);
      Edit edit;
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c] != nullptr) edit.values.emplace_back(columns[c]->name, record.fields[c]);
      }
      const bool adding = target.id == 0;
      // A new item starts from its defaults, and an existing one from its stored settings. Either
      // way, only the CSV's setting columns are applied on top.
      Settings settings = adding ? DefaultSettings(kind) : ReadSettings(db, tree, target);
      const std::set<std::string> given = ApplyEdit(db, tree, kind, edit, &settings);
      Validate(db, tree, target, target.name, given, &settings);
      const Row row = Columns(db, tree, target, target.name, settings);
      if (adding) {
        target.id = db.NewID(target.table);
        db.WriteRow(target.table, target.id, row);
        // The new row is added to the tree so that later records can find it; otherwise a second
        // line naming it would add it again.
        tree.Put(NodeOf(target, target.name, row));
        ++added;
      } else if (WriteIfChanged(db, target, row)) {
        ++changed;
      } else {
        ++unchanged;
      }
      // Each database row may be named on only one line. A second line throws with the first
      // line's number. The write has already happened by then, but the throw keeps Commit from
      // being reached.
      const auto [first, fresh] = lines.emplace(NodeKey{target.table, target.id}, record.line);
      if (!fresh) {
        throw ConfigError(path + " is on line " + std::to_string(first->second) + " already");
      }
    } catch (const ConfigError& e) {
      // Every error in a record is reported with the source and the record's line number in front.
      throw ConfigError(where + e.what());
    }
  }
  change.Commit();
  // The total counts every record after the header: 3 records plus the header give "3 items".
  return "imported " + Plural(records.size() - 1, "item") + " from " + source + ": " +
         std::to_string(added) + " added, " + std::to_string(changed) + " changed, " +
         std::to_string(unchanged) + " unchanged";
}

std::filesystem::path SchemaScript() {
  std::error_code error;
  // The running program's own path is read from /proc/self/exe.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // The schema is looked for beside the installed program: /usr/bin/zudaravid-config gives
    // /usr/share/zudaravid/schema.sql.
    const auto installed =
        program.parent_path().parent_path() / "share" / "zudaravid" / "schema.sql";
    if (std::filesystem::is_regular_file(installed, error)) return installed;
  }
  // When the link cannot be read or no such file exists, the script from ConfigurationSchemaScript
  // is used.
  return ConfigurationSchemaScript();
}

}  // namespace zvconfig
