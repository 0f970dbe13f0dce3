#include "runtimelib/opcsubscription.h"

#include <algorithm>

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

}  // namespace

COPCSubscription::COPCSubscription() {
  m_evUpdating.Create(TRUE);
  m_evHasItems.Create(TRUE);
}

COPCSubscription::~COPCSubscription() {
  for (ChangeRecord& record : m_Changes) (void)VariantClear(&record.state.value);
  for (OPCTKItemState& state : m_Outgoing) (void)VariantClear(&state.value);
}

HRESULT COPCSubscription::Initialize(IOPCTKScanner* scanner, IOPCTKGroup* group,
                                     DWORD updateMethod) {
  if (scanner == nullptr || group == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_ItemLock);
  if (m_Initialized) return E_FAIL;
  m_Scanner = scanner;
  m_Group = group;
  m_UpdateMethod = updateMethod;
  m_Scheduler = ScannerDAScheduler(scanner);
  m_Initialized = true;
  return S_OK;
}

void COPCSubscription::CancelTasks(const std::vector<DWORD>& tasks) {
  if (m_Scheduler == nullptr) return;
  for (DWORD task : tasks) (void)m_Scheduler->Cancel(task, TRUE);  // never waits for itself
}

HRESULT COPCSubscription::Close() {
  std::vector<DWORD> tasks;
  std::vector<ItemEntry> items;
  ComPtr<IOPCTKGroup> group;
  ComPtr<IOPCTKScanner> scanner;
  bool wasActive;
  {
    CWriteLock lock(m_ItemLock);
    if (m_Closed) return S_FALSE;
    m_Closed = true;
    wasActive = m_Active;
    m_Active = FALSE;
    StopUpdateTaskLocked(&tasks);
    items.swap(m_ItemSet);
    m_IndexOf.clear();
    m_FreeSlots.clear();
    group = std::move(m_Group);
    // A task record released late on a scheduler thread then ends the subscription only.
    scanner = std::move(m_Scanner);
    m_evHasItems.Reset();
  }
  {
    CWriteLock lock(m_KeepAliveLock);
    m_KeepAlive = 0;
    if (m_KeepAliveTaskHandle != 0) tasks.push_back(std::exchange(m_KeepAliveTaskHandle, 0));
  }
  CancelTasks(tasks);
  {
    CWriteLock lock(m_ChangeLock);
    m_SlotOf.clear();
    m_PendingSlots.clear();
    for (ChangeRecord& record : m_Changes) {
      record.owner = nullptr;
      record.pending = false;
      (void)VariantClear(&record.state.value);
    }
  }
  if (wasActive) {
    for (const ItemEntry& entry : items) (void)DeactivateEntry(entry);
  }
  return S_OK;  // items and group are released with the locals
}

// --- Items ---

HRESULT COPCSubscription::ActivateEntry(const ItemEntry& entry) {
  if (!entry.tag) return E_FAIL;
  return entry.tag->ActivateItem(entry.item.Get(), entry.propertyId, m_UpdateRate);
}

HRESULT COPCSubscription::DeactivateEntry(const ItemEntry& entry) {
  if (!entry.tag) return E_FAIL;
  return entry.tag->DeactivateItem(entry.item.Get(), entry.propertyId);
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
  (void)item->ResetTimeUpdated();

  {
    CWriteLock changes(m_ChangeLock);
    if (!m_FreeSlots.empty()) {
      entry.slot = m_FreeSlots.back();
      m_FreeSlots.pop_back();
    } else {
      entry.slot = static_cast<uint32_t>(m_Changes.size());
      m_Changes.emplace_back();
    }
    m_Changes[entry.slot].owner = item;
    m_SlotOf[item] = entry.slot;
  }
  if (m_Active) {
    hr = ActivateEntry(entry);
    if (FAILED(hr)) {
      FreeSlotLocked(item, entry.slot);
      return hr;
    }
  }
  if (m_ItemSet.empty()) m_evHasItems.Set();
  m_IndexOf.emplace(item, static_cast<uint32_t>(m_ItemSet.size()));
  m_ItemSet.push_back(std::move(entry));
  return S_OK;
}

void COPCSubscription::FreeSlotLocked(IOPCTKItem* item, uint32_t slot) {
  CWriteLock changes(m_ChangeLock);
  m_SlotOf.erase(item);
  ChangeRecord& record = m_Changes[slot];
  record.owner = nullptr;
  if (record.pending) {
    std::erase(m_PendingSlots, slot);
    record.pending = false;
  }
  (void)VariantClear(&record.state.value);
  m_FreeSlots.push_back(slot);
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
  m_IndexOf.erase(found);
  ItemEntry& entry = m_ItemSet[index];
  if (m_Active) (void)DeactivateEntry(entry);
  FreeSlotLocked(item, entry.slot);
  removed = std::move(entry);
  // The last entry fills the gap.
  if (index + 1 != m_ItemSet.size()) {
    entry = std::move(m_ItemSet.back());
    m_IndexOf[entry.item.Get()] = index;
  }
  m_ItemSet.pop_back();
  if (m_ItemSet.empty()) m_evHasItems.Reset();
  return S_OK;
}

HRESULT COPCSubscription::LockItems() {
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
  for (ItemEntry& entry : m_ItemSet) (void)entry.item->ResetTimeUpdated();
}

// --- State ---

void COPCSubscription::StartUpdateTaskLocked() {
  if (m_UpdateTaskHandle != 0 || m_Scheduler == nullptr) return;
  const DWORD rate = m_UpdateRate;
  DWORD handle = 0;
  if (m_Scheduler->Schedule(&TaskRoutine, this, AddMilliseconds(FileTimeNow(), rate), rate, &handle,
                            GetUnknown())) {
    m_UpdateTaskHandle = handle;
    m_evUpdating.Set();
  } else {
    ZV_TRACE(0, "COPCSubscription::StartUpdateTask: Schedule failed");
  }
}

void COPCSubscription::StopUpdateTaskLocked(std::vector<DWORD>* cancelled) {
  m_evUpdating.Reset();
  if (m_UpdateTaskHandle != 0) cancelled->push_back(std::exchange(m_UpdateTaskHandle, 0));
}

HRESULT COPCSubscription::SetUpdateRate(DWORD rate) {
  if (rate == 0) return E_INVALIDARG;
  CWriteLock lock(m_ItemLock);
  if (m_Closed) return E_FAIL;
  if (rate == m_UpdateRate) return S_OK;
  m_UpdateRate = rate;
  if (!m_Active) return S_OK;
  for (ItemEntry& entry : m_ItemSet) {
    if (entry.tag) (void)entry.tag->ChangeItemRate(entry.item.Get(), entry.propertyId, rate);
  }
  if (m_UpdateTaskHandle != 0 && m_Scheduler != nullptr) {
    (void)m_Scheduler->Reschedule(m_UpdateTaskHandle, AddMilliseconds(FileTimeNow(), rate), rate);
  }
  return S_OK;
}

HRESULT COPCSubscription::GetUpdateRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = m_UpdateRate;
  return S_OK;
}

HRESULT COPCSubscription::SetActive(BOOL active) {
  std::vector<DWORD> tasks;
  {
    CWriteLock lock(m_ItemLock);
    if (m_Closed) return E_FAIL;
    active = active ? TRUE : FALSE;
    if (active == m_Active) return S_OK;
    m_Active = active;
    if (active) {
      ResetItemsTimeUpdated();
      for (ItemEntry& entry : m_ItemSet) (void)ActivateEntry(entry);
      StartUpdateTaskLocked();
    } else {
      for (ItemEntry& entry : m_ItemSet) (void)DeactivateEntry(entry);
      StopUpdateTaskLocked(&tasks);
    }
  }
  CancelTasks(tasks);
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

void COPCSubscription::ScheduleKeepAliveLocked() {
  if (m_KeepAlive == 0 || m_Scheduler == nullptr) return;
  const FILETIME due = AddMilliseconds(FileTimeNow(), m_KeepAlive);
  // In place while the task is in the table (even during its own run, which then runs again).
  if (m_KeepAliveTaskHandle != 0 && m_Scheduler->Reschedule(m_KeepAliveTaskHandle, due, 0)) return;
  DWORD handle = 0;
  m_KeepAliveTaskHandle =
      m_Scheduler->Schedule(&KeepAliveTaskRoutine, this, due, 0, &handle, GetUnknown()) ? handle : 0;
}

HRESULT COPCSubscription::SetKeepAlive(DWORD keepAlive) {
  DWORD cancelled = 0;
  {
    CWriteLock lock(m_KeepAliveLock);
    {
      CReadLock items(m_ItemLock);
      if (m_Closed) return E_FAIL;
    }
    m_KeepAlive = keepAlive;
    if (keepAlive == 0) {
      cancelled = std::exchange(m_KeepAliveTaskHandle, 0);
    } else {
      ScheduleKeepAliveLocked();
    }
  }
  // Waits for a run in progress, so that none outlives the switch (from the run itself: no wait).
  if (cancelled != 0 && m_Scheduler != nullptr) (void)m_Scheduler->Cancel(cancelled, TRUE);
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
  CWriteLock delivery(m_DeliveryLock);
  ComPtr<IOPCTKGroup> group;
  {
    CReadLock lock(m_ItemLock);
    group = m_Group;
  }
  {
    CReadLock lock(m_KeepAliveLock);
    if (m_KeepAlive == 0) return S_FALSE;
  }
  if (!group) return S_FALSE;
  OPCHANDLE clientGroup = 0;
  (void)group->GetClientHandle(&clientGroup);
  const HRESULT hr = group->OnKeepAlive(clientGroup);
  CWriteLock lock(m_KeepAliveLock);
  ScheduleKeepAliveLocked();  // the keep-alive counts as a call-back
  return hr;
}

// --- Updates ---

void COPCSubscription::ReserveOutgoing(size_t count) {
  if (m_Outgoing.size() < count) m_Outgoing.resize(count);
}

HRESULT COPCSubscription::Deliver(IOPCTKGroup* group, DWORD transactionId, DWORD count) {
  HRESULT masterQuality = S_OK;
  HRESULT masterError = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    if (!IsGoodQuality(m_Outgoing[i].quality)) masterQuality = S_FALSE;
    if (m_Outgoing[i].error != S_OK) masterError = S_FALSE;
  }
  OPCHANDLE clientGroup = 0;
  (void)group->GetClientHandle(&clientGroup);
  const HRESULT hr = group->OnDataChange(transactionId, clientGroup, masterQuality, masterError,
                                         count, m_Outgoing.data());
  CWriteLock lock(m_KeepAliveLock);
  ScheduleKeepAliveLocked();
  return hr;
}

HRESULT COPCSubscription::TaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCSubscription::TaskRoutine");
  return trace.Result(static_cast<COPCSubscription*>(context)->Update());
}

HRESULT COPCSubscription::Update() {
  CWriteLock delivery(m_DeliveryLock);
  ComPtr<IOPCTKGroup> group;
  bool due;
  {
    CReadLock lock(m_ItemLock);
    group = m_Group;
    due = !m_Closed && m_Active && !m_ItemSet.empty() && m_Enable;
  }
  if (m_evUpdating.Wait(0) != WAIT_OBJECT_0 || !due || !group) {
    ++m_MissCount;
    return S_FALSE;
  }
  if (m_UpdateMethod == 1) return Update_MethodCallback(group.Get());
  const HRESULT hr = Update_MethodCheckAllItems(group.Get(), m_MissCount < kVerboseMisses);
  m_MissCount = hr == S_FALSE ? m_MissCount + 1 : 0;
  return hr;
}

HRESULT COPCSubscription::Update_MethodCheckAllItems(IOPCTKGroup* group, bool verbose) {
  if (verbose) ZV_TRACE(5, "COPCSubscription::Update_MethodCheckAllItems()");
  DWORD count = 0;
  {
    CReadLock lock(m_ItemLock);
    ReserveOutgoing(m_ItemSet.size());
    for (ItemEntry& entry : m_ItemSet) {
      if (entry.item->TakeChange(&m_Outgoing[count]) == S_OK) ++count;
    }
  }
  if (count == 0) return S_FALSE;
  const HRESULT hr = Deliver(group, 0, count);
  if (FAILED(hr)) ZV_TRACE_HR(0, hr, "COPCSubscription::Update_MethodCheckAllItems: NotifyAllClients failed");
  return hr;
}

HRESULT COPCSubscription::Update_MethodCallback(IOPCTKGroup* group) {
  ZV_TRACE(5, "COPCSubscription::Update_MethodCallback()");
  DWORD CPCount = 0;
  DWORD CPIndex = 0;
  {
    CWriteLock lock(m_ChangeLock);
    m_TakenSlots.swap(m_PendingSlots);  // both keep their capacity
    // Slots arrive mostly in order (a channel reads its tags in one order every cycle).
    if (!std::is_sorted(m_TakenSlots.begin(), m_TakenSlots.end())) {
      std::sort(m_TakenSlots.begin(), m_TakenSlots.end());
    }
    CPCount = static_cast<DWORD>(m_TakenSlots.size());
    ReserveOutgoing(CPCount);
    for (uint32_t slot : m_TakenSlots) {
      ChangeRecord& record = m_Changes[slot];
      CopyState(&m_Outgoing[CPIndex++], record.state);
      record.pending = false;
    }
    m_TakenSlots.clear();
  }
  ZV_ASSERT(CPIndex == CPCount);
  if (CPCount == 0) {
    // Nothing was handed in: look for changes an item kept flagged (it was not in the map then).
    ++m_MissCount;
    const HRESULT hr = Update_MethodCheckAllItems(group, m_MissCount <= kVerboseMisses);
    if (hr != S_FALSE) m_MissCount = 0;
    return hr;
  }
  m_MissCount = 0;
  const HRESULT hr = Deliver(group, 0, CPCount);
  if (FAILED(hr)) ZV_TRACE_HR(0, hr, "COPCSubscription::Update_MethodCallback: NotifyAllClients failed");
  return hr;
}

HRESULT COPCSubscription::OnItemChanged(IOPCTKItem* item, const OPCTKItemState* state,
                                        DWORD* slotHint) {
  if (item == nullptr || state == nullptr) return E_INVALIDARG;
  if (m_UpdateMethod != 1) return S_FALSE;
  CWriteLock lock(m_ChangeLock);
  // The hint holds slot + 1; it is trusted only when that slot still belongs to the item.
  uint32_t slot;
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
  if (!record.pending) {
    record.pending = true;
    m_PendingSlots.push_back(slot);
  }
  return S_OK;
}

HRESULT COPCSubscription::Refresh(DWORD transactionId) {
  CWriteLock delivery(m_DeliveryLock);
  ComPtr<IOPCTKGroup> group;
  DWORD count = 0;
  {
    CReadLock lock(m_ItemLock);
    if (m_Closed || !m_Active || m_ItemSet.empty() || !m_Group) return E_FAIL;
    group = m_Group;
    ReserveOutgoing(m_ItemSet.size());
    for (ItemEntry& entry : m_ItemSet) {
      if (SUCCEEDED(entry.item->ReadCache(&m_Outgoing[count]))) ++count;
    }
  }
  return Deliver(group.Get(), transactionId, count);
}
