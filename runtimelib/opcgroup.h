// IOPCTKGroup: the engine's view of a client's group. The subscription delivers data changes and
// keep-alives through it, operations and asynchronous requests look items up by their server
// handle, and the server object that owns the group deletes it through it. The group itself makes
// the client call-backs (IOPCDataCallback, IDataObject advises).
//
// COPCGroup: the OPC DA group a client manages its items through (see the class comment).
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcasyncrequest.h"
#include "runtimelib/opcconnectionpoint.h"
#include "runtimelib/opcdataobject.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcenum.h"
#include "runtimelib/opcitem.h"
#include "runtimelib/opcserver.h"

struct IOPCTKSubscription;

struct IOPCTKGroup : IUnknown {
  static constexpr IID kIID{0xe51a43e3, 0xd69a, 0x415f, {0x97, 0x7c, 0x15, 0xd2, 0x2f, 0x5e, 0x5d, 0x49}};

  // One data-change call-back: transactionId 0 for ordinary change detection, the client's ID for
  // a refresh; the group's client handle; the master quality (S_OK when every record's quality is
  // GOOD, else S_FALSE) and master error (S_OK when every record's error is S_OK, else S_FALSE);
  // count records. Called from a DA scheduler thread, one call at a time per subscription; the
  // records are the caller's and stay valid for the call only. The client's answer, or the
  // failure to reach it, is the result.
  virtual HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle,
                               HRESULT masterQuality, HRESULT masterError, DWORD count,
                               const OPCTKItemState* items) = 0;
  // A keep-alive: a data-change call-back with no records, sent when nothing else was sent for
  // the keep-alive time.
  virtual HRESULT OnKeepAlive(OPCHANDLE clientGroupHandle) = 0;

  virtual HRESULT GetUpdateRate(DWORD* rate) = 0;
  virtual HRESULT GetActive(BOOL* active) = 0;
  virtual HRESULT GetPercentDeadband(FLOAT* percentDeadband) = 0;
  virtual HRESULT GetLCID(LCID* lcid) = 0;
  virtual HRESULT GetTimeBias(LONG* timeBias) = 0;
  virtual HRESULT GetClientHandle(OPCHANDLE* handle) = 0;
  virtual HRESULT GetName(WString* name) = 0;
  // The item of a server handle of this group; OPC_E_INVALIDHANDLE for any other handle.
  virtual HRESULT GetItem(OPCHANDLE serverHandle, IOPCTKItem** item) = 0;

  // The owner removes the group: it is deactivated, emptied of its items and marked deleted,
  // and it lets go of its subscription and its owner. From then on every interface call answers
  // E_FAIL and no call-back of the group begins; a call-back already under way (typically the
  // one from inside which the client asked for the removal) is not waited for, so this may be
  // called from inside a call-back, on its thread or another. S_FALSE when already deleted.
  virtual HRESULT Delete() = 0;
};

// COPCGroup: a client's group of items. The owner (the server object, IOPCTKServer) creates it,
// initialises it and deletes it; the client adds and removes items, sets the group's update
// rate, active state, deadband and keep-alive, reads and writes synchronously, and receives the
// data changes of its active items through the IOPCDataCallback connection point. The group's
// subscription (made by the scanner) holds the active items, activates their tags at the update
// rate and calls the group back with the items that changed; the group hands them to the client.
//
// Every interface method counts its call with the owner ("OPCGroup_<interface>_<method>"),
// clears its out-pointers, then checks in this order: group deleted (E_FAIL), public group for a
// method that changes the items (OPC_E_PUBLIC), count 0, required pointers NULL (E_INVALIDARG,
// each traced), allocation (E_OUTOFMEMORY). Per-item methods answer S_OK when every entry
// succeeded and S_FALSE when one failed. No method lets an exception out; one that runs out of
// memory answers E_OUTOFMEMORY with the group as it was (an AddItems batch adds nothing).
//
// Call-backs may re-enter: a client may call any method of its group, or remove the group
// through the server, from inside OnDataChange, on the delivering thread or on another one while
// the delivering thread waits for it (the object broker does that). No lock of the group or of
// its subscription's item set is held while the client is called, and nothing waits for a
// call-back. Once Delete (the removal) has returned, no call-back begins; one that had begun on
// another thread (commonly the very one from inside which the client removed the group) is not
// waited for and may still reach its sinks.
//
// Locks, in the order they nest: the name lock (one rename at a time, held while the owner
// renames), the I/O lock (one synchronous read or write at a time; the device read under it
// takes tag and item locks), the subscription's item set (held across a batch of item changes),
// the group lock (the group's state and item map; held for short reads and changes only, never
// while calling the owner, the subscription, a tag or the client), then an item's lock. The
// subscription's delivery lock is held while it calls the group, so it comes before the group
// lock. The pending-request lock and the IDataObject advise holder's lock are leaves.
class COPCGroup : public ComObject<IOPCItemMgt, IOPCPublicGroupStateMgt,
                                   IConnectionPointContainer, IOPCSyncIO2, IOPCAsyncIO3,
                                   IOPCItemDeadbandMgt, IOPCGroupStateMgt2, IOPCTKGroup> {
 public:
  COPCGroup();
  ~COPCGroup() override;

  // Binds the group to its owner, makes its subscription through the owner's scanner and takes
  // its state; the requested rate is revised (0: the default update rate, below the minimum: the
  // minimum) and the revised rate put in *revisedUpdateRate. The owner has checked the name and
  // the deadband. Once this succeeded, the group lives until the owner deletes it (Delete): its
  // subscription holds it until then.
  HRESULT Initialize(IOPCTKServer* owner, WStringView name, BOOL active,
                     DWORD requestedUpdateRate, OPCHANDLE clientGroupHandle, LONG timeBias,
                     FLOAT percentDeadband, LCID lcid, DWORD* revisedUpdateRate);
  // The handle the owner gave the group.
  void SetServerHandle(OPCHANDLE handle);
  // The kinds of service the group's tag activations stand for (client groups are foreground,
  // the background-poll groups background). Before items are added.
  HRESULT SetServiceKind(BOOL background, BOOL foreground);

  // IUnknown: the group's interfaces, and its two tear-offs IOPCAsyncIO and IDataObject.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;

  // IOPCItemMgt
  HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                   HRESULT** ppErrors) override;
  HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                        OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
  HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
  HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                         HRESULT** ppErrors) override;
  HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                           HRESULT** ppErrors) override;
  HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                       HRESULT** ppErrors) override;
  HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

  // IOPCPublicGroupStateMgt
  HRESULT GetState(BOOL* pPublic) override;
  HRESULT MoveToPublic() override;

  // IConnectionPointContainer: one connection point, IOPCDataCallback.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IOPCSyncIO, IOPCSyncIO2
  HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
               OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override;
  HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                HRESULT** ppErrors) override;
  HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                     WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
  HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                   HRESULT** ppErrors) override;

  // IOPCAsyncIO2, IOPCAsyncIO3: requests scheduled on the DA scheduler, results through the
  // IOPCDataCallback connection (opcasyncrequest.h).
  HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
               HRESULT** ppErrors) override;
  HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                DWORD* pdwCancelID, HRESULT** ppErrors) override;
  HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
  HRESULT Cancel2(DWORD dwCancelID) override;
  HRESULT SetEnable(BOOL bEnable) override;
  HRESULT GetEnable(BOOL* pbEnable) override;
  HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                     DWORD* pdwCancelID, HRESULT** ppErrors) override;
  HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                   DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) override;
  HRESULT RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) override;

  // IOPCAsyncIO (OPC DA 1.0), through the COPCGroupAsIOPCAsyncIO tear-off.
  HRESULT AsyncIORead(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                      OPCHANDLE* phServer, DWORD* pTransactionID, HRESULT** ppErrors);
  HRESULT AsyncIOWrite(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                       VARIANT* pItemValues, DWORD* pTransactionID, HRESULT** ppErrors);
  HRESULT AsyncIORefresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID);
  HRESULT AsyncIOCancel(DWORD dwTransactionID);

  // IDataObject (OPC DA 1.0), through the COPCGroupAsIDataObject tear-off.
  HRESULT DataObjectGetData(FORMATETC* format, STGMEDIUM* medium, bool here);
  HRESULT DataObjectQueryGetData(FORMATETC* format);
  HRESULT DataObjectGetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out);
  HRESULT DataObjectSetData();
  HRESULT DataObjectEnumFormatEtc(DWORD direction, IEnumFORMATETC** ppenum);
  HRESULT DataObjectDAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection);
  HRESULT DataObjectDUnadvise(DWORD connection);
  HRESULT DataObjectEnumDAdvise(IEnumSTATDATA** ppenum);

  // IOPCItemDeadbandMgt
  HRESULT SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband,
                          HRESULT** ppErrors) override;
  HRESULT GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband,
                          HRESULT** ppErrors) override;
  HRESULT ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;

  // IOPCGroupStateMgt, IOPCGroupStateMgt2
  HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                   FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                   OPCHANDLE* phServerGroup) override;
  HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                   LONG* pTimeBias, FLOAT* pPercentDeadband, LCID* pLCID,
                   OPCHANDLE* phClientGroup) override;
  HRESULT SetName(LPCWSTR szName) override;
  HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) override;
  HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) override;

  // IOPCTKGroup
  HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle, HRESULT masterQuality,
                       HRESULT masterError, DWORD count, const OPCTKItemState* items) override;
  HRESULT OnKeepAlive(OPCHANDLE clientGroupHandle) override;
  HRESULT GetUpdateRate(DWORD* rate) override;
  HRESULT GetActive(BOOL* active) override;
  HRESULT GetPercentDeadband(FLOAT* percentDeadband) override;
  HRESULT GetLCID(LCID* lcid) override;
  HRESULT GetTimeBias(LONG* timeBias) override;
  HRESULT GetClientHandle(OPCHANDLE* handle) override;
  HRESULT GetName(WString* name) override;
  HRESULT GetItem(OPCHANDLE serverHandle, IOPCTKItem** item) override;
  HRESULT Delete() override;

  // --- The item services of the asynchronous requests (no call counted, no argument checked) ---

  // Reads `count` items by server handle into the caller's arrays (values VT_EMPTY or cleared
  // first): from the item caches (source OPC_DS_CACHE; an inactive group or item reads quality
  // OPC_QUALITY_OUT_OF_SERVICE), from the devices (OPC_DS_DEVICE), or, with `maxAges`, from the
  // cache where it is no older than the entry's MaxAge and from the devices otherwise. Unknown
  // handles get OPC_E_INVALIDHANDLE, unreadable items OPC_E_BADRIGHTS. `clientHandles` may be
  // null. E_OUTOFMEMORY before any device read; E_FAIL once deleted.
  HRESULT ReadItems(DWORD count, const OPCHANDLE* handles, OPCDATASOURCE source,
                    const DWORD* maxAges, OPCHANDLE* clientHandles, VARIANT* values,
                    WORD* qualities, FILETIME* timeStamps, HRESULT* errors);
  // Writes values with qualities and timestamps (zero: none given) to the items' devices; the
  // per-item results go to `errors`.
  HRESULT WriteItems(DWORD count, const OPCHANDLE* handles, const VARIANT* values,
                     const WORD* qualities, const FILETIME* timeStamps, HRESULT* errors);
  // The values, qualities (GOOD when not given) and timestamps (zero when not given) of VQT
  // records; the values are borrowed.
  static void SplitVQTs(DWORD count, const OPCITEMVQT* vqts, VARIANT* values, WORD* qualities,
                        FILETIME* timeStamps);
  ComPtr<IOPCTKSubscription> GetSubscription();
  // The server handles of the active items (may throw std::bad_alloc).
  std::vector<OPCHANDLE> GetActiveItemHandles();
  // The client handle of an item (0 and OPC_E_INVALIDHANDLE for an unknown handle).
  HRESULT GetClientHandle(OPCHANDLE serverHandle, OPCHANDLE* clientHandle);
  // The pending map of the asynchronous requests, by cancel ID.
  HRESULT AddPendingRequest(DWORD cancelId, IOPCTKAsyncRequest* request);
  void RemovePendingRequest(DWORD cancelId);
  // The completion call-backs to the IOPCDataCallback sinks (a request's, made through the
  // subscription); S_FALSE when nothing was sent (no sink, or the group removed).
  HRESULT SendReadComplete(DWORD transactionId, OPCHANDLE clientGroupHandle,
                           HRESULT masterQuality, HRESULT masterError, DWORD count,
                           const OPCTKItemState* items);
  HRESULT SendWriteComplete(DWORD transactionId, OPCHANDLE clientGroupHandle, HRESULT masterError,
                            DWORD count, const OPCHANDLE* clientHandles, const HRESULT* errors);
  HRESULT SendCancelComplete(DWORD transactionId, OPCHANDLE clientGroupHandle);
  // A 1.0 stream to one advise (`connection`) in that advise's format.
  HRESULT SendDataStream(DWORD connection, DWORD transactionId, OPCHANDLE clientGroupHandle,
                         DWORD count, const OPCTKItemState* items);
  HRESULT SendWriteStream(DWORD connection, DWORD transactionId, OPCHANDLE clientGroupHandle,
                          DWORD count, const OPCHANDLE* clientHandles, const HRESULT* errors);

 private:
  // One pointer argument of the common checks and the trace text of its absence.
  struct RequiredArg {
    const void* pointer;
    const char* condition;
  };
  // An item of a request and where its results go.
  struct Entry {
    ComPtr<COPCItem> item;
    DWORD index;
  };
  // An item being added or validated.
  struct Candidate;

  // The common checks (see the class comment); `countCondition` null for a method without count.
  HRESULT CheckCall(const char* method, bool changesItems, DWORD count,
                    const char* countCondition, std::initializer_list<RequiredArg> args);
  void CountCall(const char* counterName);
  ComPtr<IOPCTKServer> Owner();
  ComPtr<IOPCTKSubscription> Subscription();
  ComPtr<COPCItem> FindItem(OPCHANDLE serverHandle);
  bool IsPublic();
  DWORD ReviseUpdateRate(DWORD requested) const;

  HRESULT AddOrValidateItems(bool add, DWORD dwCount, OPCITEMDEF* pItemArray,
                             OPCITEMRESULT** ppResults, HRESULT** ppErrors);
  // Resolves and initialises every candidate (no lock held); E_OUTOFMEMORY ends the batch.
  HRESULT PrepareCandidates(IOPCTKServer* owner, IOPCTKSubscription* subscription, DWORD count,
                            const OPCITEMDEF* definitions, std::vector<Candidate>* candidates);
  // Enters the prepared candidates into the group and the subscription (the item set held);
  // E_OUTOFMEMORY takes every one of them out again, E_FAIL when the group was deleted meanwhile.
  HRESULT EnterCandidates(IOPCTKSubscription* subscription, std::vector<Candidate>* candidates);
  // Removes every item (Delete).
  void RemoveAllItems(IOPCTKServer* owner, IOPCTKSubscription* subscription);
  // Reads the entries' tags from their devices, each (tag, property) pair once, and puts each
  // entry's result, in its item's requested type, at its index. E_OUTOFMEMORY before any read.
  HRESULT ReadEntriesFromDevice(IOPCTKServer* owner, const std::vector<Entry>& entries,
                                VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                HRESULT* errors);
  // Writes the entries' values (with quality and timestamp) through the owner.
  HRESULT WriteEntries(IOPCTKServer* owner, const std::vector<Entry>& entries,
                       const VARIANT* values, const WORD* qualities, const FILETIME* timeStamps,
                       HRESULT* errors);
  // The common steps of an item request of IOPCAsyncIO2/3: the connection check, the items,
  // `parameters` (the request's own), activation and scheduling; *id gets the cancel ID.
  template <class Parameters>
  HRESULT StartItemRequest(COPCAsyncRequest* request, DWORD count, OPCHANDLE* handles,
                           DWORD transactionId, DWORD* id, HRESULT** ppErrors,
                           Parameters&& parameters, bool oneDotZero = false);
  // Activates and schedules a set-up request; *id gets its cancel ID (2.0/3.0) or its
  // transaction ID (1.0).
  HRESULT ActivateAndSchedule(COPCAsyncRequest* request, DWORD* id, bool oneDotZero);
  // The format of a 1.0 request's advise; CONNECT_E_NOCONNECTION when it does not suit the
  // request (the write-complete format for a write, a data format otherwise).
  HRESULT CheckConnection(DWORD connection, bool write, CLIPFORMAT* format);
  // Sends one stream block to a sink and frees it.
  static void SendBlock(IAdviseSink* sink, CLIPFORMAT format, HGLOBAL block);
  // Sends a data change to the 1.0 advises of the data formats.
  void SendDataChangeStreams(OPCHANDLE clientGroupHandle, DWORD count,
                             const OPCTKItemState* items);
  // Whether a refresh has something to send: the group and at least one item active.
  bool CanRefresh();

  // Sends one data change to every advised sink; S_FALSE when nothing was sent.
  HRESULT SendDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle, HRESULT masterQuality,
                         HRESULT masterError, DWORD count, OPCHANDLE* clientHandles,
                         VARIANT* values, WORD* qualities, FILETIME* timeStamps, HRESULT* errors);

  // Copied from the owner's settings by Initialize; read without a lock afterwards.
  OPCTKDASettings m_Settings;

  // Guarded by m_Lock.
  CCriticalSection m_Lock;
  ComPtr<IOPCTKServer> m_Owner;               // null once deleted
  ComPtr<IOPCTKSubscription> m_Subscription;  // null once deleted
  WString m_Name;
  OPCHANDLE m_ServerHandle = 0;
  OPCHANDLE m_ClientHandle = 0;
  LCID m_LCID = 0;
  LONG m_TimeBias = 0;
  BOOL m_Public = FALSE;
  std::map<OPCHANDLE, ComPtr<COPCItem>> m_Items;
  // Set under m_Lock; read without it by the call-back paths.
  std::atomic<bool> m_Deleted{false};

  CCriticalSection m_NameLock;
  CCriticalSection m_IOLock;

  COPCConnectionPoint<IOPCDataCallback> m_DataCallback;
  CSIDataAdviseHolder m_Advises;
  COPCGroupAsIDataObject m_DataObject{this};
  COPCGroupAsIOPCAsyncIO m_AsyncIO{this};

  // The asynchronous requests not yet run, by cancel ID; guarded by m_PendingLock (a leaf).
  CCriticalSection m_PendingLock;
  std::map<DWORD, ComPtr<IOPCTKAsyncRequest>> m_Pending;
};

// The item enumerator of a group (IEnumOPCItemAttributes) over the items the group held when it
// was made.
class COPCEnumItem : public ComObject<IEnumOPCItemAttributes> {
 public:
  using Snapshot = std::shared_ptr<const std::vector<ComPtr<COPCItem>>>;
  explicit COPCEnumItem(Snapshot items, size_t position = 0);

  HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override;

 private:
  const Snapshot m_Items;
  COPCEnumPosition m_Position;
};
