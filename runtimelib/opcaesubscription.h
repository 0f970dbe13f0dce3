// COPCEventSubscription: an OPC AE client's event subscription. It takes the events the event
// engine offers, keeps those its filter passes in a buffer of at most its maximum size, and sends
// them to the client's IOPCEventSink (its connection point) every buffer time; a buffer that is
// full is sent first when another event comes. It refreshes the client with the current state
// of the conditions, and with a keep-alive time set it sends an empty call when nothing else was
// sent for that long.
//
// The object a client holds is a front (COPCEventSubscription) over a core
// (COPCEventSubscriptionCore) that the engine and the scheduled tasks hold: the front's release
// closes the core (it leaves the engine, its tasks are cancelled without waiting, its sinks are
// forgotten), and the core goes with the last task that still runs. So a client may release its
// subscription from inside OnEvent, on the delivering thread or on another one.
//
// Tasks run on the AE scheduler: the send task every buffer time while the subscription is
// active, the keep-alive task every keep-alive time while one is set, a refresh task for each
// Refresh.
//
// Locks, in the order they nest: m_DeliveryLock (one send to the client at a time, held while
// the client is called: a client may call the subscription from inside OnEvent, which takes only
// the later locks), m_StateLock (state, filter, attributes, tasks; short), m_BufferLock (the
// buffered events; short). None is held while the engine is called.
// Lock order: docs/engineering.md, "Lock order of the engine" (rows 1e to 1g).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcae.h"
#include "runtimelib/opcaeengine.h"
#include "runtimelib/opcalarm.h"
#include "runtimelib/opcconnectionpoint.h"
#include "runtimelib/threadscheduler.h"

constexpr DWORD kMinEventBufferTime = 50;
constexpr DWORD kMaxEventBufferSize = 10000;
constexpr DWORD kMinEventKeepAlive = 50;

// What a subscription lets through. Areas and sources are item IDs, or patterns of them with the
// wildcards of item ID filters; a source passes an area filter when one of the branches above it
// matches one of the areas.
struct OPCTKEventFilter {
  DWORD eventTypes = OPC_ALL_EVENTS;
  std::vector<DWORD> categories;
  DWORD lowSeverity = 1;
  DWORD highSeverity = 1000;
  std::vector<WString> areas;
  std::vector<WString> sources;

  bool Passes(const OPCTKEventRecord& event) const;
};

class COPCEventSubscriptionCore : public ComObject<IOPCTKEventSubscriber> {
 public:
  COPCEventSubscriptionCore(COPCEventEngine* engine, COPCThreadScheduler* scheduler,
                            COPCConnectionPoint<IOPCEventSink>* point);
  ~COPCEventSubscriptionCore() override;

  // Registers with the engine.
  HRESULT Open();
  // The front goes.
  void Close();

  // IOPCTKEventSubscriber
  HRESULT OfferEvent(const OPCTKEventRecord& event) override;

  HRESULT SetFilter(OPCTKEventFilter filter);
  OPCTKEventFilter GetFilter();
  HRESULT SelectReturnedAttributes(DWORD category, std::vector<DWORD> attributeIds);
  std::vector<DWORD> GetReturnedAttributes(DWORD category);
  HRESULT Refresh(DWORD connection);
  HRESULT CancelRefresh(DWORD connection);
  void GetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE* clientHandle);
  HRESULT SetState(const BOOL* active, const DWORD* bufferTime, const DWORD* maxSize,
                   OPCHANDLE clientHandle, DWORD* revisedBufferTime, DWORD* revisedMaxSize);
  HRESULT SetKeepAlive(DWORD keepAlive, DWORD* revised);
  DWORD GetKeepAlive();

  // Sends what the buffer holds now (the send task's run).
  HRESULT Flush();

 private:
  static HRESULT SendTaskRoutine(void* context);
  static HRESULT KeepAliveTaskRoutine(void* context);
  static HRESULT RefreshTaskRoutine(void* context);
  HRESULT RunKeepAlive();
  HRESULT RunRefresh();

  // Calls the sinks (all, or the one of `connection`) with `events`; with m_DeliveryLock held.
  HRESULT SendLocked(const std::vector<OPCTKEventRecord>& events, BOOL refresh, BOOL lastRefresh,
                     DWORD connection);
  // (Re)schedules or cancels the send task as the state says; with m_StateLock held.
  void UpdateSendTaskLocked();
  void UpdateKeepAliveTaskLocked();

  COPCEventEngine* const m_Engine;         // outlives the core's registration
  COPCThreadScheduler* const m_Scheduler;  // runs while the server that made it holds the AE lock

  CCriticalSection m_DeliveryLock;

  // Guarded by m_StateLock.
  CCriticalSection m_StateLock;
  COPCConnectionPoint<IOPCEventSink>* m_Point;  // the front's; null once closed
  BOOL m_Active = FALSE;
  OPCHANDLE m_ClientHandle = 0;
  DWORD m_BufferTime = kMinEventBufferTime;
  DWORD m_MaxSize = kMaxEventBufferSize;
  DWORD m_KeepAlive = 0;
  OPCTKEventFilter m_Filter;
  std::map<DWORD, std::vector<DWORD>> m_ReturnedAttributes;
  DWORD m_SendTask = 0;
  DWORD m_KeepAliveTask = 0;
  FILETIME m_LastSend{};
  bool m_Refreshing = false;
  bool m_RefreshCancelled = false;
  DWORD m_RefreshConnection = 0;
  bool m_Closed = false;

  // Guarded by m_BufferLock.
  CCriticalSection m_BufferLock;
  std::vector<OPCTKEventRecord> m_Buffer;
};

class COPCEventSubscription
    : public ComObject<IOPCEventSubscriptionMgt2, IConnectionPointContainer> {
 public:
  COPCEventSubscription();
  ~COPCEventSubscription() override;

  // `server` is held for the subscription's life (it holds the AE subcomponent's lock).
  HRESULT Initialize(IUnknown* server, COPCEventEngine* engine, COPCThreadScheduler* scheduler);
  COPCEventSubscriptionCore* Core() { return m_Core.Get(); }

  // IOPCEventSubscriptionMgt
  HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                    DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                    LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList) override;
  HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                    DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                    LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                    LPWSTR** ppszSourceList) override;
  HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                   DWORD* dwAttributeIDs) override;
  HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                DWORD** ppdwAttributeIDs) override;
  HRESULT Refresh(DWORD dwConnection) override;
  HRESULT CancelRefresh(DWORD dwConnection) override;
  HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                   OPCHANDLE* phClientSubscription) override;
  HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                   OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                   DWORD* pdwRevisedMaxSize) override;
  // IOPCEventSubscriptionMgt2
  HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) override;
  HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) override;

  // IConnectionPointContainer: one connection point, IOPCEventSink.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

 private:
  ComPtr<IUnknown> m_Server;
  COPCConnectionPoint<IOPCEventSink> m_Point;
  ComPtr<COPCEventSubscriptionCore> m_Core;
};
