/*
 * Translates between the settings a person types and the columns of the configuration tables,
 * finds objects by dotted path in the server's tree, and checks edits before they are written. A
 * caller resolves a path with Locate or LocateExisting to get a Target. It then starts from
 * DefaultSettings or ReadSettings and applies typed values with ApplyEdit, which returns the names
 * that were given. Validate checks the settings and may fill in derived ones, then Columns turns
 * them into a Row and NodeOf turns that Row into the matching TreeNode. The per-kind ColumnMap
 * tables drive the plain column traffic in both directions, and the kind switches handle the
 * columns that need more than one setting or more than one column.
 */
#include "tools/config/configobjects.h"

#include <climits>
#include <cmath>

#include "platform/com/bstr.h"
#include "platform/com/olestr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "zudaravid/runtime/modbusrtusettings.h"

namespace zvconfig {

namespace {

// --- Settings ↔ columns -----------------------------------------------------------------------

enum class Role {
  Plain,      // the value as it is (no value: 0, 0.0 or '')
  Flag,       // yes/no column: -1 or 0
  Reference,  // the ID of the named row of `extra`; no value: NULL
  Limit,      // a limit whose "enabled" column is `extra`; no value: disabled
  Numbers,    // columns `extra`1, `extra`2, ...: -1 for each number in the set
  Int32,      // a 32-bit column that takes unsigned values as their signed twins
};

// One setting paired with one column. Each `setting` named in these tables must be a setting of
// its kind, because ReadMapped and WriteMapped dereference FindSetting's result without a check.
// `extra` is read by role: a table name for Reference, the enabled column for Limit, and for
// Numbers the count of numbered columns as decimal text, which is parsed with atoi.
struct ColumnMap {
  const char* setting;
  const char* column;
  Role role = Role::Plain;
  const char* extra = nullptr;
};

// Port settings. Every entry is plain or a Flag; the parent and branch columns are written by
// Columns only when a port is added.
constexpr ColumnMap kPortColumns[] = {
    {"device", "PortName"},
    {"mode", "TransmissionMode"},
    {"baud", "BaudRate"},
    {"data-bits", "DataBits"},
    {"parity", "Parity"},
    {"parity-check", "ParityCheck", Role::Flag},
    {"stop-bits", "StopBits"},
    {"rts", "RtsControl"},
    {"cts-flow", "CtsFlowControl", Role::Flag},
};

// Device settings that map one to one. The profile, the parameter set and the templates are read
// in ReadSettings and written in Columns, because each of them spans more than one column.
constexpr ColumnMap kDeviceColumns[] = {
    {"station", "StationAddress"},       {"response-timeout", "ResponseTimeout"},
    {"write-timeout", "WriteTimeout"},   {"timeouts-to-suspend", "TimeoutsToSuspend"},
    {"suspend-period", "SuspendPeriod"}, {"bit-gap", "MaxBitGap"},
    {"register-gap", "MaxRegisterGap"},  {"base-address", "TemplateBaseAddress"},
};

// Only the base address maps directly; a folder's template columns are written by the templates
// lambda in Columns, with nullable root IDs.
constexpr ColumnMap kFolderColumns[] = {{"base-address", "TemplateBaseAddress"}};

// Shared by Item and TemplateItem, as ColumnMaps shows. Length, array, bit-field, conversion,
// signal and initial-value columns carry flags, so ReadSettings and Columns handle them.
constexpr ColumnMap kItemColumns[] = {
    {"kind", "DataKind"},
    {"address", "Address"},
    {"type", "DataTypeCode"},
    {"digital-alarm", "DigitalAlarmDefinitionID", Role::Reference, "DigitalAlarmDefinitions"},
    {"limit-alarm", "LimitAlarmDefinitionID", Role::Reference, "LimitAlarmDefinitions"},
};

// A template keeps only its description here; its family comes from the tree node, not from a
// column.
constexpr ColumnMap kTemplateColumns[] = {{"description", "Description"}};

// `option-flags` spreads over OptionFlag1 to OptionFlag4 and `function-flags` over FunctionFlag1
// to FunctionFlag21. A mask of 5 for option-flags writes -1, 0, -1, 0 to those four columns.
constexpr ColumnMap kParametersColumns[] = {
    {"max-read-coils", "MaxReadCoils"},
    {"max-read-inputs", "MaxReadInputs"},
    {"max-read-holding", "MaxReadHoldingRegisters"},
    {"max-read-input-registers", "MaxReadInputRegisters"},
    {"max-write-coils", "MaxWriteCoils"},
    {"max-write-holding", "MaxWriteHoldingRegisters"},
    {"option-flags", "OptionFlag", Role::Numbers, "4"},
    {"option-value1", "OptionValue1", Role::Int32},
    {"option-value2", "OptionValue2", Role::Int32},
    {"function-flags", "FunctionFlag", Role::Numbers, "21"},
    {"word-order", "WordOrder"},
    {"byte-swap", "ByteSwap", Role::Flag},
};

// Conversion columns; ValidateConversion decides which of the ranges must be present for a given
// type and clamp mode.
constexpr ColumnMap kConversionColumns[] = {
    {"type", "ConversionType"}, {"raw-low", "RawLow"},       {"raw-high", "RawHigh"},
    {"eu-low", "EULow"},        {"eu-high", "EUHigh"},       {"clamp", "ClampingMode"},
    {"clamp-low", "ClampLow"},  {"clamp-high", "ClampHigh"},
};

// Signal columns; ValidateSignal checks period and split against the signal type.
constexpr ColumnMap kSignalColumns[] = {
    {"type", "SignalType"}, {"offset", "Offset"}, {"amplitude", "Amplitude"}, {"period", "Period"},
    {"phase", "Phase"},     {"split", "Split"},   {"steps", "Steps"},
};

// The five columns of a limit sub-condition.
// clang-format off
#define ZV_LIMIT_COLUMNS(prefix, column)                                          \
  {prefix, column "Limit", Role::Limit, column "Enabled"},                        \
  {prefix "-severity", column "Severity"},                                        \
  {prefix "-message", column "Message"},                                          \
  {prefix "-ack", column "AcknowledgeRequired", Role::Flag}

// Column 8 of a limit definition has no role in the server; the tool leaves it as it is.
constexpr ColumnMap kLimitAlarmColumns[] = {
    {"deadband", "DefinitionValue5"},
    {"ack-return", "DefinitionFlag6", Role::Flag},
    {"description", "DefinitionText7"},
    ZV_LIMIT_COLUMNS("lolo", "LoLo"),
    ZV_LIMIT_COLUMNS("lo", "Lo"),
    ZV_LIMIT_COLUMNS("hi", "Hi"),
    ZV_LIMIT_COLUMNS("hihi", "HiHi"),
};
// clang-format on
#undef ZV_LIMIT_COLUMNS

// Column 5 of a digital definition (a deadband) means nothing for a boolean: left as it is.
constexpr ColumnMap kDigitalAlarmColumns[] = {
    {"ack-return", "DefinitionFlag6", Role::Flag},
    {"description", "DefinitionText7"},
    {"normal", "DefinitionFlag8"},
    {"enabled", "DefinitionFlag9", Role::Flag},
    {"message", "Message"},
    {"severity", "Severity"},
    {"ack", "DefinitionFlag12", Role::Flag},
};

// Gives the column map of a kind. Item and TemplateItem share one table, and TemplateFolder has no
// mapped columns, so only its name and parent links are written. The return after the switch
// covers values outside the enumeration.
std::span<const ColumnMap> ColumnMaps(KindID kind) {
  switch (kind) {
    case KindID::Port: return kPortColumns;
    case KindID::Device: return kDeviceColumns;
    case KindID::Folder: return kFolderColumns;
    case KindID::Item:
    case KindID::TemplateItem: return kItemColumns;
    case KindID::Template: return kTemplateColumns;
    case KindID::TemplateFolder: return {};
    case KindID::Parameters: return kParametersColumns;
    case KindID::Conversion: return kConversionColumns;
    case KindID::Signal: return kSignalColumns;
    case KindID::LimitAlarm: return kLimitAlarmColumns;
    case KindID::DigitalAlarm: return kDigitalAlarmColumns;
  }
  return {};
}

// Kinds named by one flat name in a configuration-wide table rather than placed in the tree.
// Locate, LocateExisting and Validate branch on this.
bool IsGlobal(KindID kind) {
  return kind == KindID::Parameters || kind == KindID::Conversion || kind == KindID::Signal ||
         kind == KindID::LimitAlarm || kind == KindID::DigitalAlarm;
}

// The kind whose rows a configuration-wide table holds, for messages.
const char* KindNameOfTable(const std::string& table) {
  // Any table not listed yields "template", the name used for a template root table.
  if (table == "DeviceParameters") return "parameters";
  if (table == "Conversions") return "conversion";
  if (table == "SimulationSignals") return "signal";
  if (table == "LimitAlarmDefinitions") return "limit-alarm";
  if (table == "DigitalAlarmDefinitions") return "digital-alarm";
  return "template";
}

// The ID of the row of `table` named `name` (a configuration-wide table or a template root
// table); 0 when there is none.
int64_t FindByName(ConfigDatabase& db, const std::string& table, const std::string& name) {
  // Scans the whole table and compares names with SameName in code, not by SQL equality, so a
  // match follows SameName's rules. The first match wins, and rows whose Name is not text are
  // skipped.
  for (const Row& row : db.Query("SELECT [ID], [Name] FROM [" + table + "]")) {
    const Value& rowName = row.at("Name");
    if (const auto* text = std::get_if<std::string>(&rowName); text && SameName(*text, name)) {
      return IntOf(row.at("ID"));
    }
  }
  // Callers read 0 as "no such row".
  return 0;
}

int64_t ReferenceID(ConfigDatabase& db, const std::string& table, const std::string& name,
                    const char* setting) {
  // Names that start with '#' are the form ReferenceName gives for a row it cannot name, such as
  // "#12". They are refused here instead of being looked up, so a dangling ID read back from a row
  // cannot be written again as if it were a real name.
  const int64_t id = name.empty() || name[0] == '#' ? 0 : FindByName(db, table, name);
  if (id == 0) {
    // Example: an unknown conversion named Scale gives "--conversion: there is no conversion named
    // 'Scale'".
    throw ConfigError(std::string("--") + setting + ": there is no " + KindNameOfTable(table) +
                      " named '" + name + "'");
  }
  return id;
}

// Fills `settings` from `row` for every mapped setting of the kind, creating or overwriting the
// entries. Reference columns cost one query each.
void ReadMapped(ConfigDatabase& db, const Kind& kind, const Row& row, Settings* settings) {
  for (const ColumnMap& map : ColumnMaps(kind.id)) {
    const Setting& setting = *FindSetting(kind, map.setting);
    Value& value = (*settings)[map.setting];
    switch (map.role) {
      case Role::Plain:
      case Role::Int32: {
        // Plain and Int32 columns are read the same way, as stored; a 32-bit column holding a
        // negative number comes back negative.
        const Value column = ColumnOf(row, map.column);
        if (setting.type == SettingType::Text) {
          const auto* text = std::get_if<std::string>(&column);
          // Empty text reads as unset, the same form WriteMapped writes for an unset Text ("").
          value = text != nullptr && !text->empty() ? Value{*text} : Value{};
        } else if (setting.type == SettingType::Real) {
          value = RealOf(column);
        } else {
          value = IntOf(column);
        }
        break;
      }
      // Any nonzero column, such as the -1 stored for yes, becomes 1, the form a Flag setting
      // takes.
      case Role::Flag: value = int64_t{IntOf(ColumnOf(row, map.column)) != 0 ? 1 : 0}; break;
      case Role::Reference: {
        const int64_t id = IntOf(ColumnOf(row, map.column));
        // ID 0 means no reference. An ID whose row is gone reads as "#ID" through ReferenceName.
        value = id != 0 ? Value{ReferenceName(db, map.extra, id)} : Value{};
        break;
      }
      case Role::Limit:
        // The limit's number is kept only when its Enabled column is nonzero; otherwise the stored
        // number is dropped and the limit reads as unset.
        value = IntOf(ColumnOf(row, map.extra)) != 0 ? Value{RealOf(ColumnOf(row, map.column))}
                                                     : Value{};
        break;
      case Role::Numbers: {
        int64_t mask = 0;
        // With extra "4", nonzero OptionFlag2 and OptionFlag4 give bits 1 and 3, that is mask 10.
        for (int n = 1; n <= std::atoi(map.extra); ++n) {
          if (IntOf(ColumnOf(row, map.column + std::to_string(n))) != 0)
            mask |= int64_t{1} << (n - 1);
        }
        value = mask;
        break;
      }
    }
  }
}

// The inverse of ReadMapped. It only fills `row`; nothing is written to the database here.
// Reference names are resolved to IDs, so this can throw ConfigError.
void WriteMapped(ConfigDatabase& db, const Kind& kind, const Settings& settings, Row* row) {
  for (const ColumnMap& map : ColumnMaps(kind.id)) {
    const Setting& setting = *FindSetting(kind, map.setting);
    // Computed once and used by the Real, Reference and Limit branches.
    const bool set = IsSet(settings, map.setting);
    switch (map.role) {
      case Role::Plain:
        // An unset setting writes "" for text, 0.0 for a real and 0 for an integer, because
        // TextSetting and IntSetting return those for no value.
        if (setting.type == SettingType::Text) {
          (*row)[map.column] = TextSetting(settings, map.setting);
        } else if (setting.type == SettingType::Real) {
          (*row)[map.column] = set ? RealOf(settings.at(map.setting)) : 0.0;
        } else {
          (*row)[map.column] = IntSetting(settings, map.setting);
        }
        break;
      case Role::Int32: {
        int64_t value = IntSetting(settings, map.setting);
        // Values above INT32_MAX wrap to their signed twins: 4294967295 becomes -1 and 2147483648
        // becomes -2147483648, while 0 to 2147483647 pass unchanged.
        if (value > INT32_MAX) value -= int64_t{1} << 32;
        (*row)[map.column] = value;
        break;
      }
      case Role::Flag:
        (*row)[map.column] = int64_t{IntSetting(settings, map.setting) != 0 ? -1 : 0};
        break;
      // An unset reference writes NULL, not 0.
      case Role::Reference:
        (*row)[map.column] =
            set ? Value{ReferenceID(db, map.extra, TextSetting(settings, map.setting), map.setting)}
                : Value{};
        break;
      case Role::Limit:
        (*row)[map.extra] = int64_t{set ? -1 : 0};
        (*row)[map.column] = set ? RealOf(settings.at(map.setting)) : 0.0;
        break;
      case Role::Numbers: {
        const int64_t mask = IntSetting(settings, map.setting);
        // Only the low `extra` bits are written and higher bits are ignored: mask 5 with "4" gives
        // -1, 0, -1, 0.
        for (int n = 1; n <= std::atoi(map.extra); ++n) {
          (*row)[map.column + std::to_string(n)] = int64_t{(mask >> (n - 1)) & 1 ? -1 : 0};
        }
        break;
      }
    }
  }
}

// --- Places and names -------------------------------------------------------------------------

std::vector<std::string> SplitPath(const std::string& path) {
  // Splits on every '.' and keeps empty pieces so that they can be refused. "A..B" gives A, "", B
  // and throws, and "" gives one empty piece and throws too. A returned vector therefore has at
  // least one segment, and none of them is empty.
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    // On the last pass `dot` is npos, so the length passed to substr runs to the end of the text.
    segments.push_back(path.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (const std::string& segment : segments) {
    if (segment.empty()) throw ConfigError("'" + path + "': a path's names cannot be empty");
  }
  return segments;
}

// Rejoins the first `count` segments, so that an error names the prefix that failed, such as
// "Line1.Meter3".
std::string JoinPath(const std::vector<std::string>& segments, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i == 0 ? "" : ".") + segments[i];
  return path;
}

// The node types that can have children. Items of either kind are leaves, and Locate refuses any
// path that runs through one.
bool IsBranch(NodeType type) {
  return type == NodeType::Port || type == NodeType::Device || type == NodeType::Folder ||
         type == NodeType::Template || type == NodeType::TemplateFolder;
}

// Global kinds have no tree node and give Root.
NodeType NodeTypeOfKind(KindID kind) {
  switch (kind) {
    case KindID::Port: return NodeType::Port;
    case KindID::Device: return NodeType::Device;
    case KindID::Folder: return NodeType::Folder;
    case KindID::Item: return NodeType::Item;
    case KindID::Template: return NodeType::Template;
    case KindID::TemplateFolder: return NodeType::TemplateFolder;
    case KindID::TemplateItem: return NodeType::TemplateItem;
    default: return NodeType::Root;
  }
}

// "a port", "an item".
std::string Article(const std::string& noun) {
  // Looks only at the first letter, checking it against a, e, i and o: "item" gives "an item",
  // while "port" and "uint16" each take "a".
  return (std::string("aeio").find(noun[0]) != std::string::npos ? "an " : "a ") + noun;
}

// A description of a tree row for messages: "folder Line1.Meter3.Block1".
std::string Describe(const Tree& tree, const TreeNode& node) {
  return std::string(NodeTypeName(node.type)) + " " + tree.Path(node.key);
}

// The nodes that stand beside the children of `parent` in the server's tree without being its
// own rows: a port's setting items, and the folders and items of the templates `shown` below a
// device or folder. Each as its name and what it is ("item Speed of template Pump").
std::vector<std::pair<std::string, std::string>> ShownNames(const Tree& tree,
                                                            const TreeNode* parent,
                                                            const std::vector<NodeKey>& shown) {
  // Port setting items come first and only for a port. Template roots that are missing from the
  // tree are skipped.
  std::vector<std::pair<std::string, std::string>> names;
  if (parent != nullptr && parent->type == NodeType::Port) {
    for (const char* leaf : kPortLeafNames) {
      names.emplace_back(leaf, std::string("the port setting item ") + leaf);
    }
  }
  for (const NodeKey& root : shown) {
    const TreeNode* rootNode = tree.Get(root);
    if (rootNode == nullptr) continue;
    for (const TreeNode* child : tree.Children(root)) {
      names.emplace_back(child->name, std::string(NodeTypeName(child->type)) + " " + child->name +
                                          " of template " + rootNode->name);
    }
  }
  return names;
}

// Refuses `name` below `parent` when the server's tree would show another node of that name
// there. `self` is the row being renamed or changed (not a clash with itself).
void CheckFreeName(const Tree& tree, const NodeKey& parent, const std::string& name,
                   const NodeKey* self) {
  // First checks the parent's own children, then the names the server shows there from other
  // sources.
  const TreeNode* parentNode = tree.Get(parent);
  const TreeNode* own = tree.Child(parent, name);
  // The row itself may keep its name, so renaming or editing a row does not clash with that row.
  if (own != nullptr && (self == nullptr || own->key != *self)) {
    // When the parent has no node of its own, the message names no parent.
    if (parentNode == nullptr) {
      throw ConfigError("there is " + Article(NodeTypeName(own->type)) + " named " + own->name +
                        " already");
    }
    throw ConfigError(Describe(tree, *parentNode) + " has " + Article(NodeTypeName(own->type)) +
                      " named " + own->name + " already");
  }
  // Only a parent with its own node can show port items or templates.
  if (parentNode == nullptr) return;
  // `holder` is the node named in the message; for a name added to a template's top level, that is
  // each device or folder showing the template.
  auto clash = [&](const std::vector<std::pair<std::string, std::string>>& names,
                   const TreeNode& holder) {
    for (const auto& [other, what] : names) {
      if (SameName(other, name)) {
        throw ConfigError(Describe(tree, holder) + " shows " + what + ": choose another name");
      }
    }
  };
  if (parentNode->type == NodeType::Port || parentNode->type == NodeType::Device ||
      parentNode->type == NodeType::Folder) {
    clash(ShownNames(tree, parentNode, tree.ShownTemplates(*parentNode)), *parentNode);
  }
  // A name added to a template's top level appears below every holder of the template. So the
  // holder's own children and the top levels of the other templates it shows are checked.
  if (parentNode->type == NodeType::Template) {
    // A template's top level appears below every device and folder that shows it.
    for (const TreeNode* holder : tree.Holders(parent)) {
      for (const TreeNode* child : tree.Children(holder->key)) {
        if (SameName(child->name, name)) {
          throw ConfigError(Describe(tree, *holder) + " shows template " + parentNode->name +
                            " and has " + Article(NodeTypeName(child->type)) + " named " +
                            child->name + " already");
        }
      }
      std::vector<NodeKey> others;
      for (const NodeKey& root : tree.ShownTemplates(*holder)) {
        // The template being edited is left out, because its own children were already checked
        // through tree.Child above.
        if (root != parent) others.push_back(root);
      }
      clash(ShownNames(tree, holder, others), *holder);
    }
  }
}

// Another row of the same table with a matching name is refused, while the target's own row is
// allowed. The message quotes the stored spelling.
void CheckFreeGlobalName(ConfigDatabase& db, const Target& target, const std::string& name) {
  const int64_t other = FindByName(db, target.table, name);
  if (other != 0 && other != target.id) {
    throw ConfigError("there is " + Article(target.kind->name) + " named '" +
                      ReferenceName(db, target.table, other) + "' already");
  }
}

// --- Template addresses -----------------------------------------------------------------------

struct TemplateItemAddress {
  // The item's path, for messages.
  std::string path;
  // The address relative to the holder's base, in 16 bits.
  int64_t address = 0;
  // Addresses the item spans; CollectTemplateItems stores at least 1.
  int64_t count = 0;
};

// Recomputes an item's address count from its stored row. The element count only counts when
// ArrayFlag is set, and lengths are cut to 16 bits. The result is 0 when AddressCount refuses the
// combination.
int64_t RowAddressCount(const Row& row) {
  const int64_t elements = IntOf(ColumnOf(row, "ArrayFlag")) != 0
                               ? IntOf(ColumnOf(row, "ArrayElementCount")) & 0xFFFF
                               : 0;
  return AddressCount(IntOf(ColumnOf(row, "DataKind")), IntOf(ColumnOf(row, "DataTypeCode")),
                      IntOf(ColumnOf(row, "DataLength")) & 0xFFFF, elements);
}

// Walks a template depth-first: any child that is not a template item, meaning a template folder,
// is descended into. Each item's row is read from the database.
void CollectTemplateItems(ConfigDatabase& db, const Tree& tree, const NodeKey& at,
                          std::vector<TemplateItemAddress>* items) {
  for (const TreeNode* child : tree.Children(at)) {
    if (child->type == NodeType::TemplateItem) {
      const Row row = ReadRow(db, child->key.table, child->key.id);
      // An item whose count comes out 0 is still checked as spanning one address.
      items->push_back({tree.Path(child->key), IntOf(ColumnOf(row, "Address")) & 0xFFFF,
                        std::max<int64_t>(RowAddressCount(row), 1)});
    } else {
      CollectTemplateItems(db, tree, child->key, items);
    }
  }
}

// The first and last address of an item must lie in 1 to 65536 once the base is added (the
// wire carries address - 1 in 16 bits).
void CheckAddressRange(int64_t first, int64_t count, const std::string& what) {
  // First 65535 with count 2 ends at 65536 and passes, while first 65530 with count 10 ends at
  // 65539 and is refused.
  if (first < 1 || first > 65535 || first + count - 1 > 65536) {
    throw ConfigError(what + " would use addresses " + std::to_string(first) + " to " +
                      std::to_string(first + count - 1) + ": Modbus addresses run from 1 to 65536");
  }
}

// Each template item is checked at base plus its own relative address, so one base that pushes any
// item out of range refuses the whole holder.
void CheckTemplateBase(ConfigDatabase& db, const Tree& tree, const NodeKey& root, int64_t base,
                       const std::string& holder) {
  std::vector<TemplateItemAddress> items;
  CollectTemplateItems(db, tree, root, &items);
  for (const TemplateItemAddress& item : items) {
    CheckAddressRange(base + item.address, item.count,
                      "template item " + item.path + " below " + holder + " (base address " +
                          std::to_string(base) + ")");
  }
}

// --- Kinds ------------------------------------------------------------------------------------

int64_t TemplateRootID(const Tree& tree, const std::string& name, int family) {
  // A name that belongs to a template of the other family gives 0, as an unknown name does.
  const TreeNode* node = tree.Child(kTemplatesKey, name);
  return node != nullptr && node->family == family ? node->key.id : 0;
}

// Checks a device's or folder's templates: they exist, their top levels clash with nothing the
// holder shows, and their items' addresses fit with the base address.
void ValidateHolder(ConfigDatabase& db, const Tree& tree, const Target& target,
                    const Settings& settings) {
  // Settings template1 and template2 hold the names of the shown templates of families 1 and 2; an
  // unset one shows nothing.
  std::vector<NodeKey> roots;
  for (int family = 1; family <= 2; ++family) {
    const std::string key = "template" + std::to_string(family);
    if (!IsSet(settings, key)) continue;
    const std::string name = TextSetting(settings, key);
    const int64_t id = TemplateRootID(tree, name, family);
    if (id == 0) throw ConfigError("--template: there is no template named '" + name + "'");
    roots.push_back({TemplateRootTable(family), id});
  }
  // A new target (ID 0) has no children yet, so only an existing holder's own names are compared.
  const std::string holder = target.path;
  const int64_t base = IntSetting(settings, "base-address");
  std::vector<const TreeNode*> own;
  if (target.id != 0) own = tree.Children({target.table, target.id});
  for (size_t i = 0; i < roots.size(); ++i) {
    const TreeNode* root = tree.Get(roots[i]);
    for (const TreeNode* child : tree.Children(roots[i])) {
      for (const TreeNode* mine : own) {
        if (SameName(mine->name, child->name)) {
          throw ConfigError("template " + root->name + " has " +
                            Article(NodeTypeName(child->type)) + " " + child->name + " and " +
                            holder + " has one of that name");
        }
      }
      // Compares each pair of shown templates once (j after i), refusing a top-level name that
      // both have.
      for (size_t j = i + 1; j < roots.size(); ++j) {
        if (tree.Child(roots[j], child->name) != nullptr) {
          throw ConfigError("templates " + root->name + " and " + tree.Get(roots[j])->name +
                            " both have " + child->name + ": " + holder +
                            " cannot show them together");
        }
      }
    }
    // Uses the base from the settings being validated, so a changed base address is checked
    // against every shown template's items.
    CheckTemplateBase(db, tree, roots[i], base, holder);
  }
}

// A port needs a serial device that no other port opens. Its parity-check flag follows its parity
// unless it was given, and RTU mode needs 8 data bits.
void ValidatePort(ConfigDatabase& db, const Target& target, const std::set<std::string>& given,
                  Settings* settings) {
  const std::string device = TextSetting(*settings, "device");
  if (device.empty()) throw ConfigError("--device: a port needs the serial device it opens");
  for (const Row& row :
       db.Query("SELECT [ID], [Name] FROM [Ports] WHERE [PortName] = ?", {device})) {
    if (IntOf(row.at("ID")) != target.id) {
      throw ConfigError("--device " + device + ": port " + std::get<std::string>(row.at("Name")) +
                        " opens it already");
    }
  }
  const int64_t parity = IntSetting(*settings, "parity");
  // Derives parity-check when it was not typed, either for a new port or when the parity changes.
  // A new port with a nonzero parity gets 1, and an existing port given parity 0 gets 0.
  if (!given.contains("parity-check") && (target.id == 0 || given.contains("parity"))) {
    (*settings)["parity-check"] = int64_t{parity != 0 ? 1 : 0};
  }
  // Reached only when parity-check ends up set without a parity, mostly when yes was typed with
  // parity 0.
  if (parity == 0 && IntSetting(*settings, "parity-check") != 0) {
    throw ConfigError("--parity-check yes needs a parity (--parity odd, even, mark or space)");
  }
  if (IntSetting(*settings, "mode") == kTransmissionRtu &&
      IntSetting(*settings, "data-bits") != 8) {
    throw ConfigError("--data-bits: RTU framing needs 8 data bits");
  }
}

void ValidateDevice(ConfigDatabase& db, const Tree& tree, const Target& target,
                    const std::set<std::string>& given, Settings* settings) {
  // Profile and parameter set exclude each other. The one typed last wins over a stored one, and
  // typing both with values is refused.
  const bool parameters = IsSet(*settings, "parameters");
  if (given.contains("parameters") && given.contains("profile") && parameters &&
      IsSet(*settings, "profile")) {
    throw ConfigError("give either --profile or --parameters, not both");
  }
  if (given.contains("parameters") && parameters) (*settings)["profile"] = Value{};
  if (given.contains("profile") && IsSet(*settings, "profile")) (*settings)["parameters"] = Value{};
  // With neither set, the profile falls back to the value 4.
  if (!IsSet(*settings, "profile") && !IsSet(*settings, "parameters")) {
    (*settings)["profile"] = int64_t{4};
  }
  if (IsSet(*settings, "parameters")) {
    // Called only to check that the parameter set exists; the ID is discarded and the unknown name
    // throws.
    ReferenceID(db, "DeviceParameters", TextSetting(*settings, "parameters"), "parameters");
  }
  ValidateHolder(db, tree, target, *settings);
}

// The canonical type of an item's values as the server gives them: the type code's, VT_R8 with
// a conversion, and an array of it for an array item.
VARTYPE ItemValueType(const Settings& settings) {
  // When GetCanonicalDataType fails its result is ignored and the type stays VT_EMPTY. A
  // conversion makes the value VT_R8, and elements add VT_ARRAY, so a converted array is VT_R8 |
  // VT_ARRAY.
  VARTYPE type = VT_EMPTY;
  (void)GetCanonicalDataType(static_cast<DWORD>(IntSetting(settings, "type")), &type);
  if (IsSet(settings, "conversion")) type = VT_R8;
  if (IsSet(settings, "elements")) type |= VT_ARRAY;
  return type;
}

// Fills the defaults first (the type, then bit-count), because the later checks read them. It then
// checks the type against the kind, string length, arrays, bit fields, conversion, signal and
// alarms, the referenced names, the address range, and finally the initial value.
void ValidateItem(ConfigDatabase& db, const Tree& tree, const Target& target,
                  const std::set<std::string>& given, Settings* settings) {
  const int64_t kind = IntSetting(*settings, "kind");
  // Coils and discrete inputs carry single bits, so they default to and allow only the boolean
  // type; register kinds default to uint16.
  const bool bits = kind == kCoils || kind == kDiscreteInputs;
  if (!IsSet(*settings, "type")) {
    (*settings)["type"] = int64_t{bits ? kDataTypeBoolean : kDataTypeUInt16};
  }
  const int64_t type = IntSetting(*settings, "type");
  const std::string typeName = ChoiceText(kDataTypeNames, type);
  const std::string kindName = ChoiceText(kDataKindNames, kind);
  const bool text = type == kDataTypeString;
  const bool elements = IsSet(*settings, "elements");

  if (bits && type != kDataTypeBoolean) {
    throw ConfigError("--type " + typeName + ": " + Article(kindName) + " holds a bool");
  }
  if (text && !IsSet(*settings, "length")) {
    throw ConfigError("--length: a string needs its length in bytes");
  }
  if (!text && IsSet(*settings, "length")) {
    throw ConfigError("--length is for strings only (give --length none)");
  }
  if (elements && (type == kDataTypeBoolean || text)) {
    throw ConfigError("--elements: arrays hold numbers; " + Article(typeName) + " cannot be one");
  }
  // Typing a bit-count without a bit-offset is refused. A bit-count left over from a stored row
  // without an offset is cleared in the else branch instead.
  if (given.contains("bit-count") && !IsSet(*settings, "bit-offset") &&
      IsSet(*settings, "bit-count")) {
    throw ConfigError("--bit-count needs --bit-offset");
  }
  if (IsSet(*settings, "bit-offset")) {
    // A bit field without a count spans one bit.
    if (!IsSet(*settings, "bit-count")) (*settings)["bit-count"] = int64_t{1};
    if (bits) throw ConfigError("--bit-offset: bit fields are parts of registers");
    if (type != kDataTypeBoolean && type != kDataTypeUInt16 && type != kDataTypeUInt32) {
      throw ConfigError("--bit-offset: a bit field is a bool, uint16 or uint32, not " + typeName);
    }
    if (elements) throw ConfigError("--bit-offset: an array cannot be a bit field");
    // Offset 12 with count 4 ends at 16 and passes; offset 14 with count 4 ends at 18 and is
    // refused.
    const int64_t last = IntSetting(*settings, "bit-offset") + IntSetting(*settings, "bit-count");
    if (last > 16) {
      throw ConfigError(
          "--bit-offset/--bit-count: the field must end within the register's 16 "
          "bits");
    }
  } else {
    (*settings)["bit-count"] = Value{};
  }
  if (IsSet(*settings, "conversion") && (type == kDataTypeBoolean || text)) {
    throw ConfigError("--conversion scales numbers; " + Article(typeName) + " item takes none");
  }
  if (IsSet(*settings, "signal") && elements) {
    throw ConfigError("--signal: a signal gives one value, an array item takes none");
  }
  for (const char* alarm : {"digital-alarm", "limit-alarm"}) {
    if (IsSet(*settings, alarm) && (text || elements)) {
      throw ConfigError(std::string("--") + alarm + " watches a number or a bool, not a " +
                        (text ? "string" : "an array"));
    }
  }
  // Checks that each referenced name exists; the IDs are found again when Columns writes the row.
  for (const auto& [setting, table] : {std::pair{"conversion", "Conversions"},
                                       {"signal", "SimulationSignals"},
                                       {"digital-alarm", "DigitalAlarmDefinitions"},
                                       {"limit-alarm", "LimitAlarmDefinitions"}}) {
    if (IsSet(*settings, setting)) ReferenceID(db, table, TextSetting(*settings, setting), setting);
  }

  // Uses the server's own count. It is 0 when the type does not fit the kind or a string's length
  // lies outside 1 to 512.
  const int64_t count =
      AddressCount(kind, type, IntSetting(*settings, "length"), IntSetting(*settings, "elements"));
  if (count == 0) throw ConfigError("--type " + typeName + " does not fit " + Article(kindName));
  const int64_t address = IntSetting(*settings, "address");
  const std::string what = "--address " + std::to_string(address) + ": " + target.path;
  // A plain item's address is absolute and is checked whole.
  if (target.kind->id == KindID::Item) {
    CheckAddressRange(address, count, what);
  } else {
    // A template item's address is relative. On its own it is only checked for running past 65536,
    // and the full check is made at each holder's stored base.
    if (address + count - 1 > 65536) CheckAddressRange(address, count, what);
    NodeKey at = target.parent;
    const TreeNode* node = tree.Get(at);
    while (node != nullptr && node->type != NodeType::Template) node = tree.Get(node->parent);
    if (node != nullptr) {
      for (const TreeNode* holder : tree.Holders(node->key)) {
        CheckAddressRange(holder->base + address, count,
                          what + " below " + tree.Path(holder->key) + " (base address " +
                              std::to_string(holder->base) + ")");
      }
    }
  }

  if (IsSet(*settings, "initial-value")) {
    const std::string value = TextSetting(*settings, "initial-value");
    VARIANT parsed;
    VariantInit(&parsed);
    // Parses the typed text as the server would, into the item's value type, including the array
    // and conversion forms.
    const HRESULT hr = ParseInitialValue(Utf8ToWide(value), ItemValueType(*settings), &parsed);
    ULONG parsedCount = 0;
    // The element count is read from the first dimension before VariantClear frees the array.
    if (SUCCEEDED(hr) && (parsed.vt & VT_ARRAY) != 0)
      parsedCount = parsed.parray->rgsabound[0].cElements;
    (void)VariantClear(&parsed);
    if (FAILED(hr)) {
      throw ConfigError("--initial-value '" + value + "' is not a " +
                        (IsSet(*settings, "conversion") ? std::string("number") : typeName) +
                        (elements ? " array (write [1,2,3])" : ""));
    }
    // An array's initial value must have exactly the item's element count: "[1,2]" for a 3-element
    // item is refused.
    if (elements && parsedCount != static_cast<ULONG>(IntSetting(*settings, "elements"))) {
      throw ConfigError("--initial-value '" + value + "' has " + std::to_string(parsedCount) +
                        " elements, the item " + std::to_string(IntSetting(*settings, "elements")));
    }
  }
}

// Type 0 needs no ranges. Any other type needs raw and EU ranges whose ends differ. Clamp 1 needs
// the EU range, and clamp 2 needs a clamp range whose high end lies above its low end.
void ValidateConversion(const Settings& settings) {
  const int64_t type = IntSetting(settings, "type");
  const int64_t clamp = IntSetting(settings, "clamp");
  auto range = [&](const char* low, const char* high) {
    if (!IsSet(settings, low) || !IsSet(settings, high)) {
      throw ConfigError(std::string("--") + low + " and --" + high + " are needed");
    }
    // Only equality is refused here, so a low end above the high end passes for the raw and EU
    // ranges.
    if (RealOf(settings.at(low)) == RealOf(settings.at(high))) {
      throw ConfigError(std::string("--") + low + " and --" + high + " must differ");
    }
  };
  if (type != 0) {
    range("raw-low", "raw-high");
    range("eu-low", "eu-high");
  }
  if (clamp == 1) range("eu-low", "eu-high");
  if (clamp == 2) {
    range("clamp-low", "clamp-high");
    if (RealOf(settings.at("clamp-high")) <= RealOf(settings.at("clamp-low"))) {
      throw ConfigError("--clamp-high must be above --clamp-low");
    }
  }
}

void ValidateSignal(const Settings& settings) {
  const int64_t type = IntSetting(settings, "type");
  // An unset period or split counts as 0, so it fails the checks for the types that need it.
  const double period = IsSet(settings, "period") ? RealOf(settings.at("period")) : 0.0;
  const double split = IsSet(settings, "split") ? RealOf(settings.at("split")) : 0.0;
  // Types 3 and up need a positive period. Types 5 and 6 need a split strictly inside 0 to 1, so
  // 0.5 passes while 0 and 1 are refused.
  if (type >= 3 && period <= 0) throw ConfigError("--period must be above 0 seconds");
  if ((type == 5 || type == 6) && !(split > 0 && split < 1)) {
    throw ConfigError("--split must lie between 0 and 1");
  }
}

void ValidateLimitAlarm(const Settings& settings) {
  if (IsSet(settings, "deadband") && RealOf(settings.at("deadband")) < 0) {
    throw ConfigError("--deadband cannot be negative");
  }
  // Unset limits are skipped, and each set limit must lie strictly above the previous set one.
  // Lolo 10 and hi 20 with lo unset pass; lo 30 with hi 20 gives "--hi must be above --lo".
  const char* order[] = {"lolo", "lo", "hi", "hihi"};
  const char* previous = nullptr;
  for (const char* limit : order) {
    if (!IsSet(settings, limit)) continue;
    if (previous != nullptr && RealOf(settings.at(limit)) <= RealOf(settings.at(previous))) {
      throw ConfigError(std::string("--") + limit + " must be above --" + previous +
                        ": limits rise from lolo to hihi");
    }
    previous = limit;
  }
}

// Values read from a row that no option could give (a parity 7, a station 0) are refused when
// the row is written again.
void CheckStoredValues(const Kind& kind, const Settings& settings) {
  // Only Integer ranges and Choice names are checked; the other setting types pass unchecked here.
  for (const Setting& setting : kind.settings) {
    if (!IsSet(settings, setting.name)) continue;
    const Value& value = settings.at(setting.name);
    if (setting.type == SettingType::Integer) {
      const int64_t number = IntOf(value);
      if (number < setting.min || number > setting.max) {
        throw ConfigError("--" + std::string(setting.name) + " " + std::to_string(number) +
                          " is out of range " + std::to_string(setting.min) + " to " +
                          std::to_string(setting.max));
      }
    } else if (setting.type == SettingType::Choice &&
               ChoiceText(setting.choices, IntOf(value)).empty()) {
      throw ConfigError("--" + std::string(setting.name) + " " + std::to_string(IntOf(value)) +
                        " is not one of its choices");
    }
  }
}

}  // namespace

// --- Public -----------------------------------------------------------------------------------

Row ReadRow(ConfigDatabase& db, const std::string& table, int64_t id) {
  // A row that no longer exists throws rather than reading as empty.
  auto rows = db.Query("SELECT * FROM [" + table + "] WHERE [ID] = ?", {id});
  if (rows.empty()) throw ConfigError("row " + std::to_string(id) + " of " + table + " is gone");
  return std::move(rows.front());
}

// Template folders and template items share the words of their plain twins, so messages say
// "folder" and "item" for both.
const char* NodeTypeName(NodeType type) {
  switch (type) {
    case NodeType::Port: return "port";
    case NodeType::Device: return "device";
    case NodeType::Folder:
    case NodeType::TemplateFolder: return "folder";
    case NodeType::Item:
    case NodeType::TemplateItem: return "item";
    case NodeType::Template: return "template";
    default: return "node";
  }
}

// Gives "#12" for ID 12 when the row is gone or its Name is not text. ReferenceID refuses that
// form if it is typed back.
std::string ReferenceName(ConfigDatabase& db, const std::string& table, int64_t id) {
  const auto rows = db.Query("SELECT [Name] FROM [" + table + "] WHERE [ID] = ?", {id});
  if (rows.empty()) return "#" + std::to_string(id);
  const auto* name = std::get_if<std::string>(&rows.front().at("Name"));
  return name != nullptr ? *name : "#" + std::to_string(id);
}

// Fills the server's item settings and lets ComputeAddressCounts decide. Elements 0 means not an
// array, and any refusal gives 0, which callers treat as an unfitting type.
int64_t AddressCount(int64_t kind, int64_t typeCode, int64_t length, int64_t elements) {
  // The server's own count, fed only values it holds as valid (a string of 1 to 512 bytes,
  // an array of at least one element).
  if (typeCode == kDataTypeString && (length < 1 || length > 512)) return 0;
  if (elements < 0 || elements > 0xFFFF) return 0;
  CZudaraVidDataItemSettings item;
  item.m_DataKind = static_cast<DWORD>(kind);
  item.m_DataTypeCode = static_cast<DWORD>(typeCode);
  // For non-string types the length is cut to 16 bits by the cast; a string's length is already
  // limited to 1 to 512.
  item.m_DataLength = static_cast<WORD>(length);
  item.m_Array = elements > 0 ? TRUE : FALSE;
  item.m_ElementCount = static_cast<WORD>(elements);
  if (FAILED(item.ComputeAddressCounts())) return 0;
  return item.m_AddressCount;
}

// The tables whose kind alone decides them. Items, templates and template folders depend on their
// parent or family and get an empty name.
std::string FixedTable(const Kind& kind) {
  switch (kind.id) {
    case KindID::Port: return "Ports";
    case KindID::Device: return "Devices";
    case KindID::Folder: return "Folders";
    case KindID::Parameters: return "DeviceParameters";
    case KindID::Conversion: return "Conversions";
    case KindID::Signal: return "SimulationSignals";
    case KindID::LimitAlarm: return "LimitAlarmDefinitions";
    case KindID::DigitalAlarm: return "DigitalAlarmDefinitions";
    default: return {};
  }
}

// Resolves a path to a Target. ID 0 means the object does not exist yet, which is the case for an
// add. Global kinds need one name. Tree kinds have their depth checked, each parent walked, a
// table chosen from the parent, and an existing node of the last name adopted.
Target Locate(ConfigDatabase& db, const Tree& tree, const Kind& kind, const std::string& path) {
  Target target;
  target.kind = &kind;
  target.path = path;
  const std::vector<std::string> segments = SplitPath(path);
  // SplitPath never returns an empty vector, so back() is valid.
  target.name = segments.back();

  if (IsGlobal(kind.id)) {
    if (segments.size() != 1) {
      throw ConfigError("'" + path + "': " + Article(kind.name) +
                        " is named by one name, without dots");
    }
    target.table = FixedTable(kind);
    target.id = FindByName(db, target.table, target.name);
    return target;
  }

  // Port and template paths have 1 segment and device paths 2. Folders and items need at least 3
  // (PORT.DEVICE.NAME), and template folders and items at least 2: "Line1.Meter3.Speed" is an item
  // below device Meter3.
  size_t fewest = 1, most = 1;
  bool templates = false;
  switch (kind.id) {
    case KindID::Device: fewest = most = 2; break;
    case KindID::Folder:
    case KindID::Item:
      fewest = 3;
      most = SIZE_MAX;
      break;
    case KindID::Template: templates = true; break;
    case KindID::TemplateFolder:
    case KindID::TemplateItem:
      templates = true;
      fewest = 2;
      most = SIZE_MAX;
      break;
    default: break;
  }
  if (segments.size() < fewest || segments.size() > most) {
    throw ConfigError("'" + path + "': " + Article(kind.name) + " is named " + kind.path);
  }

  // Walks every segment but the last; each one must exist and be a branch.
  NodeKey at = templates ? kTemplatesKey : kRootKey;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const TreeNode* child = tree.Child(at, segments[i]);
    if (child == nullptr) throw ConfigError(JoinPath(segments, i + 1) + " does not exist");
    if (!IsBranch(child->type)) {
      throw ConfigError(JoinPath(segments, i + 1) + " is an item: nothing hangs below an item");
    }
    at = child->key;
  }
  target.parent = at;
  const TreeNode* parent = tree.Get(at);
  const NodeType parentType = parent != nullptr ? parent->type : NodeType::Root;
  // The parent's family is 0 when the parent has no node.
  const int family = parent != nullptr ? parent->family : 0;
  switch (kind.id) {
    case KindID::Port: target.table = "Ports"; break;
    case KindID::Device: target.table = "Devices"; break;
    case KindID::Folder:
      if (parentType == NodeType::Port) {
        throw ConfigError("'" + path + "': a folder hangs below a device or folder");
      }
      target.table = "Folders";
      break;
    case KindID::Item:
      if (parentType == NodeType::Port) {
        throw ConfigError("'" + path + "': an item hangs below a device or folder");
      }
      // An item directly below a device lives in DataItemsRoot, and one below a folder in
      // DataItems.
      target.table = parentType == NodeType::Device ? "DataItemsRoot" : "DataItems";
      break;
    case KindID::Template: break;  // the family decides
    case KindID::TemplateFolder: target.table = TemplateFolderTable(family); break;
    case KindID::TemplateItem:
      target.table = TemplateItemTable(family, parentType == NodeType::TemplateFolder);
      break;
    default: break;
  }

  // An existing node supplies the table, ID and stored spelling of the name, which may differ from
  // the typed one wherever tree.Child matches names by SameName.
  const TreeNode* existing = tree.Child(at, target.name);
  if (existing != nullptr) {
    // A name already used by a node of another type is refused, such as a folder named where an
    // item was meant.
    if (existing->type != NodeTypeOfKind(kind.id)) {
      throw ConfigError(path + " is " + Article(NodeTypeName(existing->type)) + ", not " +
                        Article(kind.name));
    }
    target.table = existing->key.table;
    target.id = existing->key.id;
    target.name = existing->name;
  }
  return target;
}

Target LocateExisting(ConfigDatabase& db, const Tree& tree, const Kind& kind,
                      const std::string& path) {
  // Returns the target only when it exists; for global kinds the name is replaced by the stored
  // spelling.
  Target target = Locate(db, tree, kind, path);
  if (target.id == 0) throw ConfigError("there is no " + std::string(kind.name) + " " + path);
  if (IsGlobal(kind.id)) target.name = ReferenceName(db, target.table, target.id);
  return target;
}

Settings DefaultSettings(const Kind& kind) {
  Settings settings;
  // Each fallback is parsed as if typed, so a fallback that does not parse throws here. Settings
  // without one stay unset, but the key is always present.
  for (const Setting& setting : kind.settings) {
    settings[setting.name] =
        setting.fallback != nullptr ? ParseSetting(setting, setting.fallback) : Value{};
  }
  return settings;
}

Settings ReadSettings(ConfigDatabase& db, const Tree& tree, const Target& target) {
  const Kind& kind = *target.kind;
  Settings settings = DefaultSettings(kind);
  // Keeps every key but drops the fallbacks, so a stored row's settings are not mixed with
  // new-object defaults.
  for (auto& [name, value] : settings) value = Value{};
  const Row row = ReadRow(db, target.table, target.id);
  ReadMapped(db, kind, row, &settings);
  const auto column = [&](const char* name) { return IntOf(ColumnOf(row, name)); };

  switch (kind.id) {
    case KindID::Device: {
      const int64_t type = column("DeviceType");
      const int64_t set = column("ParameterSetID");
      // A nonzero DeviceType is the profile. The parameter set is shown only when DeviceType is 0
      // and ParameterSetID is nonzero, matching the either-or kept by ValidateDevice.
      settings["profile"] = type != 0 ? Value{type} : Value{};
      settings["parameters"] =
          type == 0 && set != 0 ? Value{ReferenceName(db, "DeviceParameters", set)} : Value{};
      // Devices also show templates, so they go on to the folder case.
      [[fallthrough]];
    }
    case KindID::Folder: {
      const TreeNode* node = tree.Get({target.table, target.id});
      for (int family = 1; family <= 2; ++family) {
        // Template roots come from the tree node, which keeps a root only when its UseTemplate
        // column is -1, as NodeOf shows.
        const int64_t root = node != nullptr ? node->templates[family - 1] : 0;
        settings["template" + std::to_string(family)] =
            root != 0 ? Value{ReferenceName(db, TemplateRootTable(family), root)} : Value{};
      }
      break;
    }
    case KindID::Item:
    case KindID::TemplateItem: {
      const int64_t type = column("DataTypeCode");
      // Lengths and counts are cut to 16 bits and bit fields to 8, the widths the masks give the
      // server's fields.
      settings["length"] = type == kDataTypeString ? Value{column("DataLength") & 0xFFFF} : Value{};
      settings["elements"] =
          column("ArrayFlag") != 0 ? Value{column("ArrayElementCount") & 0xFFFF} : Value{};
      settings["bit-offset"] =
          column("BitField") != 0 ? Value{column("BitOffset") & 0xFF} : Value{};
      settings["bit-count"] = column("BitField") != 0 ? Value{column("BitCount") & 0xFF} : Value{};
      // A conversion or signal counts only when its flag is set and its ID is nonzero.
      settings["conversion"] = column("ConversionFlag") != 0 && column("ConversionID") != 0
                                   ? Value{ReferenceName(db, "Conversions", column("ConversionID"))}
                                   : Value{};
      settings["signal"] =
          column("SimulationFlag") != 0 && column("SimulationSignalID") != 0
              ? Value{ReferenceName(db, "SimulationSignals", column("SimulationSignalID"))}
              : Value{};
      const Value initial = ColumnOf(row, "InitialValue");
      const auto* text = std::get_if<std::string>(&initial);
      // An initial value counts only when its flag is set and the text is not empty.
      settings["initial-value"] =
          column("InitialValueFlag") != 0 && text != nullptr && !text->empty() ? Value{*text}
                                                                               : Value{};
      break;
    }
    case KindID::Template:
      // A template's family is taken from its tree node, so the target must be in the tree.
      settings["family"] = int64_t{tree.Get({target.table, target.id})->family};
      break;
    default: break;
  }
  return settings;
}

// Parses each typed value, then template removals, then additions. The returned names tell
// Validate which settings were typed and which were stored.
std::set<std::string> ApplyEdit(ConfigDatabase&, const Tree& tree, const Kind& kind,
                                const Edit& edit, Settings* settings) {
  std::set<std::string> given;
  for (const auto& [name, text] : edit.values) {
    const Setting* setting = FindSetting(kind, name);
    // A name that is not a setting of the kind comes from the calling code, not from typed input,
    // hence logic_error.
    if (setting == nullptr) throw std::logic_error("unknown setting " + name);
    (*settings)[name] = ParseSetting(*setting, text);
    given.insert(name);
  }
  auto findTemplate = [&](const std::string& name) {
    CheckName(name);
    const TreeNode* root = tree.Child(kTemplatesKey, name);
    if (root == nullptr) throw ConfigError("--template: there is no template named '" + name + "'");
    return root;
  };
  for (const std::string& name : edit.hideTemplates) {
    const TreeNode* root = findTemplate(name);
    const std::string key = "template" + std::to_string(root->family);
    // Removing requires that the holder show that very template in its family's slot.
    if (!IsSet(*settings, key) || !SameName(TextSetting(*settings, key), root->name)) {
      throw ConfigError("--remove-template: it does not show template " + root->name);
    }
    (*settings)[key] = Value{};
    given.insert(key);
  }
  std::set<int> families;
  for (const std::string& name : edit.showTemplates) {
    const TreeNode* root = findTemplate(name);
    // Showing a template replaces whatever its family's slot held. Removals run first, so removing
    // A and showing B of the same family in one edit works, while showing two templates of one
    // family is refused.
    if (!families.insert(root->family).second) {
      throw ConfigError("--template: a device or folder shows one template of each family; " +
                        root->name + " is the second of family " + std::to_string(root->family));
    }
    const std::string key = "template" + std::to_string(root->family);
    (*settings)[key] = root->name;
    given.insert(key);
  }
  return given;
}

// Checks the name, required settings and kind rules, some of which rewrite settings. It then
// checks stored ranges and choices and name clashes. The kind checks run first so that filled-in
// values, such as the default profile or item type, are range-checked too.
void Validate(ConfigDatabase& db, const Tree& tree, const Target& target, const std::string& name,
              const std::set<std::string>& given, Settings* settings) {
  const Kind& kind = *target.kind;
  CheckName(name);
  for (const Setting& setting : kind.settings) {
    if (setting.required && !IsSet(*settings, setting.name)) {
      throw ConfigError("--" + std::string(setting.name) + " is needed for a new " + kind.name);
    }
  }
  switch (kind.id) {
    case KindID::Port: ValidatePort(db, target, given, settings); break;
    case KindID::Device: ValidateDevice(db, tree, target, given, settings); break;
    case KindID::Folder: ValidateHolder(db, tree, target, *settings); break;
    case KindID::Item:
    case KindID::TemplateItem: ValidateItem(db, tree, target, given, settings); break;
    case KindID::Template:
      // A template's family cannot change once it exists, because its rows live in that family's
      // tables.
      if (target.id != 0 && given.contains("family") &&
          IntSetting(*settings, "family") != tree.Get({target.table, target.id})->family) {
        throw ConfigError("--family: a template keeps its family (delete and add it again)");
      }
      break;
    case KindID::Conversion: ValidateConversion(*settings); break;
    case KindID::Signal: ValidateSignal(*settings); break;
    case KindID::LimitAlarm: ValidateLimitAlarm(*settings); break;
    default: break;
  }
  CheckStoredValues(kind, *settings);

  // Global kinds clash within their table, and tree kinds clash with what the server would show
  // below the parent.
  if (IsGlobal(kind.id)) {
    CheckFreeGlobalName(db, target, name);
  } else {
    const NodeKey self{target.table, target.id};
    CheckFreeName(tree, target.parent, name, target.id != 0 ? &self : nullptr);
  }
}

// Builds the full row to write: the mapped columns, Name, and the kind's own columns. Parent links
// are set only when adding, so an edited row keeps its place.
Row Columns(ConfigDatabase& db, const Tree& tree, const Target& target, const std::string& name,
            const Settings& settings) {
  const Kind& kind = *target.kind;
  Row row;
  WriteMapped(db, kind, settings, &row);
  row["Name"] = name;
  const bool adding = target.id == 0;
  const TreeNode* parent = tree.Get(target.parent);

  // Devices write root ID 0 for an unused template, while folders (nullable) write NULL;
  // UseTemplate is -1 only when the named root was found.
  auto templates = [&](bool nullable) {
    for (int family = 1; family <= 2; ++family) {
      const std::string key = "template" + std::to_string(family);
      const std::string suffix = std::to_string(family);
      const int64_t id =
          IsSet(settings, key) ? TemplateRootID(tree, TextSetting(settings, key), family) : 0;
      row["UseTemplate" + suffix] = int64_t{id != 0 ? -1 : 0};
      row["Template" + suffix + "RootID"] = id != 0 || !nullable ? Value{id} : Value{};
    }
  };

  switch (kind.id) {
    case KindID::Port:
      if (adding) {
        row["ParentID"] = int64_t{0};
        row["BranchFlag"] = int64_t{-1};
      }
      break;
    case KindID::Device:
      // An unset profile writes 0, and an unset parameter set writes NULL.
      row["DeviceType"] = IntSetting(settings, "profile");
      row["ParameterSetID"] =
          IsSet(settings, "parameters")
              ? Value{ReferenceID(db, "DeviceParameters", TextSetting(settings, "parameters"),
                                  "parameters")}
              : Value{};
      templates(false);
      if (adding) {
        row["PortID"] = target.parent.id;
        row["BranchFlag"] = int64_t{-1};
      }
      break;
    case KindID::Folder:
      templates(true);
      if (adding) {
        // A folder directly below a device has that device as DeviceID and a NULL parent folder. A
        // deeper folder takes its parent's owner device and points at the parent folder.
        const bool top = parent->type == NodeType::Device;
        row["DeviceID"] = top ? parent->key.id : parent->owner;
        row["ParentFolderID"] = top ? Value{} : Value{parent->key.id};
        row["BranchFlag"] = int64_t{-1};
      }
      break;
    case KindID::Item:
    case KindID::TemplateItem: {
      const int64_t elements = IntSetting(settings, "elements");
      const bool bitField = IsSet(settings, "bit-offset");
      // DataLength is 0 for non-strings, because length is unset for them after ValidateItem.
      row["DataLength"] = IntSetting(settings, "length");
      row["ArrayFlag"] = int64_t{elements != 0 ? -1 : 0};
      row["ArrayDimension1"] = elements;
      row["ArrayElementCount"] = elements;
      row["BitField"] = int64_t{bitField ? -1 : 0};
      row["BitOffset"] = IntSetting(settings, "bit-offset");
      row["BitCount"] = IntSetting(settings, "bit-count");
      // Conversion and signal each write a flag (-1 or 0) and an ID, and the ID is NULL when
      // unset.
      for (const auto& [setting, flag, id, table] :
           {std::tuple{"conversion", "ConversionFlag", "ConversionID", "Conversions"},
            {"signal", "SimulationFlag", "SimulationSignalID", "SimulationSignals"}}) {
        const bool set = IsSet(settings, setting);
        row[flag] = int64_t{set ? -1 : 0};
        row[id] =
            set ? Value{ReferenceID(db, table, TextSetting(settings, setting), setting)} : Value{};
      }
      row["InitialValueFlag"] = int64_t{IsSet(settings, "initial-value") ? -1 : 0};
      // An empty text is written when there is no initial value.
      row["InitialValue"] = TextSetting(settings, "initial-value");
      if (adding) row["ParentID"] = target.parent.id;
      break;
    }
    case KindID::Template:
      if (adding) row["ParentID"] = int64_t{0};
      break;
    case KindID::TemplateFolder:
      if (adding) {
        const bool top = parent->type == NodeType::Template;
        // A top-level template folder stores ParentFolderID 0, where a top-level folder below a
        // device stores NULL.
        row["TemplateRootID"] = top ? parent->key.id : parent->owner;
        row["ParentFolderID"] = top ? int64_t{0} : parent->key.id;
        row["BranchFlag"] = int64_t{-1};
      }
      break;
    default:
      // Global kinds and anything else not listed get ParentID 0 when added.
      if (adding) row["ParentID"] = int64_t{0};
      break;
  }
  return row;
}

// Builds the tree node for a row from the columns just made by Columns, so the tree can take the
// change without reading the row back.
TreeNode NodeOf(const Target& target, const std::string& name, const Row& columns) {
  TreeNode node;
  node.key = {target.table, target.id};
  node.type = NodeTypeOfKind(target.kind->id);
  node.name = name;
  node.parent = target.parent;
  const auto column = [&](const char* name) { return IntOf(ColumnOf(columns, name)); };
  // Template tables are named "Template" plus the family digit, so "Template2DataItems" gives
  // family 2 from the character at index 8.
  if (target.table.rfind("Template", 0) == 0) node.family = target.table[8] - '0';
  if (node.type == NodeType::Folder) node.owner = column("DeviceID");
  if (node.type == NodeType::TemplateFolder) node.owner = column("TemplateRootID");
  if (node.type == NodeType::Device || node.type == NodeType::Folder) {
    for (int family = 1; family <= 2; ++family) {
      const std::string suffix = std::to_string(family);
      // A root counts only when its UseTemplate column is exactly -1, the value Columns writes.
      node.templates[family - 1] = column(("UseTemplate" + suffix).c_str()) == -1
                                       ? column(("Template" + suffix + "RootID").c_str())
                                       : 0;
    }
    node.base = column("TemplateBaseAddress");
  }
  return node;
}

// Lists what refers to a target, described for messages. For a template these are the devices and
// folders that show it. For a global row they are the rows whose ID column holds its ID.
std::vector<std::string> ReferencesTo(ConfigDatabase& db, const Tree& tree, const Target& target) {
  std::vector<std::string> references;
  const std::string& table = target.table;
  if (target.kind->id == KindID::Template) {
    for (const TreeNode* holder : tree.Holders({table, target.id})) {
      references.push_back(Describe(tree, *holder));
    }
    return references;
  }
  std::vector<std::pair<std::string, std::string>> users;  // table, column
  // The plain item tables and both template families' item tables, at root level and inside
  // folders.
  static const char* const kItemTables[] = {"DataItemsRoot",          "DataItems",
                                            "Template1DataItemsRoot", "Template1DataItems",
                                            "Template2DataItemsRoot", "Template2DataItems"};
  const char* column = nullptr;
  // Parameter sets are used by devices, while conversions, signals and alarm definitions are used
  // by all six item tables.
  if (table == "DeviceParameters") users.emplace_back("Devices", "ParameterSetID");
  if (table == "Conversions") column = "ConversionID";
  if (table == "SimulationSignals") column = "SimulationSignalID";
  if (table == "DigitalAlarmDefinitions") column = "DigitalAlarmDefinitionID";
  if (table == "LimitAlarmDefinitions") column = "LimitAlarmDefinitionID";
  if (column != nullptr) {
    for (const char* items : kItemTables) users.emplace_back(items, column);
  }
  for (const auto& [userTable, userColumn] : users) {
    for (const Row& row : db.Query(
             "SELECT [ID] FROM [" + userTable + "] WHERE [" + userColumn + "] = ?", {target.id})) {
      const TreeNode* node = tree.Get({userTable, IntOf(row.at("ID"))});
      // A referring row that has no tree node is named by its table and ID.
      references.push_back(node != nullptr
                               ? Describe(tree, *node)
                               : userTable + " row " + std::to_string(IntOf(row.at("ID"))));
    }
  }
  return references;
}

}  // namespace zvconfig
