// The node model of the memory address space (opcmemoryas.h): reference-counted nodes kept in
// memory, which a derived address space fills from the configuration.
//
// Nodes: every node is a COPCMemoryNode (name, parent, owning address space, the table name and
// sequence of the row that made it). Branches (COPCMemoryBranch) hold children, kept in a map by
// name (names compare as opcaddressspace.h says; siblings have distinct names); folders are
// browsable branches that can be hidden; the root is the folder at the top (it has no name and
// is not part of item IDs). Leaves (COPCMemoryLightLeaf) are the items: they answer the metadata
// that a tag and the item properties need, through IOPCTKMemoryLeaf; COPCMemoryLeaf keeps a value
// of its own; COPCMemoryDataItemT adds the fields of a configured data item. Driver node classes
// derive from these and override the virtual hooks.
//
// Classes (templates): the address space keeps a registry of class roots, branches that are not
// part of the live tree, keyed by (class name, class ID). Attaching a class to a branch adds a
// class branch (COPCClassBranch) to it, an instance that shows the class root's children below
// the branch as if they were its own: the branch's own children come first, then those of its
// instances in the order they were attached (a name already shown hides a later one). An
// instance has no name of its own and is not part of item IDs. The nodes of a class are shared
// by every instance, so one node has one item ID per instance: item IDs, tags and positions are
// therefore made from paths (opcaddressspace.h), and the path of a node shown by an instance
// holds the instance and the class nodes below it, so that the branch holding the instance (the
// element before the instance) can supply parameters such as a base address.
//
// Ownership: a branch holds its children and instances; the address space holds the root and
// the class roots. A child refers to its parent, and every node to its address space, without a
// reference: the parent pointer is set only while the node is in its parent's map (a branch that
// goes clears its children's), and the address space pointer is cleared when the node leaves
// the tree or the class registry, or when the address space goes. Whoever keeps a node beyond
// that (a tag) keeps the address space too.
//
// Attach notification: a branch entering the live tree (below the root) is told so with
// OnAttach(FALSE) and one leaving it with OnAttach(TRUE) (the removal flag); the base passes the
// notification on to the branches below. Notifications are made after the structural change,
// with no lock held, so that a driver's port or device can leave its scanner from there.
//
// Locks: every node field and the class registry are guarded by the process-wide tree lock
// (opcmemorylock.h): the read side in getters, resolution and browsing, the write side in setters
// and structural changes. Node getters that a driver overrides may take their own leaf locks.
// Lock order of the engine: docs/engineering.md, "Lock order of the engine".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcconversions.h"
#include "runtimelib/opcmemorylock.h"
#include "runtimelib/opcsignal.h"

class ProcessCounter;
struct IOPCTKMemoryAS;
struct IOPCTKMemoryBranch;
struct IOPCTKClassBranch;
class COPCMemoryBranch;
class COPCClassBranch;
class COPCMemoryNode;
class COPCMemoryAS;

// The item ID delimiter and the characters the address space reports as valid in names (the
// delimiter is not among them). Names are not checked against the list: only the empty name and
// names that hold the delimiter are refused, since they cannot be reached by an item ID.
inline constexpr char16_t kItemIDDelimiter[] = u".";
inline constexpr char16_t kValidNameCharacters[] =
    u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ _-()0123456789";

// The branch below the root that holds the internal counters.
inline constexpr char16_t kCounterBranchName[] = u"_Counters";

struct IOPCTKMemoryNode : IUnknown {
  static constexpr IID kIID{0x5f0b3a2e, 0x7c41, 0x4d8a, {0x9e, 0x15, 0x3b, 0x6a, 0x20, 0xd4, 0x81, 0x4c}};

  // The node's item ID when it lies in the live tree below the root; E_FAIL otherwise (a node
  // shown by class instances has one item ID per instance: ask the address space with a path).
  virtual HRESULT GetItemID(WString* itemID) = 0;
  virtual HRESULT GetName(WString* name) = 0;
  // The branch that holds the node (S_FALSE and null when none).
  virtual HRESULT GetParent(IOPCTKMemoryBranch** parent) = 0;
  // Renames the node; its parent re-files it. OPC_E_DUPLICATENAME when a sibling has the name,
  // E_INVALIDARG for the empty name or one holding the delimiter.
  virtual HRESULT SetName(WStringView name) = 0;
  // Moves the node below `parent` (AddChild), or out of its parent for null (RemoveChild).
  virtual HRESULT SetParent(IOPCTKMemoryBranch* parent) = 0;
  virtual HRESULT GetSequence(DWORD* sequence) = 0;
  virtual HRESULT SetTableName(WStringView tableName) = 0;
  virtual HRESULT GetTableName(WString* tableName) = 0;
  virtual HRESULT SetSequence(DWORD sequence) = 0;
  // The owning address space (S_FALSE and null when none).
  virtual HRESULT GetAddressSpace(IOPCTKMemoryAS** addressSpace) = 0;
  virtual HRESULT SetAddressSpace(IOPCTKMemoryAS* addressSpace) = 0;
};

struct IOPCTKMemoryBranch : IUnknown {
  static constexpr IID kIID{0x2d7e51c9, 0x0b83, 0x4e36, {0xa4, 0x5f, 0x6c, 0x90, 0x1e, 0x27, 0xbd, 0x03}};

  // Adds a node that has no parent. E_INVALIDARG for null, a node with a parent, the root, the
  // branch itself or one of its ancestors, a class instance (AttachClass adds those), an empty
  // name or one holding the delimiter; OPC_E_DUPLICATENAME when a child has the name. A branch
  // added to the live tree is notified (OnAttach(FALSE)) after the call's change.
  virtual HRESULT AddChild(IOPCTKMemoryNode* child) = 0;
  // Removes a child or class instance; E_INVALIDARG when it is neither. A branch that leaves the
  // live tree is notified (OnAttach(TRUE)); a failing notification is traced, the node is out.
  virtual HRESULT RemoveChild(IOPCTKMemoryNode* child) = 0;
  // Removes every child and class instance, notifying as RemoveChild does.
  virtual HRESULT RemoveAllChildren() = 0;
  // An own child by name (class instances are not searched); S_FALSE and null when none.
  virtual HRESULT FindChild(WStringView name, IOPCTKMemoryNode** child) = 0;
  // The own children (OPCTK_BROWSE_BRANCHES, _LEAVES or _ALL) in name order, then, for
  // branches, the class instances in attach order.
  virtual HRESULT GetChildren(DWORD filter, std::vector<ComPtr<IOPCTKMemoryNode>>* children) = 0;
  // The flag of the branch's row (stored for the configuration; the tree does not use it).
  virtual HRESULT SetBranchFlag(BOOL flag) = 0;
  virtual HRESULT GetBranchFlag(BOOL* flag) = 0;
  virtual HRESULT GetDelimiter(WString* delimiter) = 0;
  // The attach notification: `removal` set when the branch has left the live tree, clear when
  // it has entered it. Called with no lock held. The base passes it on to the child branches
  // (class instances included) and returns the first failure. A driver's override does its own
  // work and then runs the base.
  virtual HRESULT OnAttach(BOOL removal) = 0;
};

struct IOPCTKMemoryFolder : IUnknown {
  static constexpr IID kIID{0x8a41f6d2, 0x3e59, 0x4b07, {0x8c, 0x2a, 0x51, 0x7f, 0x94, 0x0e, 0x6b, 0xd8}};
  // A hidden folder (and what is below it) is left out of browsing; its items still resolve.
  virtual HRESULT SetBrowsable(BOOL browsable) = 0;
  virtual HRESULT GetBrowsable(BOOL* browsable) = 0;
};

struct IOPCTKMemoryRoot : IUnknown {
  static constexpr IID kIID{0xc35d9e07, 0x61a2, 0x4f4b, {0xb3, 0x8e, 0x0f, 0x2c, 0x76, 0x59, 0xa1, 0x14}};
  // Empties the tree for a full reload: removes every child and class instance except the
  // internal counter branch, notifying as RemoveChild does.
  virtual HRESULT Clear() = 0;
};

struct IOPCTKClassBranch : IUnknown {
  static constexpr IID kIID{0x47b2c8e1, 0x9d05, 0x4a63, {0x81, 0x7c, 0xe4, 0x3b, 0x0a, 0x59, 0xd2, 0x6f}};
  virtual HRESULT GetClassName(WString* className) = 0;
  virtual HRESULT GetClassID(DWORD* classID) = 0;
  // The class root registered now under the instance's key (S_FALSE and null when none: the
  // instance then shows nothing).
  virtual HRESULT GetClassRoot(IOPCTKMemoryBranch** root) = 0;
};

// The metadata of a leaf. `count` and `path` give where the leaf is shown (the path of nodes
// from the first level below the root down to the leaf, path[count - 1] being the leaf); a call
// made with the leaf alone (count 1) answers what does not depend on the place, and item IDs are
// then made from the leaf's parents.
struct IOPCTKMemoryLeaf : IUnknown {
  static constexpr IID kIID{0x9b16e4a5, 0x2f70, 0x4c1d, {0xbd, 0x43, 0x8e, 0x05, 0x6a, 0x37, 0xc9, 0x52}};

  virtual HRESULT GetCanonicalType(VARTYPE* type) = 0;
  virtual HRESULT GetDeviceType(VARTYPE* type) = 0;
  // Rights of the value (OPC_READABLE | OPC_WRITEABLE).
  virtual HRESULT GetAccessRights(DWORD* rights) = 0;
  virtual HRESULT GetEUInfo(DWORD* euType, VARIANT* euInfo) = 0;
  // S_OK when the leaf has the item property, S_FALSE when not, or the failure (out of memory)
  // that kept it from telling.
  virtual HRESULT HasProperty(DWORD propertyId) = 0;
  // The value of an item property the leaf answers itself. E_FAIL for the value views (2, 3, 4),
  // the scan rate (6), the usage count (5002) and the data expiry (5008), which the tag and the
  // component answer, and for the item ID of a leaf given alone that is not in the live tree;
  // OPC_E_INVALID_PID for a property the leaf does not have.
  virtual HRESULT GetPropertyValue(DWORD count, IUnknown* const* path, DWORD propertyId,
                                   VARIANT* value) = 0;
  // The name of the channels that poll the leaf's tags: the base gives the name of the first
  // node of the path (the port of a Modbus data item), S_FALSE with an empty name for a leaf
  // directly below the root.
  virtual HRESULT GetChannelName(DWORD count, IUnknown* const* path, WString* name) = 0;
  // The leaf's own value (a leaf that keeps one: the value, GOOD quality and when it was set);
  // OPC_E_INVALID_PID for a leaf whose value comes from a device.
  virtual HRESULT ReadValue(DWORD count, IUnknown* const* path, FILETIME* timeStamp,
                            WORD* quality, VARIANT* value) = 0;
  // Stores a value in a leaf that keeps one, converted to its canonical type (OPC_E_BADRIGHTS
  // without OPC_WRITEABLE); OPC_E_INVALID_PID for a leaf whose value goes to a device.
  virtual HRESULT WriteValue(DWORD count, IUnknown* const* path, const VARIANT* value) = 0;
};

// The fields of a configured data item (Parts of the configuration apply its row).
struct IOPCTKMemoryDataItem : IUnknown {
  static constexpr IID kIID{0x1e8c07f3, 0x5a26, 0x4d94, {0x97, 0xb1, 0x2c, 0x6e, 0xd8, 0x40, 0x3f, 0xa5}};

  // The type device values are converted to before they are cached.
  virtual HRESULT SetCanonicalDataType(VARTYPE type) = 0;
  virtual HRESULT GetCanonicalDataType(VARTYPE* type) = 0;
  // The type written values are converted to before they reach the device (VT_EMPTY: the
  // canonical type).
  virtual HRESULT SetRequestedDataType(VARTYPE type) = 0;
  virtual HRESULT GetRequestedDataType(VARTYPE* type) = 0;
  // OPC_READABLE | OPC_WRITEABLE; other bits give E_INVALIDARG.
  virtual HRESULT SetAccessRights(DWORD rights) = 0;
  // The item's value (its initial value, converted from the row's text).
  virtual HRESULT SetValue(const VARIANT* value) = 0;
  virtual HRESULT GetValue(VARIANT* value) = 0;
  virtual HRESULT SetInitialValueFlag(BOOL flag) = 0;
  virtual HRESULT GetInitialValueFlag(BOOL* flag) = 0;
  // The scaling of the value and whether it applies; the tag takes both when it is created.
  virtual HRESULT SetConversion(IOPCTKConversion* conversion, BOOL apply) = 0;
  virtual HRESULT GetConversion(IOPCTKConversion** conversion, BOOL* apply) = 0;
  // The simulation signal and whether the item is simulated; the tag takes both.
  virtual HRESULT SetSimulation(IOPCTKSignal* signal, BOOL simulated) = 0;
  virtual HRESULT GetSimulation(IOPCTKSignal** signal, BOOL* simulated) = 0;
  // The alarm definitions of the item (null: none).
  virtual HRESULT SetDigitalAlarmDefinition(IUnknown* definition) = 0;
  virtual HRESULT GetDigitalAlarmDefinition(IUnknown** definition) = 0;
  virtual HRESULT SetLimitAlarmDefinition(IUnknown* definition) = 0;
  virtual HRESULT GetLimitAlarmDefinition(IUnknown** definition) = 0;
};


// The item ID made from a path: the names of its nodes joined by the delimiter, class instances
// left out. Call with the tree lock held.
HRESULT BuildItemIDLocked(DWORD count, IUnknown* const* path, WString* itemID);

class COPCMemoryNode : public ComObject<IOPCTKMemoryNode> {
 public:
  COPCMemoryNode() = default;
  ~COPCMemoryNode() override;

  // IOPCTKMemoryNode
  HRESULT GetItemID(WString* itemID) override;
  HRESULT GetName(WString* name) override;
  HRESULT GetParent(IOPCTKMemoryBranch** parent) override;
  HRESULT SetName(WStringView name) override;
  HRESULT SetParent(IOPCTKMemoryBranch* parent) override;
  HRESULT GetSequence(DWORD* sequence) override;
  HRESULT SetTableName(WStringView tableName) override;
  HRESULT GetTableName(WString* tableName) override;
  HRESULT SetSequence(DWORD sequence) override;
  HRESULT GetAddressSpace(IOPCTKMemoryAS** addressSpace) override;
  HRESULT SetAddressSpace(IOPCTKMemoryAS* addressSpace) override;

  // The node behind an interface pointer of a node (null for anything else).
  static COPCMemoryNode* FromUnknown(IUnknown* unknown);

  // With the tree lock held.
  const WString& NameLocked() const { return m_Name; }
  COPCMemoryBranch* ParentLocked() const { return m_Parent.load(std::memory_order_relaxed); }
  IOPCTKMemoryAS* AddressSpaceLocked() const { return m_MemoryAS; }
  bool IsClassRootLocked() const { return m_ClassRoot; }

  // What kind of node this is, fixed at construction (the tree asks this for every node it
  // walks, far more cheaply than a cast would tell).
  bool IsBranch() const { return (m_Kind & kBranchKind) != 0; }
  bool IsClassInstance() const { return (m_Kind & kInstanceKind) != 0; }
  bool IsRoot() const { return (m_Kind & kRootKind) != 0; }

 protected:
  enum KindBits : BYTE { kBranchKind = 1, kInstanceKind = 2, kRootKind = 4 };
  void AddKind(BYTE kind) { m_Kind = static_cast<BYTE>(m_Kind | kind); }

 private:
  friend class COPCMemoryBranch;
  friend class COPCMemoryAS;

  BYTE m_Kind = 0;  // KindBits; set by the constructors
  // Guarded by the tree lock (the parent is also cleared by a dying parent, so it is atomic).
  bool m_ClassRoot = false;  // registered as the root of a class
  IOPCTKMemoryAS* m_MemoryAS = nullptr;  // no reference (see the header comment)
  const WString* m_TableName = nullptr;  // shared by the nodes of a table (see SetTableName)
  std::atomic<COPCMemoryBranch*> m_Parent{nullptr};  // no reference
  WString m_Name;
  DWORD m_Sequence = 0;
};

class COPCClassBranch;

class COPCMemoryBranch : public ComExtends<COPCMemoryNode, IOPCTKMemoryBranch> {
 public:
  COPCMemoryBranch() { AddKind(kBranchKind); }
  ~COPCMemoryBranch() override;

  // IOPCTKMemoryBranch
  HRESULT AddChild(IOPCTKMemoryNode* child) override;
  HRESULT RemoveChild(IOPCTKMemoryNode* child) override;
  HRESULT RemoveAllChildren() override;
  HRESULT FindChild(WStringView name, IOPCTKMemoryNode** child) override;
  HRESULT GetChildren(DWORD filter, std::vector<ComPtr<IOPCTKMemoryNode>>* children) override;
  HRESULT SetBranchFlag(BOOL flag) override;
  HRESULT GetBranchFlag(BOOL* flag) override;
  HRESULT GetDelimiter(WString* delimiter) override;
  HRESULT OnAttach(BOOL removal) override;

  // With the tree lock held.
  using ChildMap = std::map<WString, ComPtr<COPCMemoryNode>, COPCNameLess>;
  const ChildMap& ChildrenLocked() const { return m_Children; }
  const std::vector<ComPtr<COPCClassBranch>>& InstancesLocked() const { return m_Instances; }
  // Whether the branch lies in a live tree (its parents lead to a root).
  bool IsLiveLocked() const;
  // Hidden folders and what lies below them are left out of browsing.
  virtual bool IsBrowsableLocked() const { return true; }

 protected:
  // Removes the children and instances that `remove` picks, notifying as RemoveChild does.
  HRESULT RemoveChildrenWhere(const std::function<bool(COPCMemoryNode*)>& remove);

 private:
  friend class COPCMemoryNode;
  friend class COPCMemoryAS;

  // Under the write lock: links a node in (it has no parent) or out; `instance` for a class
  // instance.
  void LinkLocked(COPCMemoryNode* node, COPCClassBranch* instance);
  void UnlinkLocked(COPCMemoryNode* node);
  // Under the write lock: the nodes below `node` point at their parents again, and those
  // without an address space join `addressSpace`.
  static void RelinkSubtreeLocked(COPCMemoryNode* node, IOPCTKMemoryAS* addressSpace);
  // Notifies the branches of `nodes` that entered (removal clear) or left the live tree; a
  // failing notification is traced.
  static void Notify(const std::vector<ComPtr<COPCMemoryNode>>& nodes, BOOL removal);

  // Guarded by the tree lock.
  ChildMap m_Children;
  std::vector<ComPtr<COPCClassBranch>> m_Instances;
  BOOL m_BranchFlag = FALSE;
};

class COPCMemoryFolder : public ComExtends<COPCMemoryBranch, IOPCTKMemoryFolder> {
 public:
  HRESULT SetBrowsable(BOOL browsable) override;
  HRESULT GetBrowsable(BOOL* browsable) override;
  bool IsBrowsableLocked() const override { return m_Browsable != FALSE; }

 private:
  BOOL m_Browsable = TRUE;  // guarded by the tree lock
};

class COPCMemoryRoot : public ComExtends<COPCMemoryFolder, IOPCTKMemoryRoot> {
 public:
  COPCMemoryRoot() { AddKind(kRootKind); }
  HRESULT Clear() override;
};

// The internal counter branch (kept by Clear).
class COPCInternalCounterFolder : public COPCMemoryFolder {};

class COPCClassBranch : public ComExtends<COPCMemoryBranch, IOPCTKClassBranch> {
 public:
  COPCClassBranch(WStringView className, DWORD classID);

  HRESULT GetClassName(WString* className) override;
  HRESULT GetClassID(DWORD* classID) override;
  HRESULT GetClassRoot(IOPCTKMemoryBranch** root) override;
  // An instance shows its class's children; it holds none of its own (E_FAIL).
  HRESULT AddChild(IOPCTKMemoryNode* child) override;

  // Immutable after construction.
  const WString& ClassNameLocked() const { return m_ClassName; }
  DWORD ClassIDLocked() const { return m_ClassID; }

 private:
  const WString m_ClassName;
  const DWORD m_ClassID;
};

// A leaf whose value comes from a device: its tag is created when an item first uses it. The
// base answers readable, canonical type VT_EMPTY, no EU information and the properties 1 to 6,
// 5000 to 5003 and 5008 (7 and 8 too when the leaf has an EU type).
class COPCMemoryLightLeaf : public ComExtends<COPCMemoryNode, IOPCTKMemoryLeaf> {
 public:
  HRESULT GetCanonicalType(VARTYPE* type) override;
  HRESULT GetDeviceType(VARTYPE* type) override;
  HRESULT GetAccessRights(DWORD* rights) override;
  HRESULT GetEUInfo(DWORD* euType, VARIANT* euInfo) override;
  HRESULT HasProperty(DWORD propertyId) override;
  HRESULT GetPropertyValue(DWORD count, IUnknown* const* path, DWORD propertyId,
                           VARIANT* value) override;
  HRESULT GetChannelName(DWORD count, IUnknown* const* path, WString* name) override;
  HRESULT ReadValue(DWORD count, IUnknown* const* path, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
  HRESULT WriteValue(DWORD count, IUnknown* const* path, const VARIANT* value) override;
};

// A leaf that keeps its own value (a memory variable): the tag reads and writes it here.
class COPCMemoryLeaf : public COPCMemoryLightLeaf {
 public:
  HRESULT SetCanonicalType(VARTYPE type);
  // OPC_READABLE | OPC_WRITEABLE; other bits give E_INVALIDARG.
  HRESULT SetAccessRights(DWORD rights);
  // Stores the value as given (its type becomes the canonical type when none is set).
  HRESULT SetValue(const VARIANT* value);

  HRESULT GetCanonicalType(VARTYPE* type) override;
  HRESULT GetAccessRights(DWORD* rights) override;
  HRESULT ReadValue(DWORD count, IUnknown* const* path, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
  HRESULT WriteValue(DWORD count, IUnknown* const* path, const VARIANT* value) override;

 private:
  // Guarded by the tree lock.
  VARTYPE m_CanonicalType = VT_EMPTY;
  DWORD m_AccessRights = OPC_READABLE | OPC_WRITEABLE;
  ComVariant m_Value;
  FILETIME m_TimeStamp{};
};

// A configured data item over a leaf class (COPCMemoryLightLeaf for the driver's items).
template <class Base>
class COPCMemoryDataItemT : public ComExtends<Base, IOPCTKMemoryDataItem> {
 public:
  // IOPCTKMemoryDataItem
  HRESULT SetCanonicalDataType(VARTYPE type) override {
    if (!IsValidVariantType(type)) return E_INVALIDARG;
    CTreeWriteLock lock;
    m_CanonicalType = type;
    return S_OK;
  }
  HRESULT GetCanonicalDataType(VARTYPE* type) override {
    if (type == nullptr) return E_POINTER;
    CTreeReadLock lock;
    *type = m_CanonicalType;
    return S_OK;
  }
  HRESULT SetRequestedDataType(VARTYPE type) override {
    if (!IsValidVariantType(type)) return E_INVALIDARG;
    CTreeWriteLock lock;
    m_RequestedType = type;
    return S_OK;
  }
  HRESULT GetRequestedDataType(VARTYPE* type) override {
    if (type == nullptr) return E_POINTER;
    CTreeReadLock lock;
    *type = m_RequestedType;
    return S_OK;
  }
  HRESULT SetAccessRights(DWORD rights) override {
    if ((rights & ~(OPC_READABLE | OPC_WRITEABLE)) != 0) return E_INVALIDARG;
    CTreeWriteLock lock;
    m_AccessRights = rights;
    return S_OK;
  }
  HRESULT SetValue(const VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    ComVariant copy;
    HRESULT hr = copy.CopyFrom(*value);
    if (FAILED(hr)) return hr;
    CTreeWriteLock lock;
    std::swap(m_Value, copy);  // the old value is cleared after the lock
    return S_OK;
  }
  HRESULT GetValue(VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    CTreeReadLock lock;
    return VariantCopy(value, &m_Value.Get());
  }
  HRESULT SetInitialValueFlag(BOOL flag) override {
    CTreeWriteLock lock;
    m_InitialValueFlag = flag;
    return S_OK;
  }
  HRESULT GetInitialValueFlag(BOOL* flag) override {
    if (flag == nullptr) return E_POINTER;
    CTreeReadLock lock;
    *flag = m_InitialValueFlag;
    return S_OK;
  }
  HRESULT SetConversion(IOPCTKConversion* conversion, BOOL apply) override {
    ComPtr<IOPCTKConversion> held(conversion);
    CTreeWriteLock lock;
    m_Conversion.Swap(held);
    m_ConversionFlag = apply;
    return S_OK;
  }
  HRESULT GetConversion(IOPCTKConversion** conversion, BOOL* apply) override {
    if (conversion == nullptr || apply == nullptr) return E_POINTER;
    CTreeReadLock lock;
    *apply = m_ConversionFlag;
    return m_Conversion.CopyTo(conversion);
  }
  HRESULT SetSimulation(IOPCTKSignal* signal, BOOL simulated) override {
    ComPtr<IOPCTKSignal> held(signal);
    CTreeWriteLock lock;
    m_Signal.Swap(held);
    m_SimulationFlag = simulated;
    return S_OK;
  }
  HRESULT GetSimulation(IOPCTKSignal** signal, BOOL* simulated) override {
    if (signal == nullptr || simulated == nullptr) return E_POINTER;
    CTreeReadLock lock;
    *simulated = m_SimulationFlag;
    return m_Signal.CopyTo(signal);
  }
  HRESULT SetDigitalAlarmDefinition(IUnknown* definition) override {
    return SetReference(&m_DigitalAlarmDefinition, definition);
  }
  HRESULT GetDigitalAlarmDefinition(IUnknown** definition) override {
    return GetReference(m_DigitalAlarmDefinition, definition);
  }
  HRESULT SetLimitAlarmDefinition(IUnknown* definition) override {
    return SetReference(&m_LimitAlarmDefinition, definition);
  }
  HRESULT GetLimitAlarmDefinition(IUnknown** definition) override {
    return GetReference(m_LimitAlarmDefinition, definition);
  }

  // IOPCTKMemoryLeaf: the item's own type and rights.
  HRESULT GetCanonicalType(VARTYPE* type) override { return GetCanonicalDataType(type); }
  HRESULT GetDeviceType(VARTYPE* type) override {
    if (type == nullptr) return E_POINTER;
    CTreeReadLock lock;
    *type = m_RequestedType != VT_EMPTY ? m_RequestedType : m_CanonicalType;
    return S_OK;
  }
  HRESULT GetAccessRights(DWORD* rights) override {
    if (rights == nullptr) return E_POINTER;
    CTreeReadLock lock;
    *rights = m_AccessRights;
    return S_OK;
  }
  // An item scaled by an applied conversion (of a type other than none) is analog, its EU
  // information the conversion's EU range {low, high}; otherwise the leaf's answer.
  HRESULT GetEUInfo(DWORD* euType, VARIANT* euInfo) override {
    if (euType == nullptr || euInfo == nullptr) return E_POINTER;
    ComPtr<IOPCTKConversion> conversion;
    {
      CTreeReadLock lock;
      if (m_ConversionFlag) conversion = m_Conversion;
    }
    ComPtr<IOPCTKConversionSettings> source;
    OPCTKConversionSettings settings;
    if (!conversion || FAILED(conversion.As(&source)) || FAILED(source->GetSettings(&settings)) ||
        settings.conversionType == OPCTK_CONVERSION_NONE) {
      return Base::GetEUInfo(euType, euInfo);
    }
    SAFEARRAY* range = SafeArrayCreateVector(VT_R8, 0, 2);
    if (range == nullptr) return E_OUTOFMEMORY;
    static_cast<double*>(range->pvData)[0] = settings.euLow;
    static_cast<double*>(range->pvData)[1] = settings.euHigh;
    VARIANT info;
    VariantInit(&info);
    info.vt = VT_ARRAY | VT_R8;
    info.parray = range;
    const HRESULT hr = ReplaceVariant(euInfo, &info);
    if (FAILED(hr)) return hr;
    *euType = OPC_ANALOG;
    return S_OK;
  }

 private:
  HRESULT SetReference(ComPtr<IUnknown>* field, IUnknown* reference) {
    ComPtr<IUnknown> held(reference);
    CTreeWriteLock lock;
    field->Swap(held);
    return S_OK;
  }
  HRESULT GetReference(const ComPtr<IUnknown>& field, IUnknown** reference) {
    if (reference == nullptr) return E_POINTER;
    CTreeReadLock lock;
    return field.CopyTo(reference);
  }

  // Guarded by the tree lock.
  VARTYPE m_CanonicalType = VT_EMPTY;
  VARTYPE m_RequestedType = VT_EMPTY;
  DWORD m_AccessRights = OPC_READABLE;
  ComVariant m_Value;
  BOOL m_InitialValueFlag = FALSE;
  ComPtr<IOPCTKConversion> m_Conversion;
  BOOL m_ConversionFlag = FALSE;
  ComPtr<IOPCTKSignal> m_Signal;
  BOOL m_SimulationFlag = FALSE;
  ComPtr<IUnknown> m_DigitalAlarmDefinition;
  ComPtr<IUnknown> m_LimitAlarmDefinition;
};

extern template class COPCMemoryDataItemT<COPCMemoryLightLeaf>;
using COPCMemoryDataItem = COPCMemoryDataItemT<COPCMemoryLightLeaf>;

// A leaf of the internal counter branch: its value is a process-wide counter (VT_R8, which
// carries every count a 64-bit counter reaches in practice exactly), read by its own tag.
class COPCInternalCounterLeaf : public COPCMemoryLightLeaf {
 public:
  explicit COPCInternalCounterLeaf(ProcessCounter& counter) : m_Counter(counter) {}
  HRESULT GetCanonicalType(VARTYPE* type) override;
  ProcessCounter& GetCounter() const { return m_Counter; }

 private:
  ProcessCounter& m_Counter;  // lives for the whole process
};

// Helpers of the tree's own code (the node model and the address space over it).
namespace memorytree {

inline COPCMemoryBranch* AsBranch(COPCMemoryNode* node) {
  return node != nullptr && node->IsBranch() ? static_cast<COPCMemoryBranch*>(node) : nullptr;
}
inline COPCClassBranch* AsInstance(COPCMemoryNode* node) {
  return node != nullptr && node->IsClassInstance() ? static_cast<COPCClassBranch*>(node)
                                                     : nullptr;
}

inline WString JoinItemID(WStringView prefix, WStringView name) {
  WString itemID(prefix);
  if (!itemID.empty()) itemID += kItemIDDelimiter;
  itemID += name;
  return itemID;
}

inline std::vector<IUnknown*> RawPath(const COPCPosition::Path& path) {
  std::vector<IUnknown*> nodes;
  nodes.reserve(path.size());
  for (const ComPtr<IUnknown>& node : path) nodes.push_back(node.Get());
  return nodes;
}

}  // namespace memorytree
