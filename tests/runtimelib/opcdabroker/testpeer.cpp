/*
 * Implements the peer program's server side: COM classes handed out through the broker, the
 * process-wide state they share, and the ITestMonitor interface with its wire stub and proxy. The
 * recording server writes each incoming call as one text line into PeerState.lastCall and answers
 * with fixed data. Group hosts forward group calls to a process-wide group engine and remember
 * their handles, so the groups go when the host goes. The monitor reads PeerState under its mutex,
 * drives the engine's device, wakes held calls, runs a ticker thread and times benchmark
 * deliveries. StartTestEngine must run before anything uses Engine(), and StopTestEngine stops the
 * ticker before dropping the engine.
 */
#include "tests/runtimelib/opcdabroker/testpeer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/broker/marshal.h"
#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcconnectionpoint.h"
#include "runtimelib/opcdabroker.h"
#include "runtimelib/opcenum.h"
#include "tests/runtimelib/opcdabroker/testpeer.capnp.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using opcdatest_wire::TestMonitor;

// --- How the recording server writes a call ---

std::string Str(LPCWSTR text) {
  // A null pointer prints as the bare word NULL and any other text prints quoted, so null and an
  // empty string ("") stay distinguishable in the recorded line.
  return text == nullptr ? "NULL" : "\"" + WideToUtf8(WideView(text)) + "\"";
}

std::string Hex(uint32_t value) {
  char text[16];
  // Lowercase hex with no padding: 255 gives "0xff". The 16-byte buffer holds "0x", eight digits
  // and the terminator.
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// An out-pointer: whether the caller gave it.
std::string Out(const void* pointer) { return pointer == nullptr ? "NULL" : "out"; }

template <class T>
std::string Num(T value) {
  // Stream formatting, so integers print in decimal and a float such as 0.5 prints as "0.5".
  std::ostringstream text;
  text << value;
  return text.str();
}

// An [in] pointer to one value.
template <class T>
std::string In(const T* pointer) {
  // The pointer is dereferenced only when non-null, and only its first value is shown.
  return pointer == nullptr ? "NULL" : Num(*pointer);
}

std::string Value(const VARIANT& value) {
  // Only the variant types the tests send get their own spelling. Any other type prints its tag in
  // hex through Hex.
  switch (value.vt) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_I4:
      return "I4:" + Num(value.lVal);
    case VT_R8:
      return "R8:" + Num(value.dblVal);
    case VT_BOOL:
      return "BOOL:" + Num(value.boolVal);
    case VT_BSTR:
      return "BSTR:" + Str(value.bstrVal);
    default:
      return "vt=" + Hex(value.vt);
  }
}

template <class T, class F>
std::string List(const T* data, DWORD count, F&& format) {
  // A null array prints NULL whatever the count. A non-null array with count 0 prints "[]", and
  // exactly count elements are read from data.
  if (data == nullptr) return "NULL";
  std::string text = "[";
  for (DWORD i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    text += format(data[i]);
  }
  return text + "]";
}

// One call as a line: "Method(name=value, ...)".
class Line {
 public:
  // The method name and opening parenthesis are written at once, so a call with no arguments such
  // as Line("IsDirty") still gives "IsDirty()".
  explicit Line(const char* method) : m_Text(std::string(method) + "(") {}
  // Each call appends name=value and puts ", " before every pair but the first. Chained,
  // Line("SetLocaleID")("lcid", "0x0") gives "SetLocaleID(lcid=0x0)".
  Line& operator()(const char* name, const std::string& value) {
    if (!m_First) m_Text += ", ";
    m_First = false;
    m_Text += name;
    m_Text += "=";
    m_Text += value;
    return *this;
  }
  // The closing parenthesis is added only when read, so the builder can still take more pairs
  // after Text is called.
  std::string Text() const { return m_Text + ")"; }

 private:
  std::string m_Text;
  bool m_First = true;
};

// --- The server process's state ---

class CRecordingServer;
class CGroupHost;

// State shared by every object in this process. Each waiter on changed re-checks its own
// predicate. The condition is notified when holding changes, when holds are released, when a host
// is torn down, on connection events and when the ticker is told to stop.
struct PeerState {
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::string lastCall;
  TestCounts counts;
  // A generation counter. ReleaseHolds increments it, and Hold waits for it to differ from the
  // value seen on entry, so one release frees exactly the calls already holding at that moment.
  uint64_t holdRelease = 0;
  // Raw pointers: each recording server adds itself in its constructor and erases itself in its
  // destructor, so the list names only live objects.
  std::vector<CRecordingServer*> recorders;  // alive
  std::vector<CGroupHost*> benchHosts;       // alive
  std::unique_ptr<grouptest::GroupEngine> engine;
  // The single ticker thread. StopTicker moves it out and joins it.
  std::thread ticker;
  bool stopTicking = false;
};

PeerState& State() {
  // A function-local static, built on first use and shared by every thread.
  static PeerState state;
  return state;
}

// Only the latest call is kept; each Record overwrites the previous line.
void Record(const Line& line) {
  PeerState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  state.lastCall = line.Text();
}

// Dereferences the engine without a check, so StartTestEngine must have run and StopTestEngine
// must not have.
grouptest::GroupEngine& Engine() { return *State().engine; }

// Copies the literal into task memory, which the receiver of the out-value frees.
LPWSTR Text(const char16_t* text) { return TaskMemString(text); }

// A call that waits until the monitor releases holds (S_OK) or a generous bound (S_FALSE).
HRESULT Hold() {
  // The wait releases the lock, so ReleaseHolds and Counts can run meanwhile. The holding count
  // lets a test poll until the expected number of calls is parked before it releases them.
  // Example: holdRelease is 3 on entry; a ReleaseHolds makes it 4, the predicate turns true and
  // S_OK returns. With no release within 120 seconds the result is S_FALSE.
  PeerState& state = State();
  std::unique_lock<std::mutex> lock(state.lock);
  const uint64_t generation = state.holdRelease;
  ++state.counts.holding;
  state.changed.notify_all();
  const bool released = state.changed.wait_for(lock, std::chrono::seconds(120),
                                               [&] { return state.holdRelease != generation; });
  --state.counts.holding;
  state.changed.notify_all();
  return released ? S_OK : S_FALSE;
}

// --- The recording server ---

class CRecordingServer
    : public ComObject<IOPCServer, IOPCCommon, IOPCServerPublicGroups, IOPCBrowseServerAddressSpace,
                       IOPCItemProperties, IOPCBrowse, IOPCItemIO, IPersistFile,
                       IConnectionPointContainer> {
 public:
  // The connection point is built with this object as its container. The object then registers in
  // recorders so the monitor's Shutdown can reach its sinks.
  CRecordingServer() : m_Shutdown(this) {
    PeerState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.recorders.push_back(this);
  }
  ~CRecordingServer() override {
    PeerState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    std::erase(state.recorders, this);
  }

  // The advised shutdown sinks.
  std::shared_ptr<const COPCConnectionPoint<IOPCShutdown>::Connections> ShutdownSinks() {
    return m_Shutdown.Sinks();
  }

  // IOPCCommon
  HRESULT SetLocaleID(LCID dwLcid) override {
    Record(Line("SetLocaleID")("lcid", Hex(dwLcid)));
    // Only 0x800 and 0 are accepted; any other value returns E_INVALIDARG and leaves m_Lcid
    // unchanged.
    if (dwLcid != 0x800 && dwLcid != 0) return E_INVALIDARG;
    m_Lcid = dwLcid;
    return S_OK;
  }
  HRESULT GetLocaleID(LCID* pdwLcid) override {
    Record(Line("GetLocaleID")("pdwLcid", Out(pdwLcid)));
    if (pdwLcid == nullptr) return E_INVALIDARG;
    *pdwLcid = m_Lcid;
    return S_OK;
  }
  HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override {
    Record(Line("QueryAvailableLocaleIDs")("pdwCount", Out(pdwCount))("pdwLcid", Out(pdwLcid)));
    // Out-parameters are cleared before the arguments are checked, so a caller never reads stale
    // values even on E_INVALIDARG. The other methods follow the same pattern.
    if (pdwCount != nullptr) *pdwCount = 0;
    if (pdwLcid != nullptr) *pdwLcid = nullptr;
    if (pdwCount == nullptr || pdwLcid == nullptr) return E_INVALIDARG;
    // A two-element array in task memory; the caller frees it with CoTaskMemFree.
    auto* lcids = static_cast<LCID*>(CoTaskMemAlloc(2 * sizeof(LCID)));
    if (lcids == nullptr) return E_OUTOFMEMORY;
    lcids[0] = 0x800;
    lcids[1] = 0;
    *pdwCount = 2;
    *pdwLcid = lcids;
    return S_OK;
  }
  HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override {
    Record(Line("GetErrorString")("error", Hex(dwError))("ppString", Out(ppString)));
    return ErrorText(dwError, ppString);
  }
  HRESULT SetClientName(LPCWSTR szName) override {
    Record(Line("SetClientName")("name", Str(szName)));
    return S_OK;
  }

  // IOPCServer
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                   OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                   LPUNKNOWN* ppUnk) override {
    // The call is recorded before any validation, so even a rejected call shows up in LastCall.
    Record(Line("AddGroup")("name", Str(szName))("active", Num(bActive))(
        "rate", Num(dwRequestedUpdateRate))("client", Num(hClientGroup))("timeBias", In(pTimeBias))(
        "deadband", In(pPercentDeadband))("lcid", Hex(dwLCID))("phServerGroup", Out(phServerGroup))(
        "pRevisedUpdateRate", Out(pRevisedUpdateRate))("riid", GuidToString(riid))("ppUnk",
                                                                                   Out(ppUnk)));
    if (phServerGroup != nullptr) *phServerGroup = 0;
    if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = 0;
    if (ppUnk != nullptr) *ppUnk = nullptr;
    // pRevisedUpdateRate is optional, while phServerGroup and ppUnk are required.
    if (phServerGroup == nullptr || ppUnk == nullptr) return E_INVALIDARG;
    // The name "dup" simulates an existing group.
    if (WideView(szName) == u"dup") return OPC_E_DUPLICATENAME;
    // A requested rate of 0 is revised to 50 and reported with OPC_S_UNSUPPORTEDRATE; any other
    // rate is kept and gives S_OK. Example: 0 revises to 50, and since 50 != 0 the result is
    // OPC_S_UNSUPPORTEDRATE; 100 stays 100 and gives S_OK.
    const DWORD revised = dwRequestedUpdateRate == 0 ? 50 : dwRequestedUpdateRate;
    // The returned "group" is this server object queried for riid. An interface it lacks fails
    // here, with the handle and rate still 0.
    const HRESULT hr = QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) return hr;
    *phServerGroup = 0x100 + hClientGroup;
    if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = revised;
    return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
  }
  HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
    Record(Line("GetErrorString")("error", Hex(dwError))("locale", Hex(dwLocale))("ppString",
                                                                                  Out(ppString)));
    return ErrorText(dwError, ppString);
  }
  HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
    Record(Line("GetGroupByName")("name", Str(szName))("riid", GuidToString(riid))("ppUnk",
                                                                                   Out(ppUnk)));
    if (ppUnk == nullptr) return E_INVALIDARG;
    *ppUnk = nullptr;
    // Only the name "Known" is found. Any other name returns E_INVALIDARG with *ppUnk already
    // null.
    if (WideView(szName) != u"Known") return E_INVALIDARG;
    return QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  }
  HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
    Record(Line("GetStatus")("ppServerStatus", Out(ppServerStatus)));
    if (ppServerStatus == nullptr) return E_INVALIDARG;
    *ppServerStatus = nullptr;
    // Every field gets a fixed, distinct value so a status that crossed the wire can be compared
    // field by field. The vendor string is a separate task-memory block that the caller frees.
    auto* status = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
    if (status == nullptr) return E_OUTOFMEMORY;
    *status = OPCSERVERSTATUS{};
    status->ftStartTime = TicksToFileTime(1111);
    status->ftCurrentTime = TicksToFileTime(2222);
    status->ftLastUpdateTime = TicksToFileTime(3333);
    status->dwServerState = OPC_STATUS_RUNNING;
    status->dwGroupCount = 4;
    status->dwBandWidth = 0xFFFFFFFF;
    status->wMajorVersion = 3;
    status->wMinorVersion = 20;
    status->wBuildNumber = 7;
    status->wReserved = 9;
    status->szVendorInfo = Text(u"Orvane ZudaraVid, Tëst");
    *ppServerStatus = status;
    return S_OK;
  }
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
    Record(Line("RemoveGroup")("group", Hex(hServerGroup))("force", Num(bForce)));
    // Any handle but 0x101 is invalid. Without force the result is OPC_S_INUSE, a success code.
    if (hServerGroup != 0x101) return OPC_E_INVALIDHANDLE;
    return bForce ? S_OK : OPC_S_INUSE;
  }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
    Record(Line("CreateGroupEnumerator")("scope", Num(static_cast<DWORD>(dwScope)))(
        "riid", GuidToString(riid))("ppUnk", Out(ppUnk)));
    if (ppUnk == nullptr) return E_INVALIDARG;
    *ppUnk = nullptr;
    // Public scope succeeds with S_FALSE and no enumerator.
    if (dwScope == OPC_ENUM_PUBLIC) return S_FALSE;
    if (riid == IID_IEnumString) {
      // The empty third name checks that an empty element survives enumeration.
      return MakeEnumerator<COPCEnumString>({u"$Group_1", u"Zwei", u""},
                                            reinterpret_cast<IEnumString**>(ppUnk));
    }
    if (riid == IID_IEnumUnknown) {
      // A second, newly created recording server, so the enumerator holds two distinct objects. It
      // stays in recorders while the enumerator keeps it alive.
      ComPtr<CRecordingServer> other;
      const HRESULT hr = CreateComObject(&other);
      if (FAILED(hr)) return hr;
      return MakeEnumerator<COPCEnumUnknown>(
          {ComPtr<IUnknown>(GetUnknown()), ComPtr<IUnknown>(other->GetUnknown())},
          reinterpret_cast<IEnumUnknown**>(ppUnk));
    }
    return E_NOINTERFACE;
  }

  // IOPCServerPublicGroups
  HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
    Record(Line("GetPublicGroupByName")("name", Str(szName))("riid", GuidToString(riid))(
        "ppUnk", Out(ppUnk)));
    if (ppUnk != nullptr) *ppUnk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
    Record(Line("RemovePublicGroup")("group", Hex(hServerGroup))("force", Num(bForce)));
    return E_NOTIMPL;
  }

  // IOPCBrowseServerAddressSpace
  HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
    Record(Line("QueryOrganization")("pNameSpaceType", Out(pNameSpaceType)));
    if (pNameSpaceType == nullptr) return E_INVALIDARG;
    *pNameSpaceType = OPC_NS_HIERARCHIAL;
    return S_OK;
  }
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override {
    Record(Line("ChangeBrowsePosition")("direction", Num(static_cast<DWORD>(dwBrowseDirection)))(
        "text", Str(szString)));
    // Directions are accepted by their enum order, from OPC_BROWSE_UP through OPC_BROWSE_TO
    // inclusive.
    return dwBrowseDirection >= OPC_BROWSE_UP && dwBrowseDirection <= OPC_BROWSE_TO ? S_OK
                                                                                    : E_INVALIDARG;
  }
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                           VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                           LPENUMSTRING* ppIEnumString) override {
    Record(Line("BrowseOPCItemIDs")("type", Num(static_cast<DWORD>(dwBrowseFilterType)))(
        "criteria", Str(szFilterCriteria))("vt", Hex(vtDataTypeFilter))(
        "rights", Num(dwAccessRightsFilter))("ppIEnumString", Out(ppIEnumString)));
    if (ppIEnumString == nullptr) return E_INVALIDARG;
    *ppIEnumString = nullptr;
    // The third name has non-ASCII characters, so wide-text conversion is exercised in both
    // directions.
    return MakeEnumerator<COPCEnumString>({u"Plant.Level", u"Plant.Count", u"Ünïcode ☃"},
                                          ppIEnumString);
  }
  HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
    Record(Line("GetItemID")("dataID", Str(szItemDataID))("szItemID", Out(szItemID)));
    if (szItemID == nullptr) return E_INVALIDARG;
    *szItemID = nullptr;
    if (szItemDataID == nullptr) return E_INVALIDARG;
    *szItemID = TaskMemString(u"Root." + WString(WideView(szItemDataID)));
    return *szItemID != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
    Record(Line("BrowseAccessPaths")("itemID", Str(szItemID))("ppIEnumString", Out(ppIEnumString)));
    if (ppIEnumString != nullptr) *ppIEnumString = nullptr;
    return E_NOTIMPL;
  }

  // IOPCItemProperties
  HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                   LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override {
    Record(Line("QueryAvailableProperties")("itemID", Str(szItemID))("pdwCount", Out(pdwCount))(
        "ppPropertyIDs", Out(ppPropertyIDs))("ppDescriptions", Out(ppDescriptions))(
        "ppvtDataTypes", Out(ppvtDataTypes)));
    if (pdwCount != nullptr) *pdwCount = 0;
    if (ppPropertyIDs != nullptr) *ppPropertyIDs = nullptr;
    if (ppDescriptions != nullptr) *ppDescriptions = nullptr;
    if (ppvtDataTypes != nullptr) *ppvtDataTypes = nullptr;
    if (pdwCount == nullptr || ppPropertyIDs == nullptr || ppDescriptions == nullptr ||
        ppvtDataTypes == nullptr) {
      return E_INVALIDARG;
    }
    // "Unknown" is the single item ID rejected here.
    if (WideView(szItemID) == u"Unknown") return OPC_E_UNKNOWNITEMID;
    // Three fixed properties. The second description is empty and the third is null, so both cases
    // reach the caller.
    auto* ids = static_cast<DWORD*>(CoTaskMemAlloc(3 * sizeof(DWORD)));
    auto* descriptions = static_cast<LPWSTR*>(CoTaskMemAlloc(3 * sizeof(LPWSTR)));
    auto* types = static_cast<VARTYPE*>(CoTaskMemAlloc(3 * sizeof(VARTYPE)));
    ids[0] = 1, ids[1] = 2, ids[2] = 5007;
    descriptions[0] = Text(u"Item Canonical DataType");
    descriptions[1] = Text(u"");
    descriptions[2] = nullptr;
    types[0] = VT_I2, types[1] = VT_VARIANT, types[2] = VT_UI4;
    *pdwCount = 3;
    *ppPropertyIDs = ids;
    *ppDescriptions = descriptions;
    *ppvtDataTypes = types;
    return S_OK;
  }
  HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                            VARIANT** ppvData, HRESULT** ppErrors) override {
    Record(Line("GetItemProperties")("itemID", Str(szItemID))("count", Num(dwCount))(
        "ids", List(pdwPropertyIDs, dwCount, Num<DWORD>))("ppvData", Out(ppvData))("ppErrors",
                                                                                   Out(ppErrors)));
    if (ppvData != nullptr) *ppvData = nullptr;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (ppvData == nullptr || ppErrors == nullptr || (dwCount != 0 && pdwPropertyIDs == nullptr)) {
      return E_INVALIDARG;
    }
    // Each allocation asks for one extra byte, which keeps the request nonzero when dwCount is 0.
    auto* values = static_cast<VARIANT*>(CoTaskMemAlloc(dwCount * sizeof(VARIANT) + 1));
    auto* errors = static_cast<HRESULT*>(CoTaskMemAlloc(dwCount * sizeof(HRESULT) + 1));
    HRESULT hr = S_OK;
    // Per ID: 999 fails with OPC_E_INVALID_PID and turns the result into S_FALSE; 2 gives the BSTR
    // "zwei"; any other gives its ID times ten as I4. Example: IDs [1,2,999] give I4:10,
    // BSTR:"zwei", an error, and S_FALSE overall.
    for (DWORD i = 0; i < dwCount; ++i) {
      VariantInit(&values[i]);
      errors[i] = S_OK;
      if (pdwPropertyIDs[i] == 999) {
        errors[i] = OPC_E_INVALID_PID;
        hr = S_FALSE;
      } else if (pdwPropertyIDs[i] == 2) {
        values[i].vt = VT_BSTR;
        values[i].bstrVal = SysAllocString(u"zwei");
      } else {
        values[i].vt = VT_I4;
        values[i].lVal = static_cast<LONG>(pdwPropertyIDs[i] * 10);
      }
    }
    *ppvData = values;
    *ppErrors = errors;
    return hr;
  }
  HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                        LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override {
    Record(Line("LookupItemIDs")("itemID", Str(szItemID))("count", Num(dwCount))(
        "ids", List(pdwPropertyIDs, dwCount, Num<DWORD>))("ppszNewItemIDs", Out(ppszNewItemIDs))(
        "ppErrors", Out(ppErrors)));
    if (ppszNewItemIDs != nullptr) *ppszNewItemIDs = nullptr;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    // Unlike GetItemProperties, a null ID array is rejected even when dwCount is 0.
    if (ppszNewItemIDs == nullptr || ppErrors == nullptr || pdwPropertyIDs == nullptr) {
      return E_INVALIDARG;
    }
    auto* ids = static_cast<LPWSTR*>(CoTaskMemAlloc(dwCount * sizeof(LPWSTR) + 1));
    auto* errors = static_cast<HRESULT*>(CoTaskMemAlloc(dwCount * sizeof(HRESULT) + 1));
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      ids[i] = nullptr;
      errors[i] = S_OK;
      if (pdwPropertyIDs[i] == 999) {
        errors[i] = OPC_E_INVALID_PID;
        hr = S_FALSE;
      } else {
        const std::string id = std::to_string(pdwPropertyIDs[i]);
        // The new item ID is the item ID plus ".p" and the property ID. Example: "Plant.Level"
        // with [5,999] gives "Plant.Level.p5" and a null entry with OPC_E_INVALID_PID, and the
        // result is S_FALSE.
        ids[i] = TaskMemString(WString(WideView(szItemID)) + u".p" + WString(id.begin(), id.end()));
      }
    }
    *ppszNewItemIDs = ids;
    *ppErrors = errors;
    return hr;
  }

  // IOPCBrowse
  HRESULT GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                        DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                        OPCITEMPROPERTIES** ppItemProperties) override {
    Record(Line("GetProperties")("count", Num(dwItemCount))(
        "itemIDs", List(pszItemIDs, dwItemCount, Str))("values", Num(bReturnPropertyValues))(
        "propertyCount", Num(dwPropertyCount))(
        "ids", List(pdwPropertyIDs, dwPropertyCount, Num<DWORD>))("ppItemProperties",
                                                                  Out(ppItemProperties)));
    // Both the output and the item list are required. The list is read for dwItemCount entries,
    // just as the recorded line read it.
    if (ppItemProperties == nullptr || pszItemIDs == nullptr) return E_INVALIDARG;
    *ppItemProperties = nullptr;
    auto* items = static_cast<OPCITEMPROPERTIES*>(
        CoTaskMemAlloc(dwItemCount * sizeof(OPCITEMPROPERTIES) + 1));
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwItemCount; ++i) {
      items[i] = OPCITEMPROPERTIES{};
      // A nonzero reserved value is set on every item, unknown ones included, so the round trip of
      // reserved fields can be checked.
      items[i].dwReserved = 77;
      // An "Unknown" item carries its own error, makes the overall result S_FALSE, and gets no
      // properties.
      if (WideView(pszItemIDs[i]) == u"Unknown") {
        items[i].hrErrorID = OPC_E_UNKNOWNITEMID;
        hr = S_FALSE;
        continue;
      }
      FillProperties(pszItemIDs[i], bReturnPropertyValues, dwPropertyCount, pdwPropertyIDs,
                     &items[i]);
    }
    *ppItemProperties = items;
    return hr;
  }
  HRESULT Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                 OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                 BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                 DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                 OPCBROWSEELEMENT** ppBrowseElements) override {
    Record(Line("Browse")("itemID", Str(szItemID))(
        "continuation", pszContinuationPoint == nullptr ? "NULL" : Str(*pszContinuationPoint))(
        "max", Num(dwMaxElementsReturned))("filter", Num(static_cast<DWORD>(dwBrowseFilter)))(
        "nameFilter", Str(szElementNameFilter))("vendorFilter", Str(szVendorFilter))(
        "all", Num(bReturnAllProperties))("values", Num(bReturnPropertyValues))(
        "propertyCount", Num(dwPropertyCount))("ids",
                                               List(pdwPropertyIDs, dwPropertyCount, Num<DWORD>))(
        "pbMoreElements", Out(pbMoreElements))("pdwCount", Out(pdwCount))("ppBrowseElements",
                                                                          Out(ppBrowseElements)));
    if (pbMoreElements != nullptr) *pbMoreElements = FALSE;
    if (pdwCount != nullptr) *pdwCount = 0;
    if (ppBrowseElements != nullptr) *ppBrowseElements = nullptr;
    if (pszContinuationPoint == nullptr || pbMoreElements == nullptr || pdwCount == nullptr ||
        ppBrowseElements == nullptr) {
      return E_INVALIDARG;
    }
    // The first page has two elements and a continuation point; the second has one.
    const bool second = WideView(*pszContinuationPoint) == u"page2";
    // The incoming continuation point is freed and replaced in place. Null text or anything but
    // "page2" yields page 1 with a fresh "page2" point; "page2" yields page 2 and a null point.
    CoTaskMemFree(*pszContinuationPoint);
    *pszContinuationPoint = second ? nullptr : Text(u"page2");
    // Page 1 returns Level and Sub with more elements pending; page 2 returns only Flag and
    // reports no more.
    const DWORD count = second ? 1 : 2;
    auto* elements =
        static_cast<OPCBROWSEELEMENT*>(CoTaskMemAlloc(count * sizeof(OPCBROWSEELEMENT)));
    elements[0] = OPCBROWSEELEMENT{};
    elements[0].szName = Text(second ? u"Flag" : u"Level");
    elements[0].szItemID = Text(second ? u"Plant.Flag" : u"Plant.Level");
    elements[0].dwFlagValue = OPC_BROWSE_ISITEM;
    // Properties go only on the first element, and only when all properties or specific IDs are
    // requested.
    if (bReturnAllProperties || dwPropertyCount != 0) {
      FillProperties(elements[0].szItemID, bReturnPropertyValues, dwPropertyCount, pdwPropertyIDs,
                     &elements[0].ItemProperties);
    }
    if (!second) {
      elements[1] = OPCBROWSEELEMENT{};
      elements[1].szName = Text(u"Sub");
      elements[1].szItemID = Text(u"Plant.Sub");
      elements[1].dwFlagValue = OPC_BROWSE_HASCHILDREN;
      // A nonzero reserved value on the branch element, so a reserved field is also carried
      // without properties.
      elements[1].dwReserved = 5;
    }
    *pbMoreElements = second ? FALSE : TRUE;
    *pdwCount = count;
    *ppBrowseElements = elements;
    return S_OK;
  }

  // IOPCItemIO
  HRESULT Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
               WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override {
    Record(Line("Read")("count", Num(dwCount))("itemIDs", List(pszItemIDs, dwCount, Str))(
        "maxAge", List(pdwMaxAge, dwCount, Num<DWORD>))("ppvValues", Out(ppvValues))(
        "ppwQualities", Out(ppwQualities))("ppftTimeStamps", Out(ppftTimeStamps))("ppErrors",
                                                                                  Out(ppErrors)));
    // All four outputs are cleared through one loop before validation.
    for (void** out :
         {reinterpret_cast<void**>(ppvValues), reinterpret_cast<void**>(ppwQualities),
          reinterpret_cast<void**>(ppftTimeStamps), reinterpret_cast<void**>(ppErrors)}) {
      if (out != nullptr) *out = nullptr;
    }
    // Unlike the property calls, a count of 0 is rejected here.
    if (dwCount == 0 || pszItemIDs == nullptr || pdwMaxAge == nullptr || ppvValues == nullptr ||
        ppwQualities == nullptr || ppftTimeStamps == nullptr || ppErrors == nullptr) {
      return E_INVALIDARG;
    }
    // When the first ID is "hold", the call blocks in Hold before answering, which keeps a call in
    // flight inside the server until the monitor releases it. The rest of the method then runs
    // normally.
    if (WideView(pszItemIDs[0]) == u"hold") (void)Hold();
    auto* values = static_cast<VARIANT*>(CoTaskMemAlloc(dwCount * sizeof(VARIANT)));
    auto* qualities = static_cast<WORD*>(CoTaskMemAlloc(dwCount * sizeof(WORD)));
    auto* times = static_cast<FILETIME*>(CoTaskMemAlloc(dwCount * sizeof(FILETIME)));
    auto* errors = static_cast<HRESULT*>(CoTaskMemAlloc(dwCount * sizeof(HRESULT)));
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      VariantInit(&values[i]);
      qualities[i] = 0;
      times[i] = FILETIME{};
      errors[i] = S_OK;
      // A null or empty ID fails that item with OPC_E_INVALIDITEMID and makes the result S_FALSE;
      // the other items are still answered.
      if (pszItemIDs[i] == nullptr || *pszItemIDs[i] == 0) {
        errors[i] = OPC_E_INVALIDITEMID;
        hr = S_FALSE;
        continue;
      }
      // The value is the item's max age divided by ten as R8, so max age 500 gives 50.0. The
      // timestamp is built from tick 1000 plus the item's index.
      values[i] = grouptest::R8(pdwMaxAge[i] / 10.0);
      qualities[i] = OPC_QUALITY_GOOD;
      times[i] = TicksToFileTime(1000 + i);
    }
    *ppvValues = values;
    *ppwQualities = qualities;
    *ppftTimeStamps = times;
    *ppErrors = errors;
    return hr;
  }
  HRESULT WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT,
                   HRESULT** ppErrors) override {
    Record(Line("WriteVQT")("count", Num(dwCount))("itemIDs", List(pszItemIDs, dwCount, Str))(
        "vqts", List(pItemVQT, dwCount, [](const OPCITEMVQT& vqt) {
          return "{" + Value(vqt.vDataValue) + " q" + Num(vqt.bQualitySpecified) + ":" +
                 Hex(vqt.wQuality) + " t" + Num(vqt.bTimeStampSpecified) + ":" +
                 Num(FileTimeToTicks(vqt.ftTimeStamp)) + " r" + Num(vqt.wReserved) + "/" +
                 Num(vqt.dwReserved) + "}";
        }))("ppErrors", Out(ppErrors)));
    if (ppErrors == nullptr) return E_INVALIDARG;
    *ppErrors = nullptr;
    // ppErrors is cleared before the count and arrays are checked, so it is null on any
    // E_INVALIDARG here.
    if (dwCount == 0 || pszItemIDs == nullptr || pItemVQT == nullptr) return E_INVALIDARG;
    auto* errors = static_cast<HRESULT*>(CoTaskMemAlloc(dwCount * sizeof(HRESULT)));
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      // "ReadOnly" fails with OPC_E_BADRIGHTS; any failed item makes the overall result S_FALSE.
      errors[i] = WideView(pszItemIDs[i]) == u"ReadOnly" ? OPC_E_BADRIGHTS : S_OK;
      if (FAILED(errors[i])) hr = S_FALSE;
    }
    *ppErrors = errors;
    return hr;
  }

  // IPersist, IPersistFile
  HRESULT GetClassID(CLSID* classID) override {
    Record(Line("GetClassID")("classID", Out(classID)));
    if (classID == nullptr) return E_POINTER;
    *classID = CLSID_RecordingServer;
    return S_OK;
  }
  HRESULT IsDirty() override {
    Record(Line("IsDirty"));
    // Always reports not dirty.
    return S_FALSE;
  }
  HRESULT Load(LPCOLESTR fileName, DWORD mode) override {
    Record(Line("Load")("fileName", Str(fileName))("mode", Hex(mode)));
    if (fileName == nullptr) return E_INVALIDARG;
    // The loaded name is kept only for GetCurFile; no file is read.
    m_File = WideView(fileName);
    return S_OK;
  }
  HRESULT Save(LPCOLESTR fileName, BOOL remember) override {
    Record(Line("Save")("fileName", Str(fileName))("remember", Num(remember)));
    return E_NOTIMPL;
  }
  HRESULT SaveCompleted(LPCOLESTR fileName) override {
    Record(Line("SaveCompleted")("fileName", Str(fileName)));
    return S_OK;
  }
  HRESULT GetCurFile(LPOLESTR* fileName) override {
    Record(Line("GetCurFile")("fileName", Out(fileName)));
    if (fileName == nullptr) return E_POINTER;
    *fileName = TaskMemString(m_File.empty() ? WString(u"*.mdb") : m_File);
    return m_File.empty() ? S_FALSE : S_OK;
  }

  // IConnectionPointContainer: IOPCShutdown.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    // The enumerator lists the single IOPCShutdown point.
    return MakeEnumerator<COPCEnumConnectionPoints>({ComPtr<IConnectionPoint>(&m_Shutdown)},
                                                    ppEnum);
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (ppCP == nullptr) return E_POINTER;
    *ppCP = nullptr;
    if (riid != IID_IOPCShutdown) return CONNECT_E_NOCONNECTION;
    // The caller receives a counted reference to the member connection point.
    m_Shutdown.AddRef();
    *ppCP = &m_Shutdown;
    return S_OK;
  }

 private:
  static HRESULT ErrorText(HRESULT error, LPWSTR* text) {
    if (text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    if (error == static_cast<HRESULT>(0x12345678)) return E_FAIL;  // a code without a text
    // Any other code gives "Text of " plus its hex, so error 0x1 gives "Text of 0x1".
    const std::string hex = Hex(static_cast<uint32_t>(error));
    *text = TaskMemString(u"Text of " + WString(hex.begin(), hex.end()));
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // One item's properties: each asked ID (999 is unknown), values when asked for.
  static void FillProperties(LPCWSTR itemID, BOOL values, DWORD count, const DWORD* ids,
                             OPCITEMPROPERTIES* out) {
    // With no IDs, the item is left with zero properties and a null array.
    if (count == 0 || ids == nullptr) return;
    out->dwNumProperties = count;
    out->pItemProperties =
        static_cast<OPCITEMPROPERTY*>(CoTaskMemAlloc(count * sizeof(OPCITEMPROPERTY)));
    for (DWORD i = 0; i < count; ++i) {
      OPCITEMPROPERTY& property = out->pItemProperties[i];
      property = OPCITEMPROPERTY{};
      property.dwPropertyID = ids[i];
      property.dwReserved = 3;
      if (ids[i] == 999) {
        property.hrErrorID = OPC_E_INVALID_PID;
        // One unknown ID marks the whole item S_FALSE, while the remaining properties are still
        // filled.
        out->hrErrorID = S_FALSE;
        continue;
      }
      property.vtDataType = VT_I4;
      const std::string id = std::to_string(ids[i]);
      // Item "Plant.Level" with ID 5 gives property item ID "Plant.Level#5" and description
      // "Property 5". When values are requested, the value is the ID itself as I4.
      property.szItemID =
          TaskMemString(WString(WideView(itemID)) + u"#" + WString(id.begin(), id.end()));
      property.szDescription = TaskMemString(u"Property " + WString(id.begin(), id.end()));
      if (values) {
        property.vValue.vt = VT_I4;
        property.vValue.lVal = static_cast<LONG>(ids[i]);
      }
    }
  }

  // Starts at 0x800, one of the two values SetLocaleID accepts.
  LCID m_Lcid = 0x800;
  WString m_File;
  // The IOPCShutdown connection point; ShutdownSinks and the connection-point container methods
  // share it.
  COPCConnectionPoint<IOPCShutdown> m_Shutdown;
};

// --- The group host ---

// An IOPCServer over the engine's group owner. A bench host also keeps each of its groups for
// the benchmark's deliveries (ITestMonitor::Fire).
class CGroupHost : public ComObject<IOPCServer> {
 public:
  // Every host raises the hosts count. Bench hosts also register so Fire can reach their groups.
  explicit CGroupHost(bool bench) : m_Bench(bench) {
    PeerState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    ++state.counts.hosts;
    if (m_Bench) state.benchHosts.push_back(this);
  }
  // Unregisters first so Fire no longer picks this host. Then it takes the handles under its own
  // lock and force-removes the groups from the engine outside any lock. hosts is decremented last
  // and waiters are notified, so a test waiting for hosts to fall finds the groups already gone.
  ~CGroupHost() override {
    {
      PeerState& state = State();
      std::lock_guard<std::mutex> lock(state.lock);
      std::erase(state.benchHosts, this);
    }
    // The client went: its groups go with it.
    std::vector<OPCHANDLE> handles;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      handles.swap(m_Handles);
      m_Groups.clear();
    }
    for (OPCHANDLE handle : handles) (void)Engine().server->RemoveGroup(handle, TRUE);
    PeerState& state = State();
    {
      std::lock_guard<std::mutex> lock(state.lock);
      --state.counts.hosts;
    }
    state.changed.notify_all();
  }

  // Returns a copy, so the caller iterates without holding m_Lock.
  std::vector<ComPtr<IOPCTKGroup>> Groups() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Groups;
  }

  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                   OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                   LPUNKNOWN* ppUnk) override {
    // Every argument is forwarded to the engine's server unchanged; the handle is recorded only on
    // success.
    const HRESULT hr = Engine().server->AddGroup(szName, bActive, dwRequestedUpdateRate,
                                                 hClientGroup, pTimeBias, pPercentDeadband, dwLCID,
                                                 phServerGroup, pRevisedUpdateRate, riid, ppUnk);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(m_Lock);
    // The handle is kept so the destructor can remove the group when the host goes.
    m_Handles.push_back(*phServerGroup);
    if (m_Bench) {
      ComPtr<IOPCTKGroup> group;
      // A bench host keeps the group's IOPCTKGroup view for deliveries. A group without that
      // interface is left out without failing AddGroup.
      if (SUCCEEDED(
              (*ppUnk)->QueryInterface(IOPCTKGroup::kIID, group.ReleaseAndGetVoidAddressOf()))) {
        m_Groups.push_back(group);
      }
    }
    return hr;
  }
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      // The handle is forgotten before forwarding, even if the engine then rejects it.
      std::erase(m_Handles, hServerGroup);
    }
    return Engine().server->RemoveGroup(hServerGroup, bForce);
  }
  HRESULT GetErrorString(HRESULT, LCID, LPWSTR* ppString) override {
    // The remaining IOPCServer methods are unsupported; each clears its output and returns
    // E_NOTIMPL.
    if (ppString != nullptr) *ppString = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN* ppUnk) override {
    if (ppUnk != nullptr) *ppUnk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
    if (ppServerStatus != nullptr) *ppServerStatus = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN* ppUnk) override {
    if (ppUnk != nullptr) *ppUnk = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Fixed at construction; decides whether AddGroup keeps group views.
  const bool m_Bench;
  std::mutex m_Lock;  // guards the members below
  std::vector<OPCHANDLE> m_Handles;
  std::vector<ComPtr<IOPCTKGroup>> m_Groups;  // a bench host's
};

// --- Deliveries for the benchmark ---

// A sink of the server's own that counts the values it is sent.
class CCountingSink : public ComObject<IOPCDataCallback> {
 public:
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount, OPCHANDLE*, VARIANT*,
                       WORD*, FILETIME*, HRESULT*) override {
    // Adds dwCount values per data change; the other callbacks accept and ignore their calls.
    values.fetch_add(dwCount, std::memory_order_relaxed);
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
  std::atomic<ULONGLONG> values{0};
};

// `cycles` data changes of kBenchItems values to each group from 4 threads; the values whose
// call-back succeeded.
ULONGLONG Deliver(const std::vector<ComPtr<IOPCTKGroup>>& groups, DWORD cycles) {
  // Groups are split round-robin across four threads by index: with 10 groups, thread 0 serves 0,
  // 4 and 8, and thread 3 serves 3 and 7. Each thread owns its item-state array, so only the
  // delivered counter is shared.
  constexpr size_t kThreads = 4;
  std::atomic<ULONGLONG> delivered{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // kBenchItems states per thread, with the client handle set to the index and good quality.
      std::vector<OPCTKItemState> states(kBenchItems);
      for (DWORD i = 0; i < kBenchItems; ++i) {
        states[i].hClient = i;
        states[i].value.vt = VT_I4;
        states[i].quality = OPC_QUALITY_GOOD;
      }
      for (DWORD cycle = 0; cycle < cycles; ++cycle) {
        for (size_t g = t; g < groups.size(); g += kThreads) {
          for (OPCTKItemState& state : states) {
            // Each cycle rewrites every value and timestamp: cycle 0 sends value 0 stamped with
            // tick 1.
            state.value.lVal = static_cast<LONG>(cycle);
            state.timeStamp = TicksToFileTime(cycle + 1);
          }
          // Only an exact S_OK counts, adding kBenchItems. For example, 2 cycles over 3 groups
          // that all succeed give 6 × kBenchItems.
          if (groups[g]->OnDataChange(0, static_cast<OPCHANDLE>(g), S_OK, S_OK, kBenchItems,
                                      states.data()) == S_OK) {
            delivered.fetch_add(kBenchItems, std::memory_order_relaxed);
          }
        }
      }
    });
  }
  // All threads are joined before the total is read, so every increment is included.
  for (std::thread& thread : threads) thread.join();
  return delivered.load();
}

// --- The monitor ---

class CTestMonitor : public ComObject<ITestMonitor> {
 public:
  HRESULT LastCall(std::string* call) override {
    PeerState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    *call = state.lastCall;
    return S_OK;
  }
  HRESULT Counts(TestCounts* counts) override {
    // The engine's group count is read before state.lock is taken, so the engine is not queried
    // while the peer lock is held.
    const DWORD groups = static_cast<DWORD>(Engine().server->GroupCount());
    PeerState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    *counts = state.counts;
    counts->groups = groups;
    return S_OK;
  }
  HRESULT SetDeviceValue(const std::string& itemID, const VARIANT& value) override {
    // The UTF-8 item ID is converted to wide text and the value goes straight to the engine's
    // device.
    Engine().as->device->Set(Utf8ToWide(itemID), value);
    return S_OK;
  }
  HRESULT Shutdown(LPCWSTR reason, DWORD* sinks, DWORD* failures) override {
    // Sinks are collected under the lock and called after it is released, so no lock is held
    // during the outgoing ShutdownRequest calls. sinks counts every connection found; failures
    // counts the ShutdownRequest calls that failed.
    std::vector<ComPtr<IOPCShutdown>> targets;
    {
      PeerState& state = State();
      std::lock_guard<std::mutex> lock(state.lock);
      for (CRecordingServer* recorder : state.recorders) {
        if (auto connections = recorder->ShutdownSinks()) {
          for (const auto& connection : *connections) targets.push_back(connection.sink);
        }
      }
    }
    *sinks = static_cast<DWORD>(targets.size());
    *failures = 0;
    for (const auto& sink : targets) {
      if (FAILED(sink->ShutdownRequest(reason))) ++*failures;
    }
    return S_OK;
  }
  HRESULT ReleaseHolds() override {
    PeerState& state = State();
    {
      std::lock_guard<std::mutex> lock(state.lock);
      // The generation is bumped under the lock and waiters are notified after it is released.
      ++state.holdRelease;
    }
    state.changed.notify_all();
    return S_OK;
  }
  HRESULT StartTicking(const std::string& itemID, DWORD periodMs) override {
    // Any running ticker is stopped and joined first, so period 0 just stops it. Otherwise a new
    // thread writes 1000, 1001 and so on to the item, one value every periodMs.
    StopTicker();
    if (periodMs == 0) return S_OK;
    PeerState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.stopTicking = false;
    state.ticker = std::thread([id = Utf8ToWide(itemID), periodMs] {
      PeerState& state = State();
      for (LONG value = 1000;; ++value) {
        {
          std::unique_lock<std::mutex> wait(state.lock);
          // The wait uses changed, so StopTicker wakes the thread at once instead of after a full
          // period. The lock is released before the device write.
          if (state.changed.wait_for(wait, std::chrono::milliseconds(periodMs),
                                     [&] { return state.stopTicking; })) {
            return;
          }
        }
        // Uses Engine() on every tick, which is why StopTestEngine stops the ticker before it
        // resets the engine.
        Engine().as->device->Set(id, enginetest::I4(value));
      }
    });
    return S_OK;
  }
  HRESULT Fire(DWORD cycles, bool local, double* seconds, ULONGLONG* values) override {
    std::vector<ComPtr<IOPCTKGroup>> groups;
    std::vector<OPCHANDLE> ownGroups;
    ComPtr<CCountingSink> sink;
    // Local mode creates 100 inactive groups on the engine with client handles 0 to 99, each
    // advised to a counting sink, and removes them afterwards. Otherwise the groups kept by live
    // bench hosts are used.
    if (local) {
      HRESULT hr = CreateComObject(&sink);
      for (DWORD g = 0; SUCCEEDED(hr) && g < 100; ++g) {
        OPCHANDLE handle = 0;
        ComPtr<IOPCItemMgt> group = Engine().AddGroup(u"", FALSE, 3600000, g, 0.0f, &handle);
        ComPtr<IOPCTKGroup> engineView;
        if (!group || FAILED(group.As(&engineView)) ||
            grouptest::Advise(group.Get(), sink.Get()) == 0) {
          hr = E_FAIL;
          break;
        }
        groups.push_back(engineView);
        ownGroups.push_back(handle);
      }
      if (FAILED(hr)) return hr;
    } else {
      PeerState& state = State();
      std::lock_guard<std::mutex> lock(state.lock);
      // The lock order here is state.lock, then each host's m_Lock inside Groups.
      for (CGroupHost* host : state.benchHosts) {
        for (auto& group : host->Groups()) groups.push_back(group);
      }
    }
    // Only Deliver is timed; group setup and removal fall outside seconds.
    const auto start = std::chrono::steady_clock::now();
    *values = Deliver(groups, cycles);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The group references are dropped before this call's own groups are force-removed from the
    // engine.
    groups.clear();
    for (OPCHANDLE handle : ownGroups) (void)Engine().server->RemoveGroup(handle, TRUE);
    return S_OK;
  }

  // The thread is taken out under the lock and joined outside it, because the ticker needs the
  // lock to see stopTicking. stopTicking stays true until the next StartTicking resets it.
  static void StopTicker() {
    PeerState& state = State();
    std::thread ticker;
    {
      std::lock_guard<std::mutex> lock(state.lock);
      state.stopTicking = true;
      ticker = std::move(state.ticker);
    }
    state.changed.notify_all();
    if (ticker.joinable()) ticker.join();
  }
};

// --- ITestMonitor across the broker ---

class CMonitorStub final : public CInterfaceStub<ITestMonitor, TestMonitor> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Each stub method runs the COM call in the first lambda and writes its outputs into the results
  // in the second. The Out struct carries the hr and outputs between the two.
  kj::Promise<void> lastCall(LastCallContext context) override {
    struct Out {
      HRESULT hr;
      std::string call;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->LastCall(&out.call);
          return out;
        },
        [](TestMonitor::LastCallResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setCall(out.call);
        });
  }

  kj::Promise<void> counts(CountsContext context) override {
    struct Out {
      HRESULT hr;
      TestCounts counts;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->Counts(&out.counts);
          return out;
        },
        [](TestMonitor::CountsResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // Every TestCounts field is copied one to one, matching the proxy's Counts.
          results.setGroups(out.counts.groups);
          results.setHosts(out.counts.hosts);
          results.setOpened(out.counts.opened);
          results.setClosed(out.counts.closed);
          results.setLastCloseReason(out.counts.lastCloseReason);
          results.setHolding(out.counts.holding);
        });
  }

  kj::Promise<void> setDeviceValue(SetDeviceValueContext context) override {
    auto params = context.getParams();
    ComVariant value;
    // A value that cannot be decoded is answered directly with its hr, without calling the object.
    const HRESULT hr = VariantFromWire(params.getValue(), value.GetAddress());
    if (FAILED(hr)) {
      context.getResults().setHr(hr);
      return kj::READY_NOW;
    }
    return Run(
        context,
        [object = Object(), id = std::string(params.getItemID().cStr()), value = std::move(value)] {
          return object->SetDeviceValue(id, value.Get());
        },
        [](TestMonitor::SetDeviceValueResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  kj::Promise<void> shutdown(ShutdownContext context) override {
    BStr reason;
    // The reason string is decoded before the call and moved into the lambda, and a decoding
    // failure is answered directly.
    const HRESULT hr =
        BStrFromWire(context.getParams().getReason(), reason.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      context.getResults().setHr(hr);
      return kj::READY_NOW;
    }
    struct Out {
      HRESULT hr;
      DWORD sinks = 0, failures = 0;
    };
    return Run(
        context,
        [object = Object(), reason = std::move(reason)] {
          Out out;
          out.hr = object->Shutdown(reason.Get(), &out.sinks, &out.failures);
          return out;
        },
        [](TestMonitor::ShutdownResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setSinks(out.sinks);
          results.setFailures(out.failures);
        });
  }

  kj::Promise<void> releaseHolds(ReleaseHoldsContext context) override {
    return Run(
        context, [object = Object()] { return object->ReleaseHolds(); },
        [](TestMonitor::ReleaseHoldsResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> startTicking(StartTickingContext context) override {
    auto params = context.getParams();
    return Run(
        context,
        [object = Object(), id = std::string(params.getItemID().cStr()),
         period = params.getPeriodMs()] { return object->StartTicking(id, period); },
        [](TestMonitor::StartTickingResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> fire(FireContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      double seconds = 0;
      ULONGLONG values = 0;
    };
    return Run(
        context,
        [object = Object(), cycles = params.getCycles(), local = params.getLocal()] {
          Out out;
          out.hr = object->Fire(cycles, local, &out.seconds, &out.values);
          return out;
        },
        [](TestMonitor::FireResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setSeconds(out.seconds);
          results.setValues(out.values);
        });
  }
};

// Each proxy method builds a request in the first lambda and reads the hr plus outputs from the
// results in the second, mirroring the stub's fields.
class CMonitorProxy final : public CInterfaceProxy<ITestMonitor, TestMonitor> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT LastCall(std::string* call) override {
    return Call([](TestMonitor::Client object) { return object.lastCallRequest(); },
                [&](TestMonitor::LastCallResults::Reader results) {
                  *call = results.getCall();
                  return results.getHr();
                });
  }
  HRESULT Counts(TestCounts* counts) override {
    return Call([](TestMonitor::Client object) { return object.countsRequest(); },
                [&](TestMonitor::CountsResults::Reader results) {
                  counts->groups = results.getGroups();
                  counts->hosts = results.getHosts();
                  counts->opened = results.getOpened();
                  counts->closed = results.getClosed();
                  counts->lastCloseReason = results.getLastCloseReason();
                  counts->holding = results.getHolding();
                  return results.getHr();
                });
  }
  HRESULT SetDeviceValue(const std::string& itemID, const VARIANT& value) override {
    return Call(
        [&](TestMonitor::Client object) {
          auto request = object.setDeviceValueRequest();
          request.setItemID(itemID);
          Check(VariantToWire(value, request.initValue()));
          return request;
        },
        [](TestMonitor::SetDeviceValueResults::Reader results) { return results.getHr(); });
  }
  HRESULT Shutdown(LPCWSTR reason, DWORD* sinks, DWORD* failures) override {
    // The reason is copied into a BSTR for the wire; a null reason stays null.
    BStr text(reason != nullptr ? SysAllocString(reason) : nullptr);
    return Call(
        [&](TestMonitor::Client object) {
          auto request = object.shutdownRequest();
          BStrToWire(text.Get(), request.initReason());
          return request;
        },
        [&](TestMonitor::ShutdownResults::Reader results) {
          *sinks = results.getSinks();
          *failures = results.getFailures();
          return results.getHr();
        });
  }
  HRESULT ReleaseHolds() override {
    return Call([](TestMonitor::Client object) { return object.releaseHoldsRequest(); },
                [](TestMonitor::ReleaseHoldsResults::Reader results) { return results.getHr(); });
  }
  HRESULT StartTicking(const std::string& itemID, DWORD periodMs) override {
    return Call(
        [&](TestMonitor::Client object) {
          auto request = object.startTickingRequest();
          request.setItemID(itemID);
          request.setPeriodMs(periodMs);
          return request;
        },
        [](TestMonitor::StartTickingResults::Reader results) { return results.getHr(); });
  }
  HRESULT Fire(DWORD cycles, bool local, double* seconds, ULONGLONG* values) override {
    return Call(
        [&](TestMonitor::Client object) {
          auto request = object.fireRequest();
          request.setCycles(cycles);
          request.setLocal(local);
          return request;
        },
        [&](TestMonitor::FireResults::Reader results) {
          *seconds = results.getSeconds();
          *values = results.getValues();
          return results.getHr();
        });
  }
};

// Builds a T with args and hands out an owning IUnknown through *object. On failure *object is
// left untouched.
template <class T, class... Args>
HRESULT Create(IUnknown** object, Args... args) {
  ComPtr<T> created;
  const HRESULT hr = CreateComObject(&created, args...);
  if (SUCCEEDED(hr)) *object = ComPtr<IUnknown>(created->GetUnknown()).Detach();
  return hr;
}

}  // namespace

void RegisterTestPeerInterfaces() {
  // The OPC DA interfaces are registered first, and then the monitor's stub and proxy pair under
  // the name "ITestMonitor".
  RegisterOPCDABrokerInterfaces();
  RegisterBrokerInterface<CMonitorStub, CMonitorProxy>("ITestMonitor");
}

// GroupHost and BenchHost are the same class, built with bench false and true.
std::vector<BrokerClass> TestPeerClasses() {
  return {
      {CLSID_RecordingServer, [](IUnknown** object) { return Create<CRecordingServer>(object); }},
      {CLSID_GroupHost, [](IUnknown** object) { return Create<CGroupHost>(object, false); }},
      {CLSID_BenchHost, [](IUnknown** object) { return Create<CGroupHost>(object, true); }},
      {CLSID_TestMonitor, [](IUnknown** object) { return Create<CTestMonitor>(object); }},
  };
}

void CountTestConnection(const BrokerConnectionEvent& event) {
  PeerState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.lock);
    // An opened event raises opened. A closed event raises closed and keeps its reason,
    // overwriting any earlier one.
    if (event.opened) {
      ++state.counts.opened;
    } else {
      ++state.counts.closed;
      state.counts.lastCloseReason = event.reason;
    }
  }
  state.changed.notify_all();
}

void StartTestEngine() {
  // The engine is built and given its plant before being published in State().
  auto engine = std::make_unique<grouptest::GroupEngine>();
  (void)engine->AddPlant();
  State().engine = std::move(engine);
}

void StopTestEngine() {
  // The ticker goes first, because its thread writes through Engine().
  CTestMonitor::StopTicker();
  State().engine.reset();
}
