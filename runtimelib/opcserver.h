// IOPCTKServer: what a group needs of the server object that owns it. The server creates its
// groups (COPCGroup::Initialize gives each its owner), names them, removes them, and serves them
// with item ID resolution, the synchronous device read and write paths, the DA subcomponent's
// settings and its call counters; a group reports through it when it last delivered data and
// hands it the definition of a group made public.
//
// Lifetime: a group holds a reference on its owner from Initialize until it is deleted
// (IOPCTKGroup::Delete, which the owner calls when it removes the group or goes away itself).
// An owner that lets its clients release it while its groups live must therefore delete its
// groups when its clients go, or hand its groups an IOPCTKServer of its own lifetime that
// forwards to it; either way no group calls an owner that has gone.
//
// Threads and locks: groups call their owner from client threads and, for SetLastUpdateTime,
// from the DA scheduler's delivery threads, never while holding a lock of their own; an owner
// may call its groups (IOPCTKGroup, the OPC interfaces) under its own lock.
#pragma once

#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcda.h"

struct IOPCTKScanner;
struct IOPCTKTag;

// Bounds of a group's update rate, read by the DA subcomponent as "MinUpdateRate" and
// "DefaultUpdateRate" beside the component's settings.
constexpr DWORD kDefaultMinUpdateRate = 2;
constexpr DWORD kDefaultDefaultUpdateRate = 50;

// The settings of the DA subcomponent that groups and their items apply.
struct OPCTKDASettings {
  // A requested update rate of 0 becomes defaultUpdateRate, a smaller one minUpdateRate.
  DWORD minUpdateRate = kDefaultMinUpdateRate;
  DWORD defaultUpdateRate = kDefaultDefaultUpdateRate;
  // Report every update of an item even when nothing changed.
  BOOL alwaysForceUpdate = kDefaultAlwaysForceUpdate;
  // Take the timestamps of every update into the item cache even when nothing changed.
  BOOL alwaysUpdateTimestamp = kDefaultAlwaysUpdateTimestamp;
};

// What a group made public hands its owner (IOPCPublicGroupStateMgt::MoveToPublic).
struct COPCPublicItemDefinition {
  WString m_ItemID;
  WString m_AccessPath;
  BOOL m_Active = FALSE;
  VARTYPE m_RequestedDataType = VT_EMPTY;
};

struct COPCPublicGroupDefinition {
  WString m_Name;
  BOOL m_Public = TRUE;
  BOOL m_Active = FALSE;
  LONG m_TimeBias = 0;
  DWORD m_UpdateRate = 0;
  FLOAT m_PercentDeadband = 0.0f;
  std::vector<COPCPublicItemDefinition> m_Items;
};

struct IOPCTKServer : IUnknown {
  static constexpr IID kIID{0x5b0f2d8e, 0x7c43, 0x4a1e, {0x9d, 0x36, 0x2e, 0x84, 0xc1, 0x5a, 0x70, 0x9b}};

  // --- Groups ---
  // A new group of this owner, as IOPCServer::AddGroup makes it (CloneGroup asks for its copy
  // here): an empty or NULL name is generated, a taken one is OPC_E_DUPLICATENAME.
  virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                           OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                           DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                           REFIID riid, LPUNKNOWN* ppUnk) = 0;
  // Gives the group of that server handle a new name in the owner's name map:
  // OPC_E_DUPLICATENAME when another group has it (its own name is no change: S_OK),
  // OPC_E_INVALIDHANDLE for a group the owner does not hold. The group stores the name itself
  // once this succeeded; it makes one rename at a time.
  virtual HRESULT RenameGroup(OPCHANDLE hServerGroup, LPCWSTR szName) = 0;
  // As IOPCServer::RemoveGroup.
  virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
  // Keeps the definition of a group that was made public.
  virtual HRESULT AddPublicGroup(const COPCPublicGroupDefinition& definition) = 0;

  // --- Items ---
  // Resolves a client's item ID and access path through the address space and hands out the
  // tag with one more usage, and the property the item watches (0: the value; an item
  // property's ID for a property item ID). OPC_E_INVALIDITEMID for a malformed ID,
  // OPC_E_UNKNOWNITEMID for one that names no item, OPC_E_UNKNOWNPATH for an access path the
  // address space does not know, E_FAIL when the scanner holds its most tags, E_OUTOFMEMORY.
  virtual HRESULT ResolveItemID(LPCWSTR szItemID, LPCWSTR szAccessPath, IOPCTKTag** tag,
                                DWORD* propertyId) = 0;
  // Gives back the usage ResolveItemID handed out.
  virtual HRESULT ReleaseTag(IOPCTKTag* tag) = 0;

  // --- Synchronous device access (returns once every entry has its result) ---
  // Reads each (tag, property) pair from its device and stores the results in the tags' caches;
  // values come in the tag's canonical type. A pair given twice is read once. Out arrays as
  // IOPCTKScanner::Read. S_OK when every entry succeeded, S_FALSE when some failed.
  virtual HRESULT ReadDevice(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds,
                             VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                             HRESULT* errors) = 0;
  // Writes each tag's value with its quality and timestamp (zero: now); a quality other than
  // GOOD goes to the tag's cache only. S_OK when every entry succeeded, S_FALSE when some
  // failed (OPC_E_BADRIGHTS for a tag without OPC_WRITEABLE).
  virtual HRESULT WriteDevice(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                              const WORD* qualities, const FILETIME* timeStamps,
                              HRESULT* errors) = 0;

  // --- Engine and settings ---
  // The scanner the groups' subscriptions are made by.
  virtual HRESULT GetScanner(IOPCTKScanner** scanner) = 0;
  virtual HRESULT GetDASettings(OPCTKDASettings* settings) = 0;

  // --- Counters and status ---
  // One call of a group's interface method, by its counter name ("OPCGroup_IOPCItemMgt_AddItems").
  virtual HRESULT CountCall(const char* counterName) = 0;
  // The items one AddItems call was asked for, added and refused.
  virtual HRESULT CountAddedItems(DWORD requested, DWORD added, DWORD failed) = 0;
  // A group delivered data to its client at `time` (the server status's last update time).
  virtual HRESULT SetLastUpdateTime(const FILETIME& time) = 0;
};
