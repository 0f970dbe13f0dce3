/*
 * Implements the DA and AE subcomponents on top of the base's start/stop under m_Lock. The DA
 * start copies the component's settings into members and, with background polling on, schedules a
 * one-shot task. RunStartBP accepts that task only while its handle is still stored, and OnStop
 * clears that handle before cancelling, so a late run backs off. DA servers sit in a pointer-keyed
 * map with a rising registration number; GetStatus and ShutdownRequest take referenced snapshots
 * under m_ServerLock and call the servers after releasing it. The AE side hands start, stop, tree
 * updates and events to its event engine.
 */
#include "runtimelib/opcsubcomponent.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaeengine.h"

// --- COPCDAComponent ---

COPCDAComponent::~COPCDAComponent() = default;

// Like the getters below, this reads under the read lock and answers the member defaults until the
// first start has copied the component's values.
HRESULT COPCDAComponent::GetDASettings(OPCTKDASettings* settings) {
  if (settings == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *settings = m_DASettings;
  return S_OK;
}

HRESULT COPCDAComponent::GetMinUpdateRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *rate = m_DASettings.minUpdateRate;
  return S_OK;
}

HRESULT COPCDAComponent::GetDefaultUpdateRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *rate = m_DASettings.defaultUpdateRate;
  return S_OK;
}

HRESULT COPCDAComponent::GetBackgroundPoll(BOOL* enabled) {
  if (enabled == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *enabled = m_BackgroundPoll;
  return S_OK;
}

HRESULT COPCDAComponent::GetBackgroundPollRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *rate = m_BackgroundPollRate;
  return S_OK;
}

HRESULT COPCDAComponent::GetBackgroundPollDelay(DWORD* delay) {
  if (delay == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *delay = m_BackgroundPollDelay;
  return S_OK;
}

DWORD COPCDAComponent::GetStartBPTaskHandle() {
  CReadLock lock(m_Lock);
  return m_StartBPTaskHandle;
}

// Runs with m_Lock write-held by the base Start, so the member assignments below are made under
// the lock.
HRESULT COPCDAComponent::OnStart() {
  const ComPtr<IOPCTKComponent> component = Component();
  if (!component) return E_UNEXPECTED;
  // Every getter of the component answers S_OK for a valid pointer.
  OPCTKDASettings settings;
  (void)component->GetAlwaysForceUpdate(&settings.alwaysForceUpdate);
  (void)component->GetAlwaysUpdateTimestamp(&settings.alwaysUpdateTimestamp);
  (void)component->GetRegistryDWORD(u"MinUpdateRate", &settings.minUpdateRate);
  (void)component->GetRegistryDWORD(u"DefaultUpdateRate", &settings.defaultUpdateRate);
  // Start from the defaults so that a getter that writes nothing leaves the default in force.
  BOOL backgroundPoll = kDefaultBackgroundPoll;
  DWORD rate = kDefaultBackgroundPollRate;
  DWORD delay = kDefaultBackgroundPollDelay;
  (void)component->GetBackgroundPoll(&backgroundPoll);
  (void)component->GetBackgroundPollRate(&rate);
  (void)component->GetBackgroundPollDelay(&delay);
  m_DASettings = settings;
  m_BackgroundPoll = backgroundPoll;
  m_BackgroundPollRate = rate;
  m_BackgroundPollDelay = delay;
  // With polling off, no task is scheduled and the handle stays 0, so OnStop has nothing to
  // cancel.
  if (!backgroundPoll) return S_OK;

  COPCThreadScheduler* scheduler = component->GetComponentScheduler();
  if (scheduler == nullptr) return E_UNEXPECTED;
  DWORD handle = 0;
  // The task is due delay ms after the scheduler's clock, e.g. Now + 5000 for a delay of 5000. A
  // failed Schedule fails OnStart, so the base leaves the subcomponent stopped.
  if (!scheduler->Schedule(&StartBPTaskRoutine, this, AddMilliseconds(scheduler->Now(), delay), 0,
                           &handle, GetUnknown())) {
    return E_OUTOFMEMORY;
  }
  // The task cannot pass RunStartBP's check before these are stored: it needs m_Lock, which Start
  // holds until m_Started is set.
  m_StartBPTaskHandle = handle;
  m_StartBPScheduler = scheduler;
  return S_OK;
}

HRESULT COPCDAComponent::OnStop() {
  // Taking and zeroing both before the cancel makes any later RunStartBP see handle 0 and return
  // S_FALSE.
  const DWORD handle = std::exchange(m_StartBPTaskHandle, 0);
  COPCThreadScheduler* scheduler = std::exchange(m_StartBPScheduler, nullptr);
  // Without waiting: a start that is running finds the handle gone and does nothing more.
  if (handle != 0 && scheduler != nullptr) (void)scheduler->Cancel(handle, FALSE);
  // Called whether or not a task was pending; the base's S_FALSE is turned into S_OK.
  const HRESULT hr = StopBackgroundPolling();
  return FAILED(hr) ? hr : S_OK;
}

// The context is the this pointer that OnStart passed to Schedule.
HRESULT COPCDAComponent::StartBPTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCDAComponent::StartBPTaskRoutine");
  return trace.Result(static_cast<COPCDAComponent*>(context)->RunStartBP());
}

HRESULT COPCDAComponent::RunStartBP() {
  {
    CWriteLock lock(m_Lock);
    // A stop (or a newer start's task) took the handle: this run is not wanted any more.
    if (!m_Started || m_StartBPTaskHandle == 0 ||
        m_StartBPTaskHandle != COPCThreadScheduler::CurrentTask()) {
      return S_FALSE;
    }
    // Clearing the handle marks the task as consumed, so a later OnStop does not try to cancel it.
    m_StartBPTaskHandle = 0;
    m_StartBPScheduler = nullptr;
  }
  // Called after m_Lock is released.
  return StartBackgroundPolling();
}

HRESULT COPCDAComponent::OnTreeUpdated(WORD status) { return FollowBackgroundPolling(status); }

HRESULT COPCDAComponent::AddServer(IOPCTKDAServer* server) {
  if (server == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_ServerLock);
  if (m_Servers.contains(server)) return S_FALSE;
  // Each new registration gets the next number. A server registered as 1, removed, and re-added at
  // the same address gets 2, which StillRegistered tells apart.
  return TryAllocate([&] { m_Servers.emplace(server, ++m_Registrations); });
}

HRESULT COPCDAComponent::RemoveServer(IOPCTKDAServer* server) {
  CWriteLock lock(m_ServerLock);
  return m_Servers.erase(server) != 0 ? S_OK : E_INVALIDARG;
}

HRESULT COPCDAComponent::GetServerCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  CReadLock lock(m_ServerLock);
  *count = static_cast<DWORD>(m_Servers.size());
  return S_OK;
}

HRESULT COPCDAComponent::SnapshotServers(std::vector<Registered>* servers) {
  CReadLock lock(m_ServerLock);
  // Reserving first means the push_backs below fit in the capacity already allocated.
  HRESULT hr = TryAllocate([&] { servers->reserve(m_Servers.size()); });
  if (FAILED(hr)) return hr;
  for (const auto& [server, registration] : m_Servers) {
    // A server whose last reference went is in its destructor, waiting for this lock to leave.
    if (server->TryAddRef() != S_OK) continue;
    ComPtr<IOPCTKDAServer> held;
    // Attach adopts the reference TryAddRef took instead of adding another.
    held.Attach(server);
    servers->push_back({std::move(held), registration});
  }
  return S_OK;
}

bool COPCDAComponent::StillRegistered(const Registered& server) {
  CReadLock lock(m_ServerLock);
  auto found = m_Servers.find(server.server.Get());
  // Matching the number as well as the pointer rejects a different server now registered at the
  // same address.
  return found != m_Servers.end() && found->second == server.registration;
}

// The servers are called without the server lock: a server reached through the broker, or one
// whose clients call the subcomponent back from their own threads, must find it free.
HRESULT COPCDAComponent::GetStatus(DWORD* groupCount, FILETIME* lastUpdateTime) {
  // The outputs are zeroed first, so with no servers the answer is 0 groups and a zero time.
  if (groupCount == nullptr || lastUpdateTime == nullptr) return E_POINTER;
  *groupCount = 0;
  *lastUpdateTime = FILETIME{};
  std::vector<Registered> servers;
  const HRESULT hr = SnapshotServers(&servers);
  if (FAILED(hr)) return hr;
  for (const Registered& registered : servers) {
    DWORD groups = 0;
    if (SUCCEEDED(registered.server->GetGroupCount(&groups))) *groupCount += groups;
    FILETIME time{};
    // Keeps the latest time; for example, times 100 and 250 give 250. A server whose call fails
    // adds nothing.
    if (SUCCEEDED(registered.server->GetLastUpdateTime(&time)) && *lastUpdateTime < time) {
      *lastUpdateTime = time;
    }
  }
  return S_OK;
}

HRESULT COPCDAComponent::ShutdownRequest(WStringView reason) {
  std::vector<Registered> servers;
  const HRESULT hr = SnapshotServers(&servers);
  if (FAILED(hr)) return hr;
  bool asked = false;
  for (const Registered& registered : servers) {
    // A client may release a server from inside another's call-back: such a server has left
    // the set and is not called.
    if (!StillRegistered(registered)) continue;
    // Only S_OK counts, so servers without sinks (S_FALSE) or with failing calls leave the result
    // at S_FALSE.
    if (registered.server->ShutdownRequest(reason) == S_OK) asked = true;
  }
  return asked ? S_OK : S_FALSE;
}

// --- COPCAEComponent ---

COPCAEComponent::COPCAEComponent()
    : COPCSubcomponent(OPCTK_SUBCOMPID_AE), m_Engine(std::make_unique<COPCEventEngine>()) {}

COPCAEComponent::~COPCAEComponent() = default;

HRESULT COPCAEComponent::PublishEvent(const OPCTKEvent& event) {
  return m_Engine->PublishEvent(event);
}

HRESULT COPCAEComponent::OnStart() {
  const ComPtr<IOPCTKComponent> component = Component();
  if (!component) return E_UNEXPECTED;
  return m_Engine->Start(component.Get());
}

HRESULT COPCAEComponent::OnStop() {
  m_Engine->Stop();
  return S_OK;
}

// The status is not passed on: the engine's Update handles a row change and a new tree the same
// way.
HRESULT COPCAEComponent::OnTreeUpdated(WORD) { return m_Engine->Update(); }
