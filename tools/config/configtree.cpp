/*
 * Builds an in-memory copy of the address-space tree from the database and answers lookups on it.
 * The constructor reads each address-space table once, turning every row into a TreeNode keyed by
 * (table, ID) with the key of the row it hangs below. Two maps are kept in step by Put and Remove:
 * m_Nodes holds the nodes by key, and m_Children holds the child keys of each parent key. Name
 * lookups and name ordering go through CompareNames on wide strings. Code that writes or deletes
 * rows calls Put or Remove afterwards so the copy matches the database without reading it again.
 */
#include "tools/config/configtree.h"

#include <algorithm>

#include "platform/com/olestr.h"

namespace zvconfig {

// Neither key is ever stored in m_Nodes, so Get returns null for both. That is where Path stops
// climbing and where Unplaced counts a row as placed.
const NodeKey kRootKey{"", 0};
const NodeKey kTemplatesKey{"*templates", 0};

const char* const kPortLeafNames[8] = {"FileName",    "BaudRate",       "ByteSize",
                                       "OutxCtsFlow", "ParityChecking", "ParityScheme",
                                       "RtsControl",  "StopBits"};

namespace {

int64_t ColumnInt(const Row& row, const std::string& column) {
  return IntOf(ColumnOf(row, column));
}

// A value that is not text, such as NULL or a number, gives an empty name.
std::string TextOf(const Row& row, const char* column) {
  const Value value = ColumnOf(row, column);
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr ? *text : std::string();
}

// The templates a device or folder row shows: only the database's true (-1) counts as "use".
void ReadTemplates(const Row& row, TreeNode* node) {
  // Family 1 fills templates[0] and family 2 fills templates[1]. For example, UseTemplate1 = -1
  // with Template1RootID = 7 gives templates[0] = 7, while UseTemplate1 = 1 gives 0 whatever the
  // root ID is.
  for (int family = 1; family <= 2; ++family) {
    const std::string use = "UseTemplate" + std::to_string(family);
    const std::string root = "Template" + std::to_string(family) + "RootID";
    node->templates[family - 1] = ColumnInt(row, use) == -1 ? ColumnInt(row, root) : 0;
  }
  // The base address is read even when neither template is in use.
  node->base = ColumnInt(row, "TemplateBaseAddress");
}

}  // namespace

std::string TemplateRootTable(int family) {
  return "Template" + std::to_string(family) + "FoldersRoot";
}
std::string TemplateFolderTable(int family) {
  return "Template" + std::to_string(family) + "Folders";
}
// For example, (2, true) gives "Template2DataItems" and (2, false) gives "Template2DataItemsRoot".
std::string TemplateItemTable(int family, bool inFolder) {
  return "Template" + std::to_string(family) + (inFolder ? "DataItems" : "DataItemsRoot");
}

bool SameName(const std::string& a, const std::string& b) {
  return CompareNames(Utf8ToWide(a), Utf8ToWide(b), false) == 0;
}

Tree::Tree(ConfigDatabase& db) {
  // Each call of add runs one query and fills the columns every row has (ID, Name). `place` then
  // sets the parent and any kind-specific fields before Put files the node. The order of the
  // tables does not matter, because m_Children is keyed by the parent key whether or not that
  // parent has been read yet.
  auto add = [&](const std::string& table, NodeType type, int family, const std::string& sql,
                 auto place) {
    for (const Row& row : db.Query(sql)) {
      TreeNode node;
      node.key = {table, ColumnInt(row, "ID")};
      node.type = type;
      node.family = family;
      node.name = TextOf(row, "Name");
      place(row, &node);
      Put(node);
    }
  };

  add("Ports", NodeType::Port, 0, "SELECT [ID], [Name] FROM [Ports]",
      [](const Row&, TreeNode* node) { node->parent = kRootKey; });
  add("Devices", NodeType::Device, 0,
      "SELECT [ID], [PortID], [Name], [UseTemplate1], [Template1RootID], [UseTemplate2], "
      "[Template2RootID], [TemplateBaseAddress] FROM [Devices]",
      [](const Row& row, TreeNode* node) {
        node->parent = {"Ports", ColumnInt(row, "PortID")};
        ReadTemplates(row, node);
      });
  add("Folders", NodeType::Folder, 0,
      "SELECT [ID], [DeviceID], [ParentFolderID], [Name], [UseTemplate1], [Template1RootID], "
      "[UseTemplate2], [Template2RootID], [TemplateBaseAddress] FROM [Folders]",
      [](const Row& row, TreeNode* node) {
        node->owner = ColumnInt(row, "DeviceID");
        const int64_t parentFolder = ColumnInt(row, "ParentFolderID");
        // A folder with DeviceID 4 and ParentFolderID 0 hangs at ("Devices", 4); one with
        // ParentFolderID 9 hangs at ("Folders", 9).
        node->parent =
            parentFolder != 0 ? NodeKey{"Folders", parentFolder} : NodeKey{"Devices", node->owner};
        ReadTemplates(row, node);
      });
  // Both item tables give NodeType::Item. Their keys still differ because the table is part of the
  // key.
  add("DataItemsRoot", NodeType::Item, 0, "SELECT [ID], [ParentID], [Name] FROM [DataItemsRoot]",
      [](const Row& row, TreeNode* node) {
        node->parent = {"Devices", ColumnInt(row, "ParentID")};
      });
  add("DataItems", NodeType::Item, 0, "SELECT [ID], [ParentID], [Name] FROM [DataItems]",
      [](const Row& row, TreeNode* node) {
        node->parent = {"Folders", ColumnInt(row, "ParentID")};
      });

  for (int family = 1; family <= 2; ++family) {
    const std::string roots = TemplateRootTable(family);
    const std::string folders = TemplateFolderTable(family);
    add(roots, NodeType::Template, family, "SELECT [ID], [Name] FROM [" + roots + "]",
        [](const Row&, TreeNode* node) { node->parent = kTemplatesKey; });
    add(folders, NodeType::TemplateFolder, family,
        "SELECT [ID], [TemplateRootID], [ParentFolderID], [Name] FROM [" + folders + "]",
        [&](const Row& row, TreeNode* node) {
          node->owner = ColumnInt(row, "TemplateRootID");
          const int64_t parentFolder = ColumnInt(row, "ParentFolderID");
          node->parent =
              parentFolder != 0 ? NodeKey{folders, parentFolder} : NodeKey{roots, node->owner};
        });
    for (bool inFolder : {false, true}) {
      const std::string items = TemplateItemTable(family, inFolder);
      add(items, NodeType::TemplateItem, family,
          "SELECT [ID], [ParentID], [Name] FROM [" + items + "]",
          [&](const Row& row, TreeNode* node) {
            node->parent = {inFolder ? folders : roots, ColumnInt(row, "ParentID")};
          });
    }
  }
}

// The pointer points into m_Nodes. It stays valid until that key is removed or put again.
const TreeNode* Tree::Get(const NodeKey& key) const {
  const auto found = m_Nodes.find(key);
  return found == m_Nodes.end() ? nullptr : &found->second;
}

std::vector<const TreeNode*> Tree::Children(const NodeKey& parent) const {
  std::vector<const TreeNode*> children;
  const auto found = m_Children.find(parent);
  if (found == m_Children.end()) return children;
  for (const NodeKey& key : found->second) children.push_back(&m_Nodes.at(key));
  // With a stable sort, names that compare equal keep the set's key order (table, then ID).
  std::stable_sort(children.begin(), children.end(), [](const TreeNode* a, const TreeNode* b) {
    return CompareNames(Utf8ToWide(a->name), Utf8ToWide(b->name), false) < 0;
  });
  return children;
}

// This is a linear scan of the parent's children. When two children have the same name, the first
// in key order wins.
const TreeNode* Tree::Child(const NodeKey& parent, const std::string& name) const {
  const auto found = m_Children.find(parent);
  if (found == m_Children.end()) return nullptr;
  for (const NodeKey& key : found->second) {
    const TreeNode& node = m_Nodes.at(key);
    if (SameName(node.name, name)) return &node;
  }
  return nullptr;
}

// The root and template-space names are never added, because those keys are not nodes. A device
// Meter3 on port Line1 gives "Line1.Meter3", and a template item gives "TEMPLATE.FOLDER.ITEM".
std::string Tree::Path(const NodeKey& key) const {
  std::string path;
  const TreeNode* node = Get(key);
  // A loop of parents (a damaged file) stops after as many steps as there are rows.
  for (size_t steps = 0; node != nullptr && steps <= m_Nodes.size(); ++steps) {
    path = path.empty() ? node->name : node->name + "." + path;
    node = Get(node->parent);
  }
  return path;
}

// Every node is scanned. The template's family picks which slot to compare, and only the ID is
// matched, since the slot holds no table name.
std::vector<const TreeNode*> Tree::Holders(const NodeKey& root) const {
  std::vector<const TreeNode*> holders;
  const TreeNode* rootNode = Get(root);
  if (rootNode == nullptr || rootNode->type != NodeType::Template) return holders;
  for (const auto& [key, node] : m_Nodes) {
    if ((node.type == NodeType::Device || node.type == NodeType::Folder) &&
        node.templates[rootNode->family - 1] == root.id) {
      holders.push_back(&node);
    }
  }
  return holders;
}

// Family 1 comes first, then family 2. Each key names a row of that family's root table.
std::vector<NodeKey> Tree::ShownTemplates(const TreeNode& holder) const {
  std::vector<NodeKey> shown;
  for (int family = 1; family <= 2; ++family) {
    if (holder.templates[family - 1] != 0) {
      shown.push_back({TemplateRootTable(family), holder.templates[family - 1]});
    }
  }
  return shown;
}

std::vector<const TreeNode*> Tree::OfType(NodeType type) const {
  std::vector<std::pair<std::string, const TreeNode*>> found;
  for (const auto& [key, node] : m_Nodes) {
    // Each path is built once here, not inside the comparison.
    if (node.type == type) found.emplace_back(Path(key), &node);
  }
  // std::sort is not stable, so rows with paths that compare equal come out in an unspecified
  // order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return CompareNames(Utf8ToWide(a.first), Utf8ToWide(b.first), false) < 0;
  });
  std::vector<const TreeNode*> nodes;
  for (const auto& [path, node] : found) nodes.push_back(node);
  return nodes;
}

// Each row climbs its parents until one is a top key. A null `at` means some key on the way has no
// node. A step count above the node count means the parents form a loop. A row whose own parent is
// a top key is placed without climbing, whatever its type.
std::vector<const TreeNode*> Tree::Unplaced() const {
  std::vector<const TreeNode*> unplaced;
  for (const auto& [key, node] : m_Nodes) {
    const TreeNode* at = &node;
    size_t steps = 0;
    while (at != nullptr && at->parent != kRootKey && at->parent != kTemplatesKey &&
           steps++ <= m_Nodes.size()) {
      at = Get(at->parent);
    }
    if (at == nullptr || steps > m_Nodes.size()) unplaced.push_back(&node);
  }
  return unplaced;
}

void Tree::Put(const TreeNode& node) {
  // Removing first takes a row whose parent changed out of its old parent's child set.
  Remove(node.key);
  m_Nodes[node.key] = node;
  // operator[] creates a child set for a parent key that has no node yet.
  m_Children[node.parent].insert(node.key);
}

// The children of a removed row stay in the tree with a parent key that no longer has a node, so
// Unplaced reports them until they are removed as well.
void Tree::Remove(const NodeKey& key) {
  const auto found = m_Nodes.find(key);
  if (found == m_Nodes.end()) return;
  m_Children[found->second.parent].erase(key);
  m_Nodes.erase(found);
}

}  // namespace zvconfig
