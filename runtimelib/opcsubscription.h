// IOPCTKSubscription, IOPCTKActivation and COPCSubscription: a group's delivery engine. The
// subscription holds the group's active items, activates their tags at the group's update rate
// with itself as the requester, and on every update-rate tick sends the group one data-change
// call-back with the items that changed; with a keep-alive time it also sends an empty call-back
// when nothing else was sent for that long.
//
// Update methods (the component's SubscriptionUpdateMethod):
//  0: each tick asks every item whether it changed (IOPCTKItem::TakeChange);
//  1: items hand each change to the subscription as it happens (OnItemChanged); the records wait
//     in a change map (one per item, the latest wins) and each tick sends them all in item order.
//
// Locks: the item lock guards the item set, the rate, the flags and the task handles, and is held
// across a whole LockItems/UnlockItems batch; the change lock guards the change map only and is
// taken by items inside their tag's activation lock, so nothing is called out under it; the
// keep-alive lock guards the keep-alive task. Order: item lock, then a tag's activation lock, then
// the change lock. Deliveries to the group are made without any of these locks.
// Lock order of the engine: docs/engineering.md, "Lock order of the engine".
#pragma once

#include <atomic>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/event.h"
#include "runtimelib/opcitem.h"
#include "runtimelib/threadscheduler.h"

struct IOPCTKGroup;
struct IOPCTKScanner;
struct IOPCTKTag;

// A requester of tag activations says which kinds of service it stands for; the tag counts its
// requesters by kind (client groups are foreground, background-poll groups background).
struct IOPCTKActivation : IUnknown {
  static constexpr IID kIID{0x772a543e, 0x79eb, 0x4bb2, {0xab, 0xfc, 0x48, 0x6d, 0xe7, 0xce, 0xab, 0x1a}};
  virtual HRESULT GetServiceKind(BOOL* background, BOOL* foreground) = 0;
};

struct IOPCTKSubscription : IUnknown {
  static constexpr IID kIID{0xda9a10ea, 0x8f95, 0x4624, {0xb6, 0xb2, 0xc0, 0x28, 0xd5, 0x7f, 0x7c, 0x50}};

  // Binds the subscription to its scanner and group and takes the update method. Once.
  virtual HRESULT Initialize(IOPCTKScanner* scanner, IOPCTKGroup* group, DWORD updateMethod) = 0;
  // Stops the tasks, deactivates and drops every item and lets go of the group. After Close the
  // subscription delivers nothing. S_FALSE when already closed.
  virtual HRESULT Close() = 0;

  // An active item joins (its tag is activated when the subscription is active). E_INVALIDARG,
  // traced, for an item already present or not active.
  virtual HRESULT AddItem(IOPCTKItem* item) = 0;
  // The item leaves (its tag is deactivated). E_INVALIDARG, traced, for an unknown item.
  virtual HRESULT RemoveItem(IOPCTKItem* item) = 0;
  // Holds the item set across a batch of AddItem/RemoveItem calls of one thread.
  virtual HRESULT LockItems() = 0;
  virtual HRESULT UnlockItems() = 0;
  virtual HRESULT GetItemCount(DWORD* count) = 0;

  // The update rate in ms (not 0; the group revises the client's request before). While active,
  // the items' tags follow the new rate and the update task is rescheduled.
  virtual HRESULT SetUpdateRate(DWORD rate) = 0;
  virtual HRESULT GetUpdateRate(DWORD* rate) = 0;
  // Active: tags activated and the update task scheduled; inactive: neither.
  virtual HRESULT SetActive(BOOL active) = 0;
  virtual HRESULT GetActive(BOOL* active) = 0;
  virtual HRESULT SetPercentDeadband(FLOAT percentDeadband) = 0;
  virtual HRESULT GetPercentDeadband(FLOAT* percentDeadband) = 0;
  // Keep-alive time in ms, 0 for none (the group revises the client's request before).
  virtual HRESULT SetKeepAlive(DWORD keepAlive) = 0;
  virtual HRESULT GetKeepAlive(DWORD* keepAlive) = 0;
  // Whether data-change call-backs are sent; changes wait while disabled.
  virtual HRESULT SetEnable(BOOL enable) = 0;
  virtual HRESULT GetEnable(BOOL* enable) = 0;
  // The requester kinds reported to tags (default: foreground). Before items are added.
  virtual HRESULT SetServiceKind(BOOL background, BOOL foreground) = 0;

  // Sends every active item's cache in one data-change call-back with the client's transaction
  // ID. E_FAIL when inactive or without items.
  virtual HRESULT Refresh(DWORD transactionId) = 0;
  // One update tick, as the update task runs it (tests and the benchmark call it directly).
  virtual HRESULT Update() = 0;

  // An item's change, called by the item (inside its tag's activation lock) with its new cache.
  // S_OK when the change was queued for the next tick (update method 1): the item need not keep
  // it flagged. S_FALSE when not (update method 0, or an item not in the set): the item keeps its
  // changed flag for the all-items check (TakeChange).
  // `slotHint` (may be null) spares the subscription a search for the item's change record: the
  // item keeps a DWORD for its subscription, 0 at first, and passes it on every call; the
  // subscription leaves the record's position there. A stale hint is detected and ignored.
  virtual HRESULT OnItemChanged(IOPCTKItem* item, const OPCTKItemState* state,
                                DWORD* slotHint) = 0;
};

class COPCSubscription : public ComObject<IOPCTKSubscription, IOPCTKActivation> {
 public:
  COPCSubscription();
  ~COPCSubscription() override;

  HRESULT Initialize(IOPCTKScanner* scanner, IOPCTKGroup* group, DWORD updateMethod) override;
  HRESULT Close() override;
  HRESULT AddItem(IOPCTKItem* item) override;
  HRESULT RemoveItem(IOPCTKItem* item) override;
  HRESULT LockItems() override;
  HRESULT UnlockItems() override;
  HRESULT GetItemCount(DWORD* count) override;
  HRESULT SetUpdateRate(DWORD rate) override;
  HRESULT GetUpdateRate(DWORD* rate) override;
  HRESULT SetActive(BOOL active) override;
  HRESULT GetActive(BOOL* active) override;
  HRESULT SetPercentDeadband(FLOAT percentDeadband) override;
  HRESULT GetPercentDeadband(FLOAT* percentDeadband) override;
  HRESULT SetKeepAlive(DWORD keepAlive) override;
  HRESULT GetKeepAlive(DWORD* keepAlive) override;
  HRESULT SetEnable(BOOL enable) override;
  HRESULT GetEnable(BOOL* enable) override;
  HRESULT SetServiceKind(BOOL background, BOOL foreground) override;
  HRESULT Refresh(DWORD transactionId) override;
  HRESULT Update() override;
  HRESULT OnItemChanged(IOPCTKItem* item, const OPCTKItemState* state, DWORD* slotHint) override;

  // IOPCTKActivation
  HRESULT GetServiceKind(BOOL* background, BOOL* foreground) override;

 private:
  // A change waiting for the next tick (update method 1), one per item slot.
  struct ChangeRecord {
    OPCTKItemState state;
    IOPCTKItem* owner = nullptr;  // the item holding the slot; null while the slot is free
    bool pending = false;
  };
  struct ItemEntry {
    ComPtr<IOPCTKItem> item;
    ComPtr<IOPCTKTag> tag;
    DWORD propertyId = 0;
    uint32_t slot = 0;  // index into m_Changes
  };

  static HRESULT TaskRoutine(void* context);
  static HRESULT KeepAliveTaskRoutine(void* context);
  HRESULT Update_MethodCheckAllItems(IOPCTKGroup* group, bool verbose);
  HRESULT Update_MethodCallback(IOPCTKGroup* group);
  HRESULT SendKeepAlive();
  // Sends the first `count` records of m_Outgoing to the group; under m_DeliveryLock.
  HRESULT Deliver(IOPCTKGroup* group, DWORD transactionId, DWORD count);
  void ResetItemsTimeUpdated();
  // Under m_ItemLock (Close deactivates the entries it took out of the set after leaving it).
  HRESULT ActivateEntry(const ItemEntry& entry);
  HRESULT DeactivateEntry(const ItemEntry& entry);
  void StartUpdateTaskLocked();
  // Clears the update task handle; the caller cancels the task after leaving m_ItemLock.
  void StopUpdateTaskLocked(std::vector<DWORD>* cancelled);
  void CancelTasks(const std::vector<DWORD>& tasks);
  // (Re)schedules the keep-alive task keep-alive ms from now; under m_KeepAliveLock.
  void ScheduleKeepAliveLocked();
  // Returns the item slot's change record to the free list; under m_ItemLock.
  void FreeSlotLocked(IOPCTKItem* item, uint32_t slot);
  // Makes room for `count` outgoing records; under m_DeliveryLock.
  void ReserveOutgoing(size_t count);

  // Set by Initialize; read without a lock afterwards (m_Scanner is dropped by Close under
  // m_ItemLock).
  ComPtr<IOPCTKScanner> m_Scanner;
  DWORD m_UpdateMethod = 0;
  COPCThreadScheduler* m_Scheduler = nullptr;  // the DA scheduler

  // Guarded by m_ItemLock.
  CCriticalSection m_ItemLock;
  ComPtr<IOPCTKGroup> m_Group;
  // The item set: entries kept dense so the all-items check walks contiguous memory, and each
  // item's position in it.
  std::vector<ItemEntry> m_ItemSet;
  std::unordered_map<IOPCTKItem*, uint32_t> m_IndexOf;
  std::vector<uint32_t> m_FreeSlots;
  BOOL m_Active = FALSE;
  DWORD m_UpdateTaskHandle = 0;
  bool m_Initialized = false;
  bool m_Closed = false;
  CEvent m_evUpdating;  // manual reset: set while the update task is scheduled
  CEvent m_evHasItems;  // manual reset: set while the item set is not empty

  // Written under m_ItemLock; read by items and tags without it (they call in under their own
  // locks, which come after m_ItemLock).
  std::atomic<DWORD> m_UpdateRate{1000};
  std::atomic<FLOAT> m_PercentDeadband{0.0f};
  std::atomic<BOOL> m_Background{FALSE};
  std::atomic<BOOL> m_Foreground{TRUE};

  // Guarded by m_ChangeLock.
  CCriticalSection m_ChangeLock;
  std::vector<ChangeRecord> m_Changes;  // by item slot
  std::unordered_map<IOPCTKItem*, uint32_t> m_SlotOf;
  std::vector<uint32_t> m_PendingSlots;

  // Guarded by m_DeliveryLock: one update, refresh or keep-alive delivery at a time.
  CCriticalSection m_DeliveryLock;
  std::vector<OPCTKItemState> m_Outgoing;  // records of the delivery being built, reused
  std::vector<uint32_t> m_TakenSlots;
  LONG m_MissCount = 0;

  // Guarded by m_KeepAliveLock.
  CCriticalSection m_KeepAliveLock;
  DWORD m_KeepAlive = 0;
  DWORD m_KeepAliveTaskHandle = 0;

  std::atomic<BOOL> m_Enable{TRUE};
};
