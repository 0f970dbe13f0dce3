/*
 * Carries a group's active items to its client. AddItem and RemoveItem keep a dense item set, an
 * index map and one change slot per item, while SetActive and SetUpdateRate drive the items' tags
 * and the scheduler's update task. Each run of the update task goes TaskRoutine, Tick, Update: in
 * one hold of the item lock, Update checks that the subscription is still due and fills the reused
 * m_Outgoing buffer, either from the slots that OnItemChanged queued or by asking every item, and
 * then calls the group outside that lock. Refresh, SendKeepAlive and SendCallback make their
 * call-backs the same way under the delivery lock, and each notes its end time, which the update
 * and keep-alive pacing count from. State changes schedule the new task before anything that needs
 * undoing, and they cancel old tasks after the locks are left.
 */
#include "runtimelib/opcsubscription.h"

#include <algorithm>
#include <new>

#include "platform/sync/lock_guards.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

namespace {

// Idle ticks (nothing to send) after which the all-items check stops tracing itself.
constexpr LONG kVerboseMisses = 10;

// Copies one state into a record that may already hold a value; VariantCopy frees the destination
// first. If the copy fails, the value is left empty and the failure goes into the record's error,
// so the client still sees the item rather than losing the change.
void CopyState(OPCTKItemState* dest, const OPCTKItemState& src) {
  dest->hClient = src.hClient;
  dest->quality = src.quality;
  dest->timeStamp = src.timeStamp;
  dest->error = src.error;
  const HRESULT hr = VariantCopy(&dest->value, &src.value);
  if (FAILED(hr)) {
    (void)VariantClear(&dest->value);
    dest->error = hr;
  }
}

// Room for `count` elements, growing geometrically so that one more element at a time stays
// cheap. May throw std::bad_alloc; the vector is unchanged then.
template <class Vector>
void Reserve(Vector& vector, size_t count) {
  // Example: with capacity 4 and count 5, it reserves 8, so the next three single additions
  // allocate nothing. A count within capacity does nothing.
  if (vector.capacity() < count) vector.reserve(std::max(count, vector.capacity() * 2));
}

// A steady-clock span as whole milliseconds from now, rounded up so that a task moved by it never
// comes due early.
FILETIME FromNow(std::chrono::steady_clock::duration delay) {
  // Example: a delay of 1.2 ms becomes 2 ms. A negative span (a due time already passed) is
  // clamped to 0, so the task is due now.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  return AddMilliseconds(FileTimeNow(), std::max<LONGLONG>(ms, 0));
}

}  // namespace

HRESULT COPCSubscription::FinalConstruct() {
  // Either event failing fails the object's construction, so later methods can use both events
  // unchecked.
  return m_evUpdating.Create(TRUE) && m_evHasItems.Create(TRUE) ? S_OK : E_OUTOFMEMORY;
}

COPCSubscription::~COPCSubscription() {
  // Records and outgoing states may still own strings or arrays through their variants; clearing
  // them releases those.
  for (ChangeRecord& record : m_Changes) (void)VariantClear(&record.state.value);
  for (OPCTKItemState& state : m_Outgoing) (void)VariantClear(&state.value);
}

HRESULT COPCSubscription::Initialize(IOPCTKScanner* scanner, IOPCTKGroup* group,
                                     DWORD updateMethod) {
  if (scanner == nullptr || group == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_ItemLock);
  // A second Initialize is refused, so the scanner, group, scheduler and update method are bound
  // only once.
  if (m_Initialized) return E_FAIL;
  m_Scanner = scanner;
  m_Group = group;
  m_UpdateMethod = updateMethod;
  m_Scheduler = ScannerDAScheduler(scanner);
  m_Initialized = true;
  return S_OK;
}

void COPCSubscription::CancelTask(DWORD task) {
  // Never with wait: the run may be a delivery whose call-back is waiting for this very call.
  if (task != 0 && m_Scheduler != nullptr) (void)m_Scheduler->Cancel(task, FALSE);
}

HRESULT COPCSubscription::Close() {
  DWORD updateTask;
  DWORD keepAliveTask;
  std::vector<ItemEntry> items;
  ComPtr<IOPCTKGroup> group;
  ComPtr<IOPCTKScanner> scanner;
  bool wasActive;
  {
    CWriteLock lock(m_ItemLock);
    // The flag is set first, under the write lock, so every delivery that checks m_Closed from now
    // on stops.
    if (m_Closed) return S_FALSE;
    m_Closed = true;
    wasActive = m_Active;
    m_Active = FALSE;
    m_evUpdating.Reset();
    updateTask = std::exchange(m_UpdateTaskHandle, 0);
    // The entries are moved out so that their tags can be deactivated after all locks are left.
    items.swap(m_ItemSet);
    m_IndexOf.clear();
    m_FreeSlots.clear();
    // A delivery in progress holds its own reference on the group until its call-back returns.
    group = std::move(m_Group);
    // A task record released late on a scheduler thread then ends the subscription only.
    scanner = std::move(m_Scanner);
    m_evHasItems.Reset();
  }
  {
    // The keep-alive lock nests outside the item lock, so it is taken only after the item lock is
    // left. Clearing m_KeepAlive makes a SendKeepAlive that has not yet reached its check return
    // S_FALSE.
    CWriteLock lock(m_KeepAliveLock);
    m_KeepAlive = 0;
    keepAliveTask = std::exchange(m_KeepAliveTaskHandle, 0);
  }
  // Both handles were exchanged with 0 under their locks, so no other method can move or cancel
  // these tasks again.
  CancelTask(updateTask);
  CancelTask(keepAliveTask);
  {
    // From here on, an item calling OnItemChanged finds no owner and no map entry, so it gets
    // S_FALSE.
    CWriteLock lock(m_ChangeLock);
    m_SlotOf.clear();
    m_PendingSlots.clear();
    for (ChangeRecord& record : m_Changes) {
      record.owner = nullptr;
      record.pending = false;
      (void)VariantClear(&record.state.value);
    }
  }
  // Tags were activated only while the subscription was active, so only then are they deactivated.
  // A failure is traced and the item is dropped anyway.
  if (wasActive) {
    for (const ItemEntry& entry : items) {
      if (FAILED(DeactivateEntry(entry))) {
        ZV_TRACE(0, "COPCSubscription::Close: an item's tag could not be deactivated");
      }
    }
  }
  return S_OK;  // items and group are released with the locals
}

// --- Items ---

HRESULT COPCSubscription::ActivateEntry(const ItemEntry& entry) {
  // A tagless entry cannot be activated or deactivated; ChangeEntryRate instead treats it as
  // nothing to do.
  if (!entry.tag) return E_FAIL;
  try {
    return entry.tag->ActivateItem(entry.item.Get(), entry.propertyId, m_UpdateRate);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT COPCSubscription::DeactivateEntry(const ItemEntry& entry) {
  if (!entry.tag) return E_FAIL;
  try {
    return entry.tag->DeactivateItem(entry.item.Get(), entry.propertyId);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT COPCSubscription::ChangeEntryRate(const ItemEntry& entry, DWORD rate) {
  // S_FALSE still counts as success, so SetUpdateRate's loop goes on past a tagless entry.
  if (!entry.tag) return S_FALSE;
  try {
    return entry.tag->ChangeItemRate(entry.item.Get(), entry.propertyId, rate);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT COPCSubscription::SetEntriesActiveLocked(bool active) {
  for (size_t i = 0; i < m_ItemSet.size(); ++i) {
    const HRESULT hr = active ? ActivateEntry(m_ItemSet[i]) : DeactivateEntry(m_ItemSet[i]);
    if (SUCCEEDED(hr)) continue;
    // Undoes entries i-1 down to 0 and leaves the failed entry i alone. Example: a failure at i =
    // 2 undoes entries 1 and 0. A failed undo is only traced; the first failure is what gets
    // returned.
    while (i-- > 0) {
      const HRESULT undone = active ? DeactivateEntry(m_ItemSet[i]) : ActivateEntry(m_ItemSet[i]);
      if (FAILED(undone)) {
        ZV_TRACE_HR(0, undone, "COPCSubscription::SetActive: an item's tag could not be set back");
      }
    }
    return hr;
  }
  return S_OK;
}

HRESULT COPCSubscription::TakeSlotLocked(IOPCTKItem* item, uint32_t* slot) {
  CWriteLock changes(m_ChangeLock);
  // The last free slot is reused first. Otherwise the slot is the next index past the end of
  // m_Changes.
  const bool grow = m_FreeSlots.empty();
  const uint32_t taken = grow ? static_cast<uint32_t>(m_Changes.size()) : m_FreeSlots.back();
  try {
    if (grow) {
      // All four vectors grow together, so each one keeps capacity for every slot. Freeing,
      // queuing and the taken-list swap then never allocate.
      const size_t count = m_Changes.size() + 1;
      Reserve(m_Changes, count);
      Reserve(m_FreeSlots, count);
      Reserve(m_PendingSlots, count);
      Reserve(m_TakenSlots, count);
    }
    // This is the last step that can throw, so a bad_alloc here leaves m_Changes and m_FreeSlots
    // as they were.
    m_SlotOf.emplace(item, taken);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;  // capacity gained is kept; nothing else changed
  }
  if (grow) {
    m_Changes.emplace_back();  // within the capacity reserved above
  } else {
    m_FreeSlots.pop_back();
  }
  // The owner marks the slot as taken; OnItemChanged trusts a slot hint only against this owner.
  m_Changes[taken].owner = item;
  *slot = taken;
  return S_OK;
}

void COPCSubscription::FreeSlotLocked(IOPCTKItem* item, uint32_t slot) {
  CWriteLock changes(m_ChangeLock);
  m_SlotOf.erase(item);
  ChangeRecord& record = m_Changes[slot];
  // Clearing the owner makes any hint an item still keeps for this slot stale. A queued change is
  // removed, so the next tick never sends it under a reused slot.
  record.owner = nullptr;
  if (record.pending) {
    std::erase(m_PendingSlots, slot);
    record.pending = false;
  }
  (void)VariantClear(&record.state.value);
  m_FreeSlots.push_back(slot);  // within its capacity
}

HRESULT COPCSubscription::AddItem(IOPCTKItem* item) {
  if (item == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_ItemLock);
  if (m_Closed || !m_Initialized) return E_FAIL;
  if (m_IndexOf.count(item) != 0) {
    ZV_TRACE(0, "COPCSubscription::AddItem: duplicate Item");
    return E_INVALIDARG;
  }
  BOOL active = FALSE;
  (void)item->GetActive(&active);
  if (!active) {
    ZV_TRACE(0, "COPCSubscription::AddItem: Item not active");
    return E_INVALIDARG;
  }
  ItemEntry entry;
  entry.item = item;
  HRESULT hr = item->GetTag(entry.tag.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  (void)item->GetPropertyID(&entry.propertyId);

  // Everything that needs memory comes before the tag's activation, the one step with an effect
  // outside the subscription, so that a failure leaves nothing behind.
  decltype(m_IndexOf)::iterator indexed;
  try {
    Reserve(m_ItemSet, m_ItemSet.size() + 1);
    // The stored index is the entry's future position, the set's size before the push_back at the
    // end.
    indexed = m_IndexOf.emplace(item, static_cast<uint32_t>(m_ItemSet.size())).first;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  hr = TakeSlotLocked(item, &entry.slot);
  if (FAILED(hr)) {
    // The index entry is the only change made so far.
    m_IndexOf.erase(indexed);
    return hr;
  }
  (void)item->ResetTimeUpdated();
  if (m_Active) {
    hr = ActivateEntry(entry);
    if (FAILED(hr)) {
      // Undone in reverse order; the item set itself was never touched.
      FreeSlotLocked(item, entry.slot);
      m_IndexOf.erase(indexed);
      return hr;
    }
  }
  // Both the event and the push happen under the item lock, so readers see them together.
  if (m_ItemSet.empty()) m_evHasItems.Set();
  m_ItemSet.push_back(std::move(entry));  // within the capacity reserved above
  return S_OK;
}

HRESULT COPCSubscription::RemoveItem(IOPCTKItem* item) {
  ItemEntry removed;  // released after the lock
  CWriteLock lock(m_ItemLock);
  auto found = m_IndexOf.find(item);
  if (found == m_IndexOf.end()) {
    ZV_TRACE(0, "COPCSubscription::RemoveItem: Item not found");
    return E_INVALIDARG;
  }
  const uint32_t index = found->second;
  ItemEntry& entry = m_ItemSet[index];
  if (m_Active) {
    const HRESULT hr = DeactivateEntry(entry);
    // A failed deactivation returns before anything changes, so the item keeps its entry, index
    // and slot.
    if (FAILED(hr)) return hr;
  }
  m_IndexOf.erase(found);
  FreeSlotLocked(item, entry.slot);
  removed = std::move(entry);
  // The last entry fills the gap.
  if (index + 1 != m_ItemSet.size()) {
    // Example: removing index 1 of 4 moves entry 3 into position 1 and rewrites its index to 1.
    // Removing the last entry only pops it.
    entry = std::move(m_ItemSet.back());
    m_IndexOf.find(entry.item.Get())->second = index;
  }
  m_ItemSet.pop_back();
  if (m_ItemSet.empty()) m_evHasItems.Reset();
  return S_OK;
}

HRESULT COPCSubscription::LockItems() {
  // The lock stays entered until UnlockItems. The batch's AddItem and RemoveItem calls take it
  // again on the same thread.
  m_ItemLock.Enter();
  return S_OK;
}

HRESULT COPCSubscription::UnlockItems() {
  m_ItemLock.Leave();
  return S_OK;
}

HRESULT COPCSubscription::GetItemCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  CReadLock lock(m_ItemLock);
  *count = static_cast<DWORD>(m_ItemSet.size());
  return S_OK;
}

void COPCSubscription::ResetItemsTimeUpdated() {
  ZV_TRACE(5, "COPCSubscription::ResetItemsTimeUpdated()");
  // Called by SetActive under the item lock, before the tags are activated.
  for (ItemEntry& entry : m_ItemSet) (void)entry.item->ResetTimeUpdated();
}

// --- State ---

bool COPCSubscription::ScheduleUpdateTask(const FILETIME& start, DWORD rate, DWORD* handle) {
  *handle = 0;
  if (m_Scheduler == nullptr) return true;
  // GetUnknown() gives the task record its hold on the subscription.
  if (m_Scheduler->Schedule(&TaskRoutine, this, start, rate, handle, GetUnknown())) return true;
  ZV_TRACE(0, "COPCSubscription::StartUpdateTask: Schedule failed");
  return false;
}

void COPCSubscription::MoveUpdateTask(std::chrono::steady_clock::duration delay) {
  CWriteLock lock(m_ItemLock);
  // A handle of 0 means inactive, closed or without a scheduler. A nonzero handle came from a
  // scheduler, so m_Scheduler needs no check here.
  if (m_UpdateTaskHandle == 0) return;
  const DWORD rate = m_UpdateRate;
  const FILETIME start = FromNow(delay);
  if (m_Scheduler->Reschedule(m_UpdateTaskHandle, start, rate)) return;
  // No longer in the scheduler's table: a new task replaces it.
  CancelTask(std::exchange(m_UpdateTaskHandle, 0));
  DWORD task = 0;
  if (ScheduleUpdateTask(start, rate, &task)) {
    m_UpdateTaskHandle = task;
  } else {
    // Without a new task the subscription stays active but stops updating: the reset event makes
    // Update find it not due.
    m_evUpdating.Reset();
  }
}

HRESULT COPCSubscription::SetUpdateRate(DWORD rate) {
  if (rate == 0) return E_INVALIDARG;
  DWORD replaced = 0;
  {
    CWriteLock lock(m_ItemLock);
    if (m_Closed) return E_FAIL;
    const DWORD old = m_UpdateRate;
    if (rate == old) return S_OK;
    // While inactive, only the value changes; SetActive later schedules the task and activates the
    // tags at this rate.
    if (!m_Active) {
      m_UpdateRate = rate;
      return S_OK;
    }
    // The task at the new rate before the tags follow, so that every step that can fail comes
    // before anything that would need undoing, but the tags' own.
    DWORD task = 0;
    // The first tick comes one rate from now. Example: rate 500 puts it 500 ms after this call.
    if (!ScheduleUpdateTask(AddMilliseconds(FileTimeNow(), rate), rate, &task)) {
      return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < m_ItemSet.size(); ++i) {
      const HRESULT hr = ChangeEntryRate(m_ItemSet[i], rate);
      if (SUCCEEDED(hr)) continue;
      while (i-- > 0) {
        if (FAILED(ChangeEntryRate(m_ItemSet[i], old))) {
          ZV_TRACE(0, "COPCSubscription::SetUpdateRate: an item's tag could not be set back");
        }
      }
      // On failure only the new task goes; the old one stays in m_UpdateTaskHandle.
      CancelTask(task);
      return hr;
    }
    m_UpdateRate = rate;
    // The old handle is cancelled after the lock is left.
    replaced = std::exchange(m_UpdateTaskHandle, task);
  }
  CancelTask(replaced);
  return S_OK;
}

HRESULT COPCSubscription::GetUpdateRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = m_UpdateRate;
  return S_OK;
}

HRESULT COPCSubscription::SetActive(BOOL active) {
  DWORD cancelled = 0;
  {
    CWriteLock lock(m_ItemLock);
    if (m_Closed) return E_FAIL;
    // Normalised so any nonzero BOOL compares equal to TRUE. Example: SetActive(5) while already
    // active returns S_OK and does nothing.
    active = active ? TRUE : FALSE;
    if (active == m_Active) return S_OK;
    if (active) {
      // The task first: cancelling it is the one undo that cannot fail. It cannot deliver before
      // m_Active is set, as its check needs this lock.
      const DWORD rate = m_UpdateRate;
      DWORD task = 0;
      if (!ScheduleUpdateTask(AddMilliseconds(FileTimeNow(), rate), rate, &task)) {
        return E_OUTOFMEMORY;
      }
      ResetItemsTimeUpdated();
      const HRESULT hr = SetEntriesActiveLocked(true);
      if (FAILED(hr)) {
        CancelTask(task);
        return hr;
      }
      m_UpdateTaskHandle = task;
      // Without a scheduler the task is 0, so the event stays reset and Update never finds the
      // subscription due.
      if (task != 0) m_evUpdating.Set();
    } else {
      const HRESULT hr = SetEntriesActiveLocked(false);
      if (FAILED(hr)) return hr;
      // Reset under the write lock, so a tick that checks after this point finds the subscription
      // not due, even though its task is cancelled only later.
      m_evUpdating.Reset();
      cancelled = std::exchange(m_UpdateTaskHandle, 0);
    }
    m_Active = active;
  }
  CancelTask(cancelled);
  return S_OK;
}

HRESULT COPCSubscription::GetActive(BOOL* active) {
  if (active == nullptr) return E_POINTER;
  CReadLock lock(m_ItemLock);
  *active = m_Active;
  return S_OK;
}

HRESULT COPCSubscription::SetPercentDeadband(FLOAT percentDeadband) {
  m_PercentDeadband = percentDeadband;
  return S_OK;
}

HRESULT COPCSubscription::GetPercentDeadband(FLOAT* percentDeadband) {
  if (percentDeadband == nullptr) return E_POINTER;
  *percentDeadband = m_PercentDeadband;
  return S_OK;
}

HRESULT COPCSubscription::SetEnable(BOOL enable) {
  // Disabling stops only Update's sending; queued changes and flagged items wait for re-enabling.
  m_Enable = enable ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCSubscription::GetEnable(BOOL* enable) {
  if (enable == nullptr) return E_POINTER;
  *enable = m_Enable;
  return S_OK;
}

HRESULT COPCSubscription::SetServiceKind(BOOL background, BOOL foreground) {
  m_Background = background ? TRUE : FALSE;
  m_Foreground = foreground ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCSubscription::GetServiceKind(BOOL* background, BOOL* foreground) {
  if (background == nullptr || foreground == nullptr) return E_POINTER;
  *background = m_Background;
  *foreground = m_Foreground;
  return S_OK;
}

// --- Keep-alive ---

bool COPCSubscription::MoveKeepAliveTaskLocked(const FILETIME& due) {
  if (m_Scheduler == nullptr) return true;
  if (m_KeepAliveTaskHandle != 0) {
    // In place while the task is in the table (even during its own run, which then runs again).
    if (m_Scheduler->Reschedule(m_KeepAliveTaskHandle, due, 0)) return true;
    // No longer in the table (a keep-alive check that has run): a new task replaces it.
    CancelTask(std::exchange(m_KeepAliveTaskHandle, 0));
  }
  DWORD handle = 0;
  // A period of 0 makes this a one-shot task; SendKeepAlive moves or replaces it after each run.
  if (!m_Scheduler->Schedule(&KeepAliveTaskRoutine, this, due, 0, &handle, GetUnknown())) {
    return false;
  }
  m_KeepAliveTaskHandle = handle;
  return true;
}

HRESULT COPCSubscription::SetKeepAlive(DWORD keepAlive) {
  DWORD cancelled = 0;
  {
    CWriteLock lock(m_KeepAliveLock);
    {
      // Only the closed flag is read, with the item lock nested inside the keep-alive lock as the
      // lock order allows.
      CReadLock items(m_ItemLock);
      if (m_Closed) return E_FAIL;
    }
    if (keepAlive == 0) {
      cancelled = std::exchange(m_KeepAliveTaskHandle, 0);
    } else if (!MoveKeepAliveTaskLocked(AddMilliseconds(FileTimeNow(), keepAlive))) {
      return E_OUTOFMEMORY;
    }
    // The time changes only after the task move succeeded, so a failure leaves both the old time
    // and the old task.
    m_KeepAlive = keepAlive;
  }
  CancelTask(cancelled);
  return S_OK;
}

HRESULT COPCSubscription::GetKeepAlive(DWORD* keepAlive) {
  if (keepAlive == nullptr) return E_POINTER;
  CReadLock lock(m_KeepAliveLock);
  *keepAlive = m_KeepAlive;
  return S_OK;
}

HRESULT COPCSubscription::KeepAliveTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCSubscription::KeepAliveTaskRoutine");
  return trace.Result(static_cast<COPCSubscription*>(context)->SendKeepAlive());
}

HRESULT COPCSubscription::SendKeepAlive() {
  // Taken first because it nests outermost. No other call-back can overlap, and m_LastSentEnd
  // reads as the last one left it.
  CWriteLock delivery(m_DeliveryLock);
  ComPtr<IOPCTKGroup> group;
  {
    CWriteLock lock(m_KeepAliveLock);
    if (m_KeepAlive == 0) return S_FALSE;
    {
      CReadLock items(m_ItemLock);
      if (m_Closed || !m_Group) return S_FALSE;
      group = m_Group;
    }
    if (m_LastSentEnd) {
      // Example: keep-alive 1000 ms with the last call-back ending 300 ms ago puts due 700 ms
      // ahead; the task moves there and nothing is sent.
      const SteadyTime due = *m_LastSentEnd + std::chrono::milliseconds(m_KeepAlive);
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now < due) {
        // A call-back went out since this task was set: the keep-alive time counts from its end.
        if (!MoveKeepAliveTaskLocked(FromNow(due - now))) {
          ZV_TRACE(0,
                   "COPCSubscription::KeepAliveTaskRoutine: cannot schedule the next keep-alive");
          return E_OUTOFMEMORY;
        }
        return S_FALSE;
      }
    }
  }
  // The group is called holding only the delivery lock and its own reference from above.
  OPCHANDLE clientGroup = 0;
  (void)group->GetClientHandle(&clientGroup);
  const HRESULT hr = group->OnKeepAlive(clientGroup);
  // Noted whatever OnKeepAlive answered, so the next keep-alive is a full time after this return.
  m_LastSentEnd = std::chrono::steady_clock::now();
  CWriteLock lock(m_KeepAliveLock);
  // The client may have switched the keep-alive off or removed the group meanwhile.
  if (m_KeepAlive != 0 &&
      !MoveKeepAliveTaskLocked(AddMilliseconds(FileTimeNow(), m_KeepAlive))) {
    ZV_TRACE(0, "COPCSubscription::KeepAliveTaskRoutine: cannot schedule the next keep-alive");
  }
  return hr;
}

// --- Updates ---

void COPCSubscription::ReserveOutgoing(size_t count) {
  // Grows only and never shrinks, so later deliveries of up to this many records reuse it.
  if (m_Outgoing.size() < count) m_Outgoing.resize(count);
}

HRESULT COPCSubscription::Deliver(IOPCTKGroup* group, DWORD transactionId, DWORD count,
                                  bool dataChange) {
  HRESULT masterQuality = S_OK;
  HRESULT masterError = S_OK;
  // Master quality and master error turn S_FALSE as soon as any one record has bad quality or an
  // error other than S_OK. Zero records leave both at S_OK.
  for (DWORD i = 0; i < count; ++i) {
    if (!IsGoodQuality(m_Outgoing[i].quality)) masterQuality = S_FALSE;
    if (m_Outgoing[i].error != S_OK) masterError = S_FALSE;
  }
  OPCHANDLE clientGroup = 0;
  (void)group->GetClientHandle(&clientGroup);
  const HRESULT hr = group->OnDataChange(transactionId, clientGroup, masterQuality, masterError,
                                         count, m_Outgoing.data());
  const SteadyTime end = std::chrono::steady_clock::now();
  // Only data changes set m_LastChangeEnd, so a Refresh does not delay the next tick, while every
  // call-back defers the keep-alive.
  m_LastSentEnd = end;
  if (dataChange) m_LastChangeEnd = end;
  return hr;
}

HRESULT COPCSubscription::TaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCSubscription::TaskRoutine");
  return trace.Result(static_cast<COPCSubscription*>(context)->Tick());
}

HRESULT COPCSubscription::Tick() {
  CWriteLock delivery(m_DeliveryLock);
  // Read once, so the pacing check and the move use the same rate.
  const std::chrono::milliseconds rate(m_UpdateRate.load());
  if (m_LastChangeEnd) {
    const auto since = std::chrono::steady_clock::now() - *m_LastChangeEnd;
    // Example: rate 1000 ms with the last data change ending 400 ms ago moves the task 600 ms
    // ahead, and this run sends nothing.
    if (since < rate) {
      MoveUpdateTask(rate - since);
      return S_FALSE;
    }
  }
  // Comparing against the earlier time shows whether Update delivered a data change.
  const std::optional<SteadyTime> before = m_LastChangeEnd;
  const HRESULT hr = Update();
  // At the rate now in force: the client may have changed it from inside its call-back.
  if (m_LastChangeEnd != before) MoveUpdateTask(std::chrono::milliseconds(m_UpdateRate.load()));
  return hr;
}

HRESULT COPCSubscription::Update() {
  try {
    CWriteLock delivery(m_DeliveryLock);
    ComPtr<IOPCTKGroup> group;
    DWORD count = 0;
    {
      CReadLock lock(m_ItemLock);
      // The event is polled with a zero wait. It is reset under the write lock that this read lock
      // excludes.
      const bool due = !m_Closed && m_Active && !m_ItemSet.empty() && m_Enable && m_Group &&
                       m_evUpdating.Wait(0) == WAIT_OBJECT_0;
      if (!due) {
        ++m_MissCount;
        return S_FALSE;
      }
      group = m_Group;
      // Before anything is taken from the items or the change map.
      ReserveOutgoing(m_ItemSet.size());
      if (m_UpdateMethod == 1) {
        count = Update_MethodCallback();
      } else {
        count = Update_MethodCheckAllItems(m_MissCount < kVerboseMisses);
        // Example: after 10 idle ticks in a row the count reaches kVerboseMisses, and the check
        // stays silent until a tick finds a change.
        m_MissCount = count == 0 ? m_MissCount + 1 : 0;
      }
    }
    // With nothing sent, m_LastChangeEnd is unchanged and Tick leaves the task where it is.
    if (count == 0) return S_FALSE;
    const HRESULT hr = Deliver(group.Get(), 0, count, true);
    if (FAILED(hr)) {
      if (m_UpdateMethod == 1) {
        ZV_TRACE_HR(0, hr, "COPCSubscription::Update_MethodCallback: NotifyAllClients failed");
      } else {
        ZV_TRACE_HR(0, hr, "COPCSubscription::Update_MethodCheckAllItems: NotifyAllClients failed");
      }
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;  // nothing was taken: the changes wait for the next tick
  }
}

DWORD COPCSubscription::Update_MethodCheckAllItems(bool verbose) {
  if (verbose) ZV_TRACE(5, "COPCSubscription::Update_MethodCheckAllItems()");
  DWORD count = 0;
  for (ItemEntry& entry : m_ItemSet) {
    // m_Outgoing[count] advances only on S_OK, so the taken records stay packed at the front.
    if (entry.item->TakeChange(&m_Outgoing[count]) == S_OK) ++count;
  }
  return count;
}

DWORD COPCSubscription::Update_MethodCallback() {
  ZV_TRACE(5, "COPCSubscription::Update_MethodCallback()");
  DWORD CPCount = 0;
  DWORD CPIndex = 0;
  {
    CWriteLock lock(m_ChangeLock);
    // Swapping empties m_PendingSlots (m_TakenSlots is cleared at the end of each tick) and
    // exchanges capacities, so nothing is allocated.
    m_TakenSlots.swap(m_PendingSlots);  // both keep their capacity
    // Slots arrive mostly in order (a channel reads its tags in one order every cycle).
    if (!std::is_sorted(m_TakenSlots.begin(), m_TakenSlots.end())) {
      std::sort(m_TakenSlots.begin(), m_TakenSlots.end());
    }
    CPCount = static_cast<DWORD>(m_TakenSlots.size());
    for (uint32_t slot : m_TakenSlots) {
      ChangeRecord& record = m_Changes[slot];
      // Copied under the change lock, so an item's newer change waits and then goes into the next
      // tick. Clearing pending lets that change queue the slot again.
      CopyState(&m_Outgoing[CPIndex++], record.state);
      record.pending = false;
    }
    m_TakenSlots.clear();
  }
  ZV_ASSERT(CPIndex == CPCount);
  if (CPCount != 0) {
    m_MissCount = 0;
    return CPCount;
  }
  // Nothing was handed in: look for changes an item kept flagged (it was not in the map then).
  ++m_MissCount;
  const DWORD count = Update_MethodCheckAllItems(m_MissCount <= kVerboseMisses);
  if (count != 0) m_MissCount = 0;
  return count;
}

HRESULT COPCSubscription::OnItemChanged(IOPCTKItem* item, const OPCTKItemState* state,
                                        DWORD* slotHint) {
  if (item == nullptr || state == nullptr) return E_INVALIDARG;
  // Under update method 0 nothing is queued, and the item keeps its change flagged.
  if (m_UpdateMethod != 1) return S_FALSE;
  CWriteLock lock(m_ChangeLock);
  // The hint holds slot + 1; it is trusted only when that slot still belongs to the item.
  uint32_t slot;
  // Example: hint 3 names slot 2 and is used only if 3 <= m_Changes.size() and slot 2's owner is
  // this item. Otherwise the map is searched and the hint is rewritten.
  if (slotHint != nullptr && *slotHint != 0 && *slotHint <= m_Changes.size() &&
      m_Changes[*slotHint - 1].owner == item) {
    slot = *slotHint - 1;
  } else {
    auto found = m_SlotOf.find(item);
    if (found == m_SlotOf.end()) return S_FALSE;
    slot = found->second;
    if (slotHint != nullptr) *slotHint = slot + 1;
  }
  ChangeRecord& record = m_Changes[slot];
  CopyState(&record.state, *state);
  // A slot is queued only on its first change since the last tick, so m_PendingSlots never holds
  // it twice and never outgrows its reserved capacity.
  if (!record.pending) {
    record.pending = true;
    m_PendingSlots.push_back(slot);  // within its capacity
  }
  return S_OK;
}

HRESULT COPCSubscription::Refresh(DWORD transactionId) {
  try {
    CWriteLock delivery(m_DeliveryLock);
    ComPtr<IOPCTKGroup> group;
    DWORD count = 0;
    {
      CReadLock lock(m_ItemLock);
      // Unlike Update, Refresh ignores the enable flag and the update event.
      if (m_Closed || !m_Active || m_ItemSet.empty() || !m_Group) return E_FAIL;
      group = m_Group;
      ReserveOutgoing(m_ItemSet.size());
      for (ItemEntry& entry : m_ItemSet) {
        // Items whose cache read fails are left out. If all fail, a call-back with 0 records still
        // goes out.
        if (SUCCEEDED(entry.item->ReadCache(&m_Outgoing[count]))) ++count;
      }
    }
    return Deliver(group.Get(), transactionId, count, false);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT COPCSubscription::SendCallback(HRESULT (*routine)(void* context, IOPCTKGroup* group,
                                                          OPCHANDLE clientGroupHandle),
                                       void* context) {
  if (routine == nullptr) return E_INVALIDARG;
  CWriteLock delivery(m_DeliveryLock);
  ComPtr<IOPCTKGroup> group;
  {
    CReadLock lock(m_ItemLock);
    // Close clears m_Group, so either check keeps the routine from running once closed.
    if (m_Closed || !m_Group) return E_FAIL;
    group = m_Group;
  }
  OPCHANDLE clientGroup = 0;
  (void)group->GetClientHandle(&clientGroup);
  // The routine's result is returned unchanged, and the end time is noted whatever it answered.
  const HRESULT hr = routine(context, group.Get(), clientGroup);
  m_LastSentEnd = std::chrono::steady_clock::now();
  return hr;
}
