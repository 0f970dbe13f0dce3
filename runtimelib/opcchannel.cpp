#include "runtimelib/opcchannel.h"

#include <algorithm>

#include "platform/sync/lock_guards.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcoperations.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

COPCChannel::COPCChannel() { m_RebuildEvent.Create(TRUE); }

COPCChannel::~COPCChannel() = default;

HRESULT COPCChannel::Start() { return StartScanTask(); }

HRESULT COPCChannel::SetScanner(IOPCTKScanner* scanner) {
  CWriteLock lock(m_PendingLock);
  m_Scanner = scanner;
  return S_OK;
}

HRESULT COPCChannel::SetRate(DWORD rate) {
  rate = std::max(rate, kChannelMinimumRate);
  CWriteLock lock(m_PendingLock);
  m_Rate = rate;
  if (m_ScanTaskHandle != 0) {
    if (COPCThreadScheduler* scheduler = ScannerDAScheduler(m_Scanner.Get())) {
      (void)scheduler->Reschedule(m_ScanTaskHandle, FILETIME{}, rate);
    }
  }
  return S_OK;
}

HRESULT COPCChannel::SetName(WStringView name) {
  CWriteLock lock(m_PendingLock);
  m_Name = name;
  return S_OK;
}

HRESULT COPCChannel::GetName(WString* name) {
  if (name == nullptr) return E_POINTER;
  CReadLock lock(m_PendingLock);
  *name = m_Name;
  return S_OK;
}

HRESULT COPCChannel::GetRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = m_Rate;
  return S_OK;
}

HRESULT COPCChannel::GetTagCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = m_ActiveCount;
  return m_Scanning ? S_OK : S_FALSE;
}

HRESULT COPCChannel::IsScanning() { return m_Scanning ? S_OK : S_FALSE; }

HRESULT COPCChannel::AddTag(IOPCTKTag* tag, DWORD propertyId) {
  if (tag == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_PendingLock);
  m_PendingAdd.push_back({ComPtr<IOPCTKTag>(tag), propertyId});
  // A channel stopped because its last pair left starts again for the tags that still hold it.
  if (m_Stopped && m_Scanner) return StartScanTaskLocked();
  return S_OK;
}

HRESULT COPCChannel::RemoveTag(IOPCTKTag* tag, DWORD propertyId) {
  if (tag == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_PendingLock);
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
  std::erase_if(m_PendingAdd, [&](const PendingChange& change) { return change.tag.Get() == tag; });
  m_PendingRemove.push_back({ComPtr<IOPCTKTag>(tag), kAllProperties});
  return S_OK;
}

HRESULT COPCChannel::RequestRebuild() {
  m_RebuildEvent.Set();
  return S_OK;
}

bool COPCChannel::ApplyPendingLocked() {
  {
    CWriteLock lock(m_PendingLock);
    m_ApplyRemove.swap(m_PendingRemove);
    m_ApplyAdd.swap(m_PendingAdd);
  }
  bool changed = false;
  for (const PendingChange& change : m_ApplyRemove) {
    IOPCTKTag* tag = change.tag.Get();
    if (change.propertyId == kAllProperties) {
      auto first = m_ActiveTags.lower_bound(Pair{tag, 0});
      auto last = first;
      while (last != m_ActiveTags.end() && last->first.first == tag) ++last;
      changed |= first != last;
      m_ActiveTags.erase(first, last);
    } else {
      changed |= m_ActiveTags.erase(Pair{tag, change.propertyId}) != 0;
    }
  }
  for (PendingChange& change : m_ApplyAdd) {
    IOPCTKTag* tag = change.tag.Get();
    changed |= m_ActiveTags.try_emplace(Pair{tag, change.propertyId}, std::move(change.tag)).second;
  }
  // The queues' references go here, outside the pending lock (a release may end a tag).
  m_ApplyRemove.clear();
  m_ApplyAdd.clear();
  m_ActiveCount = static_cast<DWORD>(m_ActiveTags.size());
  return changed;
}

HRESULT COPCChannel::Scan() {
  ComPtr<IOPCTKScanner> scanner;
  {
    CReadLock lock(m_PendingLock);
    scanner = m_Scanner;
  }
  if (!scanner) return E_FAIL;
  (void)scanner->WaitScanGate();

  CWriteLock cycle(m_CycleLock);
  {
    CReadLock lock(m_PendingLock);
    if (m_Stopped) return S_FALSE;
  }
  const bool changed = ApplyPendingLocked();
  if (m_ActiveTags.empty()) {
    (void)StopRead();
    return S_FALSE;
  }
  const bool rebuild = m_RebuildEvent.Wait(0) == WAIT_OBJECT_0;
  if (changed || rebuild || !m_ReadOperation) {
    if (rebuild) m_RebuildEvent.Reset();
    const HRESULT hr = RebuildOperation();
    if (FAILED(hr)) return hr;
  }
  return ExecuteRead();
}

HRESULT COPCChannel::RebuildOperation() {
  CWriteLock cycle(m_CycleLock);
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
  m_RebuildTags.clear();
  m_RebuildProperties.clear();
  for (const auto& [pair, held] : m_ActiveTags) {
    m_RebuildTags.push_back(pair.first);
    m_RebuildProperties.push_back(pair.second);
  }
  const HRESULT hr = m_ReadOperation->PrepareTags(dwTags, m_RebuildTags.data(),
                                                  m_RebuildProperties.data());
  m_PreparedCount = SUCCEEDED(hr) ? dwTags : 0;
  if (FAILED(hr)) m_ReadOperation = nullptr;
  return hr;
}

HRESULT COPCChannel::ExecuteRead() {
  CWriteLock cycle(m_CycleLock);
  if (!m_ReadOperation) return S_FALSE;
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
  return trace.Result(static_cast<COPCChannel*>(context)->Scan());
}

HRESULT COPCChannel::StartScanTask() {
  CWriteLock lock(m_PendingLock);
  return StartScanTaskLocked();
}

HRESULT COPCChannel::StartScanTaskLocked() {
  if (m_ScanTaskHandle != 0) return S_FALSE;
  COPCThreadScheduler* scheduler = ScannerDAScheduler(m_Scanner.Get());
  if (scheduler == nullptr) return E_FAIL;
  DWORD handle = 0;
  if (!scheduler->Schedule(&TaskRoutine, this, FILETIME{}, m_Rate, &handle, GetUnknown())) {
    return E_OUTOFMEMORY;
  }
  m_ScanTaskHandle = handle;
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
  if (handle == 0) return S_FALSE;
  if (COPCThreadScheduler* scheduler = ScannerDAScheduler(scanner.Get())) {
    (void)scheduler->Cancel(handle, TRUE);  // waits for a cycle in progress
  }
  return S_OK;
}

HRESULT COPCChannel::Shutdown() {
  (void)StopScanTask();
  std::map<Pair, ComPtr<IOPCTKTag>> active;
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
