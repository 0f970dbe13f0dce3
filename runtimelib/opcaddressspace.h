// The address space: the tree of named nodes that OPC clients browse and whose leaves they add
// as items. IOPCTKAddressSpace is the engine's view of it (tags and their leaves' metadata),
// IOPCTKAddressSpace2 adds what the OPC objects need (item ID lookup, browsing, item
// properties). COPCAddressSpace holds what does not depend on how the tree is kept: the item
// property table and the item property calls; the memory address space (opcmemoryas.h) keeps
// the tree and answers the rest.
//
// Item IDs: the names of the nodes from the first level below the root down to the node, joined
// by the delimiter "." ("Line1.Meter3.Block1.Value"). An item ID is malformed when it is empty,
// or when it begins or ends with the delimiter or holds two delimiters in a row (an empty name);
// resolution of a malformed ID gives OPC_E_INVALIDITEMID. A well-formed ID that names nothing
// gives OPC_E_UNKNOWNITEMID. Names compare as the process-wide NamesCaseSensitive flag says
// (opcmemoryas.h), so that with the default "pump1.value" and "PUMP1.Value" name one leaf.
//
// Property item IDs: the item properties of a leaf with an ID outside 1 to 6 also have item IDs
// of their own, "<leaf item ID>.<short name>" ("Line1.Meter3.Value.EUUnits"): LookupItemIDs
// hands them out and they resolve to the leaf and the property. With ShowPropertyNodes set they
// are also browsable: each leaf then shows these properties as leaves below it (a leaf with
// property nodes is listed both as a leaf and as a branch).
//
// Positions: browsing stands on a branch position (COPCBranchPos) and lists leaf positions
// (COPCLeafPos). A plain position is the path of tree nodes from the first level below the root
// (the root itself is the empty path); a custom position is a place the tree does not hold as a
// node: a leaf seen as the branch of its property nodes, or one property node. A position names
// the nodes it was made from; the address space checks it against the live tree before it uses
// it (a position whose nodes have since left the tree is refused with E_FAIL).
//
// The leaf calls at the end (GetLeaf...) take the leaf node, the last element of a tag's path,
// as the address space gave it (element 1 of a Modbus data item's path is its device).
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcda.h"  // OPCEUTYPE: the EU types of a leaf

struct IOPCTKScanner;
struct IOPCTKTag;

// Name comparison of item IDs. The tree keeps names in maps ordered by one less-than comparison,
// which also decides whether two names are the same: code unit by code unit when the
// process-wide flag is set, without regard to case (the C library's towlower) when it is clear
// (the default); in both cases over the shorter name's length plus one, so that a name which is a
// prefix of another sorts first. The component copies its setting NamesCaseSensitive into the
// flag when it reads its settings, before it builds an address space: while any address space
// exists a change would break the order of its maps, so it is refused with E_UNEXPECTED (setting
// the value in force is accepted).
HRESULT SetNamesCaseSensitive(BOOL caseSensitive);
BOOL GetNamesCaseSensitive();
bool SameItemName(WStringView a, WStringView b);
struct COPCNameLess {
  using is_transparent = void;
  bool operator()(WStringView a, WStringView b) const;
};

// The organisation of the name space (the OPC values): this server's is hierarchical.
constexpr DWORD OPCTK_NS_HIERARCHICAL = 1;
constexpr DWORD OPCTK_NS_FLAT = 2;

// What a listing of children returns (bit mask).
constexpr DWORD OPCTK_BROWSE_BRANCHES = 0x1;
constexpr DWORD OPCTK_BROWSE_LEAVES = 0x2;
constexpr DWORD OPCTK_BROWSE_ALL = OPCTK_BROWSE_BRANCHES | OPCTK_BROWSE_LEAVES;

// BrowseItemIDs kinds (the OPC values of OPCBROWSETYPE).
constexpr DWORD OPCTK_BROWSE_TYPE_BRANCH = 1;  // names of the child branches
constexpr DWORD OPCTK_BROWSE_TYPE_LEAF = 2;    // names of the child leaves
constexpr DWORD OPCTK_BROWSE_TYPE_FLAT = 3;    // item IDs of every leaf below, recursively

// Item property IDs (the table below); 2, 3, 4, 5002 and 5008 are named in opctag.h.
constexpr DWORD OPCTK_PROPERTY_DATATYPE = 1;
constexpr DWORD OPCTK_PROPERTY_ACCESS_RIGHTS = 5;
constexpr DWORD OPCTK_PROPERTY_SCAN_RATE = 6;
constexpr DWORD OPCTK_PROPERTY_EU_TYPE = 7;
constexpr DWORD OPCTK_PROPERTY_EU_INFO = 8;
constexpr DWORD OPCTK_PROPERTY_EU_UNITS = 100;
constexpr DWORD OPCTK_PROPERTY_DESCRIPTION = 101;
constexpr DWORD OPCTK_PROPERTY_ITEM_ID = 5000;
constexpr DWORD OPCTK_PROPERTY_NAME = 5001;
constexpr DWORD OPCTK_PROPERTY_DATATYPE_STRING = 5003;
constexpr DWORD OPCTK_PROPERTY_BACKGROUND_POLL = 5006;
constexpr DWORD OPCTK_PROPERTY_BACKGROUND_POLL_RATE = 5007;

// One entry of the item property table.
struct COPCProperty {
  DWORD m_ID;
  const char16_t* m_ShortName;
  VARTYPE m_Type;  // VT_EMPTY for "Value": the item's own type
  const char16_t* m_Description;
};

// The item property table, in its order (45 entries).
const std::vector<COPCProperty>& OPCPropertyTable();

// A place in the address space (see the header comment).
class COPCPosition {
 public:
  using Path = std::vector<ComPtr<IUnknown>>;

  const Path& GetPath() const { return m_Path; }
  bool IsCustom() const { return m_Custom; }
  // The last node of the path (null for the root).
  IUnknown* GetNode() const { return m_Path.empty() ? nullptr : m_Path.back().Get(); }

 protected:
  COPCPosition() = default;
  COPCPosition(Path path, bool custom) : m_Path(std::move(path)), m_Custom(custom) {}

  Path m_Path;
  bool m_Custom = false;
};

// A branch: the root (empty path), a branch node (plain), or a leaf seen as the branch of its
// property nodes (custom).
class COPCBranchPos : public COPCPosition {
 public:
  COPCBranchPos() = default;  // the root
  static COPCBranchPos Plain(Path path) { return COPCBranchPos(std::move(path), false); }
  static COPCBranchPos PropertiesOf(Path leafPath) { return COPCBranchPos(std::move(leafPath), true); }
  bool IsRoot() const { return m_Path.empty(); }

 private:
  COPCBranchPos(Path path, bool custom) : COPCPosition(std::move(path), custom) {}
};

// A leaf node (plain; property ID 0), or one property of a leaf (custom; the property's ID).
class COPCLeafPos : public COPCPosition {
 public:
  COPCLeafPos() = default;
  static COPCLeafPos Plain(Path path) { return COPCLeafPos(std::move(path), 0); }
  static COPCLeafPos Property(Path leafPath, DWORD propertyId) {
    return COPCLeafPos(std::move(leafPath), propertyId);
  }
  DWORD GetPropertyID() const { return m_PropertyID; }

 private:
  COPCLeafPos(Path path, DWORD propertyId)
      : COPCPosition(std::move(path), propertyId != 0), m_PropertyID(propertyId) {}
  DWORD m_PropertyID = 0;
};

// One element of a listing of children.
struct COPCBrowseElement {
  WString m_Name;        // the name below the listed branch
  WString m_ItemID;      // the full item ID
  BOOL m_IsItem = FALSE;         // a leaf or property node: it can be added as an item
  BOOL m_HasChildren = FALSE;    // a branch with something to list, or a leaf with property nodes
  VARTYPE m_CanonicalType = VT_EMPTY;  // items only
  DWORD m_AccessRights = 0;            // items only
};

// The engine's view: tag creation for the scanner and the leaf metadata a tag asks for through
// its position.
struct IOPCTKAddressSpace : IUnknown {
  static constexpr IID kIID{0x14b5e5cf, 0x5ebf, 0x4e61, {0xa6, 0x63, 0x18, 0x49, 0x02, 0x22, 0xf7, 0x26}};

  // Resolves a leaf's item ID and creates its tag: identity (the item ID and access path as
  // given, the leaf's name), scanner and position are set and OpenPosition has run. Called by
  // the scanner only, under its main lock, the first time an item ID is requested; callers
  // request tags by the canonical item ID of LookupItem, so that spellings that differ in case
  // share one tag. OPC_E_INVALIDITEMID for a malformed ID, OPC_E_UNKNOWNITEMID for an ID that
  // names no leaf (a branch or a property item ID included), OPC_E_UNKNOWNPATH for a non-empty
  // access path (the address space has none), E_OUTOFMEMORY.
  virtual HRESULT CreateTag(IOPCTKScanner* scanner, WStringView itemID, WStringView accessPath,
                            IOPCTKTag** tag) = 0;

  // Whether item properties also appear as browsable nodes (the component's ShowPropertyNodes).
  virtual HRESULT SetShowPropertyNodes(BOOL show) = 0;

  // Leaf metadata. propertyId 0 is the leaf's value; other IDs are its item properties.
  // Access rights (OPC_READABLE | OPC_WRITEABLE) of the value (0) or of a property;
  // OPC_E_INVALID_PID for a property the leaf does not have.
  virtual HRESULT GetLeafAccessRights(IUnknown* leaf, DWORD propertyId, DWORD* rights) = 0;
  // The type device values are converted to before they are cached.
  virtual HRESULT GetLeafCanonicalType(IUnknown* leaf, VARTYPE* type) = 0;
  // The type written values are converted to before they reach the device.
  virtual HRESULT GetLeafDeviceType(IUnknown* leaf, VARTYPE* type) = 0;
  // Type and value of an item property (non-zero ID); OPC_E_INVALID_PID when the leaf lacks it.
  // A value that depends on where the leaf is shown (its item ID, inside a class instance) is
  // answered by the memory tag through its whole path.
  virtual HRESULT GetLeafPropertyType(IUnknown* leaf, DWORD propertyId, VARTYPE* type) = 0;
  virtual HRESULT GetLeafPropertyValue(IUnknown* leaf, DWORD propertyId, VARIANT* value) = 0;
  // EU type (OPC_NOENUM, OPC_ANALOG, OPC_ENUMERATED) and EU information (analog: VT_ARRAY|VT_R8
  // with bounds 0..1 holding low and high; enumerated: VT_ARRAY|VT_BSTR; none: VT_EMPTY).
  virtual HRESULT GetLeafEUInfo(IUnknown* leaf, DWORD* euType, VARIANT* euInfo) = 0;
  // The name that groups the leaf's tags into channels (its port, for a Modbus data item);
  // S_FALSE with an empty name when the leaf has none, and the tag then uses the default channel.
  virtual HRESULT GetLeafChannelName(IUnknown* leaf, WString* name) = 0;
};

// The view of the OPC objects (server object, groups and items, the alarm side): item ID
// lookup, browsing and item properties. The same object answers both interfaces.
struct IOPCTKAddressSpace2 : IOPCTKAddressSpace {
  using InterfaceBase = IOPCTKAddressSpace;
  static constexpr IID kIID{0x3a9d7c52, 0x8e14, 0x4f06, {0xb2, 0x7b, 0x5d, 0xc1, 0x90, 0x6e, 0x48, 0xa3}};

  virtual HRESULT GetShowPropertyNodes(BOOL* show) = 0;

  // --- Item IDs ---
  // Resolves an item ID that a client adds or validates: the canonical item ID of the leaf (its
  // nodes' names as the tree holds them), which is the ID to request its tag by, and the
  // property the item watches (0: the value; a property ID for a property item ID).
  // OPC_E_INVALIDITEMID, OPC_E_UNKNOWNITEMID (a branch included).
  virtual HRESULT LookupItem(WStringView itemID, WString* tagItemID, DWORD* propertyId) = 0;
  // The delimiter "." and the valid name characters.
  virtual HRESULT GetDelimiter(WString* delimiter) = 0;
  virtual HRESULT GetValidCharacters(WString* characters) = 0;

  // --- Browsing ---
  // OPCTK_NS_HIERARCHICAL.
  virtual HRESULT GetOrganization(DWORD* nameSpaceType) = 0;
  virtual HRESULT GetRootPosition(COPCBranchPos* position) = 0;
  // The parent branch; E_FAIL at the root or for a position no longer in the tree.
  virtual HRESULT BrowseUp(const COPCBranchPos& from, COPCBranchPos* to) = 0;
  // Into the child branch `name` (a leaf with property nodes counts as a branch while
  // ShowPropertyNodes is set); E_INVALIDARG when there is none, E_FAIL for a stale position.
  virtual HRESULT BrowseDown(const COPCBranchPos& from, WStringView name, COPCBranchPos* to) = 0;
  // To the branch of a full item ID; the empty ID is the root. E_INVALIDARG for an ID that is
  // malformed or names no branch.
  virtual HRESULT BrowseTo(WStringView itemID, COPCBranchPos* to) = 0;
  // The item ID of a branch position ("" for the root); E_FAIL for a stale position.
  virtual HRESULT GetPositionItemID(const COPCBranchPos& position, WString* itemID) = 0;
  // The item ID of the child `name` (leaf, branch or property node) of a position; the empty
  // name gives the position's own item ID. E_INVALIDARG for a name that is neither.
  virtual HRESULT GetChildItemID(const COPCBranchPos& position, WStringView name,
                                 WString* itemID) = 0;
  // The children of a position that `filter` (OPCTK_BROWSE_*) asks for, in browse order (the
  // node's own children by name, then those its class instances show). Hidden folders are left
  // out; with OPCTK_BROWSE_BRANCHES a leaf with property nodes is listed too (as an item with
  // children). E_FAIL for a stale position, E_INVALIDARG for a filter without either bit.
  virtual HRESULT BrowseChildren(const COPCBranchPos& position, DWORD filter,
                                 std::vector<COPCBrowseElement>* children) = 0;
  // The listing of IOPCBrowseServerAddressSpace::BrowseOPCItemIDs at a position: names of child
  // branches, names of child leaves, or (flat) the item IDs of every leaf below. An element is
  // listed when its name (its item ID when flat) matches `nameFilter` (empty: everything), and,
  // for leaves, when its canonical type converts to `typeFilter` (VT_EMPTY: any) and its rights
  // share a bit with `rightsFilter` (0: any). E_INVALIDARG for another kind or a malformed
  // filter, E_FAIL for a stale position.
  virtual HRESULT BrowseItemIDs(const COPCBranchPos& position, DWORD browseType,
                                WStringView nameFilter, VARTYPE typeFilter, DWORD rightsFilter,
                                std::vector<WString>* itemIDs) = 0;
  // IOPCBrowse::Browse: the children of the item ID (the empty ID is the root; a leaf lists its
  // property nodes when ShowPropertyNodes is set, otherwise nothing) that `browseFilter` asks for
  // (1 all, 2 branches, 3 items: the OPCBROWSEFILTER values) and whose names match
  // `elementNameFilter`. At most `maxElements` are returned (0: no limit); when more remain,
  // *more is TRUE and *continuationPoint receives the point to pass back to continue (empty when
  // the listing is complete). OPC_E_INVALIDITEMID, OPC_E_UNKNOWNITEMID (a hidden folder too),
  // OPC_E_INVALIDCONTINUATIONPOINT for a point this listing did not give or that the tree no
  // longer matches, E_INVALIDARG for another filter value or a malformed name filter.
  // `vendorFilter` is accepted and not used: the address space has no vendor-specific filter.
  virtual HRESULT Browse(WStringView itemID, WString* continuationPoint, DWORD maxElements,
                         DWORD browseFilter, WStringView elementNameFilter,
                         WStringView vendorFilter, BOOL* more,
                         std::vector<COPCBrowseElement>* elements) = 0;

  // IOPCBrowseServerAddressSpace::BrowseAccessPaths: the access paths of an item. The address
  // space has none: S_FALSE with an empty list. OPC_E_INVALIDITEMID, OPC_E_UNKNOWNITEMID (a
  // branch included).
  virtual HRESULT BrowseAccessPaths(WStringView itemID, std::vector<WString>* accessPaths) = 0;

  // --- Item properties (IOPCItemProperties, IOPCBrowse): arrays are task memory that the
  // caller frees; nothing is left allocated on a failing return ---
  // The properties the item supports, in table order (a branch has none: count 0), each with
  // the type its value has: the table's, the canonical type for the value (2), and for the EU
  // information (8) VT_ARRAY | VT_R8 (low, high) of an analog item, VT_ARRAY | VT_BSTR of an
  // enumerated one.
  virtual HRESULT QueryAvailableProperties(LPCWSTR itemID, DWORD* count, DWORD** propertyIds,
                                           LPWSTR** descriptions, VARTYPE** dataTypes) = 0;
  // The values of `count` properties (two arrays of `count` entries). Value, quality and
  // timestamp come from the tag's fresh cache or a device read through `scanner`; the usage
  // count and data expiry from the tag the scanner holds; the scan rate from the component's
  // ScanRate. Per entry OPC_E_INVALID_PID for a property the item does not have; a failed entry
  // holds VT_EMPTY. S_FALSE when an entry failed.
  virtual HRESULT GetItemProperties(IOPCTKScanner* scanner, LPCWSTR itemID, DWORD count,
                                    const DWORD* propertyIds, VARIANT** values,
                                    HRESULT** errors) = 0;
  // The item IDs of `count` properties (IDs 1 to 6 have none: OPC_E_INVALID_PID). S_FALSE when
  // an entry failed.
  virtual HRESULT LookupItemIDs(LPCWSTR itemID, DWORD count, const DWORD* propertyIds,
                                LPWSTR** newItemIDs, HRESULT** errors) = 0;
};

// The item property table and the item property calls, over the resolution that a derived
// address space supplies.
class COPCAddressSpace : public ComObject<IOPCTKAddressSpace2> {
 public:
  COPCAddressSpace();
  ~COPCAddressSpace() override;

  // The table entry of an ID or a short name (names compare as item ID names do); null when
  // there is none.
  const COPCProperty* FindProperty(DWORD propertyId) const;
  const COPCProperty* FindProperty(WStringView shortName) const;

  HRESULT SetShowPropertyNodes(BOOL show) override;
  HRESULT GetShowPropertyNodes(BOOL* show) override;
  HRESULT GetDelimiter(WString* delimiter) override;
  HRESULT GetValidCharacters(WString* characters) override;
  HRESULT GetOrganization(DWORD* nameSpaceType) override;

  HRESULT QueryAvailableProperties(LPCWSTR itemID, DWORD* count, DWORD** propertyIds,
                                   LPWSTR** descriptions, VARTYPE** dataTypes) override;
  HRESULT GetItemProperties(IOPCTKScanner* scanner, LPCWSTR itemID, DWORD count,
                            const DWORD* propertyIds, VARIANT** values, HRESULT** errors) override;
  HRESULT LookupItemIDs(LPCWSTR itemID, DWORD count, const DWORD* propertyIds,
                        LPWSTR** newItemIDs, HRESULT** errors) override;

 protected:
  // What an item ID names for the property calls: an item (a leaf or a property node), or a
  // branch (which has no item properties).
  struct ResolvedItem {
    bool m_IsBranch = false;
    COPCLeafPos m_Item;
    WString m_TagItemID;  // the canonical item ID of the leaf
  };
  // OPC_E_INVALIDITEMID, OPC_E_UNKNOWNITEMID.
  virtual HRESULT ResolveItem(WStringView itemID, ResolvedItem* item) = 0;
  // S_OK when the item has the property, S_FALSE when not (or the failure that kept it from
  // telling).
  virtual HRESULT ItemHasProperty(const COPCLeafPos& item, DWORD propertyId) = 0;
  // The value of a property the item itself answers (every one but the value views 2, 3, 4,
  // the scan rate and the tag's own 5002 and 5008).
  virtual HRESULT GetItemPropertyValue(const COPCLeafPos& item, DWORD propertyId,
                                       VARIANT* value) = 0;
  // The item ID of one of the item's properties; OPC_E_INVALID_PID when it has none.
  virtual HRESULT GetItemPropertyItemID(const COPCLeafPos& item, DWORD propertyId,
                                        WString* itemID) = 0;
  // The type of a property of the item: the table's, or the canonical type for the value.
  virtual HRESULT GetItemPropertyType(const COPCLeafPos& item, DWORD propertyId,
                                      VARTYPE* type) = 0;
  // The rights of the item's value (for the value views).
  virtual HRESULT GetItemAccessRights(const COPCLeafPos& item, DWORD* rights) = 0;

  // Read once per call; set before clients browse.
  std::atomic<BOOL> m_ShowPropertyNodes{FALSE};

 private:
  // A value the tag answers (2, 3, 4, 5002, 5008) or the component (6).
  HRESULT GetDynamicPropertyValue(IOPCTKScanner* scanner, const ResolvedItem& item,
                                  DWORD propertyId, VARIANT* value);

  // Built once, immutable afterwards.
  std::map<DWORD, const COPCProperty*> m_PropertiesByID;
  std::map<WString, const COPCProperty*, COPCNameLess> m_PropertiesByName;
};

// OPC name matching for browse filters: "?" one character, "*" any run, "#" one digit,
// "[list]" one character of the list, "[!list]" one not in it ("a-z" ranges inside lists).
// Letters compare as item ID names do. S_OK for a match, S_FALSE for none, E_INVALIDARG for a
// malformed pattern (an unclosed list).
HRESULT MatchNamePattern(WStringView text, WStringView pattern);
