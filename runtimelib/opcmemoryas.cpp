/*
 * Holds the memory address space: one root tree of branches and leaves, plus a registry of class
 * trees keyed by class name and ID. A class-instance branch shows the children of its registered
 * class tree as if they hung in its place. Item IDs are split at the delimiter and resolved one
 * name at a time, through branches and the class trees their instances show, into a path of nodes
 * that may end in a property short name. Browsing, item properties and tag creation all build on
 * that resolution under the tree read lock, while tree changes take the write lock and let
 * released objects go only after the lock is dropped. Created and adopted tags are recorded by
 * item ID with a creation number, so that FollowTags can later delete tags whose IDs no longer
 * resolve to the same nodes and refresh those whose nodes were reapplied.
 */
#include "runtimelib/opcmemoryas.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/com/taskmem.h"
#include "platform/trace/counters.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcchannel.h"
#include "runtimelib/opcconfiguration.h"
#include "runtimelib/opcmemorytag.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

using memorytree::AsBranch;
using memorytree::AsInstance;
using memorytree::JoinItemID;
using memorytree::RawPath;

namespace {

// Class instances inside class trees are followed this deep, so that a class that shows itself
// (directly or through another) ends instead of recursing for ever.
constexpr int kMaxInstanceDepth = 8;

// Null for branches and bare nodes, so callers use it to tell a leaf from anything else.
IOPCTKMemoryLeaf* AsLeaf(COPCMemoryNode* node) { return dynamic_cast<IOPCTKMemoryLeaf*>(node); }
// True only for a class-instance branch; used to skip instances when going up and to count how
// many instances a path passes through.
bool IsInstance(IUnknown* element) {
  return AsInstance(COPCMemoryNode::FromUnknown(element)) != nullptr;
}

// Properties with item IDs of their own (all but 1 to 6).
bool HasOwnItemID(DWORD propertyId) {
  // A leaf's name followed by the short name of one of the excluded properties does not resolve,
  // and such properties are never listed as property nodes.
  return propertyId < OPCTK_PROPERTY_DATATYPE || propertyId > OPCTK_PROPERTY_SCAN_RATE;
}

// Returns a new path and leaves both inputs as they are: path [A, B] and steps [I, X] give [A, B,
// I, X].
COPCPosition::Path Extend(const COPCPosition::Path& path, const COPCPosition::Path& steps) {
  COPCPosition::Path extended(path);
  extended.insert(extended.end(), steps.begin(), steps.end());
  return extended;
}

}  // namespace

// --- COPCMemoryAS: the tree and the class registry ---

HRESULT COPCMemoryAS::FinalConstruct() {
  // The root is made before any lock is taken; only its link back to this address space is set
  // under the tree write lock.
  HRESULT hr = CreateComObject(&m_Root);
  if (FAILED(hr)) return hr;
  CTreeWriteLock lock;
  m_Root->m_MemoryAS = this;
  return S_OK;
}

// Every node still referenced from elsewhere is cut off from this address space before the tree
// and the class trees are released.
COPCMemoryAS::~COPCMemoryAS() {
  // Receives the class trees from the registry so that their final releases run outside the lock.
  std::map<ClassKey, ComPtr<COPCMemoryBranch>> classes;
  {
    CTreeWriteLock lock;
    // m_Root can be null here when FinalConstruct failed before creating it.
    if (m_Root) DetachLocked(m_Root.Get());
    for (auto& [key, root] : m_Classes) DetachLocked(root.Get());
    classes.swap(m_Classes);
  }
  // The class trees go here and the tree with m_Root, after the lock.
}

// Walks the subtree with an explicit stack instead of recursion, so a deep tree does not deepen
// the call stack. Every node below loses its address space, and every child and instance loses its
// parent link, but the starting node keeps its own parent. Ownership does not change: branches
// still hold their children and instances. The tree write lock must be held.
void COPCMemoryAS::DetachLocked(COPCMemoryNode* node) {
  node->m_ClassRoot = false;  // a class root leaves the registry this way
  std::vector<COPCMemoryNode*> pending{node};
  while (!pending.empty()) {
    COPCMemoryNode* current = pending.back();
    pending.pop_back();
    current->m_MemoryAS = nullptr;
    COPCMemoryBranch* branch = AsBranch(current);
    if (branch == nullptr) continue;
    for (auto& [name, child] : branch->m_Children) {
      child->m_Parent.store(nullptr);
      pending.push_back(child.Get());
    }
    for (auto& instance : branch->m_Instances) {
      instance->m_Parent.store(nullptr);
      pending.push_back(instance.Get());
    }
  }
}

// The returned pointer is owned by the registry and stays valid only while the lock is held and
// the registration stands.
COPCMemoryBranch* COPCMemoryAS::FindClassLocked(WStringView className, DWORD classID) const {
  auto found = m_Classes.find(ClassKey{WString(className), classID});
  return found == m_Classes.end() ? nullptr : found->second.Get();
}

bool COPCMemoryAS::IsClassRootLocked(const COPCMemoryNode* node) const {
  return node->IsClassRootLocked();
}

// m_Root is set by FinalConstruct; the added reference belongs to the caller.
HRESULT COPCMemoryAS::GetRoot(IOPCTKMemoryBranch** root) {
  if (root == nullptr) return E_POINTER;
  *root = m_Root.Get();
  (*root)->AddRef();
  return S_OK;
}

// Only a free, plain branch can become a class tree: not an instance, not the root, without a
// parent and not already registered under any key. Registering under a key that is taken replaces
// the old tree, which is detached here and released when previous goes out of scope after the
// lock. Because of the class-root check, the replaced tree can never be branch itself.
HRESULT COPCMemoryAS::RegisterClass(WStringView className, DWORD classID,
                                    IOPCTKMemoryBranch* root) {
  COPCMemoryBranch* branch = AsBranch(COPCMemoryNode::FromUnknown(root));
  if (branch == nullptr || branch->IsClassInstance() || branch->IsRoot()) {
    return E_INVALIDARG;
  }
  ComPtr<COPCMemoryBranch> previous;
  {
    CTreeWriteLock lock;
    if (branch->ParentLocked() != nullptr || IsClassRootLocked(branch)) return E_INVALIDARG;
    // operator[] makes an empty slot when the key is new, so the swap below then leaves previous
    // null.
    ComPtr<COPCMemoryBranch>& slot = m_Classes[ClassKey{WString(className), classID}];
    previous.Swap(slot);
    slot = branch;
    if (previous) DetachLocked(previous.Get());
    branch->m_ClassRoot = true;
    // Points every node of the new class tree at this address space.
    COPCMemoryBranch::RelinkSubtreeLocked(branch, this);
  }
  return S_OK;  // the replaced class tree goes after the lock
}

// Instances of the class stay where they are; with no registered tree they show nothing, because
// resolution and listing skip an instance whose class is not found.
HRESULT COPCMemoryAS::UnregisterClass(WStringView className, DWORD classID) {
  ComPtr<COPCMemoryBranch> previous;
  {
    CTreeWriteLock lock;
    auto found = m_Classes.find(ClassKey{WString(className), classID});
    if (found == m_Classes.end()) return E_INVALIDARG;
    // The tree is taken out of the map before the erase, so that its release happens after the
    // lock and not inside the erase.
    previous.Swap(found->second);
    m_Classes.erase(found);
    DetachLocked(previous.Get());
  }
  return S_OK;
}

// An unregistered class is not an error: the answer is S_FALSE with *root null.
HRESULT COPCMemoryAS::FindClass(WStringView className, DWORD classID,
                                IOPCTKMemoryBranch** root) {
  if (root == nullptr) return E_POINTER;
  *root = nullptr;
  CTreeReadLock lock;
  COPCMemoryBranch* found = FindClassLocked(className, classID);
  if (found == nullptr) return S_FALSE;
  *root = found;
  (*root)->AddRef();
  return S_OK;
}

// The parent must be a plain branch, since an instance cannot hold instances of its own. The new
// instance is made before the lock so that no allocation happens under it. If the parent already
// has an instance of the same name and ID, that one is handed back with S_FALSE and the new object
// is dropped. instance may be null when the caller does not want the result.
HRESULT COPCMemoryAS::AttachClass(IOPCTKMemoryBranch* parent, WStringView className,
                                  DWORD classID, IOPCTKClassBranch** instance) {
  if (instance != nullptr) *instance = nullptr;
  COPCMemoryBranch* branch = AsBranch(COPCMemoryNode::FromUnknown(parent));
  if (branch == nullptr || AsInstance(branch) != nullptr) return E_INVALIDARG;
  ComPtr<COPCClassBranch> created;
  HRESULT hr = CreateComObject(&created, className, classID);
  if (FAILED(hr)) return hr;
  bool live;
  {
    CTreeWriteLock lock;
    for (const ComPtr<COPCClassBranch>& existing : branch->m_Instances) {
      if (existing->ClassNameLocked() == className && existing->ClassIDLocked() == classID) {
        if (instance != nullptr) {
          *instance = existing.Get();
          (*instance)->AddRef();
        }
        return S_FALSE;
      }
    }
    created->m_MemoryAS = this;
    branch->LinkLocked(created.Get(), created.Get());
    // Taken under the lock so that Notify, which runs after the lock is dropped, fires only when
    // the parent was in a live tree at link time.
    live = branch->IsLiveLocked();
  }
  if (live) COPCMemoryBranch::Notify({ComPtr<COPCMemoryNode>(created.Get())}, FALSE);
  if (instance != nullptr) {
    *instance = created.Get();
    (*instance)->AddRef();
  }
  return S_OK;
}

// A class root has no parent, so it can only be removed by unregistering it. The registry is
// searched under the read lock, which must be dropped before UnregisterClass takes the write lock.
// If the class is unregistered between the two, UnregisterClass returns E_INVALIDARG. Any other
// node goes through its parent's RemoveChild, and a node without a parent is refused.
HRESULT COPCMemoryAS::RemoveNode(IOPCTKMemoryNode* node) {
  COPCMemoryNode* target = COPCMemoryNode::FromUnknown(node);
  if (target == nullptr || target == m_Root.Get()) return E_INVALIDARG;
  WString className;
  DWORD classID = 0;
  bool isClass = false;
  {
    CTreeReadLock lock;
    for (const auto& [key, root] : m_Classes) {
      if (root.Get() == target) {
        className = key.name;
        classID = key.id;
        isClass = true;
        break;
      }
    }
  }
  if (isClass) return UnregisterClass(className, classID);
  ComPtr<IOPCTKMemoryBranch> parent;
  (void)target->GetParent(parent.ReleaseAndGetAddressOf());
  if (!parent) return E_INVALIDARG;
  return parent->RemoveChild(node);
}

// Only a node path is given back; an ID that ends in a property name fails even though it
// resolves.
HRESULT COPCMemoryAS::ResolvePath(WStringView itemID, COPCPosition::Path* path) {
  if (path == nullptr) return E_POINTER;
  CTreeReadLock lock;
  Resolution resolution;
  HRESULT hr = ResolveLocked(itemID, &resolution);
  if (FAILED(hr)) return hr;
  if (resolution.propertyId != 0) return OPC_E_UNKNOWNITEMID;  // a property is not a node
  *path = std::move(resolution.path);
  return S_OK;
}

// The new counter folder is filled completely before it replaces the old one, so a failure while
// building leaves the old folder in place. Two counters whose names differ only where the
// delimiter was replaced map to the same name; the second then gets OPC_E_DUPLICATENAME and is
// traced and left out.
HRESULT COPCMemoryAS::BuildCounterBranch(BOOL browsable) {
  ComPtr<COPCInternalCounterFolder> folder;
  HRESULT hr = CreateComObject(&folder);
  if (FAILED(hr)) return hr;
  (void)folder->SetName(kCounterBranchName);
  (void)folder->SetAddressSpace(this);
  (void)folder->SetBrowsable(browsable);
  for (const auto& [counterName, value] : SnapshotProcessCounters()) {
    // A counter name that holds the delimiter could not be reached: it becomes "_".
    WString name = Utf8ToWide(counterName);
    for (char16_t& c : name) {
      if (c == kItemIDDelimiter[0]) c = u'_';
    }
    ComPtr<COPCInternalCounterLeaf> leaf;
    // Each leaf is bound to the process counter of the original, unconverted name.
    hr = CreateComObject(&leaf, GetProcessCounter(counterName));
    if (FAILED(hr)) return hr;
    (void)leaf->SetName(name);
    (void)leaf->SetAddressSpace(this);
    hr = folder->AddChild(leaf.Get());
    if (hr == OPC_E_DUPLICATENAME || hr == E_INVALIDARG) {
      ZV_TRACE(1, "COPCMemoryAS::BuildCounterBranch: counter \"%s\" left out", counterName.c_str());
      continue;
    }
    if (FAILED(hr)) return hr;
  }
  (void)m_Root->RemoveChildrenWhere([](COPCMemoryNode* node) {
    return dynamic_cast<COPCInternalCounterFolder*>(node) != nullptr;
  });
  hr = m_Root->AddChild(folder.Get());
  if (FAILED(hr)) ZV_TRACE_HR(0, hr, "COPCMemoryAS::BuildCounterBranch: AddChild failed");
  return hr;
}

// --- Loading from the configuration database ---

HRESULT COPCMemoryAS::SetConfiguration(IOPCTKConfiguration* configuration) {
  // Takes a reference here, outside the lock. A null configuration is allowed and clears the one
  // held.
  ComPtr<IOPCTKConfiguration> held(configuration);
  {
    CWriteLock lock(m_ConfigurationLock);
    m_Configuration.Swap(held);
  }
  return S_OK;  // the previous configuration is released here, after the lock
}

// S_FALSE with a null result when no configuration is set.
HRESULT COPCMemoryAS::GetConfiguration(IOPCTKConfiguration** configuration) {
  if (configuration == nullptr) return E_POINTER;
  CReadLock lock(m_ConfigurationLock);
  (void)m_Configuration.CopyTo(configuration);
  return m_Configuration ? S_OK : S_FALSE;
}

// Shares the configuration lock so that Load reads the configuration and this flag as one
// consistent pair.
HRESULT COPCMemoryAS::SetChangesOnly(BOOL changesOnly) {
  CWriteLock lock(m_ConfigurationLock);
  m_ChangesOnly = changesOnly;
  return S_OK;
}

HRESULT COPCMemoryAS::GetChangesOnly(BOOL* changesOnly) {
  if (changesOnly == nullptr) return E_POINTER;
  CReadLock lock(m_ConfigurationLock);
  *changesOnly = m_ChangesOnly;
  return S_OK;
}

// Fails with E_UNEXPECTED when there is no configuration or the configuration has no component;
// otherwise the component's scanner answers.
HRESULT COPCMemoryAS::GetScanner(IOPCTKScanner** scanner) {
  if (scanner == nullptr) return E_POINTER;
  *scanner = nullptr;
  ComPtr<IOPCTKConfiguration> configuration;
  if (GetConfiguration(configuration.ReleaseAndGetAddressOf()) != S_OK) return E_UNEXPECTED;
  ComPtr<IOPCTKComponent> component;
  if (configuration->GetComponent(component.ReleaseAndGetAddressOf()) != S_OK) {
    return E_UNEXPECTED;
  }
  return component->GetScanner(scanner);
}

HRESULT COPCMemoryAS::Initialize() { return S_OK; }

// The configuration and the flag are copied under the read lock; the copy keeps the configuration
// alive while the source is opened and read without any lock held, even if SetConfiguration
// replaces it meanwhile.
HRESULT COPCMemoryAS::Load(DWORD sourceKind, WStringView fileName, LONG configurationSequence) {
  ComPtr<IOPCTKConfiguration> configuration;
  BOOL changesOnly;
  {
    CReadLock lock(m_ConfigurationLock);
    configuration = m_Configuration;
    changesOnly = m_ChangesOnly;
  }
  if (!configuration) return E_UNEXPECTED;
  CDataSource source;
  const HRESULT hr = configuration->OpenDataSource(sourceKind, fileName, &source);
  if (FAILED(hr)) return hr;
  return DBExchange(source, OPCTK_DBEXCHANGE_READ, configurationSequence, changesOnly);
}

// The answer depends only on whether the direction passes CheckDBExchangeDirection.
HRESULT COPCMemoryAS::DBExchange(const CDataSource&, DWORD direction, LONG, BOOL) {
  return CheckDBExchangeDirection(direction);
}

// --- Resolution ---

bool COPCMemoryAS::FindVisibleChildLocked(COPCMemoryBranch* branch, WStringView name,
                                          COPCPosition::Path* steps, int depth) const {
  auto found = branch->m_Children.find(name);
  if (found != branch->m_Children.end()) {
    steps->emplace_back(found->second->GetUnknown());
    return true;
  }
  if (depth >= kMaxInstanceDepth) return false;
  for (const ComPtr<COPCClassBranch>& instance : branch->m_Instances) {
    COPCMemoryBranch* root =
        FindClassLocked(instance->ClassNameLocked(), instance->ClassIDLocked());
    if (root == nullptr) continue;
    const size_t mark = steps->size();
    steps->emplace_back(instance->GetUnknown());
    if (FindVisibleChildLocked(root, name, steps, depth + 1)) return true;
    steps->resize(mark);
  }
  return false;
}

// Follows the same order and depth limit as FindVisibleChildLocked, so listing and resolution
// agree on which node a name stands for. Each child's steps run from branch to the child,
// instances included. The recursion goes through a std::function because the lambda calls itself.
void COPCMemoryAS::ListVisibleChildrenLocked(COPCMemoryBranch* branch,
                                             std::vector<VisibleChild>* children) const {
  // Names already listed hide later ones, as they do in resolution.
  std::set<WString, COPCNameLess> seen;
  std::function<void(COPCMemoryBranch*, const COPCPosition::Path&, int)> list =
      [&](COPCMemoryBranch* current, const COPCPosition::Path& prefix, int level) {
        for (auto& [name, child] : current->m_Children) {
          if (!seen.insert(name).second) continue;
          COPCPosition::Path steps(prefix);
          steps.emplace_back(child->GetUnknown());
          children->push_back(VisibleChild{child.Get(), std::move(steps)});
        }
        if (level >= kMaxInstanceDepth) return;
        for (const ComPtr<COPCClassBranch>& instance : current->m_Instances) {
          COPCMemoryBranch* root =
              FindClassLocked(instance->ClassNameLocked(), instance->ClassIDLocked());
          if (root == nullptr) continue;
          COPCPosition::Path steps(prefix);
          steps.emplace_back(instance->GetUnknown());
          list(root, steps, level + 1);
        }
      };
  list(branch, {}, 0);
}

// An ID made of three names gives three names, while an empty ID or any empty name (from a
// leading, trailing or doubled delimiter) is OPC_E_INVALIDITEMID. Each name is then either a
// visible child of the current branch, whose steps are appended to the path, or the last name
// below a leaf, where it must be the short name of a property the leaf has that has its own item
// ID. On success, path leads to the node, and propertyId is set only when a property was named.
HRESULT COPCMemoryAS::ResolveLocked(WStringView itemID, Resolution* resolution) const {
  if (itemID.empty()) return OPC_E_INVALIDITEMID;
  std::vector<WStringView> names;
  for (size_t start = 0;;) {
    const size_t end = itemID.find(kItemIDDelimiter[0], start);
    names.push_back(
        itemID.substr(start, end == WStringView::npos ? WStringView::npos : end - start));
    if (names.back().empty()) return OPC_E_INVALIDITEMID;
    if (end == WStringView::npos) break;
    start = end + 1;
  }
  COPCMemoryNode* current = m_Root.Get();
  COPCPosition::Path path;
  for (size_t i = 0; i < names.size(); ++i) {
    COPCMemoryBranch* branch = AsBranch(current);
    // An instance cannot name children directly, so it ends resolution as a leaf would, and
    // because it is not a leaf that fails.
    if (branch == nullptr || AsInstance(branch) != nullptr) {
      // Below a leaf only its properties are named, by short name, as the last name.
      IOPCTKMemoryLeaf* leaf = AsLeaf(current);
      const COPCProperty* property = FindProperty(names[i]);
      if (leaf == nullptr || i + 1 != names.size() || property == nullptr ||
          !HasOwnItemID(property->m_ID)) {
        return OPC_E_UNKNOWNITEMID;
      }
      const HRESULT has = leaf->HasProperty(property->m_ID);
      if (FAILED(has)) return has;
      // S_FALSE from the leaf means it lacks the property and is reported as an unknown ID rather
      // than as a failure.
      if (has != S_OK) return OPC_E_UNKNOWNITEMID;
      resolution->propertyId = property->m_ID;
      break;
    }
    COPCPosition::Path steps;
    if (!FindVisibleChildLocked(branch, names[i], &steps, 0)) return OPC_E_UNKNOWNITEMID;
    // The last step is always the named child; any instance steps before it are kept in the path.
    current = COPCMemoryNode::FromUnknown(steps.back().Get());
    path.insert(path.end(), steps.begin(), steps.end());
  }
  resolution->path = std::move(path);
  resolution->node = current;
  return S_OK;
}

// An empty path is the root and always holds. After an instance, the next element must hang in the
// class tree registered now, so a path through a replaced or unregistered class fails. A leaf
// makes the container null, so any element after it fails as well.
bool COPCMemoryAS::CheckPathLocked(const COPCPosition::Path& path) const {
  // Each element must still hang below the one before it: in the same branch, or in the class
  // tree an instance shows now.
  COPCMemoryBranch* container = m_Root.Get();
  for (const ComPtr<IUnknown>& element : path) {
    COPCMemoryNode* node = COPCMemoryNode::FromUnknown(element.Get());
    if (node == nullptr || container == nullptr || node->ParentLocked() != container) return false;
    if (COPCClassBranch* instance = AsInstance(node)) {
      container = FindClassLocked(instance->ClassNameLocked(), instance->ClassIDLocked());
    } else {
      container = AsBranch(node);  // null after a leaf, which must come last
    }
  }
  return true;
}

// One branch on the path that is not browsable hides everything below it; leaves are not checked.
bool COPCMemoryAS::IsBrowsablePathLocked(const COPCPosition::Path& path) const {
  for (const ComPtr<IUnknown>& element : path) {
    COPCMemoryBranch* branch = AsBranch(COPCMemoryNode::FromUnknown(element.Get()));
    if (branch != nullptr && !branch->IsBrowsableLocked()) return false;
  }
  return true;
}

HRESULT COPCMemoryAS::LookupItem(WStringView itemID, WString* tagItemID, DWORD* propertyId) {
  if (tagItemID == nullptr || propertyId == nullptr) return E_POINTER;
  // The resolution and the canonical ID allocate; the outputs change only once both are made.
  HRESULT hr = S_OK;
  // Nothing is written when the ID does not name a leaf or a leaf property; for a property the ID
  // built is the leaf's, and the property comes out separately in propertyId.
  const HRESULT allocated = TryAllocate([&] {
    CTreeReadLock lock;
    Resolution resolution;
    hr = ResolveLocked(itemID, &resolution);
    if (FAILED(hr)) return;
    if (AsLeaf(resolution.node) == nullptr) {
      hr = OPC_E_UNKNOWNITEMID;
      return;
    }
    const std::vector<IUnknown*> nodes = RawPath(resolution.path);
    hr = BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), tagItemID);
    if (FAILED(hr)) return;
    *propertyId = resolution.propertyId;
  });
  // An allocation failure takes precedence over whatever the resolution reported.
  return FAILED(allocated) ? allocated : hr;
}

// A non-empty access path is refused before anything is recorded. The record stays even when the
// resolution below fails; FollowTags then drops it, because the scanner holds no tag for it.
HRESULT COPCMemoryAS::CreateTag(IOPCTKScanner* scanner, WStringView itemID,
                                WStringView accessPath, IOPCTKTag** tag) {
  if (tag == nullptr) return E_POINTER;
  *tag = nullptr;
  if (!accessPath.empty()) return OPC_E_UNKNOWNPATH;
  // Recorded before the leaf is resolved, so that a change of the tree after the resolution is
  // followed by a FollowTags that sees the ID.
  try {
    CWriteLock lock(m_TagLock);
    // Every record gets a fresh number, and insert_or_assign overwrites an older number for the
    // same ID, so that a forget still holding the old number leaves the entry alone.
    m_TagItemIDs.insert_or_assign(WString(itemID), ++m_TagCreations);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  COPCPosition::Path path;
  WString name;
  {
    CTreeReadLock lock;
    Resolution resolution;
    HRESULT hr = ResolveLocked(itemID, &resolution);
    if (FAILED(hr)) return hr;
    if (resolution.propertyId != 0 || AsLeaf(resolution.node) == nullptr) {
      return OPC_E_UNKNOWNITEMID;
    }
    path = std::move(resolution.path);
    name = resolution.node->NameLocked();
  }
  // The tag is made and opened with no tree lock held: it takes its own locks, and those come
  // before the tree lock.
  ComPtr<IOPCTKTag> created;
  // On any failure below, created releases the half-made tag and *tag stays null.
  HRESULT hr = CreateTagObject(path, &created);
  if (FAILED(hr)) return hr;
  hr = created->SetScanner(scanner);
  if (SUCCEEDED(hr)) hr = created->SetIdentity(itemID, accessPath, name);
  if (FAILED(hr)) return hr;
  const std::vector<IUnknown*> nodes = RawPath(path);
  hr = created->OpenPosition(this, static_cast<DWORD>(nodes.size()), nodes.data());
  if (FAILED(hr)) return hr;
  *tag = created.Detach();
  return S_OK;
}

// A leaf at the end of a path that is a counter leaf gets a counter tag bound to that leaf's
// counter, and every other path, an empty one included, gets a memory tag. *tag is assigned even
// when creation failed, in which case it is null.
HRESULT COPCMemoryAS::CreateTagObject(const COPCPosition::Path& path, ComPtr<IOPCTKTag>* tag) {
  auto* counterLeaf = path.empty() ? nullptr
                                    : dynamic_cast<COPCInternalCounterLeaf*>(
                                          COPCMemoryNode::FromUnknown(path.back().Get()));
  if (counterLeaf != nullptr) {
    ComPtr<COPCInternalCounterTag> counterTag;
    HRESULT hr = CreateComObject(&counterTag, counterLeaf->GetCounter());
    *tag = counterTag;
    return hr;
  }
  ComPtr<COPCMemoryTag> memoryTag;
  HRESULT hr = CreateComObject(&memoryTag);
  *tag = memoryTag;
  return hr;
}

// --- Browsing ---

HRESULT COPCMemoryAS::GetRootPosition(COPCBranchPos* position) {
  // A default position is the root.
  if (position == nullptr) return E_POINTER;
  *position = COPCBranchPos();
  return S_OK;
}

// The root has nothing above it, and a path the tree no longer bears fails. Trailing instances are
// dropped together with the last element, because an instance is never a position itself: [B, I,
// X] goes up to [B]. From a property position the leaf is dropped, which leads to its branch.
HRESULT COPCMemoryAS::BrowseUp(const COPCBranchPos& from, COPCBranchPos* to) {
  if (to == nullptr) return E_POINTER;
  if (from.IsRoot()) return E_FAIL;
  CTreeReadLock lock;
  if (!CheckPathLocked(from.GetPath())) return E_FAIL;
  COPCPosition::Path path = from.GetPath();
  path.pop_back();
  while (!path.empty() && IsInstance(path.back().Get())) path.pop_back();
  *to = path.empty() ? COPCBranchPos() : COPCBranchPos::Plain(std::move(path));
  return S_OK;
}

// A failed HasProperty counts as not having the property.
bool COPCMemoryAS::HasPropertyNodesLocked(IOPCTKMemoryLeaf* leaf) const {
  for (const COPCProperty& property : OPCPropertyTable()) {
    if (HasOwnItemID(property.m_ID) && leaf->HasProperty(property.m_ID) == S_OK) return true;
  }
  return false;
}

// Looks one level deep: any leaf counts, a branch counts only when it is browsable, and a bare
// node never counts.
bool COPCMemoryAS::HasBrowsableChildrenLocked(COPCMemoryBranch* branch) const {
  std::vector<VisibleChild> children;
  ListVisibleChildrenLocked(branch, &children);
  for (const VisibleChild& child : children) {
    COPCMemoryBranch* childBranch = AsBranch(child.node);
    if (childBranch == nullptr ? AsLeaf(child.node) != nullptr : childBranch->IsBrowsableLocked()) {
      return true;
    }
  }
  return false;
}

// The named child may be found through shown classes; the instance steps then become part of the
// new path. A branch must be browsable. A leaf can be entered only when property nodes are shown
// and it has at least one, which gives a property position on its path.
HRESULT COPCMemoryAS::BrowseDown(const COPCBranchPos& from, WStringView name,
                                 COPCBranchPos* to) {
  if (to == nullptr) return E_POINTER;
  CTreeReadLock lock;
  if (!CheckPathLocked(from.GetPath())) return E_FAIL;
  if (from.IsCustom()) return E_INVALIDARG;  // property nodes have nothing below them
  COPCMemoryBranch* branch =
      from.IsRoot() ? m_Root.Get() : AsBranch(COPCMemoryNode::FromUnknown(from.GetNode()));
  if (branch == nullptr) return E_FAIL;
  COPCPosition::Path steps;
  if (name.empty() || !FindVisibleChildLocked(branch, name, &steps, 0)) return E_INVALIDARG;
  COPCMemoryNode* child = COPCMemoryNode::FromUnknown(steps.back().Get());
  COPCPosition::Path path = Extend(from.GetPath(), steps);
  if (COPCMemoryBranch* childBranch = AsBranch(child)) {
    if (!childBranch->IsBrowsableLocked()) return E_INVALIDARG;
    *to = COPCBranchPos::Plain(std::move(path));
    return S_OK;
  }
  IOPCTKMemoryLeaf* leaf = AsLeaf(child);
  if (leaf == nullptr || !m_ShowPropertyNodes.load() || !HasPropertyNodesLocked(leaf)) {
    return E_INVALIDARG;
  }
  *to = COPCBranchPos::PropertiesOf(std::move(path));
  return S_OK;
}

// hasChildren starts true and is cleared only for a property or for a leaf with no property nodes
// to show; *position is untouched in those cases. An empty ID is the root, and a resolved path
// that passes a non-browsable branch is reported as unknown.
HRESULT COPCMemoryAS::BrowsePositionLocked(WStringView itemID, COPCBranchPos* position,
                                           bool* hasChildren) const {
  *hasChildren = true;
  if (itemID.empty()) {
    *position = COPCBranchPos();
    return S_OK;
  }
  Resolution resolution;
  HRESULT hr = ResolveLocked(itemID, &resolution);
  if (FAILED(hr)) return hr;
  if (!IsBrowsablePathLocked(resolution.path)) return OPC_E_UNKNOWNITEMID;
  if (resolution.propertyId != 0) {
    *hasChildren = false;
    return S_OK;
  }
  if (AsBranch(resolution.node) != nullptr) {
    *position = COPCBranchPos::Plain(std::move(resolution.path));
    return S_OK;
  }
  IOPCTKMemoryLeaf* leaf = AsLeaf(resolution.node);
  if (leaf == nullptr || !m_ShowPropertyNodes.load() || !HasPropertyNodesLocked(leaf)) {
    *hasChildren = false;
    return S_OK;
  }
  *position = COPCBranchPos::PropertiesOf(std::move(resolution.path));
  return S_OK;
}

HRESULT COPCMemoryAS::BrowseTo(WStringView itemID, COPCBranchPos* to) {
  if (to == nullptr) return E_POINTER;
  CTreeReadLock lock;
  COPCBranchPos position;
  bool hasChildren = false;
  // A failed resolution and a position with nothing below it both end as E_INVALIDARG.
  if (FAILED(BrowsePositionLocked(itemID, &position, &hasChildren)) || !hasChildren) {
    return E_INVALIDARG;
  }
  *to = std::move(position);
  return S_OK;
}

HRESULT COPCMemoryAS::GetPositionItemID(const COPCBranchPos& position, WString* itemID) {
  if (itemID == nullptr) return E_POINTER;
  CTreeReadLock lock;
  // The root's empty path builds the ID from zero nodes.
  if (!CheckPathLocked(position.GetPath())) return E_FAIL;
  const std::vector<IUnknown*> nodes = RawPath(position.GetPath());
  return BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), itemID);
}

// leafPath must be non-empty and end in the leaf; callers pass the path of a property position.
// When the leaf's ID cannot be built, nothing is listed and no error is returned. Each listed
// property is a read-only item named by its short name, and its path stays the leaf's path.
void COPCMemoryAS::ListPropertyNodesLocked(const COPCPosition::Path& leafPath,
                                           std::vector<ListedElement>* elements) const {
  IOPCTKMemoryLeaf* leaf = AsLeaf(COPCMemoryNode::FromUnknown(leafPath.back().Get()));
  if (leaf == nullptr) return;
  WString leafItemID;
  const std::vector<IUnknown*> nodes = RawPath(leafPath);
  if (FAILED(BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), &leafItemID))) {
    return;
  }
  for (const COPCProperty& property : OPCPropertyTable()) {
    if (!HasOwnItemID(property.m_ID) || leaf->HasProperty(property.m_ID) != S_OK) continue;
    ListedElement listed;
    listed.element.m_Name = property.m_ShortName;
    listed.element.m_ItemID = JoinItemID(leafItemID, property.m_ShortName);
    listed.element.m_IsItem = TRUE;
    listed.element.m_CanonicalType = property.m_Type;
    listed.element.m_AccessRights = OPC_READABLE;
    listed.path = leafPath;
    listed.isBranchNode = false;
    elements->push_back(std::move(listed));
  }
}

// A property position fails when property nodes are no longer shown, and lists its properties only
// when leaves are asked for. Elsewhere, branches appear only under the branch filter and only when
// browsable. Leaves appear under the leaf filter, or under the branch filter when they have
// property nodes and so can be browsed into: with the branch filter alone, a leaf with property
// nodes is listed and one without is skipped.
HRESULT COPCMemoryAS::ListElementsLocked(const COPCBranchPos& position, DWORD filter,
                                         std::vector<ListedElement>* elements) const {
  if (position.IsCustom()) {
    if (!m_ShowPropertyNodes.load()) return E_FAIL;
    if ((filter & OPCTK_BROWSE_LEAVES) != 0) ListPropertyNodesLocked(position.GetPath(), elements);
    return S_OK;
  }
  COPCMemoryBranch* branch = position.IsRoot()
                                 ? m_Root.Get()
                                 : AsBranch(COPCMemoryNode::FromUnknown(position.GetNode()));
  if (branch == nullptr) return E_FAIL;
  WString prefix;
  const std::vector<IUnknown*> nodes = RawPath(position.GetPath());
  HRESULT hr = BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), &prefix);
  if (FAILED(hr)) return hr;
  // Read once so that every child of one listing sees the same setting.
  const bool showProperties = m_ShowPropertyNodes.load() != FALSE;

  std::vector<VisibleChild> children;
  ListVisibleChildrenLocked(branch, &children);
  for (VisibleChild& child : children) {
    ListedElement listed;
    listed.element.m_Name = child.node->NameLocked();
    // The ID is the position's ID joined with the child's name, while the path below also carries
    // any instance steps.
    listed.element.m_ItemID = JoinItemID(prefix, listed.element.m_Name);
    if (COPCMemoryBranch* childBranch = AsBranch(child.node)) {
      if ((filter & OPCTK_BROWSE_BRANCHES) == 0 || !childBranch->IsBrowsableLocked()) continue;
      listed.element.m_HasChildren = HasBrowsableChildrenLocked(childBranch) ? TRUE : FALSE;
      listed.isBranchNode = true;
    } else if (IOPCTKMemoryLeaf* leaf = AsLeaf(child.node)) {
      const bool hasProperties = showProperties && HasPropertyNodesLocked(leaf);
      if ((filter & OPCTK_BROWSE_LEAVES) == 0 &&
          !((filter & OPCTK_BROWSE_BRANCHES) != 0 && hasProperties)) {
        continue;
      }
      listed.element.m_IsItem = TRUE;
      listed.element.m_HasChildren = hasProperties ? TRUE : FALSE;
      (void)leaf->GetCanonicalType(&listed.element.m_CanonicalType);  // VT_EMPTY on failure
      (void)leaf->GetAccessRights(&listed.element.m_AccessRights);     // 0 on failure
      listed.isBranchNode = false;
    } else {
      continue;  // a bare node is neither browsed nor added
    }
    listed.path = Extend(position.GetPath(), child.steps);
    elements->push_back(std::move(listed));
  }
  return S_OK;
}

// An empty name asks for the position's own ID. Otherwise the first listed element whose name
// matches counts, and at a property position the names are property short names.
HRESULT COPCMemoryAS::GetChildItemID(const COPCBranchPos& position, WStringView name,
                                     WString* itemID) {
  if (itemID == nullptr) return E_POINTER;
  if (name.empty()) return GetPositionItemID(position, itemID);
  CTreeReadLock lock;
  if (!CheckPathLocked(position.GetPath())) return E_FAIL;
  std::vector<ListedElement> elements;
  HRESULT hr = ListElementsLocked(position, OPCTK_BROWSE_ALL, &elements);
  if (FAILED(hr)) return hr;
  for (const ListedElement& listed : elements) {
    if (SameItemName(listed.element.m_Name, name)) {
      *itemID = listed.element.m_ItemID;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT COPCMemoryAS::BrowseChildren(const COPCBranchPos& position, DWORD filter,
                                     std::vector<COPCBrowseElement>* children) {
  if (children == nullptr) return E_POINTER;
  // At least one bit of OPCTK_BROWSE_ALL must be set and no other bit may be.
  if ((filter & OPCTK_BROWSE_ALL) == 0 || (filter & ~OPCTK_BROWSE_ALL) != 0) return E_INVALIDARG;
  // Cleared before any check that can fail, so a failure leaves an empty result.
  children->clear();
  CTreeReadLock lock;
  if (!CheckPathLocked(position.GetPath())) return E_FAIL;
  std::vector<ListedElement> elements;
  HRESULT hr = ListElementsLocked(position, filter, &elements);
  if (FAILED(hr)) return hr;
  for (ListedElement& listed : elements) children->push_back(std::move(listed.element));
  return S_OK;
}

namespace {

// A leaf passes the type filter when its canonical type converts to the filter's.
bool PassesLeafFilters(const COPCBrowseElement& element, VARTYPE typeFilter, DWORD rightsFilter) {
  if (typeFilter != VT_EMPTY && element.m_CanonicalType != typeFilter &&
      VariantCanChangeType(element.m_CanonicalType, typeFilter) != S_OK) {
    return false;
  }
  // A rights filter of 0 lets every leaf pass; otherwise any shared bit is enough, so asking for
  // OPC_WRITEABLE drops a read-only leaf.
  return rightsFilter == 0 || (element.m_AccessRights & rightsFilter) != 0;
}

}  // namespace

// Collects full item IDs below the position, descending into every branch listed. The name filter
// is matched against the whole item ID and not just the name. Elements listed as leaves are never
// entered, so property nodes are never collected.
HRESULT COPCMemoryAS::CollectLeavesLocked(const COPCBranchPos& position, WStringView nameFilter,
                                          VARTYPE typeFilter, DWORD rightsFilter,
                                          std::vector<WString>* itemIDs) const {
  std::vector<ListedElement> elements;
  HRESULT hr = ListElementsLocked(position, OPCTK_BROWSE_ALL, &elements);
  if (FAILED(hr)) return hr;
  // A class whose tree shows the class again would lead down for ever: a path goes through at
  // most kMaxInstanceDepth instances.
  const auto instances =
      std::count_if(position.GetPath().begin(), position.GetPath().end(),
                    [](const ComPtr<IUnknown>& element) { return IsInstance(element.Get()); });
  for (ListedElement& listed : elements) {
    if (listed.isBranchNode) {
      // The count covers the current position's path, so branches are still entered until a
      // position has passed through kMaxInstanceDepth instances.
      if (instances >= kMaxInstanceDepth) continue;
      hr = CollectLeavesLocked(COPCBranchPos::Plain(std::move(listed.path)), nameFilter,
                               typeFilter, rightsFilter, itemIDs);
      if (FAILED(hr)) return hr;
    } else if (PassesLeafFilters(listed.element, typeFilter, rightsFilter) &&
               MatchNamePattern(listed.element.m_ItemID, nameFilter) == S_OK) {
      itemIDs->push_back(std::move(listed.element.m_ItemID));
    }
  }
  return S_OK;
}

HRESULT COPCMemoryAS::BrowseItemIDs(const COPCBranchPos& position, DWORD browseType,
                                    WStringView nameFilter, VARTYPE typeFilter,
                                    DWORD rightsFilter, std::vector<WString>* itemIDs) {
  if (itemIDs == nullptr) return E_POINTER;
  itemIDs->clear();
  if (browseType < OPCTK_BROWSE_TYPE_BRANCH || browseType > OPCTK_BROWSE_TYPE_FLAT) {
    return E_INVALIDARG;
  }
  // Matching the empty string is only a check of the pattern: E_INVALIDARG means the pattern
  // itself is bad.
  if (MatchNamePattern(u"", nameFilter) == E_INVALIDARG) return E_INVALIDARG;
  CTreeReadLock lock;
  if (!CheckPathLocked(position.GetPath())) return E_FAIL;
  if (browseType == OPCTK_BROWSE_TYPE_FLAT) {
    return CollectLeavesLocked(position, nameFilter, typeFilter, rightsFilter, itemIDs);
  }
  // Branch and leaf browsing give bare names matched against the name filter; the type and rights
  // filters apply only to leaves.
  const bool branches = browseType == OPCTK_BROWSE_TYPE_BRANCH;
  std::vector<ListedElement> elements;
  HRESULT hr = ListElementsLocked(
      position, branches ? OPCTK_BROWSE_BRANCHES : OPCTK_BROWSE_LEAVES, &elements);
  if (FAILED(hr)) return hr;
  for (ListedElement& listed : elements) {
    if (!branches && !PassesLeafFilters(listed.element, typeFilter, rightsFilter)) continue;
    if (MatchNamePattern(listed.element.m_Name, nameFilter) != S_OK) continue;
    itemIDs->push_back(std::move(listed.element.m_Name));
  }
  return S_OK;
}

HRESULT COPCMemoryAS::Browse(WStringView itemID, WString* continuationPoint, DWORD maxElements,
                             DWORD browseFilter, WStringView elementNameFilter,
                             WStringView /*vendorFilter*/, BOOL* more,
                             std::vector<COPCBrowseElement>* elements) {
  if (continuationPoint == nullptr || more == nullptr || elements == nullptr) return E_POINTER;
  *more = FALSE;
  elements->clear();
  // OPCBROWSEFILTER: 1 all, 2 branches, 3 items.
  static constexpr DWORD kFilters[] = {OPCTK_BROWSE_ALL, OPCTK_BROWSE_BRANCHES,
                                       OPCTK_BROWSE_LEAVES};
  // The filter is checked before it serves as an index: 1 to 3 map to entries 0 to 2 of kFilters.
  if (browseFilter < 1 || browseFilter > 3) return E_INVALIDARG;
  if (MatchNamePattern(u"", elementNameFilter) == E_INVALIDARG) return E_INVALIDARG;

  std::vector<ListedElement> listed;
  {
    CTreeReadLock lock;
    COPCBranchPos position;
    bool hasChildren = false;
    // A property, or a leaf with nothing to show, resolves but has no children; the listing is
    // then empty and the call still succeeds.
    HRESULT hr = BrowsePositionLocked(itemID, &position, &hasChildren);
    if (FAILED(hr)) return hr;
    if (hasChildren) {
      hr = ListElementsLocked(position, kFilters[browseFilter - 1], &listed);
      if (FAILED(hr)) return hr;
    }
  }
  // The listing is taken under the lock; name filtering and paging happen after it is released.
  std::vector<COPCBrowseElement> matching;
  for (ListedElement& element : listed) {
    if (MatchNamePattern(element.element.m_Name, elementNameFilter) == S_OK) {
      matching.push_back(std::move(element.element));
    }
  }

  // A continuation point is "<index>:<name>": where the listing goes on and the name found
  // there when it was given, so that a point from another listing, or one the tree no longer
  // matches, is refused rather than skipping or repeating elements.
  size_t start = 0;
  if (!continuationPoint->empty()) {
    const WString& point = *continuationPoint;
    const size_t colon = point.find(u':');
    // A point needs at least one digit and at most nine before the colon, which keeps start below
    // one billion so the decimal sum below cannot overflow.
    if (colon == WString::npos || colon == 0 || colon > 9) return OPC_E_INVALIDCONTINUATIONPOINT;
    for (size_t i = 0; i < colon; ++i) {
      if (point[i] < u'0' || point[i] > u'9') return OPC_E_INVALIDCONTINUATIONPOINT;
      start = start * 10 + static_cast<size_t>(point[i] - u'0');
    }
    // Index 0 is refused because a point is only ever made for an index of at least 1. The name
    // must match the stored one exactly. With five matching elements and maxElements 2, the first
    // call gives elements 0 and 1 with the point "2:" plus the third name, the next call gives 2
    // and 3, and the last gives 4, clears the point and leaves *more FALSE.
    if (start == 0 || start >= matching.size() ||
        matching[start].m_Name != WStringView(point).substr(colon + 1)) {
      return OPC_E_INVALIDCONTINUATIONPOINT;
    }
  }
  size_t end = matching.size();
  // A maxElements of 0 means no limit.
  if (maxElements != 0 && end - start > maxElements) end = start + maxElements;
  for (size_t i = start; i < end; ++i) elements->push_back(std::move(matching[i]));
  if (end < matching.size()) {
    *more = TRUE;
    const std::string index = std::to_string(end);
    *continuationPoint = WString(index.begin(), index.end()) + u":" + matching[end].m_Name;
  } else {
    continuationPoint->clear();
  }
  return S_OK;
}

// No access paths are ever listed; S_FALSE answers for any ID that names a leaf or a leaf
// property, and otherwise the lookup's failure is returned.
HRESULT COPCMemoryAS::BrowseAccessPaths(WStringView itemID, std::vector<WString>* accessPaths) {
  if (accessPaths == nullptr) return E_POINTER;
  accessPaths->clear();
  WString tagItemID;
  DWORD propertyId = 0;
  HRESULT hr = LookupItem(itemID, &tagItemID, &propertyId);
  return FAILED(hr) ? hr : S_FALSE;
}

// --- Item properties over the tree ---

HRESULT COPCMemoryAS::ResolveItem(WStringView itemID, ResolvedItem* item) {
  // item is not checked for null. A node that is not a leaf and has no property named counts as a
  // branch, and only m_IsBranch is then set. Otherwise the leaf's ID and position are filled in,
  // in property form when a property was named.
  CTreeReadLock lock;
  Resolution resolution;
  HRESULT hr = ResolveLocked(itemID, &resolution);
  if (FAILED(hr)) return hr;
  if (resolution.propertyId == 0 && AsLeaf(resolution.node) == nullptr) {
    item->m_IsBranch = true;
    return S_OK;
  }
  const std::vector<IUnknown*> nodes = RawPath(resolution.path);
  hr = BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), &item->m_TagItemID);
  if (FAILED(hr)) return hr;
  item->m_Item = resolution.propertyId == 0
                     ? COPCLeafPos::Plain(std::move(resolution.path))
                     : COPCLeafPos::Property(std::move(resolution.path), resolution.propertyId);
  return S_OK;
}

namespace {

// The node at the end of the item's path.
IOPCTKMemoryLeaf* LeafOf(const COPCLeafPos& item) {
  return AsLeaf(COPCMemoryNode::FromUnknown(item.GetNode()));
}

// The item properties of a property node: type, value views and rights.
bool PropertyNodeHas(DWORD propertyId) {
  return propertyId >= OPCTK_PROPERTY_DATATYPE && propertyId <= OPCTK_PROPERTY_ACCESS_RIGHTS;
}

}  // namespace

// At a property node the answer comes from the fixed range in PropertyNodeHas; elsewhere from the
// leaf, and a non-leaf has no properties.
HRESULT COPCMemoryAS::ItemHasProperty(const COPCLeafPos& item, DWORD propertyId) {
  if (item.IsCustom()) return PropertyNodeHas(propertyId) ? S_OK : S_FALSE;
  IOPCTKMemoryLeaf* leaf = LeafOf(item);
  return leaf == nullptr ? S_FALSE : leaf->HasProperty(propertyId);
}

// Whether the item has the property is not checked here. At a property node, the value property
// takes the type of the property shown, and every other property takes its table type. For a leaf,
// the value property takes the leaf's canonical type, and EU info of an analog leaf is an array of
// doubles holding the limits. Everything else, EU info that is not analog included, takes the
// table type, and an unknown ID is OPC_E_INVALID_PID.
HRESULT COPCMemoryAS::GetItemPropertyType(const COPCLeafPos& item, DWORD propertyId,
                                          VARTYPE* type) {
  if (item.IsCustom()) {
    if (propertyId == OPC_PROPERTY_VALUE) {
      const COPCProperty* shown = FindProperty(item.GetPropertyID());
      if (shown == nullptr) return E_FAIL;
      *type = shown->m_Type;
      return S_OK;
    }
  } else if (propertyId == OPC_PROPERTY_VALUE) {
    IOPCTKMemoryLeaf* leaf = LeafOf(item);
    return leaf == nullptr ? E_FAIL : leaf->GetCanonicalType(type);
  } else if (propertyId == OPCTK_PROPERTY_EU_INFO) {
    // The type the value has: the low and high limits of an analog item, the texts of an
    // enumerated one.
    IOPCTKMemoryLeaf* leaf = LeafOf(item);
    if (leaf == nullptr) return E_FAIL;
    DWORD euType = OPC_NOENUM;
    ComVariant euInfo;
    const HRESULT hr = leaf->GetEUInfo(&euType, euInfo.GetAddress());
    if (FAILED(hr)) return hr;
    if (euType == OPC_ANALOG) {
      *type = VT_ARRAY | VT_R8;
      return S_OK;
    }
  }
  const COPCProperty* property = FindProperty(propertyId);
  if (property == nullptr) return OPC_E_INVALID_PID;
  *type = property->m_Type;
  return S_OK;
}

HRESULT COPCMemoryAS::GetItemAccessRights(const COPCLeafPos& item, DWORD* rights) {
  // Property nodes are always read only.
  if (item.IsCustom()) {
    *rights = OPC_READABLE;
    return S_OK;
  }
  IOPCTKMemoryLeaf* leaf = LeafOf(item);
  return leaf == nullptr ? E_FAIL : leaf->GetAccessRights(rights);
}

HRESULT COPCMemoryAS::GetItemPropertyValue(const COPCLeafPos& item, DWORD propertyId,
                                           VARIANT* value) {
  // The variant is cleared first, so on OPC_E_INVALID_PID it stays empty. A property node answers
  // only its data type, as the shown property's VARTYPE in a VT_I2, and its access rights, as
  // OPC_READABLE in a VT_I4.
  if (item.IsCustom()) {
    HRESULT hr = VariantClear(value);
    if (FAILED(hr)) return hr;
    if (propertyId == OPCTK_PROPERTY_DATATYPE) {
      VARTYPE type = VT_EMPTY;
      hr = GetItemPropertyType(item, OPC_PROPERTY_VALUE, &type);
      if (FAILED(hr)) return hr;
      value->vt = VT_I2;
      value->iVal = static_cast<SHORT>(type);
      return S_OK;
    }
    if (propertyId == OPCTK_PROPERTY_ACCESS_RIGHTS) {
      value->vt = VT_I4;
      value->lVal = OPC_READABLE;
      return S_OK;
    }
    return OPC_E_INVALID_PID;
  }
  IOPCTKMemoryLeaf* leaf = LeafOf(item);
  if (leaf == nullptr) return E_FAIL;
  const std::vector<IUnknown*> nodes = RawPath(item.GetPath());
  // The leaf gets the full path, instance steps included.
  return leaf->GetPropertyValue(static_cast<DWORD>(nodes.size()), nodes.data(), propertyId,
                                value);
}

// Property nodes have no properties with IDs of their own. HasProperty runs before the lock is
// taken; the lock covers only the building of the leaf's ID.
HRESULT COPCMemoryAS::GetItemPropertyItemID(const COPCLeafPos& item, DWORD propertyId,
                                            WString* itemID) {
  if (item.IsCustom()) return OPC_E_INVALID_PID;
  IOPCTKMemoryLeaf* leaf = LeafOf(item);
  const COPCProperty* property = FindProperty(propertyId);
  if (leaf == nullptr || property == nullptr) return OPC_E_INVALID_PID;
  const HRESULT has = leaf->HasProperty(propertyId);
  if (FAILED(has)) return has;
  if (has != S_OK) return OPC_E_INVALID_PID;
  CTreeReadLock lock;
  WString leafItemID;
  const std::vector<IUnknown*> nodes = RawPath(item.GetPath());
  HRESULT hr = BuildItemIDLocked(static_cast<DWORD>(nodes.size()), nodes.data(), &leafItemID);
  if (FAILED(hr)) return hr;
  *itemID = JoinItemID(leafItemID, property->m_ShortName);
  return S_OK;
}

// --- Leaf metadata for tags ---

namespace {

// This overload takes the bare node a tag holds instead of a position.
IOPCTKMemoryLeaf* LeafOf(IUnknown* leaf) { return AsLeaf(COPCMemoryNode::FromUnknown(leaf)); }

}  // namespace

HRESULT COPCMemoryAS::GetLeafAccessRights(IUnknown* leaf, DWORD propertyId, DWORD* rights) {
  if (rights == nullptr) return E_POINTER;
  *rights = 0;
  IOPCTKMemoryLeaf* memoryLeaf = LeafOf(leaf);
  if (memoryLeaf == nullptr) return E_INVALIDARG;
  if (propertyId == OPCTK_PROPERTY_VALUE) return memoryLeaf->GetAccessRights(rights);
  const HRESULT has = memoryLeaf->HasProperty(propertyId);
  if (FAILED(has)) return has;
  // A leaf that lacks the property fails with OPC_E_INVALID_PID rather than S_FALSE.
  if (has != S_OK) return OPC_E_INVALID_PID;
  // The value property may be written as far as the value may; every other one is read only.
  *rights = propertyId == OPC_PROPERTY_VALUE ? OPC_READABLE | OPC_WRITEABLE : OPC_READABLE;
  return S_OK;
}

HRESULT COPCMemoryAS::GetLeafCanonicalType(IUnknown* leaf, VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  IOPCTKMemoryLeaf* memoryLeaf = LeafOf(leaf);
  return memoryLeaf == nullptr ? E_INVALIDARG : memoryLeaf->GetCanonicalType(type);
}

HRESULT COPCMemoryAS::GetLeafDeviceType(IUnknown* leaf, VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  IOPCTKMemoryLeaf* memoryLeaf = LeafOf(leaf);
  return memoryLeaf == nullptr ? E_INVALIDARG : memoryLeaf->GetDeviceType(type);
}

HRESULT COPCMemoryAS::GetLeafPropertyType(IUnknown* leaf, DWORD propertyId, VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  IOPCTKMemoryLeaf* memoryLeaf = LeafOf(leaf);
  if (memoryLeaf == nullptr) return E_INVALIDARG;
  const HRESULT has = memoryLeaf->HasProperty(propertyId);
  if (FAILED(has)) return has;
  if (has != S_OK) return OPC_E_INVALID_PID;
  // A path of the leaf alone serves, since the type depends only on the leaf.
  return GetItemPropertyType(COPCLeafPos::Plain({ComPtr<IUnknown>(leaf)}), propertyId, type);
}

HRESULT COPCMemoryAS::GetLeafPropertyValue(IUnknown* leaf, DWORD propertyId, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  IOPCTKMemoryLeaf* memoryLeaf = LeafOf(leaf);
  if (memoryLeaf == nullptr) return E_INVALIDARG;
  // The path here is the leaf alone.
  return memoryLeaf->GetPropertyValue(1, &leaf, propertyId, value);
}

HRESULT COPCMemoryAS::GetLeafEUInfo(IUnknown* leaf, DWORD* euType, VARIANT* euInfo) {
  if (euType == nullptr || euInfo == nullptr) return E_POINTER;
  IOPCTKMemoryLeaf* memoryLeaf = LeafOf(leaf);
  return memoryLeaf == nullptr ? E_INVALIDARG : memoryLeaf->GetEUInfo(euType, euInfo);
}

HRESULT COPCMemoryAS::GetLeafChannelName(IUnknown* leaf, WString* name) {
  if (name == nullptr) return E_POINTER;
  IOPCTKMemoryLeaf* memoryLeaf = LeafOf(leaf);
  return memoryLeaf == nullptr ? E_INVALIDARG : memoryLeaf->GetChannelName(1, &leaf, name);
}

// --- Tags follow the tree ---

HRESULT COPCMemoryAS::AdoptTag(IOPCTKTag* tag) {
  if (tag == nullptr) return E_INVALIDARG;
  BOOL deleted = FALSE;
  if (FAILED(tag->IsDeleted(&deleted)) || deleted) return S_FALSE;
  WString itemID;
  HRESULT hr = tag->GetItemID(&itemID);
  if (FAILED(hr)) return hr;
  COPCPosition::Path path;
  {
    CTreeReadLock lock;
    Resolution resolution;
    if (SUCCEEDED(ResolveLocked(itemID, &resolution)) && resolution.propertyId == 0 &&
        AsLeaf(resolution.node) != nullptr) {
      path = std::move(resolution.path);
    }
  }
  if (path.empty()) {
    ZV_TRACE(2, "COPCMemoryAS::AdoptTag: \"%s\" is not in the new tree", WideToUtf8(itemID).c_str());
    hr = tag->MarkDeleted();
    return FAILED(hr) ? hr : S_FALSE;
  }
  ComPtr<IOPCTKMemoryTag> memoryTag;
  if (SUCCEEDED(tag->QueryInterface(IOPCTKMemoryTag::kIID,
                                    memoryTag.ReleaseAndGetVoidAddressOf()))) {
    try {
      CWriteLock lock(m_TagLock);
      m_TagItemIDs.insert_or_assign(itemID, ++m_TagCreations);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    const std::vector<IUnknown*> nodes = RawPath(path);
    hr = memoryTag->MoveToLeaf(this, static_cast<DWORD>(nodes.size()), nodes.data());
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "COPCMemoryAS::AdoptTag: \"%s\" cannot take its new leaf's settings",
                  WideToUtf8(itemID).c_str());
      return hr;
    }
  }
  // A tag that is not a memory tag (a counter leaf's) reads what does not depend on its leaf.
  ComPtr<IOPCTKChannel> channel;
  if (SUCCEEDED(tag->GetChannel(channel.ReleaseAndGetAddressOf())) && channel) {
    (void)channel->RequestRebuild();  // the next cycle prepares with the new addresses
  }
  return S_OK;
}

// Only the children go; the root itself stays.
HRESULT COPCMemoryAS::ClearTree() { return m_Root->Clear(); }

// Without a scanner there are no tags to follow, and the call succeeds. The records are copied
// under the read lock and handled without it, so CreateTag can run meanwhile. Each tag is compared
// node by node with a fresh resolution of its ID: a different or missing path marks it deleted,
// while the same path is refreshed only when one of its nodes is in reapplied. The last failure is
// returned, but every record is still handled.
HRESULT COPCMemoryAS::FollowTags(const std::set<IUnknown*>& reapplied) {
  ComPtr<IOPCTKScanner> scanner;
  if (GetScanner(scanner.ReleaseAndGetAddressOf()) != S_OK || !scanner) return S_OK;
  std::vector<std::pair<WString, unsigned long long>> recorded;
  try {
    CReadLock lock(m_TagLock);
    recorded.assign(m_TagItemIDs.begin(), m_TagItemIDs.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // An entry goes only when no tag was made for its ID since it was read.
  auto forget = [this](const WString& itemID, unsigned long long creation) {
    CWriteLock lock(m_TagLock);
    auto found = m_TagItemIDs.find(itemID);
    // A creation during the loop raises the number, say from 4 to 5, and forget with 4 then keeps
    // the newer entry.
    if (found != m_TagItemIDs.end() && found->second == creation) m_TagItemIDs.erase(found);
  };

  HRESULT result = S_OK;
  for (const auto& [itemID, creation] : recorded) {
    ComPtr<IOPCTKTag> tag;
    BOOL deleted = FALSE;
    ComPtr<IOPCTKMemoryTag> memoryTag;
    if (scanner->LookupTag(itemID, u"", tag.ReleaseAndGetAddressOf()) != S_OK || !tag ||
        FAILED(tag->IsDeleted(&deleted)) || deleted || FAILED(tag.As(&memoryTag))) {
      // No live memory tag exists for the ID, so nothing is left to follow.
      forget(itemID, creation);
      continue;
    }
    COPCPosition::Path tagPath;
    HRESULT hr = memoryTag->GetLeafPath(&tagPath);
    if (FAILED(hr)) {
      // The record is kept so that a later call tries again.
      result = hr;
      continue;
    }
    bool same = false;
    {
      CTreeReadLock lock;
      Resolution resolution;
      // Nodes are compared by identity, so a tree rebuilt with new objects under the same names
      // counts as changed. A property resolution never matches.
      same = SUCCEEDED(ResolveLocked(itemID, &resolution)) && resolution.propertyId == 0 &&
             resolution.path.size() == tagPath.size() &&
             std::equal(tagPath.begin(), tagPath.end(), resolution.path.begin(),
                        [](const ComPtr<IUnknown>& a, const ComPtr<IUnknown>& b) {
                          return a.Get() == b.Get();
                        });
    }
    if (!same) {
      ZV_TRACE(2, "COPCMemoryAS::FollowTags: \"%s\" left the tree", WideToUtf8(itemID).c_str());
      hr = tag->MarkDeleted();
      if (FAILED(hr)) result = hr;
      forget(itemID, creation);
    } else {
      const bool changed = std::any_of(tagPath.begin(), tagPath.end(), [&](const auto& element) {
        return reapplied.count(element.Get()) != 0;
      });
      // Unchanged nodes need neither a refresh nor a rebuild.
      if (!changed) continue;
      hr = memoryTag->RefreshFromLeaf();
      if (FAILED(hr)) {
        ZV_TRACE_HR(0, hr, "COPCMemoryAS::FollowTags: \"%s\" cannot take its leaf's settings",
                    WideToUtf8(itemID).c_str());
        result = hr;
        continue;
      }
    }
    // The channel plans its reads again: with the tag's new addresses, or without the device
    // and port the deleted tag was read from.
    ComPtr<IOPCTKChannel> channel;
    if (SUCCEEDED(tag->GetChannel(channel.ReleaseAndGetAddressOf())) && channel) {
      (void)channel->RequestRebuild();  // answers S_OK; the next cycle prepares again
    }
  }
  return result;
}
