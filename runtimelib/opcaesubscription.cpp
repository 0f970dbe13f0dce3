/*
 * Implements event subscriptions: COPCEventSubscription checks the arguments of
 * IOPCEventSubscriptionMgt and Mgt2 and forwards them to a COPCEventSubscriptionCore, which the
 * event engine offers each event to. Events that pass the filter collect in a buffer that goes to
 * the IOPCEventSink connections when it reaches the maximum size or when the periodic send task
 * runs each buffer time. A keep-alive task sends an empty call when nothing went out lately, and a
 * one-shot refresh task sends the current event of each engine item in chunks. m_StateLock guards
 * the settings and task handles and m_BufferLock the buffer, while every shown send runs under
 * m_DeliveryLock, so flushes, keep-alives and refresh chunks never interleave at a sink.
 * Initialize must succeed before any interface call, and the core is closed before its connection
 * point.
 */
#include "runtimelib/opcaesubscription.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcaecategory.h"
#include "runtimelib/opcaetaskmem.h"
#include "runtimelib/opccommon.h"
#include "runtimelib/opcenum.h"

#define ZV_SUBSCRIPTION_CALL(trace, interface, method) \
  ZV_OPC_CALL(trace, "OPCEventSubscription", interface, method)

// An event passes only if every given part of the filter lets it through; an empty category, area
// or source list lets any event through, and the severity range is inclusive, so low 1 and high
// 1000 pass severities 1 to 1000.
bool OPCTKEventFilter::Passes(const OPCTKEventRecord& event) const {
  if ((event.eventType & eventTypes) == 0) return false;
  if (!categories.empty() &&
      std::find(categories.begin(), categories.end(), event.category) == categories.end()) {
    return false;
  }
  if (event.severity < lowSeverity || event.severity > highSeverity) return false;
  // Area and source names may hold the wildcards of item ID filters.
  if (!areas.empty()) {
    // The areas of a source are its prefixes before each dot: for "Plant.Line1.Pump" the patterns
    // are tried on "Plant" and then "Plant.Line1", stopping at the first match; a source without a
    // dot is in no area and fails any area filter.
    bool inArea = false;
    const WStringView source = event.source;
    for (size_t dot = source.find(u'.'); dot != WStringView::npos && !inArea;
         dot = source.find(u'.', dot + 1)) {
      const WStringView area = source.substr(0, dot);
      inArea = std::any_of(areas.begin(), areas.end(), [&](const WString& pattern) {
        return MatchNamePattern(area, pattern) == S_OK;
      });
    }
    if (!inArea) return false;
  }
  // Source patterns are matched against the full source name, and one match is enough.
  if (!sources.empty() && std::none_of(sources.begin(), sources.end(), [&](const WString& pattern) {
        return MatchNamePattern(event.source, pattern) == S_OK;
      })) {
    return false;
  }
  return true;
}

// --- COPCEventSubscriptionCore ---

COPCEventSubscriptionCore::COPCEventSubscriptionCore(COPCEventEngine* engine,
                                                     COPCThreadScheduler* scheduler,
                                                     COPCConnectionPoint<IOPCEventSink>* point)
    : m_Engine(engine), m_Scheduler(scheduler), m_Point(point) {}

COPCEventSubscriptionCore::~COPCEventSubscriptionCore() = default;

// A failed reservation returns before the engine knows the subscription; only after AddSubscriber
// does the engine offer events.
HRESULT COPCEventSubscriptionCore::Open() {
  HRESULT hr = TryAllocate([&] { m_Buffer.reserve(16); });
  if (FAILED(hr)) return hr;
  return m_Engine->AddSubscriber(this);
}

// Unregisters from the engine before taking the state lock, so no new events are offered; then
// marks closed and inactive, drops the sink point so later sends return S_FALSE, stops any refresh
// before its next chunk and cancels both periodic tasks, since the Update calls see m_Closed and
// only cancel.
void COPCEventSubscriptionCore::Close() {
  m_Engine->RemoveSubscriber(this);
  CWriteLock lock(m_StateLock);
  m_Closed = true;
  m_Point = nullptr;
  m_Active = FALSE;
  m_RefreshCancelled = true;
  UpdateSendTaskLocked();
  UpdateKeepAliveTaskLocked();
}

// State is read under a short read lock that is released before the delivery lock is taken, and
// the capacity check uses that snapshot of m_MaxSize. Returns S_FALSE for a closed, inactive or
// filtered-out event.
HRESULT COPCEventSubscriptionCore::OfferEvent(const OPCTKEventRecord& event) {
  DWORD maxSize = 0;
  {
    CReadLock lock(m_StateLock);
    if (m_Closed || !m_Active || !m_Filter.Passes(event)) return S_FALSE;
    maxSize = m_MaxSize;
  }
  CWriteLock delivery(m_DeliveryLock);
  std::vector<OPCTKEventRecord> full;
  {
    CWriteLock lock(m_BufferLock);
    // A full buffer goes to the client before the new event is stored.
    if (m_Buffer.size() >= maxSize) full.swap(m_Buffer);
    HRESULT hr = TryAllocate([&] { m_Buffer.push_back(event); });
    // The new event is lost, but the events already taken out of the buffer are still sent rather
    // than lost with it.
    if (FAILED(hr)) {
      ZV_TRACE_HR(1, E_FAIL, "An event for \"%s\" was dropped", WideToUtf8(event.source).c_str());
      if (!full.empty()) (void)SendLocked(full, FALSE, FALSE, 0);
      return E_FAIL;
    }
  }
  if (!full.empty()) (void)SendLocked(full, FALSE, FALSE, 0);
  return S_OK;
}

// Run by the send task each buffer time; taking the buffer under the delivery lock keeps it from
// overtaking a full-buffer send from OfferEvent. An empty buffer returns S_FALSE with nothing
// sent.
HRESULT COPCEventSubscriptionCore::Flush() {
  CWriteLock delivery(m_DeliveryLock);
  std::vector<OPCTKEventRecord> events;
  {
    CWriteLock lock(m_BufferLock);
    events.swap(m_Buffer);
  }
  if (events.empty()) return S_FALSE;
  return SendLocked(events, FALSE, FALSE, 0);
}

// Every caller holds m_DeliveryLock. The sink list, client handle and attribute selection are
// copied under the state read lock so the sink calls run without it; connection 0 sends to every
// sink, another value only to the sink with that cookie. No point or no sink returns S_FALSE, and
// then m_LastSend is not updated.
HRESULT COPCEventSubscriptionCore::SendLocked(const std::vector<OPCTKEventRecord>& events,
                                              BOOL refresh, BOOL lastRefresh, DWORD connection) {
  std::shared_ptr<const COPCConnectionPoint<IOPCEventSink>::Connections> sinks;
  OPCHANDLE clientHandle = 0;
  std::vector<std::vector<int>> selected(events.size());
  try {
    CReadLock lock(m_StateLock);
    if (m_Point == nullptr) return S_FALSE;
    sinks = m_Point->Sinks();
    clientHandle = m_ClientHandle;
    // The selected attribute IDs of each event's category become indexes into the event's
    // attributes; a category with no selection, or unknown to FindEventCategory, leaves the event
    // with no attributes.
    for (size_t i = 0; i < events.size(); ++i) {
      auto found = m_ReturnedAttributes.find(events[i].category);
      const COPCEventCategory* category = FindEventCategory(events[i].category);
      if (found == m_ReturnedAttributes.end() || category == nullptr) continue;
      for (DWORD id : found->second) selected[i].push_back(category->AttributeIndex(id));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (!sinks || sinks->empty()) return S_FALSE;

  std::vector<ONEVENTSTRUCT> records(events.size());
  std::vector<std::vector<VARIANT>> attributes(events.size());
  HRESULT hr = S_OK;
  try {
    for (size_t i = 0; i < events.size(); ++i) {
      const OPCTKEventRecord& e = events[i];
      ONEVENTSTRUCT& r = records[i];
      r = ONEVENTSTRUCT{};
      r.wChangeMask = e.changeMask;
      r.wNewState = e.newState;
      // The records point into the strings of `events`, so they are valid only while this call
      // runs.
      r.szSource = const_cast<LPWSTR>(e.source.c_str());
      r.ftTime = e.time;
      r.szMessage = const_cast<LPWSTR>(e.message.c_str());
      r.dwEventType = e.eventType;
      r.dwEventCategory = e.category;
      r.dwSeverity = e.severity;
      r.szConditionName = const_cast<LPWSTR>(e.condition.c_str());
      r.szSubconditionName = const_cast<LPWSTR>(e.subCondition.c_str());
      r.wQuality = e.quality;
      r.bAckRequired = e.ackRequired;
      r.ftActiveTime = e.activeTime;
      r.dwCookie = e.cookie;
      r.szActorID = const_cast<LPWSTR>(e.actor.c_str());
      std::vector<VARIANT>& values = attributes[i];
      values.resize(selected[i].size());
      for (VARIANT& v : values) VariantInit(&v);
      // An index outside the event's attributes leaves that value VT_EMPTY; the first failing
      // conversion stops the conversions and, through hr, the whole send.
      for (size_t a = 0; a < selected[i].size() && SUCCEEDED(hr); ++a) {
        const int index = selected[i][a];
        if (index >= 0 && static_cast<size_t>(index) < e.attributes.size()) {
          hr = e.attributes[index].ToVariant(&values[a]);
        }
      }
      r.dwNumEventAttrs = static_cast<DWORD>(values.size());
      r.pEventAttributes = values.empty() ? nullptr : values.data();
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    // OnEvent results are ignored: a failing sink neither stops the others nor changes the
    // returned status.
    for (const auto& connection_ : *sinks) {
      if (connection != 0 && connection_.cookie != connection) continue;
      (void)connection_.sink->OnEvent(clientHandle, refresh, lastRefresh,
                                      static_cast<DWORD>(records.size()),
                                      records.empty() ? nullptr : records.data());
    }
    // m_LastSend marks any successful send, empty keep-alive calls included, and RunKeepAlive
    // measures from it.
    CWriteLock lock(m_StateLock);
    (void)CoFileTimeNow(&m_LastSend);
  }
  // The VARIANTs are cleared on every path after conversion, a failed one included.
  for (auto& values : attributes) {
    for (VARIANT& v : values) (void)VariantClear(&v);
  }
  return hr;
}

// Called with m_StateLock held for writing. An existing task is rescheduled to first run one
// buffer time from now, with that period, while the subscription is active and open, and cancelled
// otherwise; without a task, one is scheduled only when active and open. If Schedule fails,
// m_SendTask stays 0 and the next call tries again.
void COPCEventSubscriptionCore::UpdateSendTaskLocked() {
  if (m_SendTask != 0) {
    if (m_Active && !m_Closed) {
      (void)m_Scheduler->Reschedule(m_SendTask, AddMilliseconds(m_Scheduler->Now(), m_BufferTime),
                                    m_BufferTime);
      return;
    }
    // Without waiting: a run under way finds the subscription inactive or closed.
    (void)m_Scheduler->Cancel(std::exchange(m_SendTask, 0), FALSE);
    return;
  }
  if (!m_Active || m_Closed) return;
  DWORD handle = 0;
  if (m_Scheduler->Schedule(&SendTaskRoutine, this,
                            AddMilliseconds(m_Scheduler->Now(), m_BufferTime), m_BufferTime,
                            &handle, GetUnknown())) {
    m_SendTask = handle;
  }
}

// Called with m_StateLock held for writing. Any existing task is cancelled and a new one started,
// so each call restarts the keep-alive period from now; a keep-alive of 0 or a closed subscription
// leaves no task.
void COPCEventSubscriptionCore::UpdateKeepAliveTaskLocked() {
  if (m_KeepAliveTask != 0) {
    (void)m_Scheduler->Cancel(std::exchange(m_KeepAliveTask, 0), FALSE);
  }
  if (m_KeepAlive == 0 || m_Closed) return;
  DWORD handle = 0;
  if (m_Scheduler->Schedule(&KeepAliveTaskRoutine, this,
                            AddMilliseconds(m_Scheduler->Now(), m_KeepAlive), m_KeepAlive,
                            &handle, GetUnknown())) {
    m_KeepAliveTask = handle;
  }
}

// Skips the flush when closed or inactive; the state lock is released before Flush, which takes
// the delivery lock itself.
HRESULT COPCEventSubscriptionCore::SendTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCEventSubscription::SendTaskRoutine");
  auto* core = static_cast<COPCEventSubscriptionCore*>(context);
  {
    CReadLock lock(core->m_StateLock);
    if (core->m_Closed || !core->m_Active) return trace.Result(S_FALSE);
  }
  return trace.Result(core->Flush());
}

HRESULT COPCEventSubscriptionCore::KeepAliveTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCEventSubscription::KeepAliveTaskRoutine");
  return trace.Result(static_cast<COPCEventSubscriptionCore*>(context)->RunKeepAlive());
}

// The delivery lock is held across the check and the send so that no other send slips in between.
// With keep-alive K and h half of kMinEventKeepAlive, a call is due only when m_LastSend + K is
// not later than now + h; for K = 10000 ms, the last send must be at least 10000 ms minus h old.
HRESULT COPCEventSubscriptionCore::RunKeepAlive() {
  CWriteLock delivery(m_DeliveryLock);
  {
    CReadLock lock(m_StateLock);
    if (m_Closed || m_KeepAlive == 0) return S_FALSE;
    FILETIME now{};
    (void)CoFileTimeNow(&now);
    // Something was sent within the keep-alive time: no keep-alive is due.
    if (AddMilliseconds(m_LastSend, m_KeepAlive) > AddMilliseconds(now, kMinEventKeepAlive / 2)) {
      return S_FALSE;
    }
  }
  // The empty vector reaches OnEvent as a count of 0 with a NULL array.
  return SendLocked({}, FALSE, FALSE, 0);
}

// Refused with OPC_E_BUSY from the moment a refresh is scheduled until its task ends.
HRESULT COPCEventSubscriptionCore::SetFilter(OPCTKEventFilter filter) {
  CWriteLock lock(m_StateLock);
  if (m_Refreshing) return OPC_E_BUSY;
  m_Filter = std::move(filter);
  return S_OK;
}

OPCTKEventFilter COPCEventSubscriptionCore::GetFilter() {
  CReadLock lock(m_StateLock);
  return m_Filter;
}

// Replaces the category's whole selection; an empty list stores an empty selection, which sends no
// attributes for that category.
HRESULT COPCEventSubscriptionCore::SelectReturnedAttributes(DWORD category,
                                                            std::vector<DWORD> attributeIds) {
  CWriteLock lock(m_StateLock);
  return TryAllocate([&] { m_ReturnedAttributes[category] = std::move(attributeIds); });
}

// A category never selected answers the same empty list as an empty selection.
std::vector<DWORD> COPCEventSubscriptionCore::GetReturnedAttributes(DWORD category) {
  CReadLock lock(m_StateLock);
  auto found = m_ReturnedAttributes.find(category);
  return found == m_ReturnedAttributes.end() ? std::vector<DWORD>{} : found->second;
}

// The connection must be a cookie among the current sinks, checked before the busy test, so an
// unknown cookie gives E_INVALIDARG even during a refresh. The flags are set after Schedule, which
// holds because the task reads them under m_StateLock, kept here until return; a failed Schedule
// leaves no refresh pending.
HRESULT COPCEventSubscriptionCore::Refresh(DWORD connection) {
  CWriteLock lock(m_StateLock);
  if (m_Closed || m_Point == nullptr) return E_FAIL;
  const auto sinks = m_Point->Sinks();
  if (!sinks || std::none_of(sinks->begin(), sinks->end(),
                             [&](const auto& c) { return c.cookie == connection; })) {
    return E_INVALIDARG;
  }
  if (m_Refreshing) return OPC_E_BUSY;
  DWORD handle = 0;
  if (!m_Scheduler->Schedule(&RefreshTaskRoutine, this, FILETIME{}, 0, &handle, GetUnknown())) {
    return E_OUTOFMEMORY;
  }
  m_Refreshing = true;
  m_RefreshCancelled = false;
  m_RefreshConnection = connection;
  return S_OK;
}

// Only flags the cancel; RunRefresh sees it before its next chunk, so a chunk already sending
// still goes out, and m_Refreshing stays set until the task ends.
HRESULT COPCEventSubscriptionCore::CancelRefresh(DWORD connection) {
  CWriteLock lock(m_StateLock);
  if (!m_Refreshing) return E_FAIL;
  if (connection != m_RefreshConnection) return E_INVALIDARG;
  m_RefreshCancelled = true;
  return S_OK;
}

HRESULT COPCEventSubscriptionCore::RefreshTaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCEventSubscription::RefreshTaskRoutine");
  return trace.Result(static_cast<COPCEventSubscriptionCore*>(context)->RunRefresh());
}

// Works on a snapshot of the filter, maximum size and connection and does not look at m_Active, so
// an inactive subscription is refreshed too. An alarm item contributes its current event only when
// CurrentEvent returns true and the event passes the filter.
HRESULT COPCEventSubscriptionCore::RunRefresh() {
  OPCTKEventFilter filter;
  DWORD maxSize = 0;
  DWORD connection = 0;
  {
    CReadLock lock(m_StateLock);
    filter = m_Filter;
    maxSize = m_MaxSize;
    connection = m_RefreshConnection;
  }
  std::vector<OPCTKEventRecord> events;
  HRESULT hr = TryAllocate([&] {
    for (const COPCAlarmItemPtr& item : m_Engine->Items()) {
      OPCTKEventRecord event;
      if (item->CurrentEvent(&event) && filter.Passes(event)) events.push_back(std::move(event));
    }
  });
  // The refresh ends with one call that carries the last-refresh flag, even when it is empty.
  size_t at = 0;
  while (SUCCEEDED(hr)) {
    {
      CReadLock lock(m_StateLock);
      if (m_RefreshCancelled) break;
    }
    // Example: 7 events with a maximum of 3 go as 3, 3 and 1, with the last-refresh flag on the
    // third; no events give one empty call with the flag set, since at and count are 0 and last is
    // true.
    const size_t count = std::min<size_t>(maxSize, events.size() - at);
    const bool last = at + count >= events.size();
    std::vector<OPCTKEventRecord> chunk;
    hr = TryAllocate([&] {
      chunk.assign(std::make_move_iterator(events.begin() + at),
                   std::make_move_iterator(events.begin() + at + count));
    });
    // A cancel or failed copy stops the loop without a last-refresh call; a send with no sinks
    // returns S_FALSE, which counts as success, so the loop goes on.
    if (FAILED(hr)) break;
    CWriteLock delivery(m_DeliveryLock);
    hr = SendLocked(chunk, TRUE, last ? TRUE : FALSE, connection);
    at += count;
    if (last) break;
  }
  // m_Refreshing is cleared on every path, after which SetFilter and Refresh are accepted again.
  CWriteLock lock(m_StateLock);
  m_Refreshing = false;
  return hr;
}

// Any NULL out-pointer is skipped.
void COPCEventSubscriptionCore::GetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize,
                                         OPCHANDLE* clientHandle) {
  CReadLock lock(m_StateLock);
  if (active != nullptr) *active = m_Active;
  if (bufferTime != nullptr) *bufferTime = m_BufferTime;
  if (maxSize != nullptr) *maxSize = m_MaxSize;
  if (clientHandle != nullptr) *clientHandle = m_ClientHandle;
}

// The client handle is set on every call. Active is normalized to TRUE or FALSE and the buffer
// time raised to kMinEventBufferTime; the send task is rescheduled only when one of them changed.
// A max size of 0 becomes kMaxEventBufferSize, others are capped at it.
HRESULT COPCEventSubscriptionCore::SetState(const BOOL* active, const DWORD* bufferTime,
                                            const DWORD* maxSize, OPCHANDLE clientHandle,
                                            DWORD* revisedBufferTime, DWORD* revisedMaxSize) {
  CWriteLock lock(m_StateLock);
  if (m_ClientHandle != clientHandle) m_ClientHandle = clientHandle;
  bool reschedule = false;
  if (active != nullptr) {
    const BOOL next = *active ? TRUE : FALSE;
    reschedule = next != m_Active;
    m_Active = next;
  }
  if (bufferTime != nullptr) {
    const DWORD next = std::max(*bufferTime, kMinEventBufferTime);
    reschedule = reschedule || next != m_BufferTime;
    m_BufferTime = next;
  }
  if (reschedule) UpdateSendTaskLocked();
  if (maxSize != nullptr) {
    const DWORD next = *maxSize == 0 ? kMaxEventBufferSize : std::min(*maxSize, kMaxEventBufferSize);
    HRESULT hr = S_OK;
    {
      CWriteLock buffer(m_BufferLock);
      // At most 1024 entries are reserved and the buffer is never shrunk; a smaller maximum takes
      // effect at the next OfferEvent, which sends the buffer once its size reaches the maximum.
      if (next > m_Buffer.capacity()) hr = TryAllocate([&] { m_Buffer.reserve(std::min<DWORD>(next, 1024)); });
    }
    // A failed reservation returns before the revised values are written, with the active state
    // and buffer time already applied and the maximum unchanged.
    if (FAILED(hr)) return hr;
    m_MaxSize = next;
  }
  *revisedBufferTime = m_BufferTime;
  *revisedMaxSize = m_MaxSize;
  // When both values were revised, OPC_S_INVALIDMAXSIZE is returned. Example: a requested max size
  // of 0 is revised to kMaxEventBufferSize, which differs from 0, so that status comes back.
  HRESULT hr = S_OK;
  if (bufferTime != nullptr && *revisedBufferTime != *bufferTime) hr = OPC_S_INVALIDBUFFERTIME;
  if (maxSize != nullptr && *revisedMaxSize != *maxSize) hr = OPC_S_INVALIDMAXSIZE;
  return hr;
}

// 0 turns keep-alive off and other values are raised to kMinEventKeepAlive; the task restarts on
// every call, even with an unchanged value.
HRESULT COPCEventSubscriptionCore::SetKeepAlive(DWORD keepAlive, DWORD* revised) {
  CWriteLock lock(m_StateLock);
  m_KeepAlive = keepAlive == 0 ? 0 : std::max(keepAlive, kMinEventKeepAlive);
  UpdateKeepAliveTaskLocked();
  *revised = m_KeepAlive;
  return m_KeepAlive != keepAlive ? OPC_S_INVALIDKEEPALIVETIME : S_OK;
}

DWORD COPCEventSubscriptionCore::GetKeepAlive() {
  CReadLock lock(m_StateLock);
  return m_KeepAlive;
}

// --- COPCEventSubscription ---

COPCEventSubscription::COPCEventSubscription() : m_Point(this) {}

// The core is closed first, so the engine stops offering events and the core drops its pointer to
// m_Point before the point closes.
COPCEventSubscription::~COPCEventSubscription() {
  if (m_Core) m_Core->Close();
  m_Point.Close();
}

// `server` is held by the subscription. On any failure m_Core is closed and reset; the interface
// methods use m_Core without a check, so they may be called only after this returned success.
HRESULT COPCEventSubscription::Initialize(IUnknown* server, COPCEventEngine* engine,
                                          COPCThreadScheduler* scheduler) {
  if (server == nullptr || engine == nullptr || scheduler == nullptr) return E_INVALIDARG;
  m_Server = server;
  HRESULT hr = CreateComObject(&m_Core, engine, scheduler, &m_Point);
  if (SUCCEEDED(hr)) hr = m_Core->Open();
  if (FAILED(hr)) {
    if (m_Core) m_Core->Close();
    m_Core.Reset();
  }
  return hr;
}

namespace {

// A list argument: NULL with a non-zero count is refused.
template <class T>
bool ListGiven(DWORD count, T* list) {
  return count == 0 || list != nullptr;
}

}  // namespace

HRESULT COPCEventSubscription::SetFilter(DWORD dwEventType, DWORD dwNumCategories,
                                         DWORD* pdwEventCategories, DWORD dwLowSeverity,
                                         DWORD dwHighSeverity, DWORD dwNumAreas,
                                         LPWSTR* pszAreaList, DWORD dwNumSources,
                                         LPWSTR* pszSourceList) {
  // The severity checks come first, in the order high above 1000, low of 0, low above high; then
  // each category must be known to FindEventCategory, then the area and source lists are checked.
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, SetFilter);
  if (dwHighSeverity > 1000) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetFilter: dwHighSeverity is greater than 1000");
    return trace.Result(E_INVALIDARG);
  }
  if (dwLowSeverity == 0) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetFilter: dwLowSeverity is 0");
    return trace.Result(E_INVALIDARG);
  }
  if (dwLowSeverity > dwHighSeverity) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetFilter: dwLowSeverity is greater than dwHighSeverity");
    return trace.Result(E_INVALIDARG);
  }
  if (!ListGiven(dwNumCategories, pdwEventCategories)) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetFilter: pdwEventCategories is NULL while "
                "dwNumCategories is not 0");
    return trace.Result(E_INVALIDARG);
  }
  for (DWORD i = 0; i < dwNumCategories; ++i) {
    if (FindEventCategory(pdwEventCategories[i]) == nullptr) {
      ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetFilter: invalid dwEventCategory");
      return trace.Result(E_INVALIDARG);
    }
  }
  if (!ListGiven(dwNumAreas, pszAreaList)) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetFilter: pszAreaList is NULL while dwNumAreas is not 0");
    return trace.Result(E_INVALIDARG);
  }
  if (!ListGiven(dwNumSources, pszSourceList)) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetFilter: pszSourceList is NULL while dwNumSources "
                "is not 0");
    return trace.Result(E_INVALIDARG);
  }
  OPCTKEventFilter filter;
  HRESULT hr = TryAllocate([&] {
    // Event type bits outside OPC_ALL_EVENTS are dropped without an error; area and source
    // patterns are copied as given.
    filter.eventTypes = dwEventType & OPC_ALL_EVENTS;
    filter.categories.assign(pdwEventCategories, pdwEventCategories + dwNumCategories);
    filter.lowSeverity = dwLowSeverity;
    filter.highSeverity = dwHighSeverity;
    for (DWORD i = 0; i < dwNumAreas; ++i) filter.areas.emplace_back(WideView(pszAreaList[i]));
    for (DWORD i = 0; i < dwNumSources; ++i) {
      filter.sources.emplace_back(WideView(pszSourceList[i]));
    }
  });
  if (FAILED(hr)) return trace.Result(hr);
  // The core refuses the new filter with OPC_E_BUSY during a refresh.
  return trace.Result(m_Core->SetFilter(std::move(filter)));
}

HRESULT COPCEventSubscription::GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories,
                                         DWORD** ppdwEventCategories, DWORD* pdwLowSeverity,
                                         DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                                         LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                                         LPWSTR** ppszSourceList) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, GetFilter);
  if (pdwEventType == nullptr || pdwNumCategories == nullptr || ppdwEventCategories == nullptr ||
      pdwLowSeverity == nullptr || pdwHighSeverity == nullptr || pdwNumAreas == nullptr ||
      ppszAreaList == nullptr || pdwNumSources == nullptr || ppszSourceList == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::GetFilter: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *ppdwEventCategories = nullptr;
  *ppszAreaList = nullptr;
  *ppszSourceList = nullptr;
  // One copy of the filter feeds all outputs, so the arrays match one consistent state.
  const OPCTKEventFilter filter = m_Core->GetFilter();
  DWORD* categories = TaskMemArray<DWORD>(filter.categories.size());
  LPWSTR* areas = TaskMemStrings(filter.areas);
  LPWSTR* sources = TaskMemStrings(filter.sources);
  // An empty list may come back NULL; only a needed array that failed to allocate frees all three
  // and gives E_OUTOFMEMORY, with the counts and severities left unwritten.
  if ((!filter.categories.empty() && categories == nullptr) ||
      (!filter.areas.empty() && areas == nullptr) ||
      (!filter.sources.empty() && sources == nullptr)) {
    CoTaskMemFree(categories);
    FreeTaskMemStrings(areas, filter.areas.size());
    FreeTaskMemStrings(sources, filter.sources.size());
    return trace.Result(E_OUTOFMEMORY);
  }
  std::copy(filter.categories.begin(), filter.categories.end(), categories);
  *pdwEventType = filter.eventTypes;
  *pdwNumCategories = static_cast<DWORD>(filter.categories.size());
  *ppdwEventCategories = categories;
  *pdwLowSeverity = filter.lowSeverity;
  *pdwHighSeverity = filter.highSeverity;
  *pdwNumAreas = static_cast<DWORD>(filter.areas.size());
  *ppszAreaList = areas;
  *pdwNumSources = static_cast<DWORD>(filter.sources.size());
  *ppszSourceList = sources;
  return trace.Result(S_OK);
}

HRESULT COPCEventSubscription::SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                                        DWORD* dwAttributeIDs) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, SelectReturnedAttributes);
  // The category is checked before the list pointer, so an unknown category wins over a NULL list;
  // one ID without an index in the category refuses the whole list with nothing stored.
  const COPCEventCategory* category = FindEventCategory(dwEventCategory);
  if (category == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SelectReturnedAttributes: invalid dwEventCategory");
    return trace.Result(E_INVALIDARG);
  }
  if (dwAttributeIDs == nullptr && dwCount != 0) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SelectReturnedAttributes: Unexpected NULL "
                "dwAttributeIDs");
    return trace.Result(E_INVALIDARG);
  }
  for (DWORD i = 0; i < dwCount; ++i) {
    if (category->AttributeIndex(dwAttributeIDs[i]) < 0) {
      ZV_TRACE(1, "IOPCEventSubscriptionMgt::SelectReturnedAttributes: At least one invalid "
                  "value in dwAttributeIDs");
      return trace.Result(E_INVALIDARG);
    }
  }
  std::vector<DWORD> ids;
  HRESULT hr = TryAllocate([&] { ids.assign(dwAttributeIDs, dwAttributeIDs + dwCount); });
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(m_Core->SelectReturnedAttributes(dwEventCategory, std::move(ids)));
}

HRESULT COPCEventSubscription::GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                                     DWORD** ppdwAttributeIDs) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, GetReturnedAttributes);
  if (pdwCount == nullptr || ppdwAttributeIDs == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::GetReturnedAttributes: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *pdwCount = 0;
  *ppdwAttributeIDs = nullptr;
  if (FindEventCategory(dwEventCategory) == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::GetReturnedAttributes: invalid dwEventCategory");
    return trace.Result(E_INVALIDARG);
  }
  const std::vector<DWORD> ids = m_Core->GetReturnedAttributes(dwEventCategory);
  // No selection answers S_OK with a count of 0 and a NULL array, without an allocation.
  if (ids.empty()) return trace.Result(S_OK);
  DWORD* out = TaskMemArray<DWORD>(ids.size());
  if (out == nullptr) return trace.Result(E_OUTOFMEMORY);
  std::copy(ids.begin(), ids.end(), out);
  *pdwCount = static_cast<DWORD>(ids.size());
  *ppdwAttributeIDs = out;
  return trace.Result(S_OK);
}

HRESULT COPCEventSubscription::Refresh(DWORD dwConnection) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, Refresh);
  // All checks are the core's: a closed subscription gives E_FAIL, an unknown connection
  // E_INVALIDARG, a refresh under way OPC_E_BUSY.
  return trace.Result(m_Core->Refresh(dwConnection));
}

HRESULT COPCEventSubscription::CancelRefresh(DWORD dwConnection) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, CancelRefresh);
  return trace.Result(m_Core->CancelRefresh(dwConnection));
}

HRESULT COPCEventSubscription::GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                        OPCHANDLE* phClientSubscription) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, GetState);
  // All four out-pointers are required here, though the core would skip NULL ones.
  if (pbActive == nullptr || pdwBufferTime == nullptr || pdwMaxSize == nullptr ||
      phClientSubscription == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::GetState: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  m_Core->GetState(pbActive, pdwBufferTime, pdwMaxSize, phClientSubscription);
  return trace.Result(S_OK);
}

HRESULT COPCEventSubscription::SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                        OPCHANDLE hClientSubscription,
                                        DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt, SetState);
  // The three inputs may be NULL to leave that setting unchanged; only the revised outputs are
  // required.
  if (pdwRevisedBufferTime == nullptr || pdwRevisedMaxSize == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt::SetState: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  return trace.Result(m_Core->SetState(pbActive, pdwBufferTime, pdwMaxSize, hClientSubscription,
                                       pdwRevisedBufferTime, pdwRevisedMaxSize));
}

HRESULT COPCEventSubscription::SetKeepAlive(DWORD dwKeepAliveTime,
                                            DWORD* pdwRevisedKeepAliveTime) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt2, SetKeepAlive);
  if (pdwRevisedKeepAliveTime == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt2::SetKeepAlive: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  return trace.Result(m_Core->SetKeepAlive(dwKeepAliveTime, pdwRevisedKeepAliveTime));
}

HRESULT COPCEventSubscription::GetKeepAlive(DWORD* pdwKeepAliveTime) {
  ZV_SUBSCRIPTION_CALL(trace, IOPCEventSubscriptionMgt2, GetKeepAlive);
  if (pdwKeepAliveTime == nullptr) {
    ZV_TRACE(1, "IOPCEventSubscriptionMgt2::GetKeepAlive: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *pdwKeepAliveTime = m_Core->GetKeepAlive();
  return trace.Result(S_OK);
}

HRESULT COPCEventSubscription::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  ZV_SUBSCRIPTION_CALL(trace, IConnectionPointContainer, EnumConnectionPoints);
  // A NULL out-pointer answers E_POINTER here, not E_INVALIDARG.
  if (ppEnum == nullptr) return trace.Result(E_POINTER);
  *ppEnum = nullptr;
  std::vector<ComPtr<IConnectionPoint>> points;
  // The enumerator lists the one point, the IOPCEventSink point.
  HRESULT hr = TryAllocate([&] { points.emplace_back(&m_Point); });
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(MakeEnumerator<COPCEnumConnectionPoints>(std::move(points), ppEnum));
}

HRESULT COPCEventSubscription::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  ZV_SUBSCRIPTION_CALL(trace, IConnectionPointContainer, FindConnectionPoint);
  if (ppCP == nullptr) return trace.Result(E_POINTER);
  *ppCP = nullptr;
  // Only IID_IOPCEventSink has a connection point.
  if (riid != IID_IOPCEventSink) return trace.Result(CONNECT_E_NOCONNECTION);
  // The caller receives a counted reference to the member point.
  m_Point.AddRef();
  *ppCP = &m_Point;
  return trace.Result(S_OK);
}
