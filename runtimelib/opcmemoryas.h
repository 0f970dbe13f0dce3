// The memory address space: a tree of reference-counted nodes kept in memory (COPCMemoryAS),
// filled from the configuration by a derived address space and browsed and resolved by clients.
// The nodes, their classes and the tree lock are in opcmemorynode.h; this file holds the address
// space over them: the root and the class registry, item ID resolution, browsing, item
// properties and the load from the configuration database.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "platform/db/datasource.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcmemorynode.h"

struct IOPCTKConfiguration;
struct IOPCTKScanner;

struct IOPCTKMemoryAS : IUnknown {
  static constexpr IID kIID{0x6c4fa813, 0xd2e7, 0x4b58, {0xa0, 0x96, 0x73, 0x1d, 0x5b, 0xe8, 0x24, 0xc1}};

  virtual HRESULT GetRoot(IOPCTKMemoryBranch** root) = 0;
  // Registers a branch that has no parent as the root of a class. A key already registered is
  // replaced (its instances show the new root). E_INVALIDARG for null or a branch in a tree.
  virtual HRESULT RegisterClass(WStringView className, DWORD classID,
                                IOPCTKMemoryBranch* root) = 0;
  // E_INVALIDARG for a key that is not registered.
  virtual HRESULT UnregisterClass(WStringView className, DWORD classID) = 0;
  // S_FALSE and null when the key is not registered.
  virtual HRESULT FindClass(WStringView className, DWORD classID, IOPCTKMemoryBranch** root) = 0;
  // Attaches an instance of a class below `parent` (`instance` may be null). S_FALSE (and the
  // existing instance) when the branch already has one of that class; E_INVALIDARG for a null
  // or class-instance parent. A class not registered (yet) gives an instance that shows nothing
  // until one is registered under its key, as one whose class was unregistered does: a row that
  // names a template is placed whether or not the template's row loaded.
  virtual HRESULT AttachClass(IOPCTKMemoryBranch* parent, WStringView className, DWORD classID,
                              IOPCTKClassBranch** instance) = 0;
  // Removes a node from its parent, or a class root from the registry. E_INVALIDARG for a node
  // that is in neither, and for the root.
  virtual HRESULT RemoveNode(IOPCTKMemoryNode* node) = 0;
  // The path of the node an item ID names (a branch or a leaf). OPC_E_INVALIDITEMID,
  // OPC_E_UNKNOWNITEMID.
  virtual HRESULT ResolvePath(WStringView itemID, COPCPosition::Path* path) = 0;
  // Builds the internal counter branch below the root (again, when it exists) with one leaf per
  // process-wide counter that exists now; `browsable` says whether clients see it when they
  // browse. The component calls it when its CreateCounters setting is set, with ShowCounters.
  virtual HRESULT BuildCounterBranch(BOOL browsable) = 0;

  // --- Loading from the configuration database (opcconfiguration.h) ---
  // The configuration that made the address space: asked to open the source and, while the
  // address space loads, for sequences, table IDs and lookups. Held with a reference until it is
  // set to null, which the configuration does when it lets go of the address space (the two hold
  // each other until then).
  virtual HRESULT SetConfiguration(IOPCTKConfiguration* configuration) = 0;
  // S_FALSE and null when there is none.
  virtual HRESULT GetConfiguration(IOPCTKConfiguration** configuration) = 0;
  // Whether the next load applies only the rows changed since the last one (the configuration
  // passes its flag on).
  virtual HRESULT SetChangesOnly(BOOL changesOnly) = 0;
  virtual HRESULT GetChangesOnly(BOOL* changesOnly) = 0;
  // The scanner of the component whose configuration made the address space (a new reference):
  // where the tags of its leaves live. S_FALSE and null when the component has none;
  // E_UNEXPECTED without a configuration, or a configuration without a component.
  virtual HRESULT GetScanner(IOPCTKScanner** scanner) = 0;
  // The first start-up step, run once when the configuration has made the address space and
  // given it itself, before any load: what the address space sets up before its tables are read
  // (a driver's address space registers its own classes). The base has nothing to set up. The
  // second step is BuildCounterBranch, when the configuration's CreateCounters is set.
  virtual HRESULT Initialize() = 0;
  // The load the configuration runs after its own tables: opens the same source through the
  // configuration (IOPCTKConfiguration::OpenDataSource, so by the same connection rules) and runs
  // DBExchange(source, OPCTK_DBEXCHANGE_READ, configurationSequence, ChangesOnly). E_UNEXPECTED
  // without a configuration; otherwise the failure of either step.
  virtual HRESULT Load(DWORD sourceKind, WStringView fileName, LONG configurationSequence) = 0;
  // Builds the tree from the address space's tables (a driver's address space reads its own):
  // all of them without `changesOnly`, the rows written and deleted since the last exchange with
  // it. The base has no tables: S_OK. Writing (OPCTK_DBEXCHANGE_WRITE) gives E_NOTIMPL, another
  // direction E_INVALIDARG.
  virtual HRESULT DBExchange(const CDataSource& source, DWORD direction,
                             LONG configurationSequence, BOOL changesOnly) = 0;

  // --- Replacing the tree in use (a full reload builds its tree in a new address space) ---
  // Takes over a tag made by the address space this one replaces: a tag whose item ID names a
  // leaf of this tree moves to it (IOPCTKMemoryTag::MoveToLeaf: it takes the leaf's settings,
  // keeps its cache, items and activations, and its channel plans its reads again) and this
  // address space follows it from then on (FollowTags); S_OK. A tag whose item ID names no leaf
  // here is marked deleted (BAD, configuration error); S_FALSE. A tag deleted already is left
  // as it is (S_FALSE). Called with no lock held.
  virtual HRESULT AdoptTag(IOPCTKTag* tag) = 0;
  // Empties the tree of an address space that was replaced: the nodes leave it, so that its
  // ports and devices let go of what they hold in the scanner (the configuration must still
  // reach the component). Its tags have moved to the new tree first; nothing marks them.
  virtual HRESULT ClearTree() = 0;
};

class COPCMemoryAS : public ComExtends<COPCAddressSpace, IOPCTKMemoryAS> {
 public:
  COPCMemoryAS() = default;
  ~COPCMemoryAS() override;
  // Creates the root.
  HRESULT FinalConstruct();

  // IOPCTKAddressSpace, IOPCTKAddressSpace2
  HRESULT CreateTag(IOPCTKScanner* scanner, WStringView itemID, WStringView accessPath,
                    IOPCTKTag** tag) override;
  HRESULT LookupItem(WStringView itemID, WString* tagItemID, DWORD* propertyId) override;
  HRESULT GetRootPosition(COPCBranchPos* position) override;
  HRESULT BrowseUp(const COPCBranchPos& from, COPCBranchPos* to) override;
  HRESULT BrowseDown(const COPCBranchPos& from, WStringView name, COPCBranchPos* to) override;
  HRESULT BrowseTo(WStringView itemID, COPCBranchPos* to) override;
  HRESULT GetPositionItemID(const COPCBranchPos& position, WString* itemID) override;
  HRESULT GetChildItemID(const COPCBranchPos& position, WStringView name,
                         WString* itemID) override;
  HRESULT BrowseChildren(const COPCBranchPos& position, DWORD filter,
                         std::vector<COPCBrowseElement>* children) override;
  HRESULT BrowseItemIDs(const COPCBranchPos& position, DWORD browseType, WStringView nameFilter,
                        VARTYPE typeFilter, DWORD rightsFilter,
                        std::vector<WString>* itemIDs) override;
  HRESULT Browse(WStringView itemID, WString* continuationPoint, DWORD maxElements,
                 DWORD browseFilter, WStringView elementNameFilter, WStringView vendorFilter,
                 BOOL* more, std::vector<COPCBrowseElement>* elements) override;
  HRESULT BrowseAccessPaths(WStringView itemID, std::vector<WString>* accessPaths) override;
  HRESULT GetLeafAccessRights(IUnknown* leaf, DWORD propertyId, DWORD* rights) override;
  HRESULT GetLeafCanonicalType(IUnknown* leaf, VARTYPE* type) override;
  HRESULT GetLeafDeviceType(IUnknown* leaf, VARTYPE* type) override;
  HRESULT GetLeafPropertyType(IUnknown* leaf, DWORD propertyId, VARTYPE* type) override;
  HRESULT GetLeafPropertyValue(IUnknown* leaf, DWORD propertyId, VARIANT* value) override;
  HRESULT GetLeafEUInfo(IUnknown* leaf, DWORD* euType, VARIANT* euInfo) override;
  HRESULT GetLeafChannelName(IUnknown* leaf, WString* name) override;

  // IOPCTKMemoryAS
  HRESULT GetRoot(IOPCTKMemoryBranch** root) override;
  HRESULT RegisterClass(WStringView className, DWORD classID, IOPCTKMemoryBranch* root) override;
  HRESULT UnregisterClass(WStringView className, DWORD classID) override;
  HRESULT FindClass(WStringView className, DWORD classID, IOPCTKMemoryBranch** root) override;
  HRESULT AttachClass(IOPCTKMemoryBranch* parent, WStringView className, DWORD classID,
                      IOPCTKClassBranch** instance) override;
  HRESULT RemoveNode(IOPCTKMemoryNode* node) override;
  HRESULT ResolvePath(WStringView itemID, COPCPosition::Path* path) override;
  HRESULT BuildCounterBranch(BOOL browsable) override;
  HRESULT SetConfiguration(IOPCTKConfiguration* configuration) override;
  HRESULT GetConfiguration(IOPCTKConfiguration** configuration) override;
  HRESULT SetChangesOnly(BOOL changesOnly) override;
  HRESULT GetChangesOnly(BOOL* changesOnly) override;
  HRESULT GetScanner(IOPCTKScanner** scanner) override;
  HRESULT Initialize() override;
  HRESULT Load(DWORD sourceKind, WStringView fileName, LONG configurationSequence) override;
  HRESULT DBExchange(const CDataSource& source, DWORD direction, LONG configurationSequence,
                     BOOL changesOnly) override;
  HRESULT AdoptTag(IOPCTKTag* tag) override;
  HRESULT ClearTree() override;

  // With the tree lock held: the class root registered under a key (null when none), and
  // whether a node is a registered class root.
  COPCMemoryBranch* FindClassLocked(WStringView className, DWORD classID) const;
  bool IsClassRootLocked(const COPCMemoryNode* node) const;
  // With the write side held: a subtree that has left its tree or the class registry lets go of
  // its address space, and its nodes of their parents (the maps keep them; adding the subtree
  // again links it up again).
  static void DetachLocked(COPCMemoryNode* node);

 protected:
  // Tags follow the tree, after a change of it (a database exchange): the tag of every item ID
  // the address space made a tag for and the scanner holds now is checked against the tree. A
  // tag whose item ID no longer names the leaf it was made for (the leaf, or a node or class
  // instance on its way, left the tree or was replaced) is marked deleted: it goes BAD with the
  // configuration-error quality, which the items watching it see. A tag whose path holds a node
  // of `reapplied` (its leaf, or a device or folder above it, whose row was applied again) takes
  // its leaf's settings again (IOPCTKMemoryTag::RefreshFromLeaf). The channel of either kind
  // plans its read operation again at its next cycle, so that a changed address is polled from
  // then on and a removed device is no longer asked. Called with no lock held; nothing without
  // a scanner.
  HRESULT FollowTags(const std::set<IUnknown*>& reapplied);

  // The factory of a leaf's tag; `path` leads from the first level below the root to the leaf.
  // The base makes a COPCInternalCounterTag for a counter leaf and a COPCMemoryTag otherwise; a
  // driver's address space makes its own tag. Called with no lock held.
  virtual HRESULT CreateTagObject(const COPCPosition::Path& path, ComPtr<IOPCTKTag>* tag);

  // COPCAddressSpace
  HRESULT ResolveItem(WStringView itemID, ResolvedItem* item) override;
  HRESULT ItemHasProperty(const COPCLeafPos& item, DWORD propertyId) override;
  HRESULT GetItemPropertyValue(const COPCLeafPos& item, DWORD propertyId,
                               VARIANT* value) override;
  HRESULT GetItemPropertyItemID(const COPCLeafPos& item, DWORD propertyId,
                                WString* itemID) override;
  HRESULT GetItemPropertyType(const COPCLeafPos& item, DWORD propertyId, VARTYPE* type) override;
  HRESULT GetItemAccessRights(const COPCLeafPos& item, DWORD* rights) override;

 private:
  struct ClassKey {
    WString name;
    DWORD id;
    auto operator<=>(const ClassKey&) const = default;
  };
  // One visible child of a branch: the node and the path elements that lead to it (through
  // class instances when one shows it).
  struct VisibleChild {
    COPCMemoryNode* node;
    COPCPosition::Path steps;
  };
  // What an item ID names.
  struct Resolution {
    COPCPosition::Path path;
    COPCMemoryNode* node = nullptr;  // the root for the empty path
    DWORD propertyId = 0;            // a property item ID: the property of the leaf `node`
  };

  // All with the tree lock held.
  HRESULT ResolveLocked(WStringView itemID, Resolution* resolution) const;
  bool FindVisibleChildLocked(COPCMemoryBranch* branch, WStringView name,
                              COPCPosition::Path* steps, int depth) const;
  void ListVisibleChildrenLocked(COPCMemoryBranch* branch,
                                 std::vector<VisibleChild>* children) const;
  bool CheckPathLocked(const COPCPosition::Path& path) const;
  bool IsBrowsablePathLocked(const COPCPosition::Path& path) const;
  // One child of a position with the path that leads to it.
  struct ListedElement {
    COPCBrowseElement element;
    COPCPosition::Path path;
    bool isBranchNode;  // a branch of the tree (not a leaf, not a property node)
  };
  // The position's children that `filter` asks for (the listing of BrowseChildren).
  HRESULT ListElementsLocked(const COPCBranchPos& position, DWORD filter,
                             std::vector<ListedElement>* elements) const;
  void ListPropertyNodesLocked(const COPCPosition::Path& leafPath,
                               std::vector<ListedElement>* elements) const;
  bool HasPropertyNodesLocked(IOPCTKMemoryLeaf* leaf) const;
  bool HasBrowsableChildrenLocked(COPCMemoryBranch* branch) const;
  // Appends the item IDs of the leaves below a position that pass the filters (flat browse).
  HRESULT CollectLeavesLocked(const COPCBranchPos& position, WStringView nameFilter,
                              VARTYPE typeFilter, DWORD rightsFilter,
                              std::vector<WString>* itemIDs) const;
  // The position an item ID names for browsing (Browse, BrowseTo); `hasChildren` false for an
  // item that shows nothing below it.
  HRESULT BrowsePositionLocked(WStringView itemID, COPCBranchPos* position,
                               bool* hasChildren) const;

  // The configuration and its flag, guarded by m_ConfigurationLock (a leaf lock: nothing is
  // called while it is held, so it may be taken under the configuration's lock or the tree lock).
  CCriticalSection m_ConfigurationLock;
  ComPtr<IOPCTKConfiguration> m_Configuration;
  BOOL m_ChangesOnly = FALSE;

  // Created by FinalConstruct; never replaced.
  ComPtr<COPCMemoryRoot> m_Root;
  // Guarded by the tree lock.
  std::map<ClassKey, ComPtr<COPCMemoryBranch>> m_Classes;

  // The item IDs CreateTag made tags for, each with the number of its last creation, which
  // FollowTags checks: an entry leaves when the scanner no longer holds the tag (unless a tag was
  // made for the ID again meanwhile). Guarded by m_TagLock, a leaf lock.
  CCriticalSection m_TagLock;
  std::map<WString, unsigned long long, std::less<>> m_TagItemIDs;
  unsigned long long m_TagCreations = 0;
};
