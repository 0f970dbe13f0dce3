// The shape of the address space a configuration database makes, read from the thirteen
// address-space tables: which row hangs below which, by the rules the server builds its tree
// with. Ports hang below the root, devices below their port, folders below their device or
// parent folder (a parent folder ID of NULL or 0 means the device), data items below their device
// (DataItemsRoot) or folder (DataItems). Templates form a second space: each root row of
// Template1FoldersRoot or Template2FoldersRoot is a template, with its folders and items below
// it; a device or folder whose "use template" flag is -1 and whose root ID is not 0 shows that
// template's folders and items below itself.
//
// Names compare without regard to case, as the server compares them by default.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/config/configdatabase.h"

namespace zvconfig {

enum class NodeType {
  Root,  // the address space's root
  Port,
  Device,
  Folder,
  Item,       // DataItemsRoot or DataItems
  Templates,  // where the templates hang (not part of the address space)
  Template,
  TemplateFolder,
  TemplateItem,
};

// A row by its table and ID; the root is ("", 0), the template space ("*templates", 0).
struct NodeKey {
  std::string table;
  int64_t id = 0;
  auto operator<=>(const NodeKey&) const = default;
};

extern const NodeKey kRootKey;
extern const NodeKey kTemplatesKey;

struct TreeNode {
  NodeKey key;
  NodeType type = NodeType::Root;
  int family = 0;  // templates and what they hold: 1 or 2
  std::string name;
  NodeKey parent;     // where it hangs
  int64_t owner = 0;  // folders: the owning device; template folders: their template
  // Devices and folders: the template roots they show (0: none) and their base address.
  int64_t templates[2] = {0, 0};
  int64_t base = 0;
};

class Tree {
 public:
  explicit Tree(ConfigDatabase& db);

  const TreeNode* Get(const NodeKey& key) const;
  // The rows below `parent`, in name order.
  std::vector<const TreeNode*> Children(const NodeKey& parent) const;
  // The row below `parent` named `name`; null when there is none.
  const TreeNode* Child(const NodeKey& parent, const std::string& name) const;
  // The dotted path of a row: its item ID, or for templates the template's name and below.
  std::string Path(const NodeKey& key) const;
  // The devices and folders that show the template `root` (a key of a template root table).
  std::vector<const TreeNode*> Holders(const NodeKey& root) const;
  // The template root keys a device or folder shows.
  std::vector<NodeKey> ShownTemplates(const TreeNode& holder) const;
  // Every row of a type, in path order.
  std::vector<const TreeNode*> OfType(NodeType type) const;
  // Rows the server cannot place: their parent (or an ancestor's parent) is missing.
  std::vector<const TreeNode*> Unplaced() const;

  // Keeps the tree in step with rows a change writes or deletes.
  void Put(const TreeNode& node);
  void Remove(const NodeKey& key);

 private:
  std::map<NodeKey, TreeNode> m_Nodes;
  std::map<NodeKey, std::set<NodeKey>> m_Children;
};

// The template root table of a family ("Template1FoldersRoot" or "Template2FoldersRoot").
std::string TemplateRootTable(int family);
std::string TemplateFolderTable(int family);
// Template data items below the root (`inFolder` false) or below a template folder.
std::string TemplateItemTable(int family, bool inFolder);

// Whether two names are the same name for the server.
bool SameName(const std::string& a, const std::string& b);

// The eight items every port shows its line settings with.
extern const char* const kPortLeafNames[8];

}  // namespace zvconfig
