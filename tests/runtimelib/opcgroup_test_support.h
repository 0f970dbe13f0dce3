// What the group tests need around COPCGroup: the group's owner (a small server object of the
// tests' own, implementing IOPCTKServer over a real scanner and address space), a client's
// IOPCDataCallback sink that records what it is sent and can run the test's code inside the
// call-back, helpers that call the OPC interfaces as a client does and free what they hand out,
// and a memory tree whose data items read and write a test device. Free of the test framework.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcconversions.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcmemorytag.h"
#include "runtimelib/opcserver.h"
#include "tests/runtimelib/engine_test_support.h"

namespace grouptest {

using Clock = std::chrono::steady_clock;

// --- The owner ---

// A server object for groups: AddGroup as the server does it (generated names "$Group_%d",
// OPC_E_DUPLICATENAME, the deadband check, OPC_S_UNSUPPORTEDRATE), RemoveGroup with
// OPC_S_INUSE, renames, and the item and device services of the scanner it is given.
class TestServer : public ComObject<IOPCTKServer> {
 public:
  explicit TestServer(IOPCTKScanner* scanner) : m_Scanner(scanner) {}

  OPCTKDASettings settings;  // set before groups are added

  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                   OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                   LPUNKNOWN* ppUnk) override {
    if (phServerGroup != nullptr) *phServerGroup = 0;
    if (ppUnk != nullptr) *ppUnk = nullptr;
    if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = 0;
    if (phServerGroup == nullptr || ppUnk == nullptr) return E_INVALIDARG;
    std::lock_guard lock(m_Mutex);
    if (pPercentDeadband != nullptr && !(*pPercentDeadband >= 0.0f && *pPercentDeadband <= 100.0f)) {
      return E_INVALIDARG;
    }
    WString name(WideView(szName));
    if (name.empty()) {
      for (LONG n = m_NameCounter;; ++n) {
        const std::string digits = std::to_string(n);
        name = u"$Group_" + WString(digits.begin(), digits.end());
        if (m_Names.count(name) == 0) break;
      }
      ++m_NameCounter;
    } else if (m_Names.count(name) != 0) {
      return OPC_E_DUPLICATENAME;
    }
    ComPtr<COPCGroup> group;
    HRESULT hr = CreateComObject(&group);
    if (FAILED(hr)) return hr;
    DWORD revised = 0;
    hr = group->Initialize(this, name, bActive, dwRequestedUpdateRate, hClientGroup,
                           pTimeBias != nullptr ? *pTimeBias : 0,
                           pPercentDeadband != nullptr ? *pPercentDeadband : 0.0f, dwLCID,
                           &revised);
    if (FAILED(hr)) return hr;
    const OPCHANDLE handle = ++m_LastGroupHandle;
    group->SetServerHandle(handle);
    m_Names[name] = handle;
    m_Groups[handle] = group;
    if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = revised;
    hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) {
      m_Names.erase(name);
      m_Groups.erase(handle);
      (void)group->Delete();
      return hr;
    }
    *phServerGroup = handle;
    return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
  }

  HRESULT RenameGroup(OPCHANDLE hServerGroup, LPCWSTR szName) override {
    std::lock_guard lock(m_Mutex);
    const WString name(WideView(szName));
    auto group = m_Groups.find(hServerGroup);
    if (group == m_Groups.end()) return OPC_E_INVALIDHANDLE;
    auto taken = m_Names.find(name);
    if (taken != m_Names.end()) return taken->second == hServerGroup ? S_OK : OPC_E_DUPLICATENAME;
    std::erase_if(m_Names, [&](const auto& entry) { return entry.second == hServerGroup; });
    m_Names[name] = hServerGroup;
    return S_OK;
  }

  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
    ComPtr<COPCGroup> group;
    {
      std::lock_guard lock(m_Mutex);
      auto found = m_Groups.find(hServerGroup);
      if (found == m_Groups.end()) return OPC_E_INVALIDHANDLE;
      group = std::move(found->second);
      m_Groups.erase(found);
      std::erase_if(m_Names, [&](const auto& entry) { return entry.second == hServerGroup; });
      (void)group->Delete();
    }
    const ULONG remaining = group.Detach()->Release();
    return !bForce && remaining > 0 ? OPC_S_INUSE : S_OK;
  }

  HRESULT AddPublicGroup(const COPCPublicGroupDefinition& definition) override {
    std::lock_guard lock(m_Mutex);
    m_PublicGroups.push_back(definition);
    return S_OK;
  }

  HRESULT ResolveItemID(LPCWSTR szItemID, LPCWSTR szAccessPath, IOPCTKTag** tag,
                        DWORD* propertyId) override {
    *tag = nullptr;
    ComPtr<IOPCTKAddressSpace> addressSpace;
    ComPtr<IOPCTKAddressSpace2> items;
    HRESULT hr = m_Scanner->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr)) hr = addressSpace.As(&items);
    if (FAILED(hr)) return hr;
    // The memory address space's lookup and the scanner's tag request let std::bad_alloc out.
    try {
      WString tagItemID;
      hr = items->LookupItem(WideView(szItemID), &tagItemID, propertyId);
      if (FAILED(hr)) return hr;
      return m_Scanner->RequestTag(tagItemID, WideView(szAccessPath), tag);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT ReleaseTag(IOPCTKTag* tag) override { return m_Scanner->ReleaseTag(tag); }

  HRESULT ReadDevice(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds,
                     VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                     HRESULT* errors) override {
    ++deviceReads;
    lastReadPairs = count;
    return m_Scanner->Read(count, tags, propertyIds, values, qualities, timeStamps, errors);
  }
  HRESULT WriteDevice(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                      const WORD* qualities, const FILETIME* timeStamps,
                      HRESULT* errors) override {
    return m_Scanner->WriteVQT(count, tags, values, qualities, timeStamps, errors);
  }

  HRESULT GetScanner(IOPCTKScanner** scanner) override { return m_Scanner.CopyTo(scanner); }
  HRESULT GetDASettings(OPCTKDASettings* out) override {
    *out = settings;
    return S_OK;
  }

  HRESULT CountCall(const char* counterName) override {
    std::lock_guard lock(m_CounterMutex);
    try {
      ++m_Calls[counterName];
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;  // the call goes uncounted
    }
    return S_OK;
  }
  HRESULT CountAddedItems(DWORD requested, DWORD added, DWORD failed) override {
    std::lock_guard lock(m_CounterMutex);
    itemsRequested += requested;
    itemsAdded += added;
    itemsFailed += failed;
    return S_OK;
  }
  HRESULT SetLastUpdateTime(const FILETIME& time) override {
    std::lock_guard lock(m_CounterMutex);
    m_LastUpdateTime = time;
    return S_OK;
  }

  // --- For the tests ---
  std::atomic<int> deviceReads{0};         // calls of ReadDevice
  std::atomic<DWORD> lastReadPairs{0};     // the (tag, property) pairs the last one read
  DWORD itemsRequested = 0, itemsAdded = 0, itemsFailed = 0;  // under the counter mutex

  long Calls(const std::string& counterName) {
    std::lock_guard lock(m_CounterMutex);
    auto found = m_Calls.find(counterName);
    return found == m_Calls.end() ? 0 : found->second;
  }
  FILETIME LastUpdateTime() {
    std::lock_guard lock(m_CounterMutex);
    return m_LastUpdateTime;
  }
  std::vector<COPCPublicGroupDefinition> PublicGroups() {
    std::lock_guard lock(m_Mutex);
    return m_PublicGroups;
  }
  size_t GroupCount() {
    std::lock_guard lock(m_Mutex);
    return m_Groups.size();
  }
  std::vector<WString> GroupNames() {
    std::lock_guard lock(m_Mutex);
    std::vector<WString> names;
    for (const auto& [name, handle] : m_Names) names.push_back(name);
    return names;
  }
  // Deletes every group (the end of a test).
  void RemoveAll() {
    std::map<OPCHANDLE, ComPtr<COPCGroup>> groups;
    {
      std::lock_guard lock(m_Mutex);
      groups.swap(m_Groups);
      m_Names.clear();
    }
    for (auto& [handle, group] : groups) (void)group->Delete();
  }

 private:
  ComPtr<IOPCTKScanner> m_Scanner;
  std::recursive_mutex m_Mutex;  // the server lock: groups call back into the server under it
  std::map<WString, OPCHANDLE> m_Names;
  std::map<OPCHANDLE, ComPtr<COPCGroup>> m_Groups;
  LONG m_NameCounter = 1;
  OPCHANDLE m_LastGroupHandle = 0;
  std::vector<COPCPublicGroupDefinition> m_PublicGroups;
  std::mutex m_CounterMutex;
  std::map<std::string, long> m_Calls;
  FILETIME m_LastUpdateTime{};
};

// --- The client's call-back ---

struct Record {
  OPCHANDLE hClient = 0;
  ComVariant value;
  WORD quality = 0;
  FILETIME timeStamp{};
  HRESULT error = S_OK;
};

struct Callback {
  DWORD transactionId = 0;
  OPCHANDLE hGroup = 0;
  HRESULT masterQuality = S_OK;
  HRESULT masterError = S_OK;
  std::vector<Record> records;
  Clock::time_point entered;
  std::thread::id thread;

  const Record* Find(OPCHANDLE hClient) const {
    for (const Record& record : records) {
      if (record.hClient == hClient) return &record;
    }
    return nullptr;
  }
};

inline Record CopyRecord(const Record& record) {
  Record copy;
  copy.hClient = record.hClient;
  (void)copy.value.CopyFrom(record.value.Get());
  copy.quality = record.quality;
  copy.timeStamp = record.timeStamp;
  copy.error = record.error;
  return copy;
}

inline Callback CopyCallback(const Callback& callback) {
  Callback copy;
  copy.transactionId = callback.transactionId;
  copy.hGroup = callback.hGroup;
  copy.masterQuality = callback.masterQuality;
  copy.masterError = callback.masterError;
  for (const Record& record : callback.records) copy.records.push_back(CopyRecord(record));
  copy.entered = callback.entered;
  copy.thread = callback.thread;
  return copy;
}

class TestSink : public ComObject<IOPCDataCallback> {
 public:
  // Runs inside OnDataChange, after the call-back was recorded, with its index. Set it before
  // the sink is advised.
  std::function<void(const Callback&, size_t index)> inside;

  HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                       HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                       VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                       HRESULT* pErrors) override {
    Callback callback;
    callback.entered = Clock::now();
    callback.thread = std::this_thread::get_id();
    callback.transactionId = dwTransid;
    callback.hGroup = hGroup;
    callback.masterQuality = hrMasterquality;
    callback.masterError = hrMastererror;
    for (DWORD i = 0; i < dwCount; ++i) {
      Record record;
      record.hClient = phClientItems[i];
      (void)record.value.CopyFrom(pvValues[i]);
      record.quality = pwQualities[i];
      record.timeStamp = pftTimeStamps[i];
      record.error = pErrors[i];
      callback.records.push_back(std::move(record));
    }
    size_t index = 0;
    Callback forHook;
    {
      std::lock_guard lock(m_Mutex);
      index = m_Callbacks.size();
      forHook = CopyCallback(callback);
      m_Callbacks.push_back(std::move(callback));
      m_Changed.notify_all();
    }
    if (inside) inside(forHook, index);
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

  size_t Count() {
    std::lock_guard lock(m_Mutex);
    return m_Callbacks.size();
  }
  std::vector<Callback> Callbacks() {
    std::lock_guard lock(m_Mutex);
    std::vector<Callback> copy;
    for (const Callback& callback : m_Callbacks) copy.push_back(CopyCallback(callback));
    return copy;
  }
  // Waits (generously) until `condition` holds on the call-backs received so far.
  bool WaitFor(const std::function<bool(const std::vector<Callback>&)>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, bound, [&] { return condition(m_Callbacks); });
  }
  // Waits for a call-back (after the first `from`) holding a record of `hClient` that `match`
  // accepts; returns that record's call-back index, or -1.
  long WaitForRecord(OPCHANDLE hClient, const std::function<bool(const Record&)>& match,
                     size_t from = 0) {
    long index = -1;
    WaitFor([&](const std::vector<Callback>& callbacks) {
      for (size_t i = from; i < callbacks.size(); ++i) {
        const Record* record = callbacks[i].Find(hClient);
        if (record != nullptr && match(*record)) {
          index = static_cast<long>(i);
          return true;
        }
      }
      return false;
    });
    return index;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<Callback> m_Callbacks;
};

// Advises the sink on the group's IOPCDataCallback connection point; the cookie (0 on failure).
inline DWORD Advise(IUnknown* group, IUnknown* sink) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  if (FAILED(group->QueryInterface(IID_IConnectionPointContainer,
                                   container.ReleaseAndGetVoidAddressOf())) ||
      FAILED(container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf())) ||
      FAILED(point->Advise(sink, &cookie))) {
    return 0;
  }
  return cookie;
}

// --- Calls as a client makes them ---

// An item to add: its strings are kept by the definition.
struct ItemDef {
  ItemDef(WString id, OPCHANDLE client, BOOL isActive = TRUE, VARTYPE type = VT_EMPTY,
          WString path = {})
      : itemID(std::move(id)), hClient(client), active(isActive), requestedType(type),
        accessPath(std::move(path)) {}
  WString itemID;
  OPCHANDLE hClient;
  BOOL active;
  VARTYPE requestedType;
  WString accessPath;
};

struct AddResult {
  HRESULT hr = E_FAIL;
  std::vector<OPCITEMRESULT> results;  // empty when the call failed
  std::vector<HRESULT> errors;
  std::vector<OPCHANDLE> Handles() const {
    std::vector<OPCHANDLE> handles;
    for (const OPCITEMRESULT& result : results) handles.push_back(result.hServer);
    return handles;
  }
};

inline AddResult AddItems(IOPCItemMgt* group, const std::vector<ItemDef>& items,
                          bool validate = false) {
  std::vector<OPCITEMDEF> definitions;
  for (const ItemDef& item : items) {
    OPCITEMDEF definition{};
    definition.szAccessPath = const_cast<LPWSTR>(item.accessPath.c_str());
    definition.szItemID = const_cast<LPWSTR>(item.itemID.c_str());
    definition.bActive = item.active;
    definition.hClient = item.hClient;
    definition.vtRequestedDataType = item.requestedType;
    definitions.push_back(definition);
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  AddResult out;
  const DWORD count = static_cast<DWORD>(definitions.size());
  out.hr = validate ? group->ValidateItems(count, definitions.data(), FALSE, &results, &errors)
                    : group->AddItems(count, definitions.data(), &results, &errors);
  if (results != nullptr) out.results.assign(results, results + count);
  if (errors != nullptr) out.errors.assign(errors, errors + count);
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  return out;
}

// A per-item call that answers an error array: the result and the errors.
struct ItemErrors {
  HRESULT hr = E_FAIL;
  std::vector<HRESULT> errors;
};

inline ItemErrors TakeErrors(HRESULT hr, HRESULT* errors, size_t count) {
  ItemErrors out;
  out.hr = hr;
  if (errors != nullptr) out.errors.assign(errors, errors + count);
  CoTaskMemFree(errors);
  return out;
}

inline ItemErrors RemoveItems(IOPCItemMgt* group, std::vector<OPCHANDLE> handles) {
  HRESULT* errors = nullptr;
  const HRESULT hr = group->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), &errors);
  return TakeErrors(hr, errors, handles.size());
}

inline ItemErrors SetActiveState(IOPCItemMgt* group, std::vector<OPCHANDLE> handles, BOOL active) {
  HRESULT* errors = nullptr;
  const HRESULT hr =
      group->SetActiveState(static_cast<DWORD>(handles.size()), handles.data(), active, &errors);
  return TakeErrors(hr, errors, handles.size());
}

// One entry of a read as the client sees it.
struct ReadEntry {
  ComVariant value;
  WORD quality = 0;
  FILETIME timeStamp{};
  HRESULT error = S_OK;
  OPCHANDLE hClient = 0;
};

struct ReadResult {
  HRESULT hr = E_FAIL;
  std::vector<ReadEntry> entries;  // empty when the call failed
};

inline ReadResult Read(IOPCSyncIO* group, OPCDATASOURCE source, std::vector<OPCHANDLE> handles) {
  OPCITEMSTATE* states = nullptr;
  HRESULT* errors = nullptr;
  ReadResult out;
  out.hr = group->Read(source, static_cast<DWORD>(handles.size()), handles.data(), &states, &errors);
  if (states != nullptr && errors != nullptr) {
    for (size_t i = 0; i < handles.size(); ++i) {
      ReadEntry entry;
      entry.value.Attach(states[i].vDataValue);
      entry.quality = states[i].wQuality;
      entry.timeStamp = states[i].ftTimeStamp;
      entry.error = errors[i];
      entry.hClient = states[i].hClient;
      out.entries.push_back(std::move(entry));
    }
  }
  CoTaskMemFree(states);
  CoTaskMemFree(errors);
  return out;
}

inline ReadResult ReadMaxAge(IOPCSyncIO2* group, std::vector<OPCHANDLE> handles,
                             std::vector<DWORD> maxAges) {
  VARIANT* values = nullptr;
  WORD* qualities = nullptr;
  FILETIME* timeStamps = nullptr;
  HRESULT* errors = nullptr;
  ReadResult out;
  out.hr = group->ReadMaxAge(static_cast<DWORD>(handles.size()), handles.data(), maxAges.data(),
                             &values, &qualities, &timeStamps, &errors);
  if (values != nullptr) {
    for (size_t i = 0; i < handles.size(); ++i) {
      ReadEntry entry;
      entry.value.Attach(values[i]);
      entry.quality = qualities[i];
      entry.timeStamp = timeStamps[i];
      entry.error = errors[i];
      out.entries.push_back(std::move(entry));
    }
  }
  CoTaskMemFree(values);
  CoTaskMemFree(qualities);
  CoTaskMemFree(timeStamps);
  CoTaskMemFree(errors);
  return out;
}

inline ItemErrors Write(IOPCSyncIO* group, std::vector<OPCHANDLE> handles,
                        std::vector<VARIANT> values) {
  HRESULT* errors = nullptr;
  const HRESULT hr =
      group->Write(static_cast<DWORD>(handles.size()), handles.data(), values.data(), &errors);
  return TakeErrors(hr, errors, handles.size());
}

inline ItemErrors WriteVQT(IOPCSyncIO2* group, std::vector<OPCHANDLE> handles,
                           std::vector<OPCITEMVQT> vqts) {
  HRESULT* errors = nullptr;
  const HRESULT hr =
      group->WriteVQT(static_cast<DWORD>(handles.size()), handles.data(), vqts.data(), &errors);
  return TakeErrors(hr, errors, handles.size());
}

inline VARIANT R8(double value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

// The value as a double (NaN when it is not a number).
inline double AsDouble(const VARIANT& value) {
  VARIANT converted;
  VariantInit(&converted);
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_R8))) return std::nan("");
  return converted.dblVal;
}

// The state of the group as GetState reports it.
struct GroupState {
  DWORD updateRate = 0;
  BOOL active = FALSE;
  WString name;
  LONG timeBias = 0;
  FLOAT percentDeadband = 0.0f;
  LCID lcid = 0;
  OPCHANDLE hClientGroup = 0;
  OPCHANDLE hServerGroup = 0;
};

inline HRESULT GetState(IOPCGroupStateMgt* group, GroupState* state) {
  LPWSTR name = nullptr;
  const HRESULT hr = group->GetState(&state->updateRate, &state->active, &name, &state->timeBias,
                                     &state->percentDeadband, &state->lcid,
                                     &state->hClientGroup, &state->hServerGroup);
  state->name = WideView(name);
  CoTaskMemFree(name);
  return hr;
}

// --- A memory tree over a test device ---

// The device of a memory tree: one value per item ID with the quality and result its reads
// answer, counting reads and writes.
class TestDevice {
 public:
  struct Point {
    ComVariant value;
    WORD quality = OPC_QUALITY_GOOD;
    HRESULT result = S_OK;
    int reads = 0;
    int writes = 0;
  };

  void Set(const WString& itemID, const VARIANT& value, WORD quality = OPC_QUALITY_GOOD,
           HRESULT result = S_OK) {
    std::lock_guard lock(m_Mutex);
    Point& point = m_Points[itemID];
    (void)point.value.CopyFrom(value);
    point.quality = quality;
    point.result = result;
  }
  // A device that does not answer: a read that succeeds without data, COMM_FAILURE.
  void Silence(const WString& itemID) {
    std::lock_guard lock(m_Mutex);
    Point& point = m_Points[itemID];
    (void)point.value.Clear();
    point.quality = OPC_QUALITY_COMM_FAILURE;
    point.result = S_FALSE;
  }
  int Reads(const WString& itemID) {
    std::lock_guard lock(m_Mutex);
    return m_Points[itemID].reads;
  }
  int Writes(const WString& itemID) {
    std::lock_guard lock(m_Mutex);
    return m_Points[itemID].writes;
  }
  ComVariant Value(const WString& itemID) {
    std::lock_guard lock(m_Mutex);
    ComVariant copy;
    (void)copy.CopyFrom(m_Points[itemID].value.Get());
    return copy;
  }

  HRESULT Read(const WString& itemID, FILETIME* timeStamp, WORD* quality, VARIANT* value) {
    std::lock_guard lock(m_Mutex);
    Point& point = m_Points[itemID];
    ++point.reads;
    *timeStamp = FileTimeNow();
    *quality = point.quality;
    if (FAILED(point.result)) return point.result;
    const HRESULT hr = VariantCopy(value, &point.value.Get());
    return FAILED(hr) ? hr : point.result;
  }
  HRESULT Write(const WString& itemID, const VARIANT& value) {
    std::lock_guard lock(m_Mutex);
    Point& point = m_Points[itemID];
    ++point.writes;
    return point.value.CopyFrom(value);
  }

 private:
  std::mutex m_Mutex;
  std::map<WString, Point> m_Points;
};

// The tag of a memory data item whose value lives in the test device.
class DeviceTag : public COPCMemoryTag {
 public:
  explicit DeviceTag(std::shared_ptr<TestDevice> device) : m_Device(std::move(device)) {}

 protected:
  HRESULT DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override {
    const HRESULT hr = COPCMemoryTag::DeviceRead(operation, propertyId, timeStamp, quality, value);
    if (hr != OPC_E_INVALID_PID || propertyId != 0) return hr;
    WString itemID;
    (void)GetItemID(&itemID);
    return m_Device->Read(itemID, timeStamp, quality, value);
  }
  HRESULT DeviceWrite(IUnknown* operation, DWORD propertyId, const VARIANT* value, WORD quality,
                      const FILETIME* timeStamp) override {
    const HRESULT hr = COPCMemoryTag::DeviceWrite(operation, propertyId, value, quality, timeStamp);
    if (hr != OPC_E_INVALID_PID || propertyId != 0) return hr;
    WString itemID;
    (void)GetItemID(&itemID);
    return m_Device->Write(itemID, *value);
  }

 private:
  std::shared_ptr<TestDevice> m_Device;
};

// A memory address space whose data items are read and written through the test device.
class DeviceAS : public COPCMemoryAS {
 public:
  std::shared_ptr<TestDevice> device = std::make_shared<TestDevice>();
  // Makes the data items' tags instead of plain DeviceTags when set (before tags are made).
  std::function<HRESULT(std::shared_ptr<TestDevice>, ComPtr<IOPCTKTag>*)> makeTag;

 protected:
  HRESULT CreateTagObject(const COPCPosition::Path& path, ComPtr<IOPCTKTag>* tag) override {
    ComPtr<IOPCTKMemoryDataItem> dataItem;
    if (FAILED(path.back()->QueryInterface(IOPCTKMemoryDataItem::kIID,
                                           dataItem.ReleaseAndGetVoidAddressOf()))) {
      return COPCMemoryAS::CreateTagObject(path, tag);
    }
    if (makeTag) return makeTag(device, tag);
    ComPtr<DeviceTag> created;
    const HRESULT hr = CreateComObject(&created, device);
    *tag = created;
    return hr;
  }
};

// A linear conversion from the raw range to the EU range.
inline ComPtr<IOPCTKConversion> LinearConversion(double rawLow, double rawHigh, double euLow,
                                                 double euHigh) {
  ComPtr<COPCConversionBase> conversion;
  if (FAILED(CreateComObject(&conversion))) return nullptr;
  OPCTKConversionSettings settings;
  settings.conversionType = OPCTK_CONVERSION_LINEAR;
  settings.rawLow = rawLow;
  settings.rawHigh = rawHigh;
  settings.euLow = euLow;
  settings.euHigh = euHigh;
  if (FAILED(conversion->SetSettings(u"Linear", settings))) return nullptr;
  return conversion;
}

// The engine of the group tests: the engine's test component, a memory tree over a test device
// ("Plant" with data items), the scanner and a TestServer over them.
struct GroupEngine {
  ComPtr<enginetest::TestComponent> component;
  ComPtr<DeviceAS> as;
  ComPtr<enginetest::TestConfiguration> configuration;
  ComPtr<enginetest::TestScanner> scanner;
  ComPtr<TestServer> server;
  ComPtr<COPCMemoryFolder> plant;

  explicit GroupEngine(const enginetest::Settings& settings = {.scannerStopDelay = 0}) {
    (void)CreateComObject(&component);
    component->settings = settings;
    (void)CreateComObject(&as);
    (void)CreateComObject(&configuration, static_cast<IOPCTKAddressSpace*>(as.Get()));
    (void)CreateComObject(&scanner);
    (void)scanner->Initialize(component.Get());
    (void)scanner->SetConfiguration(configuration.Get());
    (void)scanner->Start();
    (void)CreateComObject(&server, scanner.Get());
    ComPtr<IOPCTKMemoryBranch> root;
    (void)as->GetRoot(root.ReleaseAndGetAddressOf());
    (void)CreateComObject(&plant);
    (void)plant->SetName(u"Plant");
    (void)plant->SetAddressSpace(as.Get());
    (void)root->AddChild(plant.Get());
  }
  ~GroupEngine() {
    server->RemoveAll();
    (void)scanner->Stop();
  }
  GroupEngine(const GroupEngine&) = delete;
  GroupEngine& operator=(const GroupEngine&) = delete;

  // A data item "Plant.<name>" of the canonical type with the rights, its device value set.
  ComPtr<COPCMemoryDataItem> Item(const WString& name, VARTYPE type, DWORD rights,
                                  const VARIANT& deviceValue,
                                  IOPCTKConversion* conversion = nullptr) {
    ComPtr<COPCMemoryDataItem> item;
    if (FAILED(CreateComObject(&item)) || FAILED(item->SetName(name)) ||
        FAILED(item->SetAddressSpace(as.Get())) || FAILED(item->SetCanonicalDataType(type)) ||
        FAILED(item->SetAccessRights(rights)) ||
        (conversion != nullptr && FAILED(item->SetConversion(conversion, TRUE))) ||
        FAILED(plant->AddChild(item.Get()))) {
      return nullptr;
    }
    as->device->Set(u"Plant." + name, deviceValue);
    return item;
  }

  // The plant the group tests use: "Plant.Level" (VT_R8, read and write, a linear conversion
  // from the device's 0..1000 to 0..100, device 500), "Plant.Count" (VT_I4, read and write,
  // device 7), "Plant.Flag" (VT_BOOL, read only, device true) and "Plant.Setpoint" (VT_I4,
  // write only). False when a node could not be made.
  bool AddPlant() {
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    constexpr DWORD kReadWrite = OPC_READABLE | OPC_WRITEABLE;
    return Item(u"Level", VT_R8, kReadWrite, R8(500), LinearConversion(0, 1000, 0, 100).Get()) &&
           Item(u"Count", VT_I4, kReadWrite, enginetest::I4(7)) &&
           Item(u"Flag", VT_BOOL, OPC_READABLE, on) &&
           Item(u"Setpoint", VT_I4, OPC_WRITEABLE, enginetest::I4(0));
  }

  // A group of the server, as IOPCServer::AddGroup makes it, with its handle.
  ComPtr<IOPCItemMgt> AddGroup(const WString& name, BOOL active, DWORD rate,
                               OPCHANDLE hClientGroup = 1, FLOAT deadband = 0.0f,
                               OPCHANDLE* hServerGroup = nullptr) {
    ComPtr<IOPCItemMgt> group;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    if (FAILED(server->AddGroup(name.c_str(), active, rate, hClientGroup, nullptr, &deadband,
                                LOCALE_SYSTEM_DEFAULT, &handle, &revised, IID_IOPCItemMgt,
                                reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf())))) {
      return nullptr;
    }
    if (hServerGroup != nullptr) *hServerGroup = handle;
    return group;
  }

  // The tag of an item ID as the scanner holds it (null when it holds none).
  ComPtr<IOPCTKTag> Tag(const WString& itemID) {
    ComPtr<IOPCTKTag> tag;
    (void)scanner->LookupTag(itemID, u"", tag.ReleaseAndGetAddressOf());
    return tag;
  }
};

// Another interface of an object.
template <class I>
ComPtr<I> As(IUnknown* object) {
  ComPtr<I> out;
  if (object != nullptr) (void)object->QueryInterface(I::kIID, out.ReleaseAndGetVoidAddressOf());
  return out;
}

}  // namespace grouptest
