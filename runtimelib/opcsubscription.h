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
// Pacing. Data changes go out at most once per update rate, counted from the moment the previous
// data-change call-back returned: the update task ticks at the rate, a tick that comes sooner
// than that (a late run followed by an on-time one, a rate just shortened) moves the task instead
// of delivering, and a tick that delivered moves the task a full rate past the end of its
// call-back. A keep-alive goes out only when no call-back of any kind (data change, refresh,
// keep-alive) has returned for the keep-alive time: the keep-alive task, when it fires and finds
// a later call-back, moves itself to the end of that call-back plus the keep-alive time.
// Update() called directly (tests, the benchmark) delivers without that pacing.
//
// Delivery and stopping. Call-backs to the group (data changes from the update task, Update and
// Refresh; keep-alives) are made one at a time under the delivery lock and never under the item,
// keep-alive or change lock, so a client may call any method of its group from inside a
// call-back, on the delivering thread or on another one: the object broker runs the client's
// calls on other server threads while the delivering thread waits for the client's answer.
// Therefore nothing waits for a delivery: SetActive(FALSE), SetKeepAlive(0) and Close cancel
// their tasks without waiting, and each delivery checks, after taking the delivery lock, that it
// is still due (active, keep-alive set, not closed) in the same hold of the item or keep-alive
// lock in which it takes its records. What callers get:
//  - once SetActive(FALSE) has returned, no data-change delivery begins;
//  - once SetKeepAlive(0) has returned, no keep-alive begins;
//  - once Close has returned, no delivery of any kind begins and the subscription no longer holds
//    the group.
// A delivery that had already passed its check on another thread may still reach the group after
// such a call returned; deliveries are serialised, so that is at most one, and commonly it is the
// very call-back from inside which the client made the call. It holds its own reference on the
// group until its call-back returns, and the scheduler's task records hold the subscription until
// their runs have ended. A group that must not call its client after its removal checks its own
// removed flag before making the call.
//
// Allocation failure. No method lets an exception out. A method that cannot get memory answers
// E_OUTOFMEMORY and leaves the subscription as it was before the call: AddItem reserves everything
// before it activates the item's tag, SetActive and SetUpdateRate undo the tag calls they made
// before the one that failed, and a task for a new state is scheduled before the old one is
// cancelled. A tag call that throws counts as a failure of that call; the tag answers for its own
// state. Close always completes. The change map and its slot lists are kept large enough for
// every item, so OnItemChanged, called by tags under their activation lock, never allocates.
//
// Locks, in the order they nest: delivery lock, keep-alive lock, item lock, a tag's activation
// lock, change lock. The item lock guards the item set, the flags and the update task handle and
// is held across a whole LockItems/UnlockItems batch; the change lock guards the change map only
// and is taken by items inside their tag's activation lock, so nothing is called out under it;
// the keep-alive lock guards the keep-alive time and task. Tasks are scheduled, moved and
// cancelled (never waited for) under the item or keep-alive lock; the scheduler's lock is a leaf
// below all of these.
// Lock order of the engine: docs/engineering.md, "Lock order of the engine".
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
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
  // Stops the tasks (without waiting for a run), deactivates and drops every item and lets go of
  // the group; no delivery begins afterwards (see Delivery and stopping above). Always completes.
  // S_FALSE when already closed.
  virtual HRESULT Close() = 0;

  // An active item joins (its tag is activated when the subscription is active). E_INVALIDARG,
  // traced, for an item already present or not active; E_OUTOFMEMORY, or the tag's failure, with
  // nothing changed.
  virtual HRESULT AddItem(IOPCTKItem* item) = 0;
  // The item leaves (its tag is deactivated). E_INVALIDARG, traced, for an unknown item; the tag's
  // failure to deactivate keeps the item.
  virtual HRESULT RemoveItem(IOPCTKItem* item) = 0;
  // Holds the item set across a batch of AddItem/RemoveItem calls of one thread.
  virtual HRESULT LockItems() = 0;
  virtual HRESULT UnlockItems() = 0;
  virtual HRESULT GetItemCount(DWORD* count) = 0;

  // The update rate in ms (not 0; the group revises the client's request before). While active,
  // the items' tags follow the new rate and the update task is replaced by one at the new rate,
  // first due a rate from now. On failure the rate, the tags and the task stay as they were.
  virtual HRESULT SetUpdateRate(DWORD rate) = 0;
  virtual HRESULT GetUpdateRate(DWORD* rate) = 0;
  // Active: tags activated and the update task scheduled; inactive: neither. On failure the
  // subscription stays as it was.
  virtual HRESULT SetActive(BOOL active) = 0;
  virtual HRESULT GetActive(BOOL* active) = 0;
  virtual HRESULT SetPercentDeadband(FLOAT percentDeadband) = 0;
  virtual HRESULT GetPercentDeadband(FLOAT* percentDeadband) = 0;
  // Keep-alive time in ms, 0 for none (the group revises the client's request before). A time
  // (re)schedules the keep-alive task a keep-alive time from now; 0 cancels it.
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
  // Makes one completion call-back (an asynchronous request's read, write, refresh or cancel
  // completion): `routine` is called with `context` and the group's client handle as one
  // delivery, under the delivery lock, and the keep-alive time counts from its return. E_FAIL,
  // with nothing called, once closed.
  virtual HRESULT SendCallback(HRESULT (*routine)(void* context, IOPCTKGroup* group,
                                                  OPCHANDLE clientGroupHandle),
                               void* context) = 0;
  // One update tick as the update task runs it, without the task's pacing (tests and the
  // benchmark call it directly).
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
  COPCSubscription() = default;
  ~COPCSubscription() override;
  // Creates the subscription's events; E_OUTOFMEMORY when it cannot.
  HRESULT FinalConstruct();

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
  HRESULT SendCallback(HRESULT (*routine)(void* context, IOPCTKGroup* group,
                                          OPCHANDLE clientGroupHandle),
                       void* context) override;
  HRESULT Update() override;
  HRESULT OnItemChanged(IOPCTKItem* item, const OPCTKItemState* state, DWORD* slotHint) override;

  // IOPCTKActivation
  HRESULT GetServiceKind(BOOL* background, BOOL* foreground) override;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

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
  // A run of the update task: Update() with the pacing described above.
  HRESULT Tick();
  // Take the records of a tick into m_Outgoing and answer their number; under m_DeliveryLock and
  // m_ItemLock, with m_Outgoing large enough for every item.
  DWORD Update_MethodCheckAllItems(bool verbose);
  DWORD Update_MethodCallback();
  HRESULT SendKeepAlive();
  // Sends the first `count` records of m_Outgoing to the group and notes when the call-back
  // returned; under m_DeliveryLock.
  HRESULT Deliver(IOPCTKGroup* group, DWORD transactionId, DWORD count, bool dataChange);
  void ResetItemsTimeUpdated();
  // The item's tag calls; a throw counts as E_OUTOFMEMORY. Under m_ItemLock (Close deactivates
  // the entries it took out of the set after leaving it).
  HRESULT ActivateEntry(const ItemEntry& entry);
  HRESULT DeactivateEntry(const ItemEntry& entry);
  HRESULT ChangeEntryRate(const ItemEntry& entry, DWORD rate);
  // Activates or deactivates every entry; on a failure undoes the ones done before it and returns
  // the failure. Under m_ItemLock.
  HRESULT SetEntriesActiveLocked(bool active);
  // Schedules an update task with period `rate`, first due at `start`; false, traced, when the
  // scheduler cannot. Without a scheduler there is no task: true and *handle 0.
  bool ScheduleUpdateTask(const FILETIME& start, DWORD rate, DWORD* handle);
  // Moves the update task's next tick `delay` from now, or replaces the task when it cannot be
  // moved; under m_DeliveryLock (takes m_ItemLock).
  void MoveUpdateTask(std::chrono::steady_clock::duration delay);
  // Moves the keep-alive task to `due`, or replaces it with a new one; false when neither works.
  // Under m_KeepAliveLock.
  bool MoveKeepAliveTaskLocked(const FILETIME& due);
  // Cancels a task without waiting for a run in progress (0: nothing).
  void CancelTask(DWORD task);
  // Takes a change record slot for a joining item, growing the change map and its slot lists
  // first; E_OUTOFMEMORY with nothing changed. Under m_ItemLock.
  HRESULT TakeSlotLocked(IOPCTKItem* item, uint32_t* slot);
  // Returns the item slot's change record to the free list; never allocates. Under m_ItemLock.
  void FreeSlotLocked(IOPCTKItem* item, uint32_t slot);
  // Makes room for `count` outgoing records (may throw std::bad_alloc); under m_DeliveryLock.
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
  // Free slots of m_Changes; its capacity never falls below m_Changes.size(), so that freeing a
  // slot never allocates.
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

  // Guarded by m_ChangeLock (grown under m_ItemLock as well). Both slot lists keep a capacity of
  // at least m_Changes.size(): a slot is pending at most once, so queuing never allocates.
  CCriticalSection m_ChangeLock;
  std::vector<ChangeRecord> m_Changes;  // by item slot
  std::unordered_map<IOPCTKItem*, uint32_t> m_SlotOf;
  std::vector<uint32_t> m_PendingSlots;
  std::vector<uint32_t> m_TakenSlots;  // the pending slots of the tick being built

  // Guarded by m_DeliveryLock: one update, refresh or keep-alive delivery at a time.
  CCriticalSection m_DeliveryLock;
  std::vector<OPCTKItemState> m_Outgoing;  // records of the delivery being built, reused
  LONG m_MissCount = 0;
  std::optional<SteadyTime> m_LastChangeEnd;  // when the last data-change call-back returned
  std::optional<SteadyTime> m_LastSentEnd;    // when the last call-back of any kind returned

  // Guarded by m_KeepAliveLock.
  CCriticalSection m_KeepAliveLock;
  DWORD m_KeepAlive = 0;
  DWORD m_KeepAliveTaskHandle = 0;

  std::atomic<BOOL> m_Enable{TRUE};
};
