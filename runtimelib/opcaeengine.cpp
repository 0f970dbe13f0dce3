/*
 * Keeps alarm items in step with the data items that carry limit or digital alarm definitions, and
 * fans events out to subscribers. Start creates an internal server with two groups whose data
 * changes reach OnItemValue through a private sink. Follow, run by Start and Update, diffs the
 * wanted items against m_Items and removes or adds group items. Stop swaps everything out and
 * tears the groups down. Evaluation and publishing run with no engine lock held: items, format and
 * subscriber lists are copied under a lock first.
 */
#include "runtimelib/opcaeengine.h"

#include <algorithm>
#include <new>
#include <set>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcae.h"
#include "runtimelib/opcaecategory.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcmemorynode.h"
#include "runtimelib/opcscanner.h"

namespace {

// The alarm groups' call-back: hands every record to the engine.
class COPCAlarmGroupSink : public ComObject<IOPCDataCallback> {
 public:
  explicit COPCAlarmGroupSink(COPCEventEngine* engine) : m_Engine(engine) {}

  // Forwards each of the dwCount records in order; the other callbacks accept and ignore their
  // results, so reads, writes and cancels on the alarm groups make no events.
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount,
                       OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                       FILETIME* pftTimeStamps, HRESULT* pErrors) override {
    for (DWORD i = 0; i < dwCount; ++i) {
      m_Engine->OnItemValue(phClientItems[i], pvValues[i], pwQualities[i], pErrors[i],
                            pftTimeStamps[i]);
    }
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

 private:
  COPCEventEngine* const m_Engine;  // the engine removes the groups before it goes
};

}  // namespace

COPCEventEngine::COPCEventEngine() = default;

COPCEventEngine::~COPCEventEngine() { Stop(); }

bool COPCEventEngine::IsStarted() {
  CReadLock lock(m_Lock);
  return m_Started;
}

HRESULT COPCEventEngine::MakeGroup(COPCInternalServer* server, const char16_t* name,
                                   Group* group) {
  DWORD revised = 0;
  // Creates the group active; the revised update rate is not used. On success group->items holds
  // the IOPCItemMgt that the later steps query for the connection point.
  HRESULT hr = server->AddGroup(name, TRUE, 0, 0, nullptr, nullptr, LOCALE_SYSTEM_DEFAULT,
                                &group->serverHandle, &revised, IID_IOPCItemMgt,
                                reinterpret_cast<LPUNKNOWN*>(group->items.ReleaseAndGetAddressOf()));
  ComPtr<COPCGroup> created;
  if (SUCCEEDED(hr)) hr = server->GetGroup(group->serverHandle, &created);
  if (SUCCEEDED(hr)) hr = created->SetServiceKind(TRUE, FALSE);
  ComPtr<IConnectionPointContainer> container;
  if (SUCCEEDED(hr)) {
    hr = group->items->QueryInterface(IID_IConnectionPointContainer,
                                      container.ReleaseAndGetVoidAddressOf());
  }
  if (SUCCEEDED(hr)) {
    hr = container->FindConnectionPoint(IID_IOPCDataCallback,
                                        group->point.ReleaseAndGetAddressOf());
  }
  ComPtr<IOPCDataCallback> sink;
  {
    CReadLock lock(m_Lock);
    sink = m_Sink;
  }
  if (SUCCEEDED(hr)) hr = group->point->Advise(sink.Get(), &group->cookie);
  // A failing step after AddGroup is undone: the references are dropped and the server removes the
  // group. When AddGroup itself failed there is nothing to undo.
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "Cannot make the alarm group \"%s\"", WideToUtf8(name).c_str());
    if (group->items) {
      group->items.Reset();
      group->point.Reset();
      (void)server->RemoveGroup(group->serverHandle, TRUE);
    }
  }
  return hr;
}

// The whole start holds m_WorkLock, so it cannot interleave with Update or Stop; a second Start
// while started returns S_FALSE and changes nothing.
HRESULT COPCEventEngine::Start(IOPCTKComponent* component) {
  if (component == nullptr) return E_INVALIDARG;
  CWriteLock work(m_WorkLock);
  {
    CReadLock lock(m_Lock);
    if (m_Started) return S_FALSE;
  }
  ComPtr<IOPCTKScanner> scanner;
  HRESULT hr = component->GetScanner(scanner.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr) && !scanner) hr = E_FAIL;
  OPCTKDASettings settings;
  WString format;
  (void)component->GetRegistryDWORD(u"MinUpdateRate", &settings.minUpdateRate);
  (void)component->GetRegistryDWORD(u"DefaultUpdateRate", &settings.defaultUpdateRate);
  (void)component->GetDefaultAlarmMessageFormat(&format);
  ComPtr<COPCInternalServer> server;
  if (SUCCEEDED(hr)) hr = CreateComObject(&server);
  if (SUCCEEDED(hr)) hr = server->Initialize(scanner.Get(), settings);
  ComPtr<COPCAlarmGroupSink> sink;
  if (SUCCEEDED(hr)) hr = CreateComObject(&sink, this);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "The alarm groups could not start");
    return hr;
  }
  {
    // State is published, with m_Started set, before the groups exist, because MakeGroup reads
    // m_Sink and FindWanted reads m_Server and m_Scanner through m_Lock; a later failure is undone
    // by Stop.
    CWriteLock lock(m_Lock);
    m_Server = server;
    m_Scanner = scanner;
    m_Sink = sink;
    m_MessageFormat = std::move(format);
    m_Started = true;
  }
  for (int kind : {kLimit, kDigital}) {
    Group group;
    hr = MakeGroup(server.Get(), kind == kLimit ? kLimitAlarmGroupName : kDigitalAlarmGroupName,
                   &group);
    if (FAILED(hr)) break;
    CWriteLock lock(m_Lock);
    m_Groups[kind] = std::move(group);
  }
  if (SUCCEEDED(hr)) hr = Follow();
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "The alarm groups could not start");
    Stop();  // the work lock is re-entrant
    return hr;
  }
  return S_OK;
}

HRESULT COPCEventEngine::Update() {
  CWriteLock work(m_WorkLock);
  {
    CReadLock lock(m_Lock);
    if (!m_Started) return S_FALSE;
  }
  const HRESULT hr = Follow();
  if (FAILED(hr)) ZV_TRACE_HR(0, hr, "The alarm groups could not follow the configuration");
  return hr;
}

// Unadvises only connections that got a cookie and drops the group's references, then has the
// server remove all its groups at once; a null server skips that last step.
void COPCEventEngine::RemoveGroups(COPCInternalServer* server, Group (&groups)[2]) {
  for (Group& group : groups) {
    if (group.point && group.cookie != 0) (void)group.point->Unadvise(group.cookie);
    group.point.Reset();
    group.items.Reset();
  }
  if (server != nullptr) server->RemoveAllGroups();
}

// Moves the server, groups and maps out under m_Lock, then tears down with only m_WorkLock held;
// callbacks arriving meanwhile find no handle in the emptied m_ByHandle and return. Calling it
// again finds nothing to remove.
void COPCEventEngine::Stop() {
  CWriteLock work(m_WorkLock);
  ComPtr<COPCInternalServer> server;
  Group groups[2];
  std::map<Key, Entry> items;
  std::map<OPCHANDLE, COPCAlarmItemPtr> byHandle;
  {
    CWriteLock lock(m_Lock);
    m_Started = false;
    server.Swap(m_Server);
    for (int i = 0; i < 2; ++i) groups[i] = std::move(m_Groups[i]);
    items.swap(m_Items);
    byHandle.swap(m_ByHandle);
    m_Scanner.Reset();
  }
  RemoveGroups(server.Get(), groups);
}

// Browses every item ID flat from the root and records one definition per kind, so one data item
// can yield both a limit and a digital key. IDs that do not resolve, give an empty path or end in
// a node that is not a memory data item are skipped.
HRESULT COPCEventEngine::FindWanted(std::map<Key, ComPtr<IUnknown>>* wanted) {
  ComPtr<COPCInternalServer> server;
  ComPtr<IOPCTKScanner> scanner;
  {
    CReadLock lock(m_Lock);
    server = m_Server;
    scanner = m_Scanner;
  }
  if (!server || !scanner) return E_FAIL;
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = server->AddressSpace(&addressSpace);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKMemoryAS> memory;
  hr = addressSpace.As(&memory);
  if (FAILED(hr)) return hr;
  try {
    COPCBranchPos root;
    hr = addressSpace->GetRootPosition(&root);
    std::vector<WString> itemIDs;
    if (SUCCEEDED(hr)) {
      hr = addressSpace->BrowseItemIDs(root, OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0, &itemIDs);
    }
    if (FAILED(hr)) return hr;
    for (const WString& itemID : itemIDs) {
      COPCPosition::Path path;
      if (FAILED(memory->ResolvePath(itemID, &path)) || path.empty()) continue;
      ComPtr<IOPCTKMemoryDataItem> dataItem;
      if (FAILED(path.back()->QueryInterface(IOPCTKMemoryDataItem::kIID,
                                             dataItem.ReleaseAndGetVoidAddressOf()))) {
        continue;
      }
      ComPtr<IUnknown> definition;
      if (SUCCEEDED(dataItem->GetLimitAlarmDefinition(definition.ReleaseAndGetAddressOf())) &&
          definition) {
        (*wanted)[{itemID, kLimit}] = definition;
      }
      // ReleaseAndGetAddressOf drops the limit definition already copied into wanted, so a null
      // digital answer is never taken for the limit one.
      if (SUCCEEDED(dataItem->GetDigitalAlarmDefinition(definition.ReleaseAndGetAddressOf())) &&
          definition) {
        (*wanted)[{itemID, kDigital}] = definition;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Works on snapshots taken under m_Lock and changes the maps in short locked steps, so RemoveItems
// and AddItems run without m_Lock and OnItemValue, which takes it, is not held up by them.
HRESULT COPCEventEngine::Follow() {
  std::map<Key, ComPtr<IUnknown>> wanted;
  HRESULT hr = FindWanted(&wanted);
  if (FAILED(hr)) return hr;
  try {
    ComPtr<IOPCItemMgt> groups[2];
    std::map<Key, Entry> current;
    {
      CReadLock lock(m_Lock);
      for (int kind : {kLimit, kDigital}) groups[kind] = m_Groups[kind].items;
      current = m_Items;
    }
    // Items whose data item left, or whose definition is another one now, go.
    std::vector<OPCHANDLE> leaving[2];
    for (const auto& [key, entry] : current) {
      auto found = wanted.find(key);
      // Definitions are compared by pointer identity: a data item with a new definition object
      // leaves here and is added again below with it, under a new client handle.
      if (found == wanted.end() || found->second.Get() != entry.item->Definition()) {
        leaving[key.second].push_back(entry.serverHandle);
        // The handle is unmapped before RemoveItems, so a callback racing the removal finds
        // nothing and is dropped.
        CWriteLock lock(m_Lock);
        m_ByHandle.erase(entry.clientHandle);
        m_Items.erase(key);
      }
    }
    for (int kind : {kLimit, kDigital}) {
      if (leaving[kind].empty() || !groups[kind]) continue;
      HRESULT* errors = nullptr;
      (void)groups[kind]->RemoveItems(static_cast<DWORD>(leaving[kind].size()),
                                      leaving[kind].data(), &errors);
      CoTaskMemFree(errors);
    }
    // New ones come: registered before they are added, for the first data change.
    std::vector<std::pair<Key, Entry>> joining[2];
    for (const auto& [key, definition] : wanted) {
      {
        CReadLock lock(m_Lock);
        // Keys that stay with the same definition keep their existing item and its condition
        // state.
        if (m_Items.contains(key)) continue;
      }
      COPCAlarmItemPtr item;
      if (key.second == kLimit) {
        ComPtr<IOPCTKLimitAlarmDefinition> limit;
        if (FAILED(definition.As(&limit))) continue;
        item = std::make_shared<COPCLimitAlarmItem>(key.first, limit.Get());
      } else {
        ComPtr<IOPCTKDigitalAlarmDefinition> digital;
        if (FAILED(definition.As(&digital))) continue;
        item = std::make_shared<COPCDigitalAlarmItem>(key.first, digital.Get());
      }
      Entry entry;
      entry.item = item;
      {
        CWriteLock lock(m_Lock);
        // Handles count up from 1, so 0, the Entry default, never names an item.
        entry.clientHandle = ++m_LastHandle;
        m_ByHandle[entry.clientHandle] = item;
      }
      joining[key.second].emplace_back(key, std::move(entry));
    }
    for (int kind : {kLimit, kDigital}) {
      auto& list = joining[kind];
      if (list.empty()) continue;
      std::vector<OPCITEMDEF> definitions(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        definitions[i] = OPCITEMDEF{};
        definitions[i].szAccessPath = const_cast<LPWSTR>(u"");
        definitions[i].szItemID = const_cast<LPWSTR>(list[i].first.first.c_str());
        definitions[i].bActive = TRUE;
        definitions[i].hClient = list[i].second.clientHandle;
      }
      OPCITEMRESULT* results = nullptr;
      HRESULT* errors = nullptr;
      hr = groups[kind] ? groups[kind]->AddItems(static_cast<DWORD>(definitions.size()),
                                                 definitions.data(), &results, &errors)
                        : E_FAIL;
      CWriteLock lock(m_Lock);
      for (size_t i = 0; i < list.size(); ++i) {
        // errors is read only when the call succeeded. Each item that failed is unmapped so no
        // stray handle stays in m_ByHandle; only accepted items enter m_Items, with the server
        // handle needed later to remove them.
        if (SUCCEEDED(hr) && SUCCEEDED(errors[i])) {
          list[i].second.serverHandle = results[i].hServer;
          m_Items[list[i].first] = list[i].second;
        } else {
          m_ByHandle.erase(list[i].second.clientHandle);
          ZV_TRACE_HR(1, SUCCEEDED(hr) ? errors[i] : hr, "No alarm item for \"%s\"",
                      WideToUtf8(list[i].first.first).c_str());
        }
      }
      CoTaskMemFree(results);
      CoTaskMemFree(errors);
      if (FAILED(hr)) return hr;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

size_t COPCEventEngine::GroupItemCount(WStringView groupName) {
  // Any name other than the limit group's counts digital items; only items the server accepted are
  // counted.
  const int kind = groupName == kLimitAlarmGroupName ? kLimit : kDigital;
  CReadLock lock(m_Lock);
  return static_cast<size_t>(std::count_if(m_Items.begin(), m_Items.end(),
                                           [&](const auto& e) { return e.first.second == kind; }));
}

// Runs on the scheduler's threads. The item and a copy of the format are taken under m_Lock, then
// Evaluate and Publish run with no engine lock; an unknown handle, such as one of a removed item,
// ends the call, and a failed publish is dropped.
void COPCEventEngine::OnItemValue(OPCHANDLE clientHandle, const VARIANT& value, WORD quality,
                                  HRESULT error, const FILETIME& time) {
  COPCAlarmItemPtr item;
  WString format;
  {
    CReadLock lock(m_Lock);
    auto found = m_ByHandle.find(clientHandle);
    if (found == m_ByHandle.end()) return;
    item = found->second;
    format = m_MessageFormat;
  }
  OPCTKEventRecord event;
  if (item->Evaluate(value, quality, error, time, format, &event)) (void)Publish(event);
}

// --- Subscriptions ---

HRESULT COPCEventEngine::AddSubscriber(IOPCTKEventSubscriber* subscriber) {
  if (subscriber == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_SubscriberLock);
  // Duplicates are not checked, so a subscriber registered twice is offered each event twice.
  return TryAllocate([&] { m_Subscribers.emplace_back(subscriber); });
}

void COPCEventEngine::RemoveSubscriber(IOPCTKEventSubscriber* subscriber) {
  ComPtr<IOPCTKEventSubscriber> removed;  // released after the lock
  CWriteLock lock(m_SubscriberLock);
  auto found = std::find_if(m_Subscribers.begin(), m_Subscribers.end(),
                            [&](const auto& s) { return s.Get() == subscriber; });
  if (found == m_Subscribers.end()) return;
  removed = std::move(*found);
  m_Subscribers.erase(found);
}

// Copies the list under the lock and offers outside it, so a subscriber removed after the copy
// still receives this event. m_LastEventTime is stamped even with no subscribers, hence the write
// lock.
HRESULT COPCEventEngine::Publish(const OPCTKEventRecord& event) {
  std::vector<ComPtr<IOPCTKEventSubscriber>> subscribers;
  {
    CWriteLock lock(m_SubscriberLock);
    HRESULT hr = TryAllocate([&] { subscribers = m_Subscribers; });
    if (FAILED(hr)) return hr;
    (void)CoFileTimeNow(&m_LastEventTime);
  }
  HRESULT result = S_OK;
  // Every subscriber is offered the event even after one fails; S_FALSE from one that declines is
  // not a failure.
  for (const auto& subscriber : subscribers) {
    if (FAILED(subscriber->OfferEvent(event))) result = E_FAIL;
  }
  return result;
}

// Validation comes before IsStarted, so a bad event is E_INVALIDARG even when stopped; the type
// must also equal the category's own, so a simple event on Limit is rejected.
HRESULT COPCEventEngine::PublishEvent(const OPCTKEvent& event) {
  if (event.eventType != OPC_SIMPLE_EVENT && event.eventType != OPC_TRACKING_EVENT &&
      event.eventType != OPC_CONDITION_EVENT) {
    return E_INVALIDARG;
  }
  const COPCEventCategory* category = FindEventCategory(event.category);
  if (category == nullptr || category->eventType != event.eventType) return E_INVALIDARG;
  if (!IsStarted()) return S_FALSE;
  OPCTKEventRecord record;
  HRESULT hr = TryAllocate([&] {
    record.eventType = event.eventType;
    record.category = event.category;
    // Severity is clamped into 1..1000: 0 becomes 1 and 5000 becomes 1000.
    record.severity = std::clamp<DWORD>(event.severity, 1, 1000);
    record.source = event.source;
    record.message = event.message;
    record.time = event.time;
    record.actor = event.actor;
    // One slot per category attribute, in the category's order; the values are left default.
    record.attributes.resize(category->attributes.size());
  });
  if (FAILED(hr)) return hr;
  return Publish(record);
}

FILETIME COPCEventEngine::LastEventTime() {
  CReadLock lock(m_SubscriberLock);
  return m_LastEventTime;
}

// --- Conditions ---

std::vector<COPCAlarmItemPtr> COPCEventEngine::Items() {
  std::vector<COPCAlarmItemPtr> items;
  CReadLock lock(m_Lock);
  for (const auto& [key, entry] : m_Items) items.push_back(entry.item);
  return items;
}

COPCAlarmItemPtr COPCEventEngine::FindItem(WStringView source, WStringView conditionName) {
  CReadLock lock(m_Lock);
  for (const auto& [key, entry] : m_Items) {
    if (key.first == source && entry.item->ConditionName() == conditionName) return entry.item;
  }
  return nullptr;
}

std::vector<COPCAlarmItemPtr> COPCEventEngine::ItemsOfSource(WStringView source) {
  std::vector<COPCAlarmItemPtr> items;
  CReadLock lock(m_Lock);
  for (const auto& [key, entry] : m_Items) {
    if (key.first == source) items.push_back(entry.item);
  }
  return items;
}

bool COPCEventEngine::SourceInArea(WStringView source, WStringView area) {
  return !area.empty() && source.size() > area.size() + 1 && source.starts_with(area) &&
         source[area.size()] == u'.';
}

std::vector<COPCAlarmItemPtr> COPCEventEngine::ItemsOfArea(WStringView area) {
  std::vector<COPCAlarmItemPtr> items;
  CReadLock lock(m_Lock);
  for (const auto& [key, entry] : m_Items) {
    if (SourceInArea(key.first, area)) items.push_back(entry.item);
  }
  return items;
}

std::vector<WString> COPCEventEngine::Areas() {
  std::set<WString> areas;
  {
    CReadLock lock(m_Lock);
    for (const auto& [key, entry] : m_Items) {
      const WString& source = key.first;
      // Each dot ends one area, so source P1.D1.T yields P1 and P1.D1; the set sorts them and
      // removes duplicates across sources.
      for (size_t dot = source.find(u'.'); dot != WString::npos; dot = source.find(u'.', dot + 1)) {
        areas.insert(source.substr(0, dot));
      }
    }
  }
  return {areas.begin(), areas.end()};
}

bool COPCEventEngine::IsArea(WStringView area) {
  CReadLock lock(m_Lock);
  for (const auto& [key, entry] : m_Items) {
    if (SourceInArea(key.first, area)) return true;
  }
  return false;
}

HRESULT COPCEventEngine::SetEnabled(const std::vector<COPCAlarmItemPtr>& items, BOOL enabled) {
  // One timestamp serves every item of the call; an item publishes only when its SetEnabled
  // returns true, and the remaining items are still handled after a publish fails.
  FILETIME now{};
  (void)CoFileTimeNow(&now);
  WString format;
  {
    CReadLock lock(m_Lock);
    format = m_MessageFormat;
  }
  HRESULT result = S_OK;
  for (const COPCAlarmItemPtr& item : items) {
    OPCTKEventRecord event;
    if (item->SetEnabled(enabled, now, format, &event) && FAILED(Publish(event))) result = E_FAIL;
  }
  return result;
}
