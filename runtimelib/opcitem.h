// IOPCTKItem: what the engine needs of a client item. An item is one client's view of one
// (tag, property) inside one group; it keeps its own cache of the last value reported to the
// client. The tag hands every cache write of the property to each active item (UpdateCache); the
// item decides whether that is a change, and if so marks itself changed and, under update method
// 1, hands the change to its subscription (IOPCTKSubscription::OnItemChanged). Lock order of the
// engine: docs/engineering.md, "Lock order of the engine".
//
// COPCItem is the server's item, and COPCItemHandleTable the process-wide table of the items'
// server handles.
#pragma once

#include <atomic>
#include <unordered_map>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcda.h"

struct IOPCTKActivation;
struct IOPCTKTag;

// The state of one item as delivered to a client: client handle, value, quality, value timestamp
// and error. The VARIANT is owned by whoever holds the record (clear it before dropping it).
struct OPCTKItemState {
  OPCHANDLE hClient = 0;
  VARIANT value{};
  WORD quality = 0;
  FILETIME timeStamp{};
  HRESULT error = S_OK;
};

struct IOPCTKItem : IUnknown {
  static constexpr IID kIID{0x8685cfa6, 0xb41f, 0x4897, {0x96, 0xf4, 0xaa, 0x47, 0xfd, 0x7e, 0xd7, 0x46}};

  // A new cache entry of the item's (tag, property): value, quality, value timestamp, update
  // timestamp (the time the tag collected it) and error, exactly as the tag received them. Called
  // by the tag under its activation lock: the item takes only its own lock and the subscription's
  // change lock, and calls nothing of the tag but ChangeType. When it counts as a change, an
  // active item hands its new cache to its subscription (IOPCTKSubscription::OnItemChanged) and
  // keeps itself flagged changed unless the subscription queued it. S_OK for a change, S_FALSE
  // otherwise.
  virtual HRESULT UpdateCache(const VARIANT* value, WORD quality, const FILETIME* timeStamp,
                              const FILETIME* timeUpdated, HRESULT error) = 0;

  // The requester the item activates its tag for (its group's subscription).
  virtual HRESULT GetRequester(IOPCTKActivation** requester) = 0;
  virtual HRESULT GetTag(IOPCTKTag** tag) = 0;
  virtual HRESULT GetPropertyID(DWORD* propertyId) = 0;
  virtual HRESULT GetActive(BOOL* active) = 0;
  // VT_EMPTY: the tag's canonical type.
  virtual HRESULT GetRequestedType(VARTYPE* type) = 0;
  virtual HRESULT GetClientHandle(OPCHANDLE* handle) = 0;
  virtual HRESULT GetServerHandle(OPCHANDLE* handle) = 0;

  // The item cache as the client would get it (client handle included). The value is copied into
  // state->value, which must hold a value or VT_EMPTY.
  virtual HRESULT ReadCache(OPCTKItemState* state) = 0;
  // When the changed flag is set: clears it, copies the cache as ReadCache does and answers S_OK;
  // otherwise S_FALSE and *state is left alone.
  virtual HRESULT TakeChange(OPCTKItemState* state) = 0;
  virtual HRESULT GetChanged(BOOL* changed) = 0;
  // The last time the item's cache took a new value or timestamp (zero: never, or reset).
  virtual HRESULT GetTimeUpdated(FILETIME* time) = 0;
  // Forgets that time, so the next update counts as the first (a subscription does this when the
  // item joins it).
  virtual HRESULT ResetTimeUpdated() = 0;
};

// --- The server's item ---

struct IOPCTKSubscription;

// COPCItem: the item of a client's group (COPCGroup). The group creates it for an OPCITEMDEF,
// resolves its tag through its owner and initialises it; from then on its identity (item ID,
// access path, tag, property, canonical type, access rights, EU information) is fixed, while the
// client may change its client handle, requested type, active flag and deadband.
//
// The item cache holds what the client was last told: the value in the requested type, quality,
// value timestamp, last-update timestamp (when the server collected the data), error, a changed
// flag and whether it holds data at all. UpdateCache decides what counts as a change:
//  - always with the force-update option, on the first update (the cache is empty, or the
//    subscription reset the last-update time when the item joined it), and when error or
//    quality differ from the cache;
//  - otherwise never for a failure or a BAD quality;
//  - for an analog item (EU type OPC_ANALOG with an EU range), when the value moved by more than
//    the deadband (the item's own, else the group's, in percent of the EU range; 0: any move),
//    element by element for arrays; a value that does not convert to a double is no change;
//  - for every other item, when the value differs (VariantEqual).
// With the update-timestamp option the timestamps of every update are taken even when nothing
// changed, so that the cache tells how fresh it is. Success codes reach the client as S_OK; a
// failure clears the value and stores quality BAD.
//
// Locks: the item lock guards the cache and the client's settings, and is a leaf except that
// UpdateCache calls the subscription's change entry (its change lock) under it.
class COPCItem : public ComObject<IOPCTKItem> {
 public:
  // Whether the item's EU information makes it analog, and its EU range.
  struct EUInfo {
    DWORD type = OPC_NOENUM;
    double low = 0.0;
    double high = 0.0;
  };
  // The item cache as the group reads it.
  struct Cache {
    ComVariant value;
    WORD quality = OPC_QUALITY_BAD;
    FILETIME timeStamp{};
    FILETIME timeUpdated{};
    HRESULT error = S_OK;
    bool hasData = false;
  };
  // The item deadband that means "not set": the group's applies.
  static constexpr FLOAT kDeadbandNotSet = -1.0f;

  COPCItem();
  ~COPCItem() override;

  // Binds the item to its tag and subscription and takes the client's definition, in this order,
  // stopping at the first failure: subscription link, item ID, access path, client handle,
  // active flag, requested type (OPC_E_BADTYPE, see CheckRequestedType), EU information. The
  // canonical type and access rights come from the tag. `tag` carries the usage the group got
  // for it, which the item keeps until DetachTag.
  HRESULT Initialize(IOPCTKSubscription* subscription, IOPCTKTag* tag, DWORD propertyId,
                     const OPCITEMDEF& definition, BOOL forceUpdate, BOOL updateTimestamp);
  // The type check of AddItems and SetDatatypes: no VT_VECTOR, a base type of the list clients
  // may ask for (VT_I8 and VT_UI8 are not on it), and one the item's type converts to:
  // OPC_E_BADTYPE otherwise; E_POINTER once the tag is gone.
  HRESULT CheckRequestedType(VARTYPE requested);
  // The type check, then the new type; the cached value follows it (a value that does not
  // convert leaves the cache with that error).
  HRESULT SetRequestedType(VARTYPE requested);

  void SetServerHandle(OPCHANDLE handle);
  void SetClientHandle(OPCHANDLE handle);
  void SetActive(BOOL active);
  // Item deadband in percent (kDeadbandNotSet: the group's applies).
  FLOAT GetDeadband();
  void SetDeadband(FLOAT percentDeadband);

  // Fixed at Initialize.
  const WString& GetItemID() const { return m_ItemID; }
  const WString& GetAccessPath() const { return m_AccessPath; }
  VARTYPE GetCanonicalType() const { return m_CanonicalType; }
  DWORD GetAccessRights() const { return m_AccessRights; }
  DWORD GetEUType() const { return m_EUInfo.type; }
  // The EU information as the tag reports it (VT_EMPTY when the item has none).
  HRESULT GetEUInfo(VARIANT* euInfo);

  // The tag with a reference (null once detached).
  ComPtr<IOPCTKTag> Tag();
  // The item leaves its group: it lets go of its subscription and hands out its tag, whose
  // usage the caller gives back. Later cache updates are ignored.
  ComPtr<IOPCTKTag> DetachTag();

  void ReadFullCache(Cache* cache);

  // IOPCTKItem
  HRESULT UpdateCache(const VARIANT* value, WORD quality, const FILETIME* timeStamp,
                      const FILETIME* timeUpdated, HRESULT error) override;
  HRESULT GetRequester(IOPCTKActivation** requester) override;
  HRESULT GetTag(IOPCTKTag** tag) override;
  HRESULT GetPropertyID(DWORD* propertyId) override;
  HRESULT GetActive(BOOL* active) override;
  HRESULT GetRequestedType(VARTYPE* type) override;
  HRESULT GetClientHandle(OPCHANDLE* handle) override;
  HRESULT GetServerHandle(OPCHANDLE* handle) override;
  HRESULT ReadCache(OPCTKItemState* state) override;
  HRESULT TakeChange(OPCTKItemState* state) override;
  HRESULT GetChanged(BOOL* changed) override;
  HRESULT GetTimeUpdated(FILETIME* time) override;
  HRESULT ResetTimeUpdated() override;

 private:
  // With m_Lock held.
  bool ValueChangedLocked(const VARIANT& value);
  HRESULT CopyStateLocked(OPCTKItemState* state);
  FLOAT EffectiveDeadbandLocked();

  // Fixed at Initialize, read without a lock afterwards.
  WString m_ItemID;
  WString m_AccessPath;
  DWORD m_PropertyId = 0;
  VARTYPE m_CanonicalType = VT_EMPTY;
  DWORD m_AccessRights = 0;
  EUInfo m_EUInfo;
  BOOL m_ForceUpdate = FALSE;
  BOOL m_UpdateTimestamp = FALSE;
  std::atomic<OPCHANDLE> m_ServerHandle{0};
  std::atomic<BOOL> m_Active{FALSE};

  // Guarded by m_Lock.
  CCriticalSection m_Lock;
  ComPtr<IOPCTKTag> m_Tag;
  ComPtr<IOPCTKSubscription> m_Subscription;
  ComPtr<IOPCTKActivation> m_Requester;
  OPCHANDLE m_ClientHandle = 0;
  VARTYPE m_RequestedType = VT_EMPTY;
  FLOAT m_Deadband = kDeadbandNotSet;
  VARIANT m_Value;    // the cache
  VARIANT m_Scratch;  // a converted value on its way into the cache
  WORD m_Quality = OPC_QUALITY_BAD;
  FILETIME m_TimeStamp{};
  FILETIME m_TimeUpdated{};
  HRESULT m_Error = S_OK;
  bool m_Changed = false;
  bool m_HasData = false;
  DWORD m_SlotHint = 0;  // the subscription's, passed back with every change
};

// The process-wide table of item server handles, shared by all groups. A new handle is the last
// one handed out plus one, skipping 0 (so it wraps from 0xFFFFFFFF to 1) and handles in use; the
// table maps each handle to its item (not holding it: the group takes an item out of the table
// before it lets the item go).
class COPCItemHandleTable {
 public:
  explicit COPCItemHandleTable(OPCHANDLE lastHandle = 0) : m_LastHandle(lastHandle) {}
  COPCItemHandleTable(const COPCItemHandleTable&) = delete;
  COPCItemHandleTable& operator=(const COPCItemHandleTable&) = delete;

  // The table of the process.
  static COPCItemHandleTable& Instance();

  // A new handle for `item`. E_FAIL when every handle is in use, E_OUTOFMEMORY.
  HRESULT Add(IOPCTKItem* item, OPCHANDLE* handle);
  // Frees a handle (S_FALSE when it was not in use).
  HRESULT Remove(OPCHANDLE handle);
  // The item of a handle with a reference; OPC_E_INVALIDHANDLE when the handle is not in use.
  HRESULT Lookup(OPCHANDLE handle, IOPCTKItem** item);

 private:
  CCriticalSection m_Lock;  // guards what follows
  std::unordered_map<OPCHANDLE, IOPCTKItem*> m_Items;
  OPCHANDLE m_LastHandle;
};
