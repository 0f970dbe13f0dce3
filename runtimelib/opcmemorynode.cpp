/*
 * Implements the node tree of the memory address space: a base node with a name, parent, sequence,
 * table name and address space; branches that own named children and a separate list of class
 * instances; folders, the root and class instances; and leaves that answer item properties and
 * hold values. Most getters take the read side of the process-wide tree lock and setters the write
 * side, while the helpers ending in Locked expect the caller to hold it already. AddChild and
 * RemoveChildrenWhere change links under the write lock, then drop it before sending OnAttach to
 * branches, because the tree lock is innermost; removal then locks again to detach subtrees that
 * stayed out. Item IDs come from the chain of parents up to a root, with class instances left out.
 */
#include "runtimelib/opcmemorynode.h"

#include <new>
#include <set>
#include <string>

#include "platform/com/filetime.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opctag.h"

// Explicit instantiation of the data-item template over the light leaf, so all its members are
// instantiated in this translation unit.
template class COPCMemoryDataItemT<COPCMemoryLightLeaf>;

using memorytree::AsBranch;
using memorytree::AsInstance;
using memorytree::JoinItemID;
using memorytree::RawPath;

namespace {

// A name an item ID can reach: not empty, no delimiter.
bool IsReachableName(WStringView name) {
  // Only the first character of kItemIDDelimiter is searched for, the same single character
  // GetDelimiter reports.
  return !name.empty() && name.find(kItemIDDelimiter[0]) == WStringView::npos;
}

// The string is built in a local VARIANT and only then put into *value, so an allocation failure
// returns E_OUTOFMEMORY and leaves the caller's VARIANT as it was.
HRESULT SetBstr(VARIANT* value, WStringView text) {
  VARIANT result;
  VariantInit(&result);
  // SysAllocStringLen copies exactly text.size() characters, so the view needs no terminator.
  result.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
  result.vt = VT_BSTR;
  return ReplaceVariant(value, &result);
}

// The name of a VARTYPE, "VT_ARRAY | VT_R4" for arrays (the "DataTypeStr" property).
WString VarTypeText(VARTYPE type) {
  // A function-local static, built once on first use; only base types are listed.
  static const std::map<VARTYPE, const char16_t*> names = {
      {VT_EMPTY, u"VT_EMPTY"}, {VT_NULL, u"VT_NULL"},     {VT_I2, u"VT_I2"},
      {VT_I4, u"VT_I4"},       {VT_R4, u"VT_R4"},         {VT_R8, u"VT_R8"},
      {VT_CY, u"VT_CY"},       {VT_DATE, u"VT_DATE"},     {VT_BSTR, u"VT_BSTR"},
      {VT_ERROR, u"VT_ERROR"}, {VT_BOOL, u"VT_BOOL"},     {VT_VARIANT, u"VT_VARIANT"},
      {VT_DECIMAL, u"VT_DECIMAL"}, {VT_I1, u"VT_I1"},     {VT_UI1, u"VT_UI1"},
      {VT_UI2, u"VT_UI2"},     {VT_UI4, u"VT_UI4"},       {VT_INT, u"VT_INT"},
      {VT_UINT, u"VT_UINT"},
  };
  // VT_TYPEMASK drops the flag bits, so VT_ARRAY | VT_R4 finds "VT_R4" and the next lines prefix
  // "VT_ARRAY | "; a type missing from the table, such as VT_I8, gives "VT_UNKNOWN".
  auto found = names.find(type & VT_TYPEMASK);
  WString text = found != names.end() ? WString(found->second) : WString(u"VT_UNKNOWN");
  if ((type & VT_ARRAY) != 0) text = u"VT_ARRAY | " + text;
  return text;
}

// The path from the first level below the root down to `node` along its parents; false when the
// parents do not lead to a root (a node of a class, or out of the tree).
bool ParentPathLocked(COPCMemoryNode* node, COPCPosition::Path* path) {
  // The node itself is pushed first and the root never, so the path ends at `node` and starts one
  // level below the root; for the root itself the path is empty and the result true.
  std::vector<COPCMemoryNode*> chain;
  for (COPCMemoryNode* n = node; n != nullptr; n = n->ParentLocked()) {
    if (n->IsRoot()) {
      path->clear();
      // The chain was gathered bottom-up; reversing it gives root → A → B → leaf as [A, B, leaf].
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path->emplace_back((*it)->GetUnknown());
      }
      return true;
    }
    chain.push_back(n);
  }
  // The parents ran out without meeting a root.
  return false;
}

// The path a leaf call was given, or the leaf's parent path when it was given alone; false for
// a leaf given alone that is not in the live tree (a node of a class has one place per instance).
bool LeafPathLocked(COPCMemoryNode* leaf, DWORD count, IUnknown* const* path,
                    COPCPosition::Path* place) {
  // A single-element path is the leaf alone and tells nothing about its place, so only count > 1
  // is taken as given; anything else falls back to the parent chain.
  if (count > 1 && path != nullptr) {
    place->assign(path, path + count);
    return true;
  }
  return ParentPathLocked(leaf, place);
}

}  // namespace

// Joins the names of the path's nodes in order, skipping class instances: [Channel, instance, Tag]
// gives the ID of Channel joined with Tag. An empty path gives an empty ID and S_OK; *itemID is
// written only at the end, so an element that is not a memory node returns E_INVALIDARG with
// *itemID unchanged.
HRESULT BuildItemIDLocked(DWORD count, IUnknown* const* path, WString* itemID) {
  if (itemID == nullptr || (count > 0 && path == nullptr)) return E_POINTER;
  WString text;
  for (DWORD i = 0; i < count; ++i) {
    COPCMemoryNode* node = COPCMemoryNode::FromUnknown(path[i]);
    if (node == nullptr) return E_INVALIDARG;
    if (AsInstance(node) != nullptr) continue;
    text = JoinItemID(text, node->NameLocked());
  }
  *itemID = std::move(text);
  return S_OK;
}

// --- COPCMemoryNode ---

COPCMemoryNode::~COPCMemoryNode() = default;

COPCMemoryNode* COPCMemoryNode::FromUnknown(IUnknown* unknown) {
  // A COM object that is not a memory node casts to null, and callers treat that as a bad
  // argument.
  return unknown == nullptr ? nullptr : dynamic_cast<COPCMemoryNode*>(unknown);
}

HRESULT COPCMemoryNode::GetItemID(WString* itemID) {
  if (itemID == nullptr) return E_POINTER;
  // One read hold covers both the walk up the parents and the name lookups, so a rename or move
  // cannot fall between them; a node not under a root gives E_FAIL.
  CTreeReadLock lock;
  COPCPosition::Path path;
  if (!ParentPathLocked(this, &path)) return E_FAIL;
  const std::vector<IUnknown*> nodes = RawPath(path);
  return BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), itemID);
}

HRESULT COPCMemoryNode::GetName(WString* name) {
  if (name == nullptr) return E_POINTER;
  CTreeReadLock lock;
  *name = m_Name;
  return S_OK;
}

HRESULT COPCMemoryNode::GetParent(IOPCTKMemoryBranch** parent) {
  if (parent == nullptr) return E_POINTER;
  CTreeReadLock lock;
  IOPCTKMemoryBranch* branch = ParentLocked();
  *parent = branch;
  // No parent: S_FALSE with *parent null; otherwise the caller gets its own reference to release.
  if (branch == nullptr) return S_FALSE;
  branch->AddRef();
  return S_OK;
}

// Under a parent, the parent's map is keyed by name, so the key must follow the rename; a class
// instance or a node without a parent only changes m_Name, and AddChild checks the name later.
HRESULT COPCMemoryNode::SetName(WStringView name) {
  CTreeWriteLock lock;
  COPCMemoryBranch* parent = ParentLocked();
  if (parent != nullptr && AsInstance(this) == nullptr) {
    if (!IsReachableName(name)) return E_INVALIDARG;
    auto& children = parent->m_Children;
    auto existing = children.find(name);
    // A rename to the node's own current name finds the node itself and goes on.
    if (existing != children.end() && existing->second.Get() != this) return OPC_E_DUPLICATENAME;
    // Extracting the map node and reinserting it with a new key changes the key without taking the
    // child's entry out of the map's ownership.
    auto handle = children.extract(m_Name);
    ZV_ASSERT(!handle.empty() && handle.mapped().Get() == this);
    if (handle.empty()) return E_UNEXPECTED;
    handle.key() = WString(name);
    children.insert(std::move(handle));
  }
  m_Name = name;
  return S_OK;
}

// Built from public calls that each lock on their own, so removal and addition are separate write
// holds; if AddChild fails, the node is left without a parent and that result is returned.
HRESULT COPCMemoryNode::SetParent(IOPCTKMemoryBranch* parent) {
  ComPtr<IOPCTKMemoryBranch> current;
  (void)GetParent(current.ReleaseAndGetAddressOf());
  if (current.Get() == parent) return S_OK;
  if (current) {
    HRESULT hr = current->RemoveChild(this);
    if (FAILED(hr)) return hr;
  }
  return parent == nullptr ? S_OK : parent->AddChild(this);
}

HRESULT COPCMemoryNode::GetSequence(DWORD* sequence) {
  if (sequence == nullptr) return E_POINTER;
  CTreeReadLock lock;
  *sequence = m_Sequence;
  return S_OK;
}

// The set is a std::set, whose elements never move and are never erased here, so m_TableName stays
// valid for the process; std::less<> lets it be searched with a WStringView.
HRESULT COPCMemoryNode::SetTableName(WStringView tableName) {
  // A handful of table names for every node of a tree: each is kept once for the process.
  static std::set<WString, std::less<>> names;  // guarded by the tree lock; only grows
  CTreeWriteLock lock;
  try {
    auto found = names.find(tableName);
    if (found == names.end()) found = names.emplace(tableName).first;
    m_TableName = &*found;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT COPCMemoryNode::GetTableName(WString* tableName) {
  if (tableName == nullptr) return E_POINTER;
  CTreeReadLock lock;
  if (m_TableName != nullptr) {
    *tableName = *m_TableName;
  } else {
    // A node whose table name was never set reads as empty, with S_OK.
    tableName->clear();
  }
  return S_OK;
}

HRESULT COPCMemoryNode::SetSequence(DWORD sequence) {
  CTreeWriteLock lock;
  m_Sequence = sequence;
  return S_OK;
}

HRESULT COPCMemoryNode::GetAddressSpace(IOPCTKMemoryAS** addressSpace) {
  if (addressSpace == nullptr) return E_POINTER;
  CTreeReadLock lock;
  *addressSpace = m_MemoryAS;
  // Same pattern as GetParent: S_FALSE with null when there is none, otherwise an added reference.
  if (m_MemoryAS == nullptr) return S_FALSE;
  m_MemoryAS->AddRef();
  return S_OK;
}

HRESULT COPCMemoryNode::SetAddressSpace(IOPCTKMemoryAS* addressSpace) {
  CTreeWriteLock lock;
  // RelinkSubtreeLocked fills in only nodes whose address space is still null, so a value set here
  // survives a later link.
  m_MemoryAS = addressSpace;
  return S_OK;
}

// --- COPCMemoryBranch ---

COPCMemoryBranch::~COPCMemoryBranch() {
  // Children that outlive the branch (held elsewhere) must not point at it.
  for (auto& [name, child] : m_Children) {
    // compare_exchange clears the parent only if it still names this branch; a child already
    // linked elsewhere keeps its new parent. `self` is set again each time because a failed
    // exchange overwrites it.
    COPCMemoryBranch* self = this;
    child->m_Parent.compare_exchange_strong(self, nullptr);
  }
  for (auto& instance : m_Instances) {
    COPCMemoryBranch* self = this;
    instance->m_Parent.compare_exchange_strong(self, nullptr);
  }
}

// A branch counts as live only if its topmost ancestor is a root; a subtree out of the tree or
// under a class definition is not, and gets no attach notifications.
bool COPCMemoryBranch::IsLiveLocked() const {
  const COPCMemoryNode* top = this;
  while (top->ParentLocked() != nullptr) top = top->ParentLocked();
  return top->IsRoot();
}

// Class instances go into an unnamed list and other nodes into the name map; the caller has
// already rejected a duplicate name.
void COPCMemoryBranch::LinkLocked(COPCMemoryNode* node, COPCClassBranch* instance) {
  if (instance != nullptr) {
    m_Instances.emplace_back(instance);
  } else {
    m_Children.emplace(node->m_Name, ComPtr<COPCMemoryNode>(node));
  }
  node->m_Parent.store(this);
  // A subtree that left a tree earlier was detached: link it up again below its new place.
  RelinkSubtreeLocked(node, AddressSpaceLocked());
}

// An explicit stack rather than recursion, so a deep subtree cannot overflow the call stack. Every
// descendant's parent link is set again from its branch's containers, and each node without an
// address space takes the new one.
void COPCMemoryBranch::RelinkSubtreeLocked(COPCMemoryNode* node, IOPCTKMemoryAS* addressSpace) {
  if (!node->IsBranch()) {  // a leaf, the most common: nothing below it
    if (node->m_MemoryAS == nullptr) node->m_MemoryAS = addressSpace;
    return;
  }
  std::vector<COPCMemoryNode*> pending{node};
  while (!pending.empty()) {
    COPCMemoryNode* current = pending.back();
    pending.pop_back();
    if (current->m_MemoryAS == nullptr) current->m_MemoryAS = addressSpace;
    COPCMemoryBranch* branch = AsBranch(current);
    if (branch == nullptr) continue;
    for (auto& [name, child] : branch->m_Children) {
      child->m_Parent.store(branch);
      pending.push_back(child.Get());
    }
    for (auto& child : branch->m_Instances) {
      child->m_Parent.store(branch);
      pending.push_back(child.Get());
    }
  }
}

// An instance is removed by identity, the first match only; other nodes by name, which works
// because SetName keeps the key and m_Name in step.
void COPCMemoryBranch::UnlinkLocked(COPCMemoryNode* node) {
  if (COPCClassBranch* instance = AsInstance(node)) {
    for (auto it = m_Instances.begin(); it != m_Instances.end(); ++it) {
      if (it->Get() == instance) {
        m_Instances.erase(it);
        break;
      }
    }
  } else {
    m_Children.erase(node->m_Name);
  }
  node->m_Parent.store(nullptr);
}

// Runs without the tree lock. Only branches are told; a failure is traced and the rest are still
// notified. GetName here takes the read side again, which is allowed because nothing is held.
void COPCMemoryBranch::Notify(const std::vector<ComPtr<COPCMemoryNode>>& nodes, BOOL removal) {
  for (const ComPtr<COPCMemoryNode>& node : nodes) {
    COPCMemoryBranch* branch = AsBranch(node.Get());
    if (branch == nullptr) continue;
    const HRESULT hr = static_cast<IOPCTKMemoryBranch*>(branch)->OnAttach(removal);
    if (FAILED(hr)) {
      WString name;
      (void)node->GetName(&name);
      ZV_TRACE_HR(0, hr, "COPCMemoryBranch: attach notification of \"%s\" failed (removal %d)",
                  WideToUtf8(name).c_str(), removal);
    }
  }
}

HRESULT COPCMemoryBranch::AddChild(IOPCTKMemoryNode* child) {
  COPCMemoryNode* node = COPCMemoryNode::FromUnknown(child);
  if (node == nullptr || node->IsClassInstance() || node->IsRoot()) {
    return E_INVALIDARG;
  }
  // Keeps the node alive until the notification after the lock is released.
  ComPtr<COPCMemoryNode> held(node);
  bool live;
  {
    CTreeWriteLock lock;
    // A node must be taken out of its place first; SetParent removes it before adding.
    if (node->ParentLocked() != nullptr) return E_INVALIDARG;
    // Walking up from this branch: adding A below its own grandchild meets A on the way and is
    // refused, since it would make a cycle.
    for (COPCMemoryNode* n = this; n != nullptr; n = n->ParentLocked()) {
      if (n == node) return E_INVALIDARG;  // the branch itself or one of its ancestors
    }
    if (node->m_ClassRoot) return E_INVALIDARG;
    if (!IsReachableName(node->m_Name)) {
      ZV_TRACE(0, "COPCMemoryBranch::AddChild: invalid name \"%s\"",
               WideToUtf8(node->m_Name).c_str());
      return E_INVALIDARG;
    }
    if (m_Children.count(node->m_Name) != 0) return OPC_E_DUPLICATENAME;
    LinkLocked(node, nullptr);
    // Taken under the same hold as the link, so it matches the tree the node just joined.
    live = IsLiveLocked();
  }
  // Only branches are notified; a failure is traced, the node is in the tree either way.
  if (live && node->IsBranch()) Notify({held}, FALSE);
  return S_OK;
}

// RemoveChildrenWhere gives S_FALSE only when nothing matched, which means the node is not a child
// here.
HRESULT COPCMemoryBranch::RemoveChild(IOPCTKMemoryNode* child) {
  COPCMemoryNode* node = COPCMemoryNode::FromUnknown(child);
  if (node == nullptr) return E_INVALIDARG;
  return RemoveChildrenWhere([node](COPCMemoryNode* candidate) { return candidate == node; }) ==
                 S_FALSE
             ? E_INVALIDARG
             : S_OK;
}

HRESULT COPCMemoryBranch::RemoveAllChildren() {
  (void)RemoveChildrenWhere([](COPCMemoryNode*) { return true; });
  return S_OK;
}

// Three phases: unlink matching nodes under the write lock, notify with no lock held, then lock
// again to detach what stayed out.
HRESULT COPCMemoryBranch::RemoveChildrenWhere(
    const std::function<bool(COPCMemoryNode*)>& remove) {
  std::vector<ComPtr<COPCMemoryNode>> removed;
  bool live;
  {
    CTreeWriteLock lock;
    for (auto& [name, child] : m_Children) {
      // Matches are collected before any unlinking, because UnlinkLocked erases from the very
      // containers being iterated.
      if (remove(child.Get())) removed.push_back(child);
    }
    for (auto& instance : m_Instances) {
      if (remove(instance.Get())) removed.emplace_back(instance.Get());
    }
    for (const ComPtr<COPCMemoryNode>& node : removed) UnlinkLocked(node.Get());
    live = IsLiveLocked();
  }
  if (removed.empty()) return S_FALSE;
  // The nodes are already out of the branch, so other threads no longer find them while the
  // callbacks run.
  if (live) Notify(removed, TRUE);  // a failure is traced; the nodes are out either way
  {
    CTreeWriteLock lock;
    for (const ComPtr<COPCMemoryNode>& node : removed) {
      // Unless it was added somewhere again meanwhile, the subtree leaves its address space.
      if (node->ParentLocked() == nullptr) COPCMemoryAS::DetachLocked(node.Get());
    }
  }
  return S_OK;  // `removed` lets go of the nodes after the lock
}

// Only named children are searched; class instances are never found here. *child is nulled first,
// so S_FALSE leaves it null.
HRESULT COPCMemoryBranch::FindChild(WStringView name, IOPCTKMemoryNode** child) {
  if (child == nullptr) return E_POINTER;
  *child = nullptr;
  CTreeReadLock lock;
  auto found = m_Children.find(name);
  if (found == m_Children.end()) return S_FALSE;
  *child = found->second.Get();
  (*child)->AddRef();
  return S_OK;
}

HRESULT COPCMemoryBranch::GetChildren(DWORD filter,
                                      std::vector<ComPtr<IOPCTKMemoryNode>>* children) {
  if (children == nullptr) return E_POINTER;
  // A filter with none of the browse bits is rejected rather than giving an empty list.
  if ((filter & OPCTK_BROWSE_ALL) == 0) return E_INVALIDARG;
  children->clear();
  CTreeReadLock lock;
  for (auto& [name, child] : m_Children) {
    const bool branch = AsBranch(child.Get()) != nullptr;
    if ((filter & (branch ? OPCTK_BROWSE_BRANCHES : OPCTK_BROWSE_LEAVES)) != 0) {
      children->emplace_back(child.Get());
    }
  }
  if ((filter & OPCTK_BROWSE_BRANCHES) != 0) {
    // Class instances count as branches and come after the named children.
    for (auto& instance : m_Instances) children->emplace_back(instance.Get());
  }
  return S_OK;
}

HRESULT COPCMemoryBranch::SetBranchFlag(BOOL flag) {
  CTreeWriteLock lock;
  m_BranchFlag = flag;
  return S_OK;
}

HRESULT COPCMemoryBranch::GetBranchFlag(BOOL* flag) {
  if (flag == nullptr) return E_POINTER;
  CTreeReadLock lock;
  *flag = m_BranchFlag;
  return S_OK;
}

HRESULT COPCMemoryBranch::GetDelimiter(WString* delimiter) {
  if (delimiter == nullptr) return E_POINTER;
  // One character: assigned as such, which GCC 12 does not misread as an overlapping copy.
  delimiter->assign(1, kItemIDDelimiter[0]);
  return S_OK;
}

// The branch children are copied under the read lock and told without it, so their OnAttach may
// take other locks. Every child is still called after a failure; the first failure is returned.
HRESULT COPCMemoryBranch::OnAttach(BOOL removal) {
  std::vector<ComPtr<COPCMemoryNode>> branches;
  {
    CTreeReadLock lock;
    for (auto& [name, child] : m_Children) {
      if (AsBranch(child.Get()) != nullptr) branches.push_back(child);
    }
    for (auto& instance : m_Instances) branches.emplace_back(instance.Get());
  }
  HRESULT first = S_OK;
  for (const ComPtr<COPCMemoryNode>& node : branches) {
    const HRESULT hr = static_cast<IOPCTKMemoryBranch*>(AsBranch(node.Get()))->OnAttach(removal);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

// --- Folders, root, class instances ---

HRESULT COPCMemoryFolder::SetBrowsable(BOOL browsable) {
  CTreeWriteLock lock;
  m_Browsable = browsable ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCMemoryFolder::GetBrowsable(BOOL* browsable) {
  if (browsable == nullptr) return E_POINTER;
  CTreeReadLock lock;
  *browsable = m_Browsable;
  return S_OK;
}

// Removes every child except internal counter folders; whether anything was removed is ignored.
HRESULT COPCMemoryRoot::Clear() {
  (void)RemoveChildrenWhere([](COPCMemoryNode* node) {
    return dynamic_cast<COPCInternalCounterFolder*>(node) == nullptr;
  });
  return S_OK;
}

COPCClassBranch::COPCClassBranch(WStringView className, DWORD classID)
    : m_ClassName(className), m_ClassID(classID) {
  AddKind(kInstanceKind);
  // The instance's name is its class's, for traces; item IDs leave instances out.
  (void)SetName(className);
}

HRESULT COPCClassBranch::GetClassName(WString* className) {
  if (className == nullptr) return E_POINTER;
  *className = m_ClassName;
  return S_OK;
}

HRESULT COPCClassBranch::GetClassID(DWORD* classID) {
  if (classID == nullptr) return E_POINTER;
  *classID = m_ClassID;
  return S_OK;
}

// Looks up the class definition by name and ID in the node's address space; S_FALSE when the node
// has none, it is not a COPCMemoryAS, or no class matches.
HRESULT COPCClassBranch::GetClassRoot(IOPCTKMemoryBranch** root) {
  if (root == nullptr) return E_POINTER;
  *root = nullptr;
  CTreeReadLock lock;
  auto* memoryAS = dynamic_cast<COPCMemoryAS*>(AddressSpaceLocked());
  COPCMemoryBranch* found =
      memoryAS == nullptr ? nullptr : memoryAS->FindClassLocked(m_ClassName, m_ClassID);
  if (found == nullptr) return S_FALSE;
  *root = found;
  (*root)->AddRef();
  return S_OK;
}

// Children cannot be added to a class instance through this call.
HRESULT COPCClassBranch::AddChild(IOPCTKMemoryNode*) { return E_FAIL; }

// --- Leaves ---

HRESULT COPCMemoryLightLeaf::GetCanonicalType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = VT_EMPTY;
  return S_OK;
}

HRESULT COPCMemoryLightLeaf::GetDeviceType(VARTYPE* type) { return GetCanonicalType(type); }

HRESULT COPCMemoryLightLeaf::GetAccessRights(DWORD* rights) {
  if (rights == nullptr) return E_POINTER;
  *rights = OPC_READABLE;
  return S_OK;
}

HRESULT COPCMemoryLightLeaf::GetEUInfo(DWORD* euType, VARIANT* euInfo) {
  if (euType == nullptr || euInfo == nullptr) return E_POINTER;
  *euType = OPC_NOENUM;
  // euInfo is cleared, leaving it VT_EMPTY.
  return VariantClear(euInfo);
}

HRESULT COPCMemoryLightLeaf::HasProperty(DWORD propertyId) {
  switch (propertyId) {
    case OPCTK_PROPERTY_DATATYPE:
    case OPC_PROPERTY_VALUE:
    case OPC_PROPERTY_QUALITY:
    case OPC_PROPERTY_TIMESTAMP:
    case OPCTK_PROPERTY_ACCESS_RIGHTS:
    case OPCTK_PROPERTY_SCAN_RATE:
    case OPCTK_PROPERTY_ITEM_ID:
    case OPCTK_PROPERTY_NAME:
    case OPCTK_PROPERTY_USAGE_COUNT:
    case OPCTK_PROPERTY_DATATYPE_STRING:
    case OPCTK_PROPERTY_DATA_EXPIRED:
      return S_OK;
    // The EU properties follow what GetEUInfo reports; the light leaf's own gives OPC_NOENUM, so
    // they are absent (S_FALSE).
    case OPCTK_PROPERTY_EU_TYPE:
    case OPCTK_PROPERTY_EU_INFO: {
      DWORD euType = OPC_NOENUM;
      ComVariant euInfo;
      const HRESULT hr = GetEUInfo(&euType, euInfo.GetAddress());
      if (FAILED(hr)) return hr;
      return euType != OPC_NOENUM ? S_OK : S_FALSE;
    }
    default:
      return S_FALSE;
  }
}

HRESULT COPCMemoryLightLeaf::GetPropertyValue(DWORD count, IUnknown* const* path,
                                              DWORD propertyId, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  // The HasProperty check comes first: an unsupported ID gives OPC_E_INVALID_PID, and a failed
  // check is passed on.
  const HRESULT has = HasProperty(propertyId);
  if (FAILED(has)) return has;
  if (has != S_OK) return OPC_E_INVALID_PID;
  switch (propertyId) {
    case OPCTK_PROPERTY_DATATYPE:
    case OPCTK_PROPERTY_DATATYPE_STRING: {
      VARTYPE type = VT_EMPTY;
      HRESULT hr = GetCanonicalType(&type);
      if (FAILED(hr)) return hr;
      // The string form returns here, before value is cleared; SetBstr replaces it as a whole.
      if (propertyId == OPCTK_PROPERTY_DATATYPE_STRING) return SetBstr(value, VarTypeText(type));
      hr = VariantClear(value);
      if (FAILED(hr)) return hr;
      value->vt = VT_I2;
      // The 16-bit VARTYPE is carried bit for bit in iVal.
      value->iVal = static_cast<SHORT>(type);
      return S_OK;
    }
    case OPCTK_PROPERTY_ACCESS_RIGHTS: {
      DWORD rights = 0;
      HRESULT hr = GetAccessRights(&rights);
      // value is cleared only after the getter succeeded, so a failing getter leaves it untouched.
      if (SUCCEEDED(hr)) hr = VariantClear(value);
      if (FAILED(hr)) return hr;
      value->vt = VT_I4;
      value->lVal = static_cast<LONG>(rights);
      return S_OK;
    }
    case OPCTK_PROPERTY_EU_TYPE:
    case OPCTK_PROPERTY_EU_INFO: {
      DWORD euType = OPC_NOENUM;
      ComVariant euInfo;
      HRESULT hr = GetEUInfo(&euType, euInfo.GetAddress());
      if (SUCCEEDED(hr)) hr = VariantClear(value);
      if (FAILED(hr)) return hr;
      if (propertyId == OPCTK_PROPERTY_EU_INFO) {
        *value = euInfo.Detach();
      } else {
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(euType);
      }
      return S_OK;
    }
    case OPCTK_PROPERTY_ITEM_ID:
    case OPCTK_PROPERTY_NAME: {
      WString text;
      {
        CTreeReadLock lock;
        if (propertyId == OPCTK_PROPERTY_NAME) {
          text = NameLocked();
        } else {
          COPCPosition::Path place;
          // A given path wins, so a leaf of a class, reachable only through an instance, gets the
          // ID of the place it was reached at.
          if (!LeafPathLocked(this, count, path, &place)) return E_FAIL;
          const std::vector<IUnknown*> nodes = RawPath(place);
          HRESULT hr =
              BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), &text);
          if (FAILED(hr)) return hr;
        }
      }
      // The BSTR is allocated after the read hold ends.
      return SetBstr(value, text);
    }
    case OPC_PROPERTY_VALUE:
    case OPC_PROPERTY_QUALITY:
    case OPC_PROPERTY_TIMESTAMP:
    case OPCTK_PROPERTY_SCAN_RATE:
    case OPCTK_PROPERTY_USAGE_COUNT:
    case OPCTK_PROPERTY_DATA_EXPIRED:
      return E_FAIL;  // the tag's and the component's to answer
    default:
      return OPC_E_INVALID_PID;  // a derived leaf that claims more answers it itself
  }
}

HRESULT COPCMemoryLightLeaf::GetChannelName(DWORD count, IUnknown* const* path, WString* name) {
  if (name == nullptr) return E_POINTER;
  // Cleared first, so every S_FALSE returns an empty name.
  name->clear();
  CTreeReadLock lock;
  COPCPosition::Path place;
  if (!LeafPathLocked(this, count, path, &place)) return S_FALSE;
  // The first named node of the path; a leaf directly below the root (or out of the tree) has
  // no channel name of its own.
  for (size_t i = 0; i + 1 < place.size(); ++i) {
    COPCMemoryNode* node = COPCMemoryNode::FromUnknown(place[i].Get());
    if (node == nullptr || AsInstance(node) != nullptr) continue;
    *name = node->NameLocked();
    return S_OK;
  }
  return S_FALSE;
}

// The light leaf holds no value to read or write.
HRESULT COPCMemoryLightLeaf::ReadValue(DWORD, IUnknown* const*, FILETIME*, WORD*, VARIANT*) {
  return OPC_E_INVALID_PID;
}

HRESULT COPCMemoryLightLeaf::WriteValue(DWORD, IUnknown* const*, const VARIANT*) {
  return OPC_E_INVALID_PID;
}

HRESULT COPCMemoryLeaf::SetCanonicalType(VARTYPE type) {
  // Checked before the lock, so a bad type never takes a write hold.
  if (!IsValidVariantType(type)) return E_INVALIDARG;
  CTreeWriteLock lock;
  m_CanonicalType = type;
  return S_OK;
}

HRESULT COPCMemoryLeaf::SetAccessRights(DWORD rights) {
  // Any bit other than readable or writeable gives E_INVALIDARG.
  if ((rights & ~(OPC_READABLE | OPC_WRITEABLE)) != 0) return E_INVALIDARG;
  CTreeWriteLock lock;
  m_AccessRights = rights;
  return S_OK;
}

HRESULT COPCMemoryLeaf::SetValue(const VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  // The copy is made before the write hold, keeping it short.
  ComVariant copy;
  HRESULT hr = copy.CopyFrom(*value);
  if (FAILED(hr)) return hr;
  CTreeWriteLock lock;
  // The first value fixes the type only while none was set; a later value of another VARTYPE is
  // stored as it is, without conversion.
  if (m_CanonicalType == VT_EMPTY) m_CanonicalType = value->vt;
  std::swap(m_Value, copy);  // the old value is cleared after the lock
  m_TimeStamp = FileTimeNow();
  return S_OK;
}

HRESULT COPCMemoryLeaf::GetCanonicalType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  CTreeReadLock lock;
  *type = m_CanonicalType;
  return S_OK;
}

HRESULT COPCMemoryLeaf::GetAccessRights(DWORD* rights) {
  if (rights == nullptr) return E_POINTER;
  CTreeReadLock lock;
  *rights = m_AccessRights;
  return S_OK;
}

HRESULT COPCMemoryLeaf::ReadValue(DWORD, IUnknown* const*, FILETIME* timeStamp, WORD* quality,
                                  VARIANT* value) {
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  // The read hold keeps a concurrent write from swapping m_Value during the copy; the path is
  // ignored and the quality is always good.
  CTreeReadLock lock;
  HRESULT hr = VariantCopy(value, &m_Value.Get());
  if (FAILED(hr)) return hr;
  *quality = OPC_QUALITY_GOOD;
  *timeStamp = m_TimeStamp;
  return S_OK;
}

HRESULT COPCMemoryLeaf::WriteValue(DWORD, IUnknown* const*, const VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VARTYPE type;
  {
    // Rights and type are read under a short read hold; the conversion runs with no lock, and the
    // store takes the write side separately.
    CTreeReadLock lock;
    if ((m_AccessRights & OPC_WRITEABLE) == 0) return OPC_E_BADRIGHTS;
    type = m_CanonicalType;
  }
  ComVariant converted;
  // No conversion when the type is unset or already matches; otherwise VariantChangeType turns,
  // say, a VT_I4 written to a VT_R8 leaf into VT_R8, and a failed conversion returns its error
  // with the stored value unchanged.
  HRESULT hr = type == VT_EMPTY || type == value->vt
                   ? converted.CopyFrom(*value)
                   : VariantChangeType(converted.GetAddress(), value, 0, type);
  if (FAILED(hr)) return hr;
  CTreeWriteLock lock;
  std::swap(m_Value, converted);
  m_TimeStamp = FileTimeNow();
  return S_OK;
}

// The counter leaves report VT_R8 without taking the lock.
HRESULT COPCInternalCounterLeaf::GetCanonicalType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = VT_R8;
  return S_OK;
}
