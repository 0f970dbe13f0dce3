/*
 * Polls a set of (tag, property) pairs on a scheduler task at the channel's rate. Callers queue
 * additions and removals under m_PendingLock; each cycle, Scan applies them under m_CycleLock to
 * the sorted m_ActiveTags, prepares the read operation again when the set changed or a rebuild was
 * requested, and executes it. When the set becomes empty, the cycle stops its own task, and a
 * later AddTag restarts it. Shutdown cancels the task, waiting for a running cycle, and drops the
 * scanner so that nothing restarts.
 */
#include "runtimelib/opcchannel.h"

#include <algorithm>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcoperations.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

COPCChannel::COPCChannel() = default;

HRESULT COPCChannel::FinalConstruct() { return m_RebuildEvent.Create(TRUE) ? S_OK : E_OUTOFMEMORY; }

COPCChannel::~COPCChannel() = default;

HRESULT COPCChannel::Start() { return StartScanTask(); }

HRESULT COPCChannel::SetScanner(IOPCTKScanner* scanner) {
  CWriteLock lock(m_PendingLock);
  m_Scanner = scanner;
  return S_OK;
}

HRESULT COPCChannel::SetRate(DWORD rate) {
  // Rates below kChannelMinimumRate are raised to it.
  rate = std::max(rate, kChannelMinimumRate);
  CWriteLock lock(m_PendingLock);
  m_Rate = rate;
  // A scheduled task is rescheduled at once to the new rate; without a task, the rate is used when
  // one is scheduled.
  if (m_ScanTaskHandle != 0) {
    if (COPCThreadScheduler* scheduler = ScannerDAScheduler(m_Scanner.Get())) {
      (void)scheduler->Reschedule(m_ScanTaskHandle, FILETIME{}, rate);
    }
  }
  return S_OK;
}

HRESULT COPCChannel::SetName(WStringView name) {
  WString copy;
  const HRESULT hr = TryAllocate([&] { copy = name; });
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_PendingLock);
  m_Name = std::move(copy);
  return S_OK;
}

HRESULT COPCChannel::GetName(WString* name) {
  if (name == nullptr) return E_POINTER;
  CReadLock lock(m_PendingLock);
  return TryAllocate([&] { *name = m_Name; });
}

HRESULT COPCChannel::GetRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = m_Rate;
  return S_OK;
}

HRESULT COPCChannel::GetTagCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = m_ActiveCount;
  // S_FALSE reports that the channel is not scanning, while the count is still returned.
  return m_Scanning ? S_OK : S_FALSE;
}

HRESULT COPCChannel::IsScanning() { return m_Scanning ? S_OK : S_FALSE; }

HRESULT COPCChannel::AddTag(IOPCTKTag* tag, DWORD propertyId) {
  if (tag == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_PendingLock);
  HRESULT hr = TryAllocate([&] { m_PendingAdd.push_back({ComPtr<IOPCTKTag>(tag), propertyId}); });
  if (FAILED(hr)) return hr;
  // A channel stopped because its last pair left starts again for the tags that still hold it.
  if (m_Stopped && m_Scanner) {
    hr = StartScanTaskLocked();
    if (FAILED(hr)) m_PendingAdd.pop_back();  // not polled: not queued either
  }
  return hr;
}

HRESULT COPCChannel::RemoveTag(IOPCTKTag* tag, DWORD propertyId) {
  if (tag == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_PendingLock);
  // Reserving first means the push_back below cannot throw, so withdrawing the addition and
  // queueing the removal happen together or not at all.
  const HRESULT hr = TryAllocate([&] { m_PendingRemove.reserve(m_PendingRemove.size() + 1); });
  if (FAILED(hr)) return hr;
  // Removals are applied before additions: a queued addition of the same pair is withdrawn so
  // that the later call wins.
  std::erase_if(m_PendingAdd, [&](const PendingChange& change) {
    return change.tag.Get() == tag && change.propertyId == propertyId;
  });
  m_PendingRemove.push_back({ComPtr<IOPCTKTag>(tag), propertyId});
  return S_OK;
}

HRESULT COPCChannel::RemoveAllOfTag(IOPCTKTag* tag) {
  if (tag == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_PendingLock);
  const HRESULT hr = TryAllocate([&] { m_PendingRemove.reserve(m_PendingRemove.size() + 1); });
  if (FAILED(hr)) return hr;
  std::erase_if(m_PendingAdd, [&](const PendingChange& change) { return change.tag.Get() == tag; });
  // kAllProperties marks a removal of every pair of the tag, just as every queued addition of the
  // tag was withdrawn.
  m_PendingRemove.push_back({ComPtr<IOPCTKTag>(tag), kAllProperties});
  return S_OK;
}

HRESULT COPCChannel::RequestRebuild() {
  m_RebuildEvent.Set();
  return S_OK;
}

// m_ActiveTags is kept sorted by pair, so the lookup is a binary search for the first pair not
// less than the given one.
std::vector<COPCChannel::ActivePair>::iterator COPCChannel::LowerBoundLocked(const Pair& pair) {
  return std::lower_bound(m_ActiveTags.begin(), m_ActiveTags.end(), pair,
                          [](const ActivePair& active, const Pair& p) { return active.pair < p; });
}

HRESULT COPCChannel::ApplyPendingLocked(bool* changed) {
  *changed = false;
  {
    CWriteLock lock(m_PendingLock);
    // Room for every addition first: then none of the changes below can fail half way.
    if (!m_PendingAdd.empty()) {
      const HRESULT hr = TryAllocate(
          [&] { m_ActiveTags.reserve(m_ActiveTags.size() + m_PendingAdd.size()); });
      if (FAILED(hr)) return hr;
    }
    // Swapping hands the queues to the cycle's own vectors, leaving the pending ones empty for
    // callers while the cycle works outside m_PendingLock.
    m_ApplyRemove.swap(m_PendingRemove);
    m_ApplyAdd.swap(m_PendingAdd);
  }
  for (const PendingChange& change : m_ApplyRemove) {
    IOPCTKTag* tag = change.tag.Get();
    // For kAllProperties the search starts at property 0, the smallest, so first is the tag's
    // first pair; with (t,3) and (t,7) active, both are erased.
    auto first = LowerBoundLocked(Pair{tag, change.propertyId == kAllProperties ? 0 : change.propertyId});
    auto last = first;
    while (last != m_ActiveTags.end() && last->pair.first == tag &&
           (change.propertyId == kAllProperties || last->pair.second == change.propertyId)) {
      ++last;
    }
    *changed |= first != last;
    m_ActiveTags.erase(first, last);
  }
  for (PendingChange& change : m_ApplyAdd) {
    const Pair pair{change.tag.Get(), change.propertyId};
    auto position = LowerBoundLocked(pair);
    // Duplicates are skipped, so adding a pair twice keeps one entry and does not count as a
    // change.
    if (position != m_ActiveTags.end() && position->pair == pair) continue;
    m_ActiveTags.insert(position, ActivePair{pair, std::move(change.tag)});  // within the room
    *changed = true;
  }
  // The queues' references go here, outside the pending lock (a release may end a tag).
  m_ApplyRemove.clear();
  m_ApplyAdd.clear();
  m_ActiveCount = static_cast<DWORD>(m_ActiveTags.size());
  return S_OK;
}

HRESULT COPCChannel::Scan() {
  ComPtr<IOPCTKScanner> scanner;
  {
    CReadLock lock(m_PendingLock);
    scanner = m_Scanner;
  }
  // Without a scanner, as after Shutdown, the cycle fails.
  if (!scanner) return E_FAIL;
  (void)scanner->WaitScanGate();

  CWriteLock cycle(m_CycleLock);
  {
    CReadLock lock(m_PendingLock);
    // A channel stopped by StopRead or Shutdown does no more work if its task still fires.
    if (m_Stopped) return S_FALSE;
  }
  bool changed = false;
  const HRESULT applied = ApplyPendingLocked(&changed);
  if (FAILED(applied)) return applied;  // the queues wait for the next cycle
  // An empty set stops the task, though StopRead keeps it running if an addition arrived
  // meanwhile.
  if (m_ActiveTags.empty()) {
    (void)StopRead();
    return S_FALSE;
  }
  // A zero timeout only tests the event, so the cycle never blocks on it.
  const bool rebuild = m_RebuildEvent.Wait(0) == WAIT_OBJECT_0;
  // The operation is prepared again when pairs changed, a rebuild was requested, or none exists
  // yet (first cycle, or after a failed prepare dropped it).
  if (changed || rebuild || !m_ReadOperation) {
    if (rebuild) m_RebuildEvent.Reset();
    const HRESULT hr = RebuildOperation();
    if (FAILED(hr)) return hr;
  }
  return ExecuteRead();
}

HRESULT COPCChannel::RebuildOperation() {
  CWriteLock cycle(m_CycleLock);
  // dwTags is fixed here and used for both arrays and for m_PreparedCount.
  const DWORD dwTags = static_cast<DWORD>(m_ActiveTags.size());
  ZV_ASSERT(dwTags > 0);
  if (dwTags == 0) return E_FAIL;
  ComPtr<IOPCTKScanner> scanner;
  {
    CReadLock lock(m_PendingLock);
    scanner = m_Scanner;
  }
  if (!m_ReadOperation) {
    if (!scanner) return E_FAIL;
    const HRESULT hr = scanner->NewReadOperation(m_ReadOperation.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
  }
  // Reserving first keeps the push_backs below from throwing; the member vectors keep their
  // storage across rebuilds.
  HRESULT hr = TryAllocate([&] {
    m_RebuildTags.reserve(dwTags);
    m_RebuildProperties.reserve(dwTags);
  });
  if (FAILED(hr)) return hr;
  m_RebuildTags.clear();
  m_RebuildProperties.clear();
  for (const ActivePair& active : m_ActiveTags) {
    m_RebuildTags.push_back(active.pair.first);
    m_RebuildProperties.push_back(active.pair.second);
  }
  hr = m_ReadOperation->PrepareTags(dwTags, m_RebuildTags.data(), m_RebuildProperties.data());
  // A failed prepare drops the operation and zeroes the count, so the next cycle finds no
  // operation and builds a new one.
  m_PreparedCount = SUCCEEDED(hr) ? dwTags : 0;
  if (FAILED(hr)) m_ReadOperation = nullptr;
  return hr;
}

HRESULT COPCChannel::ExecuteRead() {
  CWriteLock cycle(m_CycleLock);
  if (!m_ReadOperation) return S_FALSE;
  // Executes exactly the pairs prepared by the last rebuild.
  return m_ReadOperation->Execute(m_PreparedCount, nullptr, nullptr, nullptr, nullptr);
}

HRESULT COPCChannel::StopRead() {
  DWORD handle = 0;
  ComPtr<IOPCTKScanner> scanner;
  {
    CWriteLock cycle(m_CycleLock);
    if (m_ReadOperation) {
      (void)m_ReadOperation->Clear();
      m_ReadOperation = nullptr;
    }
    m_PreparedCount = 0;
    CWriteLock lock(m_PendingLock);
    // A pair queued since this cycle applied the queues keeps the channel going.
    if (!m_PendingAdd.empty()) return S_FALSE;
    m_Stopped = true;
    m_Scanning = false;
    // The handle is taken under the lock, so StopScanTask and StartScanTaskLocked see 0
    // afterwards.
    handle = std::exchange(m_ScanTaskHandle, 0);
    scanner = m_Scanner;
  }
  // From the cycle itself this only takes the task out of the queue; it never waits for itself.
  if (handle != 0) {
    if (COPCThreadScheduler* scheduler = ScannerDAScheduler(scanner.Get())) {
      (void)scheduler->Cancel(handle, FALSE);
    }
  }
  return S_OK;
}

HRESULT COPCChannel::TaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCChannel::TaskRoutine");
  // context is the channel that StartScanTaskLocked passed to Schedule.
  return trace.Result(static_cast<COPCChannel*>(context)->Scan());
}

HRESULT COPCChannel::StartScanTask() {
  CWriteLock lock(m_PendingLock);
  return StartScanTaskLocked();
}

HRESULT COPCChannel::StartScanTaskLocked() {
  // A task is already scheduled, so nothing changes.
  if (m_ScanTaskHandle != 0) return S_FALSE;
  COPCThreadScheduler* scheduler = ScannerDAScheduler(m_Scanner.Get());
  if (scheduler == nullptr) return E_FAIL;
  DWORD handle = 0;
  // A false return from Schedule is reported as E_OUTOFMEMORY.
  if (!scheduler->Schedule(&TaskRoutine, this, FILETIME{}, m_Rate, &handle, GetUnknown())) {
    return E_OUTOFMEMORY;
  }
  m_ScanTaskHandle = handle;
  // Clearing m_Stopped lets a restarted channel's cycles run again.
  m_Stopped = false;
  m_Scanning = true;
  return S_OK;
}

HRESULT COPCChannel::StopScanTask() {
  DWORD handle;
  ComPtr<IOPCTKScanner> scanner;
  {
    CWriteLock lock(m_PendingLock);
    handle = std::exchange(m_ScanTaskHandle, 0);
    m_Scanning = false;
    scanner = m_Scanner;
  }
  // No task was scheduled.
  if (handle == 0) return S_FALSE;
  if (COPCThreadScheduler* scheduler = ScannerDAScheduler(scanner.Get())) {
    (void)scheduler->Cancel(handle, TRUE);  // waits for a cycle in progress
  }
  return S_OK;
}

HRESULT COPCChannel::Shutdown() {
  (void)StopScanTask();
  std::vector<ActivePair> active;
  std::vector<PendingChange> added;
  std::vector<PendingChange> removed;
  {
    CWriteLock cycle(m_CycleLock);
    active.swap(m_ActiveTags);
    m_ActiveCount = 0;
    if (m_ReadOperation) (void)m_ReadOperation->Clear();
    m_ReadOperation = nullptr;
    m_PreparedCount = 0;
    CWriteLock lock(m_PendingLock);
    added.swap(m_PendingAdd);
    removed.swap(m_PendingRemove);
    m_Stopped = true;
    m_Scanner = nullptr;  // no restart after the scanner's release
  }
  return S_OK;  // the references to the tags go with the locals, outside the locks
}
