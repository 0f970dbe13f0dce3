/*
 * Keeps the tags, channels, subscriptions and scan tags of one component, each behind its own
 * lock: m_ComponentLock for the component, configuration and address space; m_MainLock for the
 * tag, channel and subscription maps; m_ActivationLock for the engine's activation count;
 * m_ScanTagLock and m_PoolLock for the scan list and the operation pools. Initialize hands in the
 * component, Start reads its settings and schedules the dormant-tag collector, and Stop cancels
 * every task, shuts the channels and drops the component, so a new run starts with Initialize
 * again. Tags are counted by usage: at zero a tag becomes dormant until the collector removes it,
 * or leaves at once. Subscriptions hold activations, and the last Deactivate stops the engine
 * after a delay. Scan tags share one scheduled task that runs at the lowest requested rate and
 * reads them through pooled read operations, after waiting at the scan gate.
 */
#include "runtimelib/opcscanner.h"

#include <algorithm>
#include <memory>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcchannel.h"
#include "runtimelib/opcconfiguration.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcoperations.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcsubscription.h"
#include "runtimelib/opctag.h"

namespace {

// ScannerCounterName indexes this array by counter number, so entry n names counter n and the
// order has to follow the counter values.
constexpr const char* kCounterNames[OPCTK_COUNTER_COUNT] = {
    "Tags",           "DormantTags",           "RequestedTags",  "ExpiredTags",
    "GoodTags",       "BadTags",               "BackgroundExpiredTags",
    "ForegroundTags", "BackgroundTags",        "ForegroundOnlyTags",
    "BackgroundOnlyTags"};

// A null field in a pushed record becomes an empty view instead of being built from a null
// pointer, so a record without an access path looks up the key with an empty access path.
WStringView OrEmpty(LPCWSTR text) { return text == nullptr ? WStringView() : WStringView(text); }

}  // namespace

// Numbers outside the table give nullptr instead of reading past the end of the array.
const char* ScannerCounterName(DWORD counter) {
  return counter < OPCTK_COUNTER_COUNT ? kCounterNames[counter] : nullptr;
}

// Every failure gives nullptr: a null scanner, a failing GetComponent, or a scanner that holds no
// component (before Initialize or after Stop).
COPCThreadScheduler* ScannerDAScheduler(IOPCTKScanner* scanner) {
  ComPtr<IOPCTKComponent> component;
  if (scanner == nullptr || FAILED(scanner->GetComponent(component.ReleaseAndGetAddressOf())) ||
      !component) {
    return nullptr;
  }
  return component->GetDAScheduler();
}

COPCScanner::COPCScanner() = default;

// Without the gate the object cannot be used, so the failure is reported as E_OUTOFMEMORY. Setting
// the gate lets ScanTags pass until PauseScanning resets it.
HRESULT COPCScanner::FinalConstruct() {
  if (!m_ScanGate.Create(TRUE)) return E_OUTOFMEMORY;
  m_ScanGate.Set();
  return S_OK;
}

COPCScanner::~COPCScanner() = default;

// The component reference travels with the raw scheduler pointer, so the component that holds the
// scheduler stays alive while the caller uses it, even if Stop drops m_Component meanwhile.
COPCScanner::SchedulerRef COPCScanner::ComponentScheduler() {
  SchedulerRef ref;
  ref.component = Component();
  if (ref.component) ref.scheduler = ref.component->GetComponentScheduler();
  return ref;
}

// The copy is made under the read lock, so the caller keeps its own reference when Stop clears the
// member concurrently.
ComPtr<IOPCTKComponent> COPCScanner::Component() {
  CReadLock lock(m_ComponentLock);
  return m_Component;
}

ComPtr<IOPCTKAddressSpace> COPCScanner::AddressSpace() {
  CReadLock lock(m_ComponentLock);
  return m_AddressSpace;
}

// --- Life ---

HRESULT COPCScanner::Initialize(IOPCTKComponent* component) {
  // Start fails with E_FAIL without a component, and Stop drops it, so Initialize has to come
  // before each Start.
  if (component == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_ComponentLock);
  m_Component = component;
  return S_OK;
}

HRESULT COPCScanner::Start() {
  const ComPtr<IOPCTKComponent> component = Component();
  if (!component) return E_FAIL;
  // The tag count goes back to zero for the new run; each setting below is taken only when its
  // getter succeeds, otherwise the value already held stays.
  m_StartTime = FileTimeNow();
  {
    CWriteLock lock(m_MainLock);
    m_DormantTagCount = 0;
  }
  DWORD value = 0;
  BOOL flag = FALSE;
  if (SUCCEEDED(component->GetDormantTime(&value))) m_DormantTime = value;
  if (SUCCEEDED(component->GetDormantCollectionRate(&value))) m_DormantCollectionRate = value;
  if (SUCCEEDED(component->GetScannerStopDelay(&value))) m_ScannerStopDelay = value;
  // The cap keeps the limit within the LONG range that RequestTag compares against: a setting of
  // 0xFFFFFFFF becomes 0x7FFFFFFF instead of turning into -1 after the cast.
  if (SUCCEEDED(component->GetMaxTags(&value))) m_MaxTags = std::min<DWORD>(value, 0x7FFFFFFF);
  if (SUCCEEDED(component->GetChannelMaxTags(&value))) m_ChannelMaxTags = value;
  if (SUCCEEDED(component->GetTrackingWrites(&value))) m_TrackingWrites = value;
  if (SUCCEEDED(component->GetWriteAutoUpdateCache(&flag))) m_WriteAutoUpdateCache = flag;

  // An always-active scanner holds one activation for the whole run, which Stop gives back;
  // AddSubscription and RemoveSubscription then leave the count alone.
  if (m_AlwaysActive) {
    const HRESULT hr = Activate();
    if (FAILED(hr)) return hr;
  }

  COPCThreadScheduler* scheduler = component->GetComponentScheduler();
  if (scheduler == nullptr) return E_FAIL;
  // At least one millisecond, so a collection rate of 0 still gives the collector a period; its
  // first run comes one period from now.
  const DWORD rate = std::max<DWORD>(m_DormantCollectionRate, 1);
  DWORD handle = 0;
  if (!scheduler->Schedule(&CollectorTaskRoutine, this, AddMilliseconds(scheduler->Now(), rate),
                           rate, &handle, GetUnknown())) {
    // A scheduling failure is reported as E_OUTOFMEMORY, and no collector handle is stored.
    return E_OUTOFMEMORY;
  }
  CWriteLock lock(m_MainLock);
  m_CollectorTaskHandle = handle;
  return S_OK;
}

HRESULT COPCScanner::Stop() {
  const SchedulerRef ref = ComponentScheduler();
  COPCThreadScheduler* scheduler = ref.scheduler;
  DWORD collector;
  {
    CWriteLock lock(m_MainLock);
    // Each handle is swapped out under its lock and cancelled outside it; the zero left behind
    // makes a second Stop skip the cancel.
    collector = std::exchange(m_CollectorTaskHandle, 0);
  }
  if (collector != 0 && scheduler != nullptr) scheduler->Cancel(collector, TRUE);

  DWORD scanTask;
  {
    CWriteLock lock(m_ScanTagLock);
    scanTask = std::exchange(m_ScanTaskHandle, 0);
    m_ScanTags.clear();
    // INFINITE marks an empty scan list, the same value RescheduleScanTaskLocked and AddScanTag
    // test for.
    m_ScanTagMinimum = INFINITE;
  }
  if (scanTask != 0 && scheduler != nullptr) scheduler->Cancel(scanTask, TRUE);

  HRESULT hr = S_OK;
  if (m_AlwaysActive) (void)Deactivate();  // a pending stop is handled below
  DWORD stopper;
  {
    CWriteLock lock(m_ActivationLock);
    stopper = std::exchange(m_StopperTaskHandle, 0);
  }
  if (stopper != 0) {
    // Outside the lock, which a stopper in progress waits for; it then finds no handle and
    // leaves the stop to us.
    if (scheduler != nullptr) (void)scheduler->Cancel(stopper, TRUE);
    CWriteLock lock(m_ActivationLock);
    // The engine stops here only if it still runs and nothing activated it again after the stopper
    // was taken away.
    if (m_Running && m_ActivateCount == 0) hr = StopEngineLocked();
  }

  // Channels leave the map under the lock and stop outside it: a cycle in progress may be waiting
  // for a tag whose activation lock is held by a thread that waits for the main lock.
  std::map<WString, std::vector<ComPtr<IOPCTKChannel>>> channels;
  TagMap tags;
  std::map<IOPCTKTag*, ComPtr<IOPCTKTag>> retired;
  {
    CWriteLock lock(m_MainLock);
    channels.swap(m_ChannelMap);
    tags.swap(m_TagMap);
    retired.swap(m_RetiredTags);
    m_DormantTagCount = 0;
  }
  ResumeScanning();  // a paused gate would hold the cycles being stopped
  for (auto& [key, set] : channels) {
    for (auto& channel : set) (void)channel->Shutdown();
  }
  channels.clear();
  // The maps are emptied outside the main lock, because releasing a tag may call back into the
  // scanner.
  tags.clear();
  retired.clear();
  {
    CWriteLock lock(m_PoolLock);
    m_ReadOperationPool.clear();
    m_WriteOperationPool.clear();
  }
  // The component owns the scanner: dropping it here ends the cycle between them, and a task
  // record released late on a scheduler thread can no longer take the component (and its
  // schedulers) with it. The next Start follows a new Initialize. Readers that took their own
  // reference (a channel cycle asking for its scheduler) keep it until they are done.
  // The tree goes with the run too (the next Start gives the scanner its configuration).
  ComPtr<IOPCTKConfiguration> configuration;
  ComPtr<IOPCTKAddressSpace> addressSpace;
  {
    CWriteLock lock(m_ComponentLock);
    m_Component = nullptr;
    configuration.Swap(m_Configuration);
    addressSpace.Swap(m_AddressSpace);
  }
  return hr;
}

// The caller holds m_ActivationLock. m_Running stays TRUE when OnStop fails, so Activate does not
// call OnStart a second time, and a later stop tries OnStop again.
HRESULT COPCScanner::StopEngineLocked() {
  const HRESULT hr = OnStop();
  if (SUCCEEDED(hr)) m_Running = FALSE;
  return hr;
}

// Counts activations under the activation lock. Only the first one, from 0 to 1, cancels a pending
// stopper and calls OnStart if the engine is not running. Example: count 0, stopper pending,
// engine still running: the stopper is cancelled, OnStart is skipped and the count becomes 1. If
// OnStart fails the count stays unchanged, so the caller must not call Deactivate for it.
HRESULT COPCScanner::Activate() {
  CWriteLock lock(m_ActivationLock);
  if (m_ActivateCount == 0) {
    if (m_StopperTaskHandle != 0) {
      const DWORD stopper = std::exchange(m_StopperTaskHandle, 0);
      const SchedulerRef ref = ComponentScheduler();
      // Cancelled in time: the engine never stopped. Too late: the stopper has begun, finds that
      // it is no longer the stopper and does nothing, or it has stopped the engine already
      // (m_Running says which).
      if (ref.scheduler != nullptr) (void)ref.scheduler->Cancel(stopper, FALSE);
    }
    if (!m_Running) {
      const HRESULT hr = OnStart();
      if (FAILED(hr)) return hr;
      m_Running = TRUE;
    }
  }
  ++m_ActivateCount;
  return S_OK;
}

HRESULT COPCScanner::Deactivate() {
  CWriteLock lock(m_ActivationLock);
  ZV_ASSERT(m_ActivateCount > 0);
  // An unbalanced call returns E_UNEXPECTED and leaves the count as it is.
  if (m_ActivateCount <= 0) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  // Only the last activation stops the engine. With a delay it schedules a one-shot stopper
  // (period 0): with 5000 ms, an Activate within five seconds cancels it and the engine never
  // stops. With a delay of 0 the engine stops at once.
  if (m_ActivateCount == 1) {
    const DWORD delay = m_ScannerStopDelay;
    const SchedulerRef ref = ComponentScheduler();
    COPCThreadScheduler* scheduler = ref.scheduler;
    if (delay != 0 && scheduler != nullptr) {
      DWORD handle = 0;
      if (scheduler->Schedule(&StopperTaskRoutine, this, AddMilliseconds(scheduler->Now(), delay), 0,
                              &handle, GetUnknown())) {
        m_StopperTaskHandle = handle;
      } else {
        hr = StopEngineLocked();  // no delayed stop possible: stop now rather than never
      }
    } else if (m_Running) {
      hr = StopEngineLocked();
    }
  }
  // The count goes down even when OnStop fails; the failure is only passed back.
  --m_ActivateCount;
  return hr;
}

HRESULT COPCScanner::IsRunning(BOOL* running) {
  if (running == nullptr) return E_POINTER;
  // Read under the activation lock, so the value fits the latest completed Activate or stop.
  CReadLock lock(m_ActivationLock);
  *running = m_Running;
  return S_OK;
}

// The scheduler's entry point: context is the scanner that Deactivate passed to Schedule.
HRESULT COPCScanner::StopperTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCScanner::StopperTaskRoutine");
  return trace.Result(static_cast<COPCScanner*>(context)->RunStopper());
}

HRESULT COPCScanner::RunStopper() {
  CWriteLock lock(m_ActivationLock);
  // Only the stopper whose handle is kept may stop the engine. Activate cleared the handle (the
  // engine is wanted again), or a newer stopper replaced this one, which ran although Activate
  // tried to cancel it. Its own handle says which run this is: its due time cannot, as the
  // scheduler keeps a task's remaining time when the wall clock is stepped.
  if (m_StopperTaskHandle != COPCThreadScheduler::CurrentTask() || m_ActivateCount > 0) {
    return S_FALSE;
  }
  // The handle is cleared before the stop, so a later Stop or Activate finds no stopper left to
  // cancel.
  m_StopperTaskHandle = 0;
  return StopEngineLocked();
}

// --- Tags ---

HRESULT COPCScanner::RequestTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) {
  if (tag == nullptr) return E_POINTER;
  *tag = nullptr;
  // The key is copied before the lock is taken; a failed copy returns its error and leaves the map
  // untouched.
  TagKey key;
  HRESULT hr = MakeKey(itemID, accessPath, &key);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKTag> dropped;  // released after the lock: its destructor may call back
  CWriteLock lock(m_MainLock);
  auto found = m_TagMap.find(key);
  if (found != m_TagMap.end()) {
    BOOL deleted = FALSE;
    if (SUCCEEDED(found->second->IsDeleted(&deleted)) && deleted) {
      // The item ID left the configuration and has come back: its requester gets a new tag
      // from the tree as it is now. The deleted tag stays BAD for the items that hold it, and
      // their releases still find it.
      LONG usage = 0;
      (void)found->second->GetUsageCount(&usage);
      // A deleted tag still in use moves to m_RetiredTags, where ReleaseTag finds it. One with
      // usage 0 was dormant, so the dormant count drops as it leaves the map.
      if (usage > 0) {
        // If the retired entry cannot be stored, the request fails and the deleted tag stays in
        // the map.
        hr = TryAllocate([&] { m_RetiredTags.emplace(found->second.Get(), found->second); });
        if (FAILED(hr)) return hr;
      } else if (m_DormantTagCount > 0) {
        --m_DormantTagCount;
      }
      dropped = std::move(found->second);
      m_TagMap.erase(found);
      found = m_TagMap.end();
    }
  }
  ComPtr<IOPCTKTag> result;
  const bool created = found == m_TagMap.end();
  if (created) {
    // Only tags in use count against the limit; dormant ones do not. Example: m_MaxTags 100, a map
    // of 105 tags with 10 dormant gives 95, so a new tag is made; with 5 dormant it gives 100 and
    // E_FAIL. Dormant tags are not collected to make room.
    const LONG inUse = static_cast<LONG>(m_TagMap.size()) - m_DormantTagCount;
    if (inUse >= static_cast<LONG>(m_MaxTags.load())) return E_FAIL;
    hr = CreateTag(itemID, accessPath, result.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    if (!result) return E_FAIL;
    hr = TryAllocate([&] { m_TagMap.emplace(std::move(key), result); });
    if (FAILED(hr)) return hr;  // the new tag goes with `result`, never handed out
  } else {
    result = found->second;
  }
  LONG count = 0;
  (void)result->AddUsage(1, &count);
  // A found tag whose usage has just become 1 was dormant, so it comes back into use and leaves
  // the dormant count.
  const bool revived = !created && count == 1;
  if (revived) {
    ZV_ASSERT(m_DormantTagCount > 0);
    if (m_DormantTagCount > 0) --m_DormantTagCount;
  }
  // CountRequest runs only when the tag goes from unused to used, the same step at which
  // ReleaseTag calls CountRelease; a second requester of a tag already in use is not counted.
  if (created || revived) (void)result->CountRequest();
  *tag = result.Detach();
  return S_OK;
}

// Copies both views into owning strings; TryAllocate turns an allocation failure into a failing
// HRESULT instead of an exception.
HRESULT COPCScanner::MakeKey(WStringView itemID, WStringView accessPath, TagKey* key) {
  return TryAllocate([&] {
    key->itemID = itemID;
    key->accessPath = accessPath;
  });
}

// The caller holds m_MainLock. The lookup by the tag's own ID has to check the pointer as well,
// because another tag can be stored under that key. The fallback walks the whole map.
COPCScanner::TagMap::iterator COPCScanner::FindTagLocked(IOPCTKTag* tag) {
  TagKey key;
  if (SUCCEEDED(tag->GetItemID(&key.itemID)) && SUCCEEDED(tag->GetAccessPath(&key.accessPath))) {
    auto found = m_TagMap.find(key);
    if (found != m_TagMap.end() && found->second.Get() == tag) return found;
  }
  // Keyed by the ID it was requested with, which may differ from the tag's own (or its name could
  // not be copied): look further, which needs no memory.
  return std::find_if(m_TagMap.begin(), m_TagMap.end(),
                      [tag](const auto& entry) { return entry.second.Get() == tag; });
}

// Takes one usage away. At zero the tag is counted as released and then either stays in the map as
// dormant, when m_DormantTime is at least m_DormantCollectionRate (for example 60000 against
// 10000), or leaves at once (for example 1000 against 5000).
HRESULT COPCScanner::ReleaseTag(IOPCTKTag* tag) {
  if (tag == nullptr) return E_INVALIDARG;
  ComPtr<IOPCTKTag> removed;  // released after the lock: its destructor may call back
  CWriteLock lock(m_MainLock);
  auto found = FindTagLocked(tag);
  if (found == m_TagMap.end()) {
    // A deleted tag that a new one replaced: it leaves with its last user.
    auto retired = m_RetiredTags.find(tag);
    // A tag found neither in the map nor among the retired ones gets E_FAIL, and its usage is not
    // changed.
    if (retired == m_RetiredTags.end()) return E_FAIL;
    LONG count = 0;
    (void)tag->AddUsage(-1, &count);
    if (count == 0) {
      (void)tag->CountRelease();
      removed = std::move(retired->second);
      m_RetiredTags.erase(retired);
    }
    return S_OK;
  }
  LONG count = 0;
  (void)tag->AddUsage(-1, &count);
  if (count == 0) {
    (void)tag->CountRelease();
    if (m_DormantTime >= m_DormantCollectionRate) {
      ++m_DormantTagCount;
    } else {
      removed = std::move(found->second);
      m_TagMap.erase(found);
    }
  }
  return S_OK;
}

// Any result other than a found tag, S_FALSE included, becomes E_FAIL for callers that do not tell
// "not found" apart.
HRESULT COPCScanner::FindTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) {
  const HRESULT hr = LookupTag(itemID, accessPath, tag);
  return hr == S_OK ? S_OK : E_FAIL;
}

// Looks up the exact key only, with no fallback. Dormant tags are found too, and the lookup adds
// no usage, so a dormant tag stays dormant. Not found gives S_FALSE with a null tag.
HRESULT COPCScanner::LookupTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) {
  if (tag == nullptr) return E_POINTER;
  *tag = nullptr;
  TagKey key;
  const HRESULT hr = MakeKey(itemID, accessPath, &key);
  if (FAILED(hr)) return hr;
  CReadLock lock(m_MainLock);
  auto found = m_TagMap.find(key);
  if (found == m_TagMap.end()) return S_FALSE;
  return found->second.CopyTo(tag);
}

// The three map-size counters are answered from the map itself: REQUESTED is the size minus the
// dormant count, so 12 tags with 3 dormant give 9. The others count over a snapshot of the tags.
HRESULT COPCScanner::GetCounter(DWORD counter, LONG* value) {
  if (value == nullptr) return E_POINTER;
  if (counter >= OPCTK_COUNTER_COUNT) return E_INVALIDARG;
  std::vector<ComPtr<IOPCTKTag>> tags;
  {
    CReadLock lock(m_MainLock);
    switch (counter) {
      case OPCTK_COUNTER_TAGS:
        *value = static_cast<LONG>(m_TagMap.size());
        return S_OK;
      case OPCTK_COUNTER_DORMANT_TAGS:
        *value = m_DormantTagCount;
        return S_OK;
      case OPCTK_COUNTER_REQUESTED_TAGS:
        *value = static_cast<LONG>(m_TagMap.size()) - m_DormantTagCount;
        return S_OK;
      default:
        break;
    }
    // Reserving first means the push_back calls below cannot throw while the lock is held.
    const HRESULT hr = TryAllocate([&] { tags.reserve(m_TagMap.size()); });
    if (FAILED(hr)) return hr;
    for (const auto& entry : m_TagMap) tags.push_back(entry.second);
  }
  // Tag queries take tag locks: outside the main lock.
  LONG count = 0;
  for (const auto& tag : tags) {
    // Each tag is asked on its own outside the lock, so a count can include a tag released after
    // the snapshot was taken.
    const bool foreground = tag->IsForeground() == S_OK;
    const bool background = tag->IsBackground() == S_OK;
    BOOL expired = FALSE;
    (void)tag->IsDataExpired(&expired);
    bool match = false;
    switch (counter) {
      case OPCTK_COUNTER_EXPIRED_TAGS: match = expired; break;
      case OPCTK_COUNTER_GOOD_TAGS: match = tag->IsGood(0) == S_OK; break;
      case OPCTK_COUNTER_BAD_TAGS: match = tag->IsBad(0) == S_OK; break;
      case OPCTK_COUNTER_BACKGROUND_EXPIRED_TAGS: match = background && expired; break;
      case OPCTK_COUNTER_FOREGROUND_TAGS: match = foreground; break;
      case OPCTK_COUNTER_BACKGROUND_TAGS: match = background; break;
      case OPCTK_COUNTER_FOREGROUND_ONLY_TAGS: match = foreground && !background; break;
      case OPCTK_COUNTER_BACKGROUND_ONLY_TAGS: match = background && !foreground; break;
      default: break;
    }
    if (match) ++count;
  }
  *value = count;
  return S_OK;
}

// The collector's scheduler entry point, with the scanner as its context.
HRESULT COPCScanner::CollectorTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCScanner::CollectorTaskRoutine");
  return trace.Result(static_cast<COPCScanner*>(context)->CollectDormantTags());
}

// Removes tags with no usage that were released more than m_DormantTime ago. Example: with 30000
// ms a tag released at time t goes on the first run after t plus 30 s; a younger one waits for a
// later run.
HRESULT COPCScanner::CollectDormantTags() {
  std::vector<ComPtr<IOPCTKTag>> collected;  // released after the lock
  CWriteLock lock(m_MainLock);
  // No dormant tags, nothing to walk: S_FALSE.
  if (m_DormantTagCount == 0) return S_FALSE;
  // At most every dormant tag goes; without the room they wait for the next run.
  const HRESULT hr = TryAllocate([&] { collected.reserve(static_cast<size_t>(m_DormantTagCount)); });
  if (FAILED(hr)) return hr;
  const ULONGLONG now = FileTimeToTicks(FileTimeNow());
  const ULONGLONG dormantTicks = ULONGLONG{m_DormantTime} * kFileTimeTicksPerMs;
  for (auto it = m_TagMap.begin(); it != m_TagMap.end();) {
    LONG count = 0;
    FILETIME released{};
    (void)it->second->GetUsageCount(&count);
    (void)it->second->GetReleaseTime(&released);
    // Staying below the reserved capacity caps the removals at the dormant count, so push_back
    // never has to grow the vector while the lock is held.
    if (count == 0 && FileTimeToTicks(released) + dormantTicks < now &&
        collected.size() < collected.capacity()) {
      collected.push_back(std::move(it->second));
      it = m_TagMap.erase(it);
      if (m_DormantTagCount > 0) --m_DormantTagCount;
    } else {
      ++it;
    }
  }
  return S_OK;
}

// --- Subscriptions ---

HRESULT COPCScanner::AddSubscription(IOPCTKGroup* owner, IOPCTKSubscription** subscription) {
  if (subscription == nullptr) return E_POINTER;
  *subscription = nullptr;
  // Each subscription is made, given its update method (the default when no component is held),
  // activated unless the scanner is always active, and stored. A failing step undoes the steps
  // before it.
  ComPtr<IOPCTKSubscription> created;
  HRESULT hr = CreateSubscription(created.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  DWORD method = kDefaultSubscriptionUpdateMethod;
  if (const ComPtr<IOPCTKComponent> component = Component()) {
    (void)component->GetSubscriptionUpdateMethod(&method);
  }
  hr = created->Initialize(this, owner, method);
  if (FAILED(hr)) return hr;
  if (!m_AlwaysActive) {
    hr = Activate();
    if (FAILED(hr)) {
      (void)created->Close();
      return hr;
    }
  }
  {
    CWriteLock lock(m_MainLock);
    // The map is keyed by the raw pointer that RemoveSubscription is given.
    hr = TryAllocate([&] { m_Subscriptions.emplace(created.Get(), created); });
  }
  if (FAILED(hr)) {
    (void)created->Close();
    if (!m_AlwaysActive) (void)Deactivate();
    return hr;
  }
  *subscription = created.Detach();
  return S_OK;
}

// Close runs outside the main lock. The Deactivate balances the Activate made in AddSubscription;
// an unknown subscription gets E_FAIL and deactivates nothing.
HRESULT COPCScanner::RemoveSubscription(IOPCTKSubscription* subscription) {
  ComPtr<IOPCTKSubscription> removed;
  {
    CWriteLock lock(m_MainLock);
    auto found = m_Subscriptions.find(subscription);
    if (found == m_Subscriptions.end()) {
      ZV_TRACE(0, "COPCScanner::RemoveSubscription: Subscription not found");
      return E_FAIL;
    }
    removed = std::move(found->second);
    m_Subscriptions.erase(found);
  }
  (void)removed->Close();
  return m_AlwaysActive ? S_OK : Deactivate();
}

// --- Channels ---

HRESULT COPCScanner::GetChannel(WStringView key, DWORD rate, IOPCTKChannel** channel) {
  // Channels are grouped by key. The first with fewer tags than m_ChannelMaxTags is reused, then
  // an idle one is started again, and only then is a new one made. Example: limit 100, channels
  // with 100 and 40 tags: the second one is returned. GetTagCount must return exactly S_OK to
  // count.
  if (channel == nullptr) return E_POINTER;
  *channel = nullptr;
  // Read once before the main lock is taken, so the activation lock is not taken inside it; a
  // change after this read is not seen.
  BOOL running = FALSE;
  (void)IsRunning(&running);
  WString name;
  HRESULT hr = TryAllocate([&] { name = key; });
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_MainLock);
  auto found = m_ChannelMap.find(name);
  if (found != m_ChannelMap.end()) {
    const DWORD maxTags = m_ChannelMaxTags;
    for (const auto& candidate : found->second) {
      DWORD count = 0;
      if (candidate->GetTagCount(&count) == S_OK && count < maxTags) {
        return candidate.CopyTo(channel);
      }
    }
    // An idle channel of the key (stopped when its last pair left) is started again before
    // another one is made.
    if (running) {
      for (const auto& candidate : found->second) {
        if (candidate->IsScanning() != S_OK && SUCCEEDED(candidate->Start())) {
          return candidate.CopyTo(channel);
        }
      }
    }
  }
  ComPtr<IOPCTKChannel> created;
  hr = CreateChannel(created.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  (void)created->SetScanner(this);
  (void)created->SetRate(rate);
  hr = created->SetName(key);
  if (SUCCEEDED(hr)) {
    hr = TryAllocate([&] {
      // If push_back throws, a key entry created just now is erased again, so the map never keeps
      // an empty set, which RemoveChannelLocked relies on.
      auto [entry, inserted] = m_ChannelMap.try_emplace(std::move(name));
      try {
        entry->second.push_back(created);
      } catch (...) {
        if (inserted) m_ChannelMap.erase(entry);
        throw;
      }
    });
  }
  // A new channel is started only while the engine runs; otherwise it stays stopped.
  if (SUCCEEDED(hr) && running) hr = created->Start();
  if (FAILED(hr)) {
    // Nobody else has seen it, and it never scanned: its shutdown waits for no cycle.
    (void)RemoveChannelLocked(created.Get());
    (void)created->Shutdown();
    return hr;
  }
  // The caller gets its own reference; the map keeps another.
  return created.CopyTo(channel);
}

// Shutdown runs outside the main lock, for the reason given in Stop. A channel not in the map gets
// E_FAIL.
HRESULT COPCScanner::ReleaseChannel(IOPCTKChannel* channel) {
  if (channel == nullptr) return E_INVALIDARG;
  ComPtr<IOPCTKChannel> removed;
  {
    CWriteLock lock(m_MainLock);
    removed = RemoveChannelLocked(channel);
  }
  if (!removed) return E_FAIL;
  return removed->Shutdown();
}

// The caller holds m_MainLock. Searches every key's set by pointer and erases a set that becomes
// empty; no match gives nullptr.
ComPtr<IOPCTKChannel> COPCScanner::RemoveChannelLocked(IOPCTKChannel* channel) {
  for (auto it = m_ChannelMap.begin(); it != m_ChannelMap.end(); ++it) {
    auto& set = it->second;
    auto found = std::find_if(set.begin(), set.end(),
                              [channel](const auto& c) { return c.Get() == channel; });
    if (found != set.end()) {
      ComPtr<IOPCTKChannel> removed = std::move(*found);
      set.erase(found);
      if (set.empty()) m_ChannelMap.erase(it);
      return removed;
    }
  }
  return nullptr;
}

// --- Operation pools ---

HRESULT COPCScanner::NewReadOperation(IOPCTKReadOperation** operation) {
  // A new operation is tied to this scanner through Initialize; if that fails, it is released and
  // never handed out.
  if (operation == nullptr) return E_POINTER;
  *operation = nullptr;
  ComPtr<IOPCTKReadOperation> created;
  HRESULT hr = CreateReadOperation(created.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) hr = created->Initialize(this);
  if (FAILED(hr)) return hr;
  *operation = created.Detach();
  return S_OK;
}

HRESULT COPCScanner::NewWriteOperation(IOPCTKWriteOperation** operation) {
  if (operation == nullptr) return E_POINTER;
  *operation = nullptr;
  ComPtr<IOPCTKWriteOperation> created;
  HRESULT hr = CreateWriteOperation(created.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) hr = created->Initialize(this);
  if (FAILED(hr)) return hr;
  *operation = created.Detach();
  return S_OK;
}

// The last returned operation is taken first. The pool lock is released before a new one is made,
// so creation runs outside it.
HRESULT COPCScanner::AcquireReadOperation(ComPtr<IOPCTKReadOperation>* operation) {
  {
    CWriteLock lock(m_PoolLock);
    if (!m_ReadOperationPool.empty()) {
      *operation = std::move(m_ReadOperationPool.back());
      m_ReadOperationPool.pop_back();
      ZV_ASSERT(*operation != nullptr);
      return S_OK;
    }
  }
  return NewReadOperation(operation->ReleaseAndGetAddressOf());
}

// Clear runs before the pool lock, so a pooled operation carries nothing from its last use.
void COPCScanner::ReturnReadOperation(ComPtr<IOPCTKReadOperation> operation) {
  (void)operation->Clear();
  CWriteLock lock(m_PoolLock);
  // Without room in the pool the operation just goes; the next call makes a new one.
  (void)TryAllocate([&] { m_ReadOperationPool.push_back(std::move(operation)); });
}

HRESULT COPCScanner::AcquireWriteOperation(ComPtr<IOPCTKWriteOperation>* operation) {
  {
    CWriteLock lock(m_PoolLock);
    if (!m_WriteOperationPool.empty()) {
      *operation = std::move(m_WriteOperationPool.back());
      m_WriteOperationPool.pop_back();
      ZV_ASSERT(*operation != nullptr);
      return S_OK;
    }
  }
  return NewWriteOperation(operation->ReleaseAndGetAddressOf());
}

void COPCScanner::ReturnWriteOperation(ComPtr<IOPCTKWriteOperation> operation) {
  (void)operation->Clear();
  CWriteLock lock(m_PoolLock);
  (void)TryAllocate([&] { m_WriteOperationPool.push_back(std::move(operation)); });
}

// ScanTags calls this with null output arrays. The operation goes back to the pool whatever
// PrepareTags or Execute returned.
HRESULT COPCScanner::Read(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds,
                          VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                          HRESULT* errors) {
  if (count == 0 || tags == nullptr || propertyIds == nullptr) return E_INVALIDARG;
  ComPtr<IOPCTKReadOperation> operation;
  HRESULT hr = AcquireReadOperation(&operation);
  if (FAILED(hr)) return hr;
  hr = operation->PrepareTags(count, tags, propertyIds);
  if (SUCCEEDED(hr)) hr = operation->Execute(count, values, qualities, timeStamps, errors);
  ReturnReadOperation(std::move(operation));
  return hr;
}

// Writes values only: every quality is OPC_QUALITY_GOOD and every timestamp a zero FILETIME, so
// count 3 gives three GOOD entries. Either array missing, or AllocationShouldFail, gives
// E_OUTOFMEMORY before anything is written.
HRESULT COPCScanner::Write(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                           HRESULT* errors) {
  if (count == 0 || tags == nullptr || values == nullptr) return E_INVALIDARG;
  std::unique_ptr<WORD[]> qualities(new (std::nothrow) WORD[count]);
  std::unique_ptr<FILETIME[]> timeStamps(new (std::nothrow) FILETIME[count]);
  if (!qualities || !timeStamps || AllocationShouldFail()) return E_OUTOFMEMORY;
  std::fill_n(qualities.get(), count, OPC_QUALITY_GOOD);
  std::fill_n(timeStamps.get(), count, FILETIME{});
  return WriteVQT(count, tags, values, qualities.get(), timeStamps.get(), errors);
}

HRESULT COPCScanner::WriteVQT(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                              const WORD* qualities, const FILETIME* timeStamps,
                              HRESULT* errors) {
  if (count == 0 || tags == nullptr || values == nullptr || qualities == nullptr ||
      timeStamps == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<DWORD> propertyIds;
  // Every entry asks for OPCTK_PROPERTY_VALUE, so this path writes only the value property of each
  // tag.
  HRESULT hr = TryAllocate([&] { propertyIds.assign(count, OPCTK_PROPERTY_VALUE); });
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKWriteOperation> operation;
  hr = AcquireWriteOperation(&operation);
  if (FAILED(hr)) return hr;
  hr = operation->PrepareTags(count, tags, propertyIds.data());
  if (SUCCEEDED(hr)) hr = operation->Execute(count, values, qualities, timeStamps, errors);
  ReturnWriteOperation(std::move(operation));
  return hr;
}

// --- Pushed data ---

HRESULT COPCScanner::PushData(DWORD count, const OPCTKTagData* records) {
  // Each record is looked up by its exact key; pushed data never creates a tag. Unknown tags and
  // failed stores are skipped and turn the result into S_FALSE, while the other records are still
  // stored. Example: three records with an unknown second one store the first and third and return
  // S_FALSE.
  if (count == 0) {
    ZV_TRACE(0, "COPCScanner::PushData: dwCount = 0");
    return E_INVALIDARG;
  }
  if (records == nullptr) {
    ZV_TRACE(0, "COPCScanner::PushData: pTagDataArray = NULL");
    return E_INVALIDARG;
  }
  HRESULT result = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    const OPCTKTagData& record = records[i];
    ComPtr<IOPCTKTag> tag;
    if (LookupTag(OrEmpty(record.szItemID), OrEmpty(record.szAccessPath),
                  tag.ReleaseAndGetAddressOf()) != S_OK) {
      result = S_FALSE;
      continue;
    }
    const HRESULT hr = tag->SetCachedValueChecked(record.dwPropertyID, &record.ftTimeCollected,
                                                  &record.ftTimeStamp, record.wQuality,
                                                  &record.vValue, record.hrError);
    if (FAILED(hr)) result = S_FALSE;
  }
  return result;
}

// --- Scan gate ---

HRESULT COPCScanner::PauseScanning() {
  // While the gate is reset, ScanTags blocks in WaitScanGate until ResumeScanning or Stop sets it
  // again.
  m_ScanGate.Reset();
  return S_OK;
}

HRESULT COPCScanner::ResumeScanning() {
  m_ScanGate.Set();
  return S_OK;
}

HRESULT COPCScanner::WaitScanGate() {
  // Waits without a timeout; any other wait result becomes E_FAIL, which ScanTags ignores.
  return m_ScanGate.Wait(INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
}

// --- Scan-tag list ---

void COPCScanner::RescheduleScanTaskLocked() {
  // The caller holds m_ScanTagLock. INFINITE cancels the task. Otherwise the existing task gets
  // the minimum as its period, and a new task is scheduled only when there is none or Reschedule
  // fails. If Schedule fails, the handle stays 0, and the next AddScanTag tries again because of
  // its handle test.
  const SchedulerRef ref = ComponentScheduler();
  COPCThreadScheduler* scheduler = ref.scheduler;
  if (scheduler == nullptr) return;
  if (m_ScanTagMinimum == INFINITE) {
    if (m_ScanTaskHandle != 0) {
      (void)scheduler->Cancel(std::exchange(m_ScanTaskHandle, 0), FALSE);
    }
    return;
  }
  if (m_ScanTaskHandle != 0 && scheduler->Reschedule(m_ScanTaskHandle, FILETIME{}, m_ScanTagMinimum)) {
    return;
  }
  DWORD handle = 0;
  if (scheduler->Schedule(&ScanTagTaskRoutine, this, FILETIME{}, m_ScanTagMinimum, &handle,
                          GetUnknown())) {
    m_ScanTaskHandle = handle;
  }
}

// insert_or_assign lets a tag that is added again replace its rate. The minimum is only lowered
// here. Example: minimum 1000, add 500: the minimum becomes 500 and the task is rescheduled; add
// 2000: nothing changes unless no task exists yet.
HRESULT COPCScanner::AddScanTag(IOPCTKTag* tag, DWORD rate) {
  if (tag == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_ScanTagLock);
  const HRESULT hr = TryAllocate([&] {
    m_ScanTags.insert_or_assign(tag, std::make_pair(ComPtr<IOPCTKTag>(tag), rate));
  });
  if (FAILED(hr)) return hr;
  if (rate < m_ScanTagMinimum || m_ScanTaskHandle == 0) {
    m_ScanTagMinimum = std::min(rate, m_ScanTagMinimum);
    RescheduleScanTaskLocked();
  }
  return S_OK;
}

// The minimum is worked out again only when the new rate is lower, or the tag held the old
// minimum. Example: rates 500 and 2000, 500 changed to 3000: the new minimum is 2000 and the task
// is rescheduled; 2000 changed to 1000 changes nothing.
HRESULT COPCScanner::ChangeScanTagRate(IOPCTKTag* tag, DWORD rate) {
  CWriteLock lock(m_ScanTagLock);
  auto found = m_ScanTags.find(tag);
  if (found == m_ScanTags.end()) return E_INVALIDARG;
  const bool wasMinimum = found->second.second == m_ScanTagMinimum;
  found->second.second = rate;
  if (rate < m_ScanTagMinimum || wasMinimum) {
    DWORD minimum = INFINITE;
    for (const auto& entry : m_ScanTags) minimum = std::min(minimum, entry.second.second);
    if (minimum != m_ScanTagMinimum) {
      m_ScanTagMinimum = minimum;
      RescheduleScanTaskLocked();
    }
  }
  return S_OK;
}

HRESULT COPCScanner::RemoveScanTag(IOPCTKTag* tag) {
  // Declared before the lock, so the tag reference is released after the lock is unlocked.
  ComPtr<IOPCTKTag> removed;
  CWriteLock lock(m_ScanTagLock);
  auto found = m_ScanTags.find(tag);
  if (found == m_ScanTags.end()) return E_INVALIDARG;
  removed = std::move(found->second.first);
  m_ScanTags.erase(found);
  // Only an empty list resets the period; removing any other tag leaves the task at its current
  // rate.
  if (m_ScanTags.empty()) {
    m_ScanTagMinimum = INFINITE;
    RescheduleScanTaskLocked();
  }
  return S_OK;
}

// The scan task's scheduler entry point, with the scanner as its context.
HRESULT COPCScanner::ScanTagTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCScanner::ScanTagTaskRoutine");
  return trace.Result(static_cast<COPCScanner*>(context)->ScanTags());
}

// Waits at the gate first, then takes a snapshot under the read lock. held keeps each tag alive
// through the Read outside the lock, while tags gives Read the raw pointer array it takes.
HRESULT COPCScanner::ScanTags() {
  (void)WaitScanGate();
  std::vector<ComPtr<IOPCTKTag>> held;
  std::vector<IOPCTKTag*> tags;
  std::vector<DWORD> propertyIds;
  {
    CReadLock lock(m_ScanTagLock);
    const HRESULT hr = TryAllocate([&] {
      held.reserve(m_ScanTags.size());
      tags.reserve(m_ScanTags.size());
      propertyIds.assign(m_ScanTags.size(), OPCTK_PROPERTY_VALUE);
    });
    if (FAILED(hr)) return hr;  // the next run tries again
    for (const auto& entry : m_ScanTags) {
      held.push_back(entry.second.first);
      tags.push_back(entry.first);
    }
  }
  // An empty list reads nothing and gives S_FALSE.
  if (tags.empty()) return S_FALSE;
  return Read(static_cast<DWORD>(tags.size()), tags.data(), propertyIds.data(), nullptr, nullptr,
              nullptr, nullptr);
}

// --- Events ---

HRESULT COPCScanner::GenerateEvent(const OPCTKEvent& event) {
  // Only the three event types are passed on. Without a component (before Initialize or after
  // Stop) the event is dropped with S_FALSE, not an error.
  if (event.eventType != OPCTK_EVENT_SIMPLE && event.eventType != OPCTK_EVENT_TRACKING &&
      event.eventType != OPCTK_EVENT_CONDITION) {
    return E_INVALIDARG;
  }
  const ComPtr<IOPCTKComponent> component = Component();
  if (!component) return S_FALSE;
  return component->PublishEvent(event);
}

// --- Configuration ---

HRESULT COPCScanner::SetConfiguration(IOPCTKConfiguration* configuration) {
  // Without a component the call does nothing and returns S_FALSE, even for a null configuration.
  // The tree is built and its property-node setting applied before it is published under the lock.
  const ComPtr<IOPCTKComponent> component = Component();
  if (!component) return S_FALSE;
  if (configuration == nullptr) return E_INVALIDARG;
  HRESULT hr = configuration->CreateAddressSpace();
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKAddressSpace> addressSpace;
  hr = configuration->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  BOOL show = kDefaultShowPropertyNodes;
  (void)component->GetShowPropertyNodes(&show);
  (void)addressSpace->SetShowPropertyNodes(show);
  ComPtr<IOPCTKAddressSpace> previous;
  {
    CWriteLock lock(m_ComponentLock);
    previous = m_AddressSpace;
    m_Configuration = configuration;
    m_AddressSpace = addressSpace;
  }
  // Tags are moved only when a tree was already set and it differs from the new one. CreateTag
  // fails without a tree, so no tags can exist before the first one.
  if (previous && previous != addressSpace) AdoptTags(addressSpace.Get());
  return S_OK;
}

void COPCScanner::AdoptTags(IOPCTKAddressSpace* addressSpace) {
  ComPtr<IOPCTKMemoryAS> memory;
  if (FAILED(addressSpace->QueryInterface(IOPCTKMemoryAS::kIID,
                                          memory.ReleaseAndGetVoidAddressOf()))) {
    return;  // only a memory address space can take tags over
  }
  // Every tag made from now on comes from the new tree; those made before are in the map.
  std::vector<ComPtr<IOPCTKTag>> tags;
  HRESULT hr;
  {
    CReadLock lock(m_MainLock);
    hr = TryAllocate([&] {
      tags.reserve(m_TagMap.size());
      for (const auto& entry : m_TagMap) tags.push_back(entry.second);
    });
  }
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "COPCScanner::SetConfiguration: the tags of the old tree cannot be moved");
    return;
  }
  // Outside the main lock: a tag takes its own locks and the tree lock.
  for (const ComPtr<IOPCTKTag>& tag : tags) {
    // A tag that cannot move is traced and marked deleted, so RequestTag replaces it on its next
    // request while current holders keep it.
    const HRESULT hr = memory->AdoptTag(tag.Get());
    if (FAILED(hr)) {
      WString itemID;
      (void)tag->GetItemID(&itemID);
      ZV_TRACE_HR(0, hr, "COPCScanner::SetConfiguration: \"%s\" cannot move to the new tree",
                  WideToUtf8(itemID).c_str());
      (void)tag->MarkDeleted();  // its leaf in the old tree goes: it must not read it any more
    }
  }
}

// Copies out whatever is held under the read lock, so a caller never sees a half-set
// configuration.
HRESULT COPCScanner::GetConfiguration(IOPCTKConfiguration** configuration) {
  if (configuration == nullptr) return E_POINTER;
  CReadLock lock(m_ComponentLock);
  return m_Configuration.CopyTo(configuration);
}

HRESULT COPCScanner::GetAddressSpace(IOPCTKAddressSpace** addressSpace) {
  if (addressSpace == nullptr) return E_POINTER;
  CReadLock lock(m_ComponentLock);
  return m_AddressSpace.CopyTo(addressSpace);
}

HRESULT COPCScanner::GetComponent(IOPCTKComponent** component) {
  if (component == nullptr) return E_POINTER;
  CReadLock lock(m_ComponentLock);
  return m_Component.CopyTo(component);
}

HRESULT COPCScanner::GetTrackingWrites(DWORD* trackingWrites) {
  if (trackingWrites == nullptr) return E_POINTER;
  *trackingWrites = m_TrackingWrites;
  return S_OK;
}

HRESULT COPCScanner::GetWriteAutoUpdateCache(BOOL* autoUpdate) {
  if (autoUpdate == nullptr) return E_POINTER;
  *autoUpdate = m_WriteAutoUpdateCache;
  return S_OK;
}

// --- Factories ---

HRESULT COPCScanner::CreateReadOperation(IOPCTKReadOperation** operation) {
  // Each factory makes the concrete object and hands out its interface with the one reference the
  // caller owns.
  ComPtr<COPCReadOperation> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *operation = created.Detach();
  return S_OK;
}

HRESULT COPCScanner::CreateWriteOperation(IOPCTKWriteOperation** operation) {
  ComPtr<COPCWriteOperation> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *operation = created.Detach();
  return S_OK;
}

HRESULT COPCScanner::CreateChannel(IOPCTKChannel** channel) {
  ComPtr<COPCChannel> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *channel = created.Detach();
  return S_OK;
}

HRESULT COPCScanner::CreateSubscription(IOPCTKSubscription** subscription) {
  ComPtr<COPCSubscription> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *subscription = created.Detach();
  return S_OK;
}

// Tags come from the current tree; without one, RequestTag fails with E_FAIL until
// SetConfiguration sets a tree.
HRESULT COPCScanner::CreateTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) {
  const ComPtr<IOPCTKAddressSpace> addressSpace = AddressSpace();
  if (!addressSpace) return E_FAIL;
  return addressSpace->CreateTag(this, itemID, accessPath, tag);
}
