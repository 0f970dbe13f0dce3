// The OPC DA server object: what a client creates to reach the server. It owns the client's
// groups (AddGroup, RemoveGroup, names, enumerators), answers status and error-text queries,
// browses the address space and its item properties, reads and writes items without groups
// (IOPCItemIO, through a temporary group), and tells its clients that the server shuts down
// (IOPCShutdown).
//
// COPCInternalServer is the server with all of that; the server's own internal users (the
// background-poll groups of the DA subcomponent, the alarm groups) make one over the running
// engine, and it takes no lock on the component or the process. COPCServer is the client's: its
// construction locks the DA subcomponent and registers there, and it keeps the process alive
// while it lives.
//
// Groups and their owner: a group holds its owner (IOPCTKServer) until it is deleted. The
// server hands its groups a COPCGroupOwner of its own lifetime that forwards to it, so that a
// client's release of the server is not kept back by its groups: when the server goes, it detaches
// its group owner and deletes every group still in its maps (deactivated, emptied, marked deleted:
// every later call on the group answers E_FAIL).
//
// Threads and locks (docs/engineering.md, "Lock order of the engine", rows 1a to 1c): client
// calls arrive on any thread, and a client may call the server from inside a call-back of its
// groups (OnDataChange) or of the server (ShutdownRequest): nothing of the server is held while
// a client is called. The group owner's lock (1b) is held while it forwards a group's request to
// the server (a clone, a rename, a removal); the server lock (1c) guards the group maps, the
// handle counter and the name counter and is held for the whole of AddGroup and RemoveGroup
// (the group's set-up and removal take subscription, scanner and tag locks under it). The browse
// position and COPCCommon's fields have locks of their own, held for short reads and changes.
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opccommon.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcconnectionpoint.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcenum.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/opcserver.h"
#include "runtimelib/opcsubcomponent.h"

class COPCInternalServer;

// The enumerators of CreateGroupEnumerator: the groups (IEnumUnknown) or their names
// (IEnumString) as they were when it was made.
using COPCEnumGroupAsIEnumUnknown = COPCEnumUnknown;
using COPCEnumGroupAsIEnumString = COPCEnumString;

// The format of generated group names, and the second one a flag selects.
inline constexpr char16_t kGroupNameFormat[] = u"$Group_%d";
inline constexpr char16_t kShortGroupNameFormat[] = u"$$%d";

// The process's module lock (the process module's count, platform/broker/moduleexe.h): every
// client server object and every group of one counts while it lives, so that the process does
// not end under a client. Internal servers and their groups do not count.
LONG LockModule();
LONG UnlockModule();
LONG GetModuleLockCount();

// The local time zone's bias in minutes (UTC = local time + bias), the time bias of a group
// whose client gives none.
LONG CurrentTimeZoneBias();

// What the server's groups see as their owner: the engine services (scanner, settings, item
// resolution, device reads and writes, counters) are answered here, and the group requests that
// change the server's maps (AddGroup for a clone, RenameGroup, RemoveGroup, AddPublicGroup) are
// forwarded to the server while it is attached, E_FAIL afterwards.
class COPCGroupOwner : public ComObject<IOPCTKServer> {
 public:
  COPCGroupOwner(COPCInternalServer* server, IOPCTKScanner* scanner, IOPCTKComponent* component,
                 const OPCTKDASettings& settings);

  // The server goes: every later forwarded request answers E_FAIL. Waits for a forwarded request
  // under way on another thread.
  void Detach();
  // The last time a group delivered data (zero before the first).
  FILETIME GetLastUpdateTime() const;

  // IOPCTKServer
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                   DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                   REFIID riid, LPUNKNOWN* ppUnk) override;
  HRESULT RenameGroup(OPCHANDLE hServerGroup, LPCWSTR szName) override;
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
  HRESULT AddPublicGroup(const COPCPublicGroupDefinition& definition) override;
  HRESULT ResolveItemID(LPCWSTR szItemID, LPCWSTR szAccessPath, IOPCTKTag** tag,
                        DWORD* propertyId) override;
  HRESULT ReleaseTag(IOPCTKTag* tag) override;
  HRESULT ReadDevice(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds,
                     VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                     HRESULT* errors) override;
  HRESULT WriteDevice(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                      const WORD* qualities, const FILETIME* timeStamps,
                      HRESULT* errors) override;
  HRESULT GetScanner(IOPCTKScanner** scanner) override;
  HRESULT GetDASettings(OPCTKDASettings* settings) override;
  HRESULT CountCall(const char* counterName) override;
  HRESULT CountAddedItems(DWORD requested, DWORD added, DWORD failed) override;
  HRESULT SetLastUpdateTime(const FILETIME& time) override;

 private:
  // Immutable after construction.
  const ComPtr<IOPCTKScanner> m_Scanner;
  const ComPtr<IOPCTKComponent> m_Component;  // may be null (engine tests)
  const OPCTKDASettings m_Settings;

  CCriticalSection m_Lock;  // held while a request is forwarded; guards m_Server
  COPCInternalServer* m_Server;

  std::atomic<ULONGLONG> m_LastUpdateTime{0};
};

// The server object with every interface a DA client uses (see the header comment).
class COPCInternalServer
    : public ComObject<IConnectionPointContainer, COPCCommon, IOPCServer,
                       IOPCServerPublicGroups, IOPCBrowseServerAddressSpace, IPersistFile,
                       IOPCItemProperties, IOPCBrowse, IOPCItemIO, IOPCTKServer> {
 public:
  COPCInternalServer();
  ~COPCInternalServer() override;

  // Binds the server to the running engine: the scanner (its component and address space come
  // through it) and the DA subcomponent's settings. Once, before any other call.
  HRESULT Initialize(IOPCTKScanner* scanner, const OPCTKDASettings& settings);

  // Calls IOPCShutdown::ShutdownRequest(reason) on every advised sink, outside every lock; a
  // sink whose call fails is skipped. S_FALSE when no sink is advised.
  HRESULT ShutdownRequest(WStringView reason);

  // Removes every group, as RemoveGroup does (the server is going, or the engine stops).
  void RemoveAllGroups();
  size_t GroupCount();
  // The group of a server handle (for the server's internal users); OPC_E_INVALIDHANDLE.
  HRESULT GetGroup(OPCHANDLE hServerGroup, ComPtr<COPCGroup>* group);
  // When this server's groups last delivered data (zero: never).
  FILETIME LastUpdateTime() const;
  // The OPC view of the scanner's address space now (a full reload replaces it), or the
  // failure to reach it.
  HRESULT AddressSpace(ComPtr<IOPCTKAddressSpace2>* addressSpace);
  // Selects the second format of generated group names ("$$%d").
  void SetShortGroupNames(bool shortNames);

  using COPCCommon::GetErrorString;

  // IConnectionPointContainer: one connection point, IOPCShutdown.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IOPCServer (AddGroup and RemoveGroup also serve IOPCTKServer)
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                   DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                   REFIID riid, LPUNKNOWN* ppUnk) override;
  HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
  HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override;

  // IOPCServerPublicGroups: public groups are not served (E_NOTIMPL).
  HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override;

  // IOPCBrowseServerAddressSpace
  HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                           VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                           LPENUMSTRING* ppIEnumString) override;
  HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
  HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override;

  // IPersistFile: the component's configuration.
  HRESULT GetClassID(CLSID* classID) override;
  HRESULT IsDirty() override;
  HRESULT Load(LPCOLESTR fileName, DWORD mode) override;
  HRESULT Save(LPCOLESTR fileName, BOOL remember) override;
  HRESULT SaveCompleted(LPCOLESTR fileName) override;
  HRESULT GetCurFile(LPOLESTR* fileName) override;

  // IOPCItemProperties
  HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                   LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
  HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                            VARIANT** ppvData, HRESULT** ppErrors) override;
  HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                        LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override;

  // IOPCBrowse. The continuation point passed to Browse is the caller's task memory (or null):
  // Browse frees it and puts the next point, in new task memory, or null when the listing is
  // complete.
  HRESULT GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                        DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                        OPCITEMPROPERTIES** ppItemProperties) override;
  HRESULT Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                 OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter,
                 LPWSTR szVendorFilter, BOOL bReturnAllProperties, BOOL bReturnPropertyValues,
                 DWORD dwPropertyCount, DWORD* pdwPropertyIDs, BOOL* pbMoreElements,
                 DWORD* pdwCount, OPCBROWSEELEMENT** ppBrowseElements) override;

  // IOPCItemIO
  HRESULT Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
               WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
  HRESULT WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT,
                   HRESULT** ppErrors) override;

  // IOPCTKServer (the server's groups reach these through their COPCGroupOwner)
  HRESULT RenameGroup(OPCHANDLE hServerGroup, LPCWSTR szName) override;
  HRESULT AddPublicGroup(const COPCPublicGroupDefinition& definition) override;
  HRESULT ResolveItemID(LPCWSTR szItemID, LPCWSTR szAccessPath, IOPCTKTag** tag,
                        DWORD* propertyId) override;
  HRESULT ReleaseTag(IOPCTKTag* tag) override;
  HRESULT ReadDevice(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds,
                     VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                     HRESULT* errors) override;
  HRESULT WriteDevice(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                      const WORD* qualities, const FILETIME* timeStamps,
                      HRESULT* errors) override;
  HRESULT GetScanner(IOPCTKScanner** scanner) override;
  HRESULT GetDASettings(OPCTKDASettings* settings) override;
  HRESULT CountCall(const char* counterName) override;
  HRESULT CountAddedItems(DWORD requested, DWORD added, DWORD failed) override;
  HRESULT SetLastUpdateTime(const FILETIME& time) override;

 protected:
  ComPtr<IOPCTKComponent> Component() const { return m_Component; }
  // Makes a new group object for AddGroup (and so for a clone).
  virtual HRESULT CreateGroup(ComPtr<COPCGroup>* group) { return CreateComObject(group); }
  // Lets the groups go: their owner is detached and every group removed (the server is going).
  void ReleaseGroups();

 private:
  struct GroupEntry {
    ComPtr<COPCGroup> group;
    WString name;
  };

  // A free group name from the counter (server lock held).
  HRESULT GenerateGroupNameLocked(WString* name);
  // A free server group handle (server lock held).
  OPCHANDLE NextGroupHandleLocked();
  // Deactivates, empties, deletes and detaches a group taken out of the maps.
  static void DeleteGroup(COPCGroup* group);
  // The property records of one item for IOPCBrowse: `count` IDs (0: every property the item
  // has), with values when asked. S_FALSE when a property failed; the item's own failure.
  HRESULT FillItemProperties(IOPCTKAddressSpace2* addressSpace, LPCWSTR itemID, BOOL withValues,
                             DWORD count, const DWORD* propertyIds,
                             OPCITEMPROPERTIES* properties);

  // Set by Initialize, immutable afterwards.
  ComPtr<IOPCTKScanner> m_Scanner;
  ComPtr<IOPCTKComponent> m_Component;
  OPCTKDASettings m_Settings;
  ComPtr<COPCGroupOwner> m_GroupOwner;

  // Guarded by m_ServerLock.
  CCriticalSection m_ServerLock;
  std::map<WString, OPCHANDLE, std::less<>> m_GroupNames;  // names compared as stored
  std::map<OPCHANDLE, GroupEntry> m_Groups;
  LONG m_GroupNameCounter = 1;
  OPCHANDLE m_LastGroupHandle = 0;
  bool m_ShortGroupNames = false;
  std::vector<COPCPublicGroupDefinition> m_PublicGroups;

  // Guarded by m_BrowseLock.
  CCriticalSection m_BrowseLock;
  COPCBranchPos m_BrowsePosition;  // starts at the root

  COPCConnectionPoint<IOPCShutdown> m_Shutdown;
};

// The client's server object: its construction finds the process's component, locks its DA
// subcomponent, refreshes the configuration, takes the scanner and registers with the DA
// subcomponent, each step traced when it fails; it keeps the process alive (LockModule) while it
// lives. The driver's server derives from it and names its component.
//
// While it lives it is registered with the DA subcomponent (IOPCTKDAServer), which reads its
// group count and last update time for the status and hands it the shutdown request.
class COPCServer : public ComExtends<COPCInternalServer, IOPCTKDAServer> {
 public:
  COPCServer() = default;
  ~COPCServer() override;

  HRESULT FinalConstruct();

  // IOPCTKDAServer
  HRESULT TryAddRef() override { return InternalTryAddRef() ? S_OK : S_FALSE; }
  HRESULT GetGroupCount(DWORD* count) override;
  HRESULT GetLastUpdateTime(FILETIME* time) override;
  HRESULT ShutdownRequest(WStringView reason) override;

 protected:
  // The client's groups keep the process alive too (LockModule).
  HRESULT CreateGroup(ComPtr<COPCGroup>* group) override;
  // The ID of the component this server serves, and the process's component of that ID (a new
  // reference).
  virtual HRESULT GetComponentID(CLSID* id) = 0;
  virtual HRESULT RequestComponent(REFCLSID id, IOPCTKComponent** component) = 0;

 private:
  ComPtr<IOPCTKComponent> m_LockedComponent;  // holds the DA lock while set
  ComPtr<IOPCTKDAComponent> m_DAComponent;    // set while registered
  bool m_ModuleLocked = false;
};
