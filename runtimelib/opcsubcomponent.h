// The subcomponents: the parts of the component (opccomponent.h) that serve one family of OPC
// interfaces. The server objects lock the component through theirs: the DA server objects
// through the DA subcomponent (OPCTK_SUBCOMPID_DA), the AE server objects through the AE
// subcomponent (OPCTK_SUBCOMPID_AE). A subcomponent starts with its first lock and stops with its
// last (the component calls Start and Stop under its lock); the component is initialised by the
// first lock of either and stops with the last of both.
//
// The DA subcomponent keeps the settings a DA server and its groups apply (OPCTKDASettings: the
// update-rate bounds "MinUpdateRate" and "DefaultUpdateRate", and the component's
// "AlwaysForceUpdate" and "AlwaysUpdateTimestamp"), the background-poll settings, and the set of
// live DA server objects: each registers itself (AddServer) when it is made and leaves
// (RemoveServer) before it goes; the status (group count, last data delivery) and the shutdown
// request to the clients go through that set. With "BackgroundPoll" set, its start schedules the
// background-poll start on the component scheduler "BackgroundPollDelay" ms later
// (m_StartBPTaskHandle); the groups that poll items without clients hang on that task.
//
// After every configuration update that was applied (changed rows, or a full reload), the
// component tells every started subcomponent (OnConfigurationUpdated), so that what follows the
// tree (background-poll groups, alarm items) follows it.
//
// Lock order: docs/engineering.md, "Lock order of the engine".
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcserver.h"

class COPCEventEngine;

struct IOPCTKSubcomponent : IUnknown {
  static constexpr IID kIID{0xd38f2afe, 0x6897, 0x4d5a, {0xbe, 0x08, 0xe6, 0x19, 0xb9, 0xdf, 0x7b, 0x17}};

  // OPCTK_SUBCOMPID_DA or OPCTK_SUBCOMPID_AE.
  virtual HRESULT GetID(DWORD* id) = 0;
  // Set by the component that makes the subcomponent, and cleared (null) by its destructor. The
  // subcomponent keeps a plain pointer: the component owns it.
  virtual HRESULT SetComponent(IOPCTKComponent* component) = 0;
  // The component (a new reference); S_FALSE and null once it has let the subcomponent go.
  virtual HRESULT GetComponent(IOPCTKComponent** component) = 0;
  // Called by the component under its lock: Start with the subcomponent's first lock (the
  // component runs by then: settings, schedulers, configuration and scanner are there), Stop
  // with its last. A failing Start is returned to the client that locked.
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT IsStarted(BOOL* started) = 0;
  // A configuration update was applied: `status` _ONLINE_CONF_STATUS_CHANGED (rows changed in
  // the live tree) or _ONLINE_CONF_STATUS_NEW_SOURCE (a new tree replaced the old one). Called on
  // the updating thread (the component scheduler's, or a client's that asked for the update)
  // with no component lock held, one update at a time, only while the subcomponent is started.
  virtual HRESULT OnConfigurationUpdated(WORD status) = 0;
};

// What the DA subcomponent asks of a DA server object registered with it. The subcomponent
// takes a reference to each server under its server lock (TryAddRef) and calls them after it let
// the lock go, so a server may call the subcomponent back (AddServer, RemoveServer, another
// server's status) from any thread, and its clients' call-backs may too.
struct IOPCTKDAServer : IUnknown {
  static constexpr IID kIID{0x22a87ed1, 0x9ca5, 0x41a8, {0x98, 0xc7, 0x13, 0xe1, 0x44, 0x95, 0x4b, 0x4e}};
  // Takes a reference unless the server's last one is gone already (it is in its destructor,
  // on the way to RemoveServer): S_OK with a reference taken, S_FALSE without.
  virtual HRESULT TryAddRef() = 0;
  // The server's groups (its group count in the status).
  virtual HRESULT GetGroupCount(DWORD* count) = 0;
  // When the server's groups last delivered data to their client (zero: never).
  virtual HRESULT GetLastUpdateTime(FILETIME* time) = 0;
  // Sends IOPCShutdown::ShutdownRequest(reason) to every sink advised on the server; a sink whose
  // call fails is skipped. S_FALSE when none was advised.
  virtual HRESULT ShutdownRequest(WStringView reason) = 0;
};

struct IOPCTKDAComponent : IOPCTKSubcomponent {
  using InterfaceBase = IOPCTKSubcomponent;
  static constexpr IID kIID{0x0fc7958b, 0x7bad, 0x4cc2, {0x8a, 0xec, 0xab, 0x64, 0x9e, 0x07, 0xf3, 0x89}};

  // --- Settings (read with the component's; defaults before the first start) ---
  // What groups and items apply: the update-rate bounds and the component's AlwaysForceUpdate
  // and AlwaysUpdateTimestamp.
  virtual HRESULT GetDASettings(OPCTKDASettings* settings) = 0;
  virtual HRESULT GetMinUpdateRate(DWORD* rate) = 0;      // "MinUpdateRate", default 2
  virtual HRESULT GetDefaultUpdateRate(DWORD* rate) = 0;  // "DefaultUpdateRate", default 50
  // The background-poll settings copied from the component at the subcomponent's start.
  virtual HRESULT GetBackgroundPoll(BOOL* enabled) = 0;
  virtual HRESULT GetBackgroundPollRate(DWORD* rate) = 0;
  virtual HRESULT GetBackgroundPollDelay(DWORD* delay) = 0;

  // --- DA server objects ---
  // Registers a live server object. The subcomponent keeps no reference between calls (the
  // server holds the component): the server must RemoveServer before anything the
  // IOPCTKDAServer calls use is destroyed, first thing in its destructor at the latest. A call
  // into a registered server holds a reference for its length (TryAddRef), so a server never
  // goes away during one; its last release may then come on the calling thread. E_INVALIDARG for
  // null, S_FALSE when it was registered already, E_OUTOFMEMORY.
  virtual HRESULT AddServer(IOPCTKDAServer* server) = 0;
  // E_INVALIDARG for a server that is not registered.
  virtual HRESULT RemoveServer(IOPCTKDAServer* server) = 0;
  virtual HRESULT GetServerCount(DWORD* count) = 0;
  // The status the DA side answers: the group count over every registered server, the latest
  // of their last update times (zero when none delivered).
  virtual HRESULT GetStatus(DWORD* groupCount, FILETIME* lastUpdateTime) = 0;
  // IOPCTKDAServer::ShutdownRequest on every registered server (S_FALSE when none asked a
  // client). A server that the call makes go away is skipped from then on.
  virtual HRESULT ShutdownRequest(WStringView reason) = 0;
};

struct IOPCTKAEComponent : IOPCTKSubcomponent {
  using InterfaceBase = IOPCTKSubcomponent;
  static constexpr IID kIID{0x08d60b00, 0xc42a, 0x4c30, {0xab, 0xe9, 0xa7, 0xe7, 0x1e, 0x47, 0x9b, 0x20}};

  // An event of the engine for the event subscriptions. S_FALSE while the subcomponent is
  // stopped; E_INVALIDARG for an unknown type or category.
  virtual HRESULT PublishEvent(const OPCTKEvent& event) = 0;
  // The event engine (alarm items, conditions, subscriptions) the event servers work on. It
  // lives as long as the subcomponent; it runs while the subcomponent is started.
  virtual COPCEventEngine* GetEventEngine() = 0;
};

// The base of the subcomponents: the ID, the component and the started flag. The component owns
// its subcomponents and outlives every use of them it allows: the subcomponent keeps a plain
// pointer to it, which the component's destructor clears.
//
// Locks: m_Lock (the subcomponent lock) guards the started flag and what a derived class keeps
// with it; Start and Stop run under the component lock and take it. Lock order:
// docs/engineering.md, "Lock order of the engine" (row C5).
template <class Interface>
class COPCSubcomponent : public ComObject<Interface> {
 public:
  explicit COPCSubcomponent(DWORD id) : m_ID(id) {}

  HRESULT SetComponent(IOPCTKComponent* component) override {
    CWriteLock lock(m_Lock);
    m_Component = component;
    return S_OK;
  }

  HRESULT GetID(DWORD* id) override {
    if (id == nullptr) return E_POINTER;
    *id = m_ID;
    return S_OK;
  }
  HRESULT GetComponent(IOPCTKComponent** component) override {
    if (component == nullptr) return E_POINTER;
    CReadLock lock(m_Lock);
    *component = m_Component;
    if (m_Component == nullptr) return S_FALSE;
    m_Component->AddRef();
    return S_OK;
  }
  HRESULT Start() override {
    CWriteLock lock(m_Lock);
    if (m_Started) return S_FALSE;
    const HRESULT hr = OnStart();
    if (SUCCEEDED(hr)) m_Started = TRUE;
    return hr;
  }
  HRESULT Stop() override {
    CWriteLock lock(m_Lock);
    if (!m_Started) return S_FALSE;
    m_Started = FALSE;
    return OnStop();
  }
  HRESULT IsStarted(BOOL* started) override {
    if (started == nullptr) return E_POINTER;
    CReadLock lock(m_Lock);
    *started = m_Started;
    return S_OK;
  }
  HRESULT OnConfigurationUpdated(WORD status) override {
    {
      CReadLock lock(m_Lock);
      if (!m_Started) return S_FALSE;
    }
    return OnTreeUpdated(status);
  }

 protected:
  // The derived subcomponent's start and stop, with m_Lock held. A failing OnStart leaves the
  // subcomponent stopped.
  virtual HRESULT OnStart() { return S_OK; }
  virtual HRESULT OnStop() { return S_OK; }
  // After an applied configuration update, with no lock held (see OnConfigurationUpdated).
  virtual HRESULT OnTreeUpdated(WORD) { return S_OK; }

  ComPtr<IOPCTKComponent> Component() {
    ComPtr<IOPCTKComponent> component;
    (void)GetComponent(component.ReleaseAndGetAddressOf());
    return component;
  }

  const DWORD m_ID;
  CCriticalSection m_Lock;
  IOPCTKComponent* m_Component = nullptr;  // guarded by m_Lock
  BOOL m_Started = FALSE;                  // guarded by m_Lock
};

// The DA subcomponent. Its start copies the background-poll settings from the component, reads
// "MinUpdateRate" and "DefaultUpdateRate" from the settings key and takes the component's
// AlwaysForceUpdate and AlwaysUpdateTimestamp; with BackgroundPoll set it schedules the
// background-poll start ("COPCDAComponent::StartBPTaskRoutine") once, BackgroundPollDelay ms
// later, on the component scheduler. Its stop cancels that task if it has not run (without
// waiting: the stop runs under the component lock, which the task's internal server takes) and
// ends background polling (StopBackgroundPolling).
//
// Background polling itself is the groups' business: StartBackgroundPolling makes the internal
// server and its groups, one per rate, and FollowBackgroundPolling moves them with the tree
// after an update. The base has no groups to make: both answer S_FALSE and change nothing.
//
// Locks: m_Lock (row C5) for the settings copies and the task handle; m_ServerLock (row C6) for
// the set of registered servers, never held across a call into a server.
class COPCDAComponent : public COPCSubcomponent<IOPCTKDAComponent> {
 public:
  COPCDAComponent() : COPCSubcomponent(OPCTK_SUBCOMPID_DA) {}
  ~COPCDAComponent() override;

  HRESULT GetDASettings(OPCTKDASettings* settings) override;
  HRESULT GetMinUpdateRate(DWORD* rate) override;
  HRESULT GetDefaultUpdateRate(DWORD* rate) override;
  HRESULT GetBackgroundPoll(BOOL* enabled) override;
  HRESULT GetBackgroundPollRate(DWORD* rate) override;
  HRESULT GetBackgroundPollDelay(DWORD* delay) override;
  HRESULT AddServer(IOPCTKDAServer* server) override;
  HRESULT RemoveServer(IOPCTKDAServer* server) override;
  HRESULT GetServerCount(DWORD* count) override;
  HRESULT GetStatus(DWORD* groupCount, FILETIME* lastUpdateTime) override;
  HRESULT ShutdownRequest(WStringView reason) override;

  // The pending background-poll start task (0: none), for diagnostics and tests.
  DWORD GetStartBPTaskHandle();

 protected:
  HRESULT OnStart() override;
  HRESULT OnStop() override;
  HRESULT OnTreeUpdated(WORD status) override;

  // The background-poll groups: made by the start task, removed by the stop, moved with the
  // tree after an update. The base has none (S_FALSE).
  virtual HRESULT StartBackgroundPolling() { return S_FALSE; }
  virtual HRESULT StopBackgroundPolling() { return S_FALSE; }
  virtual HRESULT FollowBackgroundPolling(WORD) { return S_FALSE; }

 private:
  static HRESULT StartBPTaskRoutine(void* context);
  HRESULT RunStartBP();

  // Guarded by m_Lock.
  OPCTKDASettings m_DASettings;
  BOOL m_BackgroundPoll = kDefaultBackgroundPoll;
  DWORD m_BackgroundPollRate = kDefaultBackgroundPollRate;
  DWORD m_BackgroundPollDelay = kDefaultBackgroundPollDelay;
  DWORD m_StartBPTaskHandle = 0;
  COPCThreadScheduler* m_StartBPScheduler = nullptr;  // where the task was scheduled

  // The registered servers with a reference each, taken under m_ServerLock, and the number of
  // each one's registration; E_OUTOFMEMORY.
  struct Registered {
    ComPtr<IOPCTKDAServer> server;
    unsigned long long registration;
  };
  HRESULT SnapshotServers(std::vector<Registered>* servers);
  // Whether `server` is still registered as `registration` (it may leave during another's call).
  bool StillRegistered(const Registered& server);

  // Guarded by m_ServerLock: each registered server with the number of its registration.
  CCriticalSection m_ServerLock;
  std::map<IOPCTKDAServer*, unsigned long long> m_Servers;
  unsigned long long m_Registrations = 0;
};

// The AE subcomponent: its event engine (opcaeengine.h) builds the alarm groups when it starts,
// makes them follow the tree after each applied configuration update, and removes them when it
// stops; the engine's events (PublishEvent) and the alarms' go to the event subscriptions.
class COPCAEComponent : public COPCSubcomponent<IOPCTKAEComponent> {
 public:
  COPCAEComponent();
  ~COPCAEComponent() override;
  HRESULT PublishEvent(const OPCTKEvent& event) override;
  COPCEventEngine* GetEventEngine() override { return m_Engine.get(); }

 protected:
  HRESULT OnStart() override;
  HRESULT OnStop() override;
  HRESULT OnTreeUpdated(WORD status) override;

 private:
  const std::unique_ptr<COPCEventEngine> m_Engine;
};
