// Test doubles for the engine: a component with settable settings and real schedulers, an
// address space of test leaves, a device tag that counts its device accesses, a client item with
// plain change detection, a group that records what it is sent, and a scanner that counts its
// start and stop hooks. Free of the test framework, so that benchmarks can use them too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcconfiguration.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/opcitem.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opcsubscription.h"
#include "runtimelib/opctag.h"
#include "runtimelib/threadscheduler.h"

namespace enginetest {

// Settings of the test component; the defaults are the component's.
struct Settings {
  // Every field defaults to the component's own constant, so `Settings{}` runs the engine as the
  // real component would, and a test changes only the fields it needs.
  BOOL alwaysForceUpdate = kDefaultAlwaysForceUpdate;
  BOOL alwaysUpdateTimestamp = kDefaultAlwaysUpdateTimestamp;
  BOOL showPropertyNodes = kDefaultShowPropertyNodes;
  DWORD dormantTime = kDefaultDormantTime;
  DWORD dormantCollectionRate = kDefaultDormantCollectionRate;
  DWORD scannerStopDelay = kDefaultScannerStopDelay;
  DWORD maxTags = kDefaultMaxTags;
  DWORD conversionStrictness = kDefaultConversionStrictness;
  DWORD channelMaxTags = kDefaultChannelMaxTags;
  DWORD subscriptionUpdateMethod = kDefaultSubscriptionUpdateMethod;
  BOOL writeAutoUpdateCache = kDefaultWriteAutoUpdateCache;
  DWORD trackingWrites = kDefaultTrackingWrites;
};

// An event as the component received it (the strings copied).
struct ReceivedEvent {
  DWORD eventType;
  DWORD category;
  DWORD severity;
  WString source;
  WString message;
  FILETIME time;
  WString actor;
};

// Its getters answer either from `settings` or from the component's default constants. Its
// schedulers are real and run for the object's whole lifetime.
class TestComponent : public ComObject<IOPCTKComponent> {
 public:
  // The component scheduler defaults to 2 threads, DA to 4, and AE always to 1. All three are
  // started here, so work can be scheduled as soon as the object exists.
  explicit TestComponent(DWORD componentThreads = 2, DWORD daThreads = 4)
      : m_ComponentScheduler(componentThreads, 0), m_DAScheduler(daThreads, 0), m_AEScheduler(1, 0) {
    m_ComponentScheduler.Start();
    m_DAScheduler.Start();
    m_AEScheduler.Start();
  }
  ~TestComponent() override {
    // Stopped in the destructor body, before the members themselves are destroyed.
    m_ComponentScheduler.Stop();
    m_DAScheduler.Stop();
    m_AEScheduler.Stop();
  }

  // Read anew on every call with no lock, so a change made after construction shows in the next
  // answer.
  Settings settings;

  HRESULT GetAlwaysForceUpdate(BOOL* v) override { return Put(v, settings.alwaysForceUpdate); }
  HRESULT GetAlwaysUpdateTimestamp(BOOL* v) override { return Put(v, settings.alwaysUpdateTimestamp); }
  HRESULT GetShowPropertyNodes(BOOL* v) override { return Put(v, settings.showPropertyNodes); }
  HRESULT GetDormantTime(DWORD* v) override { return Put(v, settings.dormantTime); }
  HRESULT GetDormantCollectionRate(DWORD* v) override { return Put(v, settings.dormantCollectionRate); }
  HRESULT GetScannerStopDelay(DWORD* v) override { return Put(v, settings.scannerStopDelay); }
  HRESULT GetMaxTags(DWORD* v) override { return Put(v, settings.maxTags); }
  HRESULT GetScanRate(DWORD* v) override { return Put(v, kDefaultScanRate); }
  HRESULT GetBackgroundMinIdle(DWORD* v) override { return Put(v, kDefaultBackgroundMinIdle); }
  HRESULT GetBackgroundPoll(BOOL* v) override { return Put(v, kDefaultBackgroundPoll); }
  HRESULT GetBackgroundPollRate(DWORD* v) override { return Put(v, kDefaultBackgroundPollRate); }
  HRESULT GetBackgroundPollDelay(DWORD* v) override { return Put(v, kDefaultBackgroundPollDelay); }
  HRESULT GetPeriodicConfigurationUpdate(BOOL* v) override {
    return Put(v, kDefaultPeriodicConfigurationUpdate);
  }
  HRESULT GetConfigurationUpdateRate(DWORD* v) override {
    return Put(v, kDefaultConfigurationUpdateRate);
  }
  HRESULT GetNamesCaseSensitive(BOOL* v) override { return Put(v, kDefaultNamesCaseSensitive); }
  HRESULT GetConversionStrictness(DWORD* v) override { return Put(v, settings.conversionStrictness); }
  HRESULT GetComponentNumThreads(DWORD* v) override { return Put(v, kDefaultComponentNumThreads); }
  HRESULT GetDAComponentNumThreads(DWORD* v) override { return Put(v, kDefaultDAComponentNumThreads); }
  HRESULT GetAEComponentNumThreads(DWORD* v) override { return Put(v, kDefaultAEComponentNumThreads); }
  HRESULT GetChannelMaxTags(DWORD* v) override { return Put(v, settings.channelMaxTags); }
  HRESULT GetSubscriptionUpdateMethod(DWORD* v) override {
    return Put(v, settings.subscriptionUpdateMethod);
  }
  HRESULT GetDebugWatchEnable(BOOL* v) override { return Put(v, kDefaultDebugWatchEnable); }
  HRESULT GetWriteAutoUpdateCache(BOOL* v) override { return Put(v, settings.writeAutoUpdateCache); }
  HRESULT GetTrackingWrites(DWORD* v) override { return Put(v, settings.trackingWrites); }
  HRESULT GetCreateCounters(BOOL* v) override { return Put(v, kDefaultCreateCounters); }
  HRESULT GetShowCounters(BOOL* v) override { return Put(v, kDefaultShowCounters); }

  // What GetConfigurationFileName answers.
  WString configurationFileName;
  // A null pointer gives E_POINTER; otherwise the field's current text is copied out.
  HRESULT GetConfigurationFileName(WString* fileName) override {
    if (fileName == nullptr) return E_POINTER;
    *fileName = configurationFileName;
    return S_OK;
  }

  // The schedulers are members of this object, so the pointers are valid only while the component
  // lives.
  COPCThreadScheduler* GetComponentScheduler() override { return &m_ComponentScheduler; }
  COPCThreadScheduler* GetDAScheduler() override { return &m_DAScheduler; }
  COPCThreadScheduler* GetAEScheduler() override { return &m_AEScheduler; }

  HRESULT PublishEvent(const OPCTKEvent& event) override {
    std::lock_guard lock(m_Mutex);
    // The strings are copied into `WString`, so a recorded event stays valid after the caller's
    // buffers go.
    m_Events.push_back({event.eventType, event.category, event.severity, WString(event.source),
                        WString(event.message), event.time, WString(event.actor)});
    return S_OK;
  }
  // What GetScanner answers. The scanner holds the component from Initialize to Stop: reset
  // this before the last reference goes.
  ComPtr<IOPCTKScanner> scanner;
  HRESULT GetScanner(IOPCTKScanner** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // With no scanner set, the call gives S_FALSE and a null pointer. Otherwise `CopyTo` hands out
    // a pointer to the held scanner.
    if (!scanner) return S_FALSE;
    return scanner.CopyTo(out);
  }

  // The component's life, configuration and status belong to COPCComponent; the engine's tests
  // run the engine with this double's fixed settings and schedulers instead.
  HRESULT Initialize() override { return E_NOTIMPL; }
  HRESULT Start() override { return E_NOTIMPL; }
  HRESULT Stop() override { return E_NOTIMPL; }
  HRESULT LockSubcomponent(DWORD, IOPCTKSubcomponent**) override { return E_NOTIMPL; }
  HRESULT UnlockSubcomponent(DWORD) override { return E_NOTIMPL; }
  HRESULT GetSubcomponent(DWORD, IOPCTKSubcomponent**) override { return E_NOTIMPL; }
  HRESULT ReloadConfiguration() override { return E_NOTIMPL; }
  HRESULT UpdateConfiguration(WORD) override { return E_NOTIMPL; }
  HRESULT Update() override { return E_NOTIMPL; }
  HRESULT GetConfiguration(IOPCTKConfiguration**) override { return E_NOTIMPL; }
  HRESULT GetAddressSpace(IOPCTKAddressSpace**) override { return E_NOTIMPL; }
  HRESULT GetServerStatus(FILETIME*, FILETIME*, FILETIME*, DWORD*, DWORD*, DWORD*, WORD*, WORD*,
                          WORD*, WString*) override {
    return E_NOTIMPL;
  }
  // Always reports state 1.
  HRESULT GetState(DWORD* v) override { return Put(v, DWORD{1}); }  // OPC_STATUS_RUNNING
  HRESULT GetTime(FILETIME* now) override { return CoFileTimeNow(now); }
  HRESULT GetBandWidth(DWORD* v) override { return Put(v, DWORD{0xFFFFFFFF}); }
  HRESULT GetDefaultAlarmMessageFormat(WString* v) override { return Put(v, WString(kDefaultAlarmMessageFormat)); }
  HRESULT GetCallbackTimeout(DWORD* v) override { return Put(v, kDefaultCallbackTimeout); }
  // S_FALSE for every name, so callers find nothing in the registry.
  HRESULT GetRegistryDWORD(WStringView, DWORD*) override { return S_FALSE; }
  HRESULT GetRegistryFlag(WStringView, BOOL*) override { return S_FALSE; }
  HRESULT GetCompanyName(WString* v) override { return Put(v, WString(u"Orvane")); }
  HRESULT GetDescription(WString* v) override { return Put(v, WString(u"ZudaraVid DA and ZudaraVid AE")); }
  HRESULT GetProductName(WString* v) override { return Put(v, WString(u"ZudaraVid")); }
  HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) override {
    // All three outputs are required; if any is null, none is written.
    if (major == nullptr || minor == nullptr || build == nullptr) return E_POINTER;
    *major = kComponentMajorVersion;
    *minor = kComponentMinorVersion;
    *build = kComponentBuildNumber;
    return S_OK;
  }
  HRESULT GetCounter(DWORD, LONG*) override { return E_NOTIMPL; }
  HRESULT ClearCounters() override { return E_NOTIMPL; }
  HRESULT GetCountersClearedTime(FILETIME*) override { return E_NOTIMPL; }
  HRESULT AddToCounter(DWORD, LONG) override { return E_NOTIMPL; }
  // Counting calls are accepted and ignored.
  HRESULT CountAddedItems(DWORD, DWORD, DWORD) override { return S_OK; }
  HRESULT CountDataChange(DWORD) override { return S_OK; }
  // S_FALSE for every shutdown request.
  HRESULT ShutdownRequest(WStringView) override { return S_FALSE; }

  // Returns a copy taken under the lock, so a test can inspect events while others are still being
  // published.
  std::vector<ReceivedEvent> Events() {
    std::lock_guard lock(m_Mutex);
    return m_Events;
  }

 private:
  template <class T>
  static HRESULT Put(T* out, T value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }

  COPCThreadScheduler m_ComponentScheduler;
  COPCThreadScheduler m_DAScheduler;
  COPCThreadScheduler m_AEScheduler;
  std::mutex m_Mutex;
  std::vector<ReceivedEvent> m_Events;
};

// What a test leaf answers for its metadata.
struct LeafInfo {
  // The rights of property 0, the value itself.
  DWORD rights = OPC_READABLE | OPC_WRITEABLE;
  // Rights of other property IDs; an ID missing here gives OPC_E_INVALID_PID.
  std::map<DWORD, DWORD> propertyRights;  // absent: OPC_E_INVALID_PID
  std::map<DWORD, LONG> propertyValues;   // VT_I4 property values
  VARTYPE canonicalType = VT_I4;
  VARTYPE deviceType = VT_I4;
  // An empty name makes `GetLeafChannelName` answer S_FALSE.
  WString channelName;  // empty: the default channel
};

// An interface with no methods. Its own IID lets the address space recognise its leaves through
// QueryInterface.
struct ITestLeaf : IUnknown {
  static constexpr IID kIID{0x0e2f7e6c, 0x39a1, 0x4fb2, {0xaa, 0x20, 0xd9, 0xe4, 0x59, 0xee, 0xdf, 0xdf}};
};

class TestLeaf : public ComObject<ITestLeaf> {
 public:
  LeafInfo info;
};

// A device tag: property 0 is a value in "the device". Counts device reads and writes and the
// address registrations of operations.
class TestTag : public COPCTag {
 public:
  // These two count only property-0 accesses that reach the simulated device.
  std::atomic<int> deviceReads{0};
  std::atomic<int> deviceWrites{0};
  std::atomic<int> prepareReads{0};
  std::atomic<int> prepareWrites{0};
  // A failing result is returned after the timestamp and quality are already set, and no value is
  // copied.
  std::atomic<HRESULT> readResult{S_OK};
  std::atomic<WORD> readQuality{OPC_QUALITY_GOOD};
  // Called inside DeviceRead of property 0 (to hold a cycle in progress).
  std::function<void()> onRead;
  // The requester hooks, in call order: "first background", "last foreground", ...
  std::vector<std::string> hooks;
  // The operation handed to the device hooks, last seen.
  std::atomic<IUnknown*> lastOperation{nullptr};

  // Copied under the lock that `DeviceRead` and `DeviceWrite` also take, so the device value
  // changes atomically for them. The copy's result is not checked.
  void SetDeviceValue(const VARIANT& value) {
    std::lock_guard lock(m_Mutex);
    (void)m_Device.CopyFrom(value);
  }
  void SetDeviceValue(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    SetDeviceValue(v);
  }
  // Returns a copy rather than a reference to the guarded value.
  ComVariant DeviceValue() {
    std::lock_guard lock(m_Mutex);
    ComVariant copy;
    (void)copy.CopyFrom(m_Device.Get());
    return copy;
  }

  // Both prepare hooks only record the operation and count the call; they always succeed.
  HRESULT PrepareRead(IUnknown* operation, DWORD, const DWORD*) override {
    lastOperation = operation;
    ++prepareReads;
    return S_OK;
  }
  HRESULT PrepareWrite(IUnknown* operation, DWORD, const DWORD*) override {
    lastOperation = operation;
    ++prepareWrites;
    return S_OK;
  }

 protected:
  HRESULT DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override {
    // The base tag answers its own properties first. Only when it reports OPC_E_INVALID_PID for
    // property 0 does the simulated device answer; every other result is passed through unchanged.
    const HRESULT base = COPCTag::DeviceRead(operation, propertyId, timeStamp, quality, value);
    if (base != OPC_E_INVALID_PID || propertyId != 0) return base;
    lastOperation = operation;
    ++deviceReads;
    // Runs before the lock is taken, so a hook that blocks to hold a cycle open still lets the
    // test set the device value.
    if (onRead) onRead();
    *timeStamp = FileTimeNow();
    *quality = readQuality;
    const HRESULT hr = readResult;
    if (FAILED(hr)) return hr;
    std::lock_guard lock(m_Mutex);
    // Copies the device value into the caller's variant.
    return VariantCopy(value, &m_Device.Get());
  }
  HRESULT DeviceWrite(IUnknown* operation, DWORD propertyId, const VARIANT* value, WORD quality,
                      const FILETIME* timeStamp) override {
    // Writes use the same split as reads: the base first, the device only for property 0.
    const HRESULT base = COPCTag::DeviceWrite(operation, propertyId, value, quality, timeStamp);
    if (base != OPC_E_INVALID_PID || propertyId != 0) return base;
    lastOperation = operation;
    ++deviceWrites;
    std::lock_guard lock(m_Mutex);
    return m_Device.CopyFrom(*value);
  }
  // The requester hooks append without a lock.
  void OnFirstBackgroundRequester() override { hooks.push_back("first background"); }
  void OnFirstForegroundRequester() override { hooks.push_back("first foreground"); }
  void OnLastBackgroundRequester() override { hooks.push_back("last background"); }
  void OnLastForegroundRequester() override { hooks.push_back("last foreground"); }

 private:
  std::mutex m_Mutex;
  ComVariant m_Device;
};

class TestAddressSpace : public ComObject<IOPCTKAddressSpace> {
 public:
  // Counts only tags that were created and opened successfully.
  std::atomic<int> tagsCreated{0};
  BOOL showPropertyNodes = FALSE;

  // Adds a leaf named by `itemID`; returns its info for the test to adjust.
  LeafInfo& AddLeaf(const WString& itemID) {
    // Adding an ID that already exists replaces its leaf. The returned reference points into the
    // leaf the map keeps alive, not into a copy.
    ComPtr<TestLeaf> leaf;
    (void)CreateComObject(&leaf);
    m_Leaves[itemID] = leaf;
    return leaf->info;
  }
  // `at` throws for an ID that was never added.
  ComPtr<TestLeaf> Leaf(const WString& itemID) { return m_Leaves.at(itemID); }

  HRESULT CreateTag(IOPCTKScanner* scanner, WStringView itemID, WStringView accessPath,
                    IOPCTKTag** tag) override {
    auto found = m_Leaves.find(WString(itemID));
    // Only IDs added by `AddLeaf` can become tags.
    if (found == m_Leaves.end()) return OPC_E_UNKNOWNITEMID;
    ComPtr<TestTag> created;
    HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    (void)created->SetScanner(scanner);
    (void)created->SetIdentity(itemID, accessPath, itemID);
    // The tag's position is a path of one element, the leaf itself, which `Info` later recognises.
    IUnknown* path[] = {found->second.Get()};
    hr = created->OpenPosition(this, 1, path);
    if (FAILED(hr)) return hr;
    ++tagsCreated;
    *tag = created.Detach();
    return S_OK;
  }
  HRESULT SetShowPropertyNodes(BOOL show) override {
    showPropertyNodes = show;
    return S_OK;
  }
  HRESULT GetLeafAccessRights(IUnknown* leaf, DWORD propertyId, DWORD* rights) override {
    const LeafInfo* info = Info(leaf);
    if (info == nullptr) return E_INVALIDARG;
    // Property 0 answers from `rights`; any other ID needs an entry in `propertyRights`.
    if (propertyId == 0) {
      *rights = info->rights;
      return S_OK;
    }
    auto found = info->propertyRights.find(propertyId);
    if (found == info->propertyRights.end()) return OPC_E_INVALID_PID;
    *rights = found->second;
    return S_OK;
  }
  HRESULT GetLeafCanonicalType(IUnknown* leaf, VARTYPE* type) override {
    const LeafInfo* info = Info(leaf);
    if (info == nullptr) return E_INVALIDARG;
    *type = info->canonicalType;
    return S_OK;
  }
  HRESULT GetLeafDeviceType(IUnknown* leaf, VARTYPE* type) override {
    const LeafInfo* info = Info(leaf);
    if (info == nullptr) return E_INVALIDARG;
    *type = info->deviceType;
    return S_OK;
  }
  HRESULT GetLeafPropertyType(IUnknown* leaf, DWORD propertyId, VARTYPE* type) override {
    const LeafInfo* info = Info(leaf);
    if (info == nullptr) return E_INVALIDARG;
    // Any ID present in `propertyValues` has type VT_I4.
    if (info->propertyValues.count(propertyId) == 0) return OPC_E_INVALID_PID;
    *type = VT_I4;
    return S_OK;
  }
  HRESULT GetLeafPropertyValue(IUnknown* leaf, DWORD propertyId, VARIANT* value) override {
    const LeafInfo* info = Info(leaf);
    if (info == nullptr) return E_INVALIDARG;
    auto found = info->propertyValues.find(propertyId);
    if (found == info->propertyValues.end()) return OPC_E_INVALID_PID;
    (void)VariantClear(value);
    value->vt = VT_I4;
    value->lVal = found->second;
    return S_OK;
  }
  HRESULT GetLeafEUInfo(IUnknown* leaf, DWORD* euType, VARIANT* euInfo) override {
    if (Info(leaf) == nullptr) return E_INVALIDARG;
    *euType = OPC_NOENUM;
    return VariantClear(euInfo);
  }
  HRESULT GetLeafChannelName(IUnknown* leaf, WString* name) override {
    const LeafInfo* info = Info(leaf);
    if (info == nullptr) return E_INVALIDARG;
    *name = info->channelName;
    // An empty name means the default channel, reported as S_FALSE.
    return name->empty() ? S_FALSE : S_OK;
  }

 private:
  // Objects other than test leaves, and null, give null here, which the callers turn into
  // E_INVALIDARG. The cast relies on `TestLeaf` implementing `ITestLeaf` in these files. The
  // returned pointer stays valid only while some other reference keeps the leaf alive.
  static const LeafInfo* Info(IUnknown* leaf) {
    ComPtr<ITestLeaf> test;
    if (leaf == nullptr || FAILED(leaf->QueryInterface(ITestLeaf::kIID, test.ReleaseAndGetVoidAddressOf()))) {
      return nullptr;
    }
    return &static_cast<TestLeaf*>(test.Get())->info;
  }

  std::map<WString, ComPtr<TestLeaf>> m_Leaves;
};

class TestConfiguration : public COPCConfiguration {
 public:
  // Holds the prepared address space but exposes it only after `CreateAddressSpace`. Before that,
  // `GetAddressSpace` answers E_FAIL. `createCalls` counts how often the engine asks for creation.
  explicit TestConfiguration(IOPCTKAddressSpace* addressSpace) : m_Prepared(addressSpace) {}
  int createCalls = 0;
  HRESULT CreateAddressSpace() override {
    ++createCalls;
    m_AddressSpace = m_Prepared;
    return S_OK;
  }
  HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) override {
    if (!m_AddressSpace) return E_FAIL;
    return m_AddressSpace.CopyTo(addressSpace);
  }

 private:
  ComPtr<IOPCTKAddressSpace> m_Prepared;
  ComPtr<IOPCTKAddressSpace> m_AddressSpace;
};

// A requester of tag activations with settable kinds.
class TestRequester : public ComObject<IOPCTKActivation> {
 public:
  // The kinds are fixed at construction and answered unchanged.
  TestRequester(BOOL background, BOOL foreground) : m_Background(background), m_Foreground(foreground) {}
  HRESULT GetServiceKind(BOOL* background, BOOL* foreground) override {
    *background = m_Background;
    *foreground = m_Foreground;
    return S_OK;
  }

 private:
  BOOL m_Background;
  BOOL m_Foreground;
};

// A client item: its cache changes when value, quality or error differ from the cached ones.
// Under update method 1 it hands each change to its subscription; a change the subscription does
// not take stays flagged for TakeChange.
class TestItem : public ComObject<IOPCTKItem> {
 public:
  TestItem(IOPCTKTag* tag, DWORD propertyId, OPCHANDLE clientHandle, OPCHANDLE serverHandle = 0,
           VARTYPE requestedType = VT_EMPTY)
      : m_Tag(tag), m_PropertyId(propertyId), m_ClientHandle(clientHandle),
        m_ServerHandle(serverHandle), m_RequestedType(requestedType) {}

  void SetRequester(IOPCTKActivation* requester) { m_Requester = requester; }
  // The hint belongs to the subscription it came from, so it is reset whenever the subscription
  // changes.
  void SetSubscription(IOPCTKSubscription* subscription) {
    m_Subscription = subscription;
    m_SlotHint = 0;
  }
  void SetActive(BOOL active) { m_Active = active; }

  std::atomic<int> updates{0};  // UpdateCache calls

  // The last data the tag handed over, as given.
  struct Received {
    ComVariant value;
    WORD quality = 0;
    FILETIME timeStamp{};
    HRESULT error = S_OK;
  };
  // Copies field by field under the lock; the variant itself is deep-copied.
  Received LastReceived() {
    std::lock_guard lock(m_Mutex);
    Received copy;
    (void)copy.value.CopyFrom(m_Last.value.Get());
    copy.quality = m_Last.quality;
    copy.timeStamp = m_Last.timeStamp;
    copy.error = m_Last.error;
    return copy;
  }

  HRESULT UpdateCache(const VARIANT* value, WORD quality, const FILETIME* timeStamp,
                      const FILETIME* timeUpdated, HRESULT error) override {
    // Every call is counted, including calls that change nothing.
    ++updates;
    bool changed;
    {
      std::lock_guard lock(m_Mutex);
      (void)m_Last.value.CopyFrom(*value);
      m_Last.quality = quality;
      m_Last.timeStamp = *timeStamp;
      m_Last.error = error;
      // The raw data is converted to the requested type into `m_Scratch`. A failed conversion
      // becomes the item's error.
      HRESULT hr = m_Tag->ChangeType(&m_Scratch, value, m_RequestedType);
      if (FAILED(hr)) error = hr;
      // For example, with 5 and GOOD cached, another 5 with GOOD gives S_FALSE and leaves the
      // update time alone, while 6 changes the cache. When both errors are failures and the
      // qualities match, the value is not compared.
      changed = error != m_State.error || quality != m_State.quality ||
                (SUCCEEDED(error) && !VariantEqual(m_Scratch, m_State.value));
      if (!changed) return S_FALSE;
      m_State.hClient = m_ClientHandle;
      // A failed read or conversion stores BAD quality and an empty value.
      m_State.quality = SUCCEEDED(error) ? quality : OPC_QUALITY_BAD;
      m_State.timeStamp = *timeStamp;
      m_State.error = error;
      if (SUCCEEDED(error)) {
        // The swap moves the converted value into the cache. The old value lands in scratch, which
        // the next conversion overwrites.
        std::swap(m_State.value, m_Scratch);
      } else {
        (void)VariantClear(&m_State.value);
      }
      m_TimeUpdated = *timeUpdated;
      m_Changed = true;
      // The subscription is called while `m_Mutex` is held. S_OK means it queued the change. Any
      // other answer, or an inactive item, leaves the change flagged for `TakeChange`.
      if (m_Active && m_Subscription &&
          m_Subscription->OnItemChanged(this, &m_State, &m_SlotHint) == S_OK) {
        m_Changed = false;  // queued by the subscription
      }
    }
    return S_OK;
  }
  // These getters assume non-null outputs and do not check for them.
  HRESULT GetRequester(IOPCTKActivation** requester) override { return m_Requester.CopyTo(requester); }
  HRESULT GetTag(IOPCTKTag** tag) override { return m_Tag.CopyTo(tag); }
  HRESULT GetPropertyID(DWORD* id) override {
    *id = m_PropertyId;
    return S_OK;
  }
  HRESULT GetActive(BOOL* active) override {
    *active = m_Active;
    return S_OK;
  }
  HRESULT GetRequestedType(VARTYPE* type) override {
    *type = m_RequestedType;
    return S_OK;
  }
  HRESULT GetClientHandle(OPCHANDLE* handle) override {
    *handle = m_ClientHandle;
    return S_OK;
  }
  HRESULT GetServerHandle(OPCHANDLE* handle) override {
    *handle = m_ServerHandle;
    return S_OK;
  }
  HRESULT ReadCache(OPCTKItemState* state) override {
    std::lock_guard lock(m_Mutex);
    return CopyOut(state);
  }
  // Hands out a pending change at most once: the flag is cleared, and a second call gives S_FALSE.
  HRESULT TakeChange(OPCTKItemState* state) override {
    std::lock_guard lock(m_Mutex);
    if (!m_Changed) return S_FALSE;
    m_Changed = false;
    (void)CopyOut(state);
    return S_OK;
  }
  HRESULT GetChanged(BOOL* changed) override {
    std::lock_guard lock(m_Mutex);
    *changed = m_Changed;
    return S_OK;
  }
  HRESULT GetTimeUpdated(FILETIME* time) override {
    std::lock_guard lock(m_Mutex);
    *time = m_TimeUpdated;
    return S_OK;
  }
  HRESULT ResetTimeUpdated() override {
    std::lock_guard lock(m_Mutex);
    // An all-zero time marks the item as not updated.
    m_TimeUpdated = FILETIME{};
    return S_OK;
  }

  // The two raw VARIANT members need explicit clearing; the `ComVariant` members handle their own.
  ~TestItem() override {
    (void)VariantClear(&m_State.value);
    (void)VariantClear(&m_Scratch);
  }

 private:
  // The cached value is copied into `state->value` with VariantCopy, so the caller's variant must
  // already be initialised.
  HRESULT CopyOut(OPCTKItemState* state) {
    state->hClient = m_ClientHandle;
    state->quality = m_State.quality;
    state->timeStamp = m_State.timeStamp;
    state->error = m_State.error;
    return VariantCopy(&state->value, &m_State.value);
  }

  ComPtr<IOPCTKTag> m_Tag;
  DWORD m_PropertyId;
  OPCHANDLE m_ClientHandle;
  OPCHANDLE m_ServerHandle;
  VARTYPE m_RequestedType;
  ComPtr<IOPCTKActivation> m_Requester;
  // Held by a counted reference, so an item keeps its subscription alive; see `ClearItems`.
  ComPtr<IOPCTKSubscription> m_Subscription;
  std::atomic<BOOL> m_Active{TRUE};

  std::mutex m_Mutex;  // guards what follows
  // The cache as clients see it, converted to the requested type.
  OPCTKItemState m_State{};
  VARIANT m_Scratch{};
  // True from a change until the subscription queues it or `TakeChange` takes it.
  bool m_Changed = false;
  DWORD m_SlotHint = 0;  // the subscription's, passed back on every change
  FILETIME m_TimeUpdated{};
  // The data exactly as the tag last passed it, before conversion.
  Received m_Last;
};

// One data-change call-back as the group received it.
struct Delivery {
  DWORD transactionId;
  HRESULT masterQuality;
  HRESULT masterError;
  std::vector<OPCHANDLE> handles;
  // Values of any type other than VT_I4 are recorded as 0.
  std::vector<LONG> values;  // VT_I4 values (other types: 0)
  std::vector<WORD> qualities;
};

class TestGroup : public ComObject<IOPCTKGroup> {
 public:
  // Answered by `GetClientHandle`; 77 unless a test sets another value.
  OPCHANDLE clientHandle = 77;
  // Counting only, for the benchmark: records nothing but the number of records.
  bool countOnly = false;
  // Counted even in count-only mode.
  std::atomic<long long> recordsDelivered{0};
  std::atomic<OPCHANDLE> lastClientGroupHandle{0};  // of the last call-back

  void AddItem(OPCHANDLE serverHandle, IOPCTKItem* item) { m_Items[serverHandle] = item; }

  HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle, HRESULT masterQuality,
                       HRESULT masterError, DWORD count, const OPCTKItemState* items) override {
    // In count-only mode nothing is recorded and no waiter is woken, so `WaitFor` only returns at
    // its bound.
    recordsDelivered += count;
    if (countOnly) return S_OK;
    // The delivery is built outside the lock and appended under it, followed by a wake-up of the
    // waiters.
    Delivery delivery{transactionId, masterQuality, masterError, {}, {}, {}};
    for (DWORD i = 0; i < count; ++i) {
      delivery.handles.push_back(items[i].hClient);
      delivery.values.push_back(items[i].value.vt == VT_I4 ? items[i].value.lVal : 0);
      delivery.qualities.push_back(items[i].quality);
    }
    std::lock_guard lock(m_Mutex);
    lastClientGroupHandle = clientGroupHandle;
    m_Deliveries.push_back(std::move(delivery));
    m_Changed.notify_all();
    return S_OK;
  }
  HRESULT OnKeepAlive(OPCHANDLE clientGroupHandle) override {
    std::lock_guard lock(m_Mutex);
    lastClientGroupHandle = clientGroupHandle;
    ++m_KeepAlives;
    m_Changed.notify_all();
    return S_OK;
  }
  // The group's properties are fixed: a rate of 100, always active, no deadband.
  HRESULT GetUpdateRate(DWORD* rate) override {
    *rate = 100;
    return S_OK;
  }
  HRESULT GetActive(BOOL* active) override {
    *active = TRUE;
    return S_OK;
  }
  HRESULT GetPercentDeadband(FLOAT* deadband) override {
    *deadband = 0.0f;
    return S_OK;
  }
  HRESULT GetLCID(LCID* lcid) override {
    *lcid = LOCALE_SYSTEM_DEFAULT;
    return S_OK;
  }
  HRESULT GetTimeBias(LONG* bias) override {
    *bias = 0;
    return S_OK;
  }
  HRESULT GetClientHandle(OPCHANDLE* handle) override {
    *handle = clientHandle;
    return S_OK;
  }
  HRESULT GetName(WString* name) override {
    *name = u"TestGroup";
    return S_OK;
  }
  HRESULT GetItem(OPCHANDLE serverHandle, IOPCTKItem** item) override {
    auto found = m_Items.find(serverHandle);
    // An unknown server handle gives OPC_E_INVALIDHANDLE.
    if (found == m_Items.end()) return OPC_E_INVALIDHANDLE;
    return found->second.CopyTo(item);
  }
  HRESULT Delete() override { return E_NOTIMPL; }

  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(m_Mutex);
    return m_Deliveries;
  }
  int KeepAlives() {
    std::lock_guard lock(m_Mutex);
    return m_KeepAlives;
  }
  // Waits (generously) until `condition` holds on the deliveries and keep-alive count.
  bool WaitFor(const std::function<bool(const std::vector<Delivery>&, int)>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(m_Mutex);
    // The condition is checked before any wait, so one that already holds returns true at once;
    // false means the bound ran out.
    return m_Changed.wait_for(lock, bound, [&] { return condition(m_Deliveries, m_KeepAlives); });
  }
  // Drops the items (they hold the subscription, which holds the group).
  void ClearItems() { m_Items.clear(); }

 private:
  // Holds its items by counted reference, which is why the items must be dropped to break the
  // cycle through the subscription.
  std::map<OPCHANDLE, ComPtr<IOPCTKItem>> m_Items;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<Delivery> m_Deliveries;
  int m_KeepAlives = 0;
};

// A scanner that counts its start and stop hooks.
class TestScanner : public COPCScanner {
 public:
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<HRESULT> startResult{S_OK};

  using COPCScanner::SetAlwaysActive;

 protected:
  // Only successful starts are counted, and a failing `startResult` is returned to the scanner as
  // given.
  HRESULT OnStart() override {
    const HRESULT hr = startResult;
    if (SUCCEEDED(hr)) ++starts;
    return hr;
  }
  // Every stop is counted, and stops always succeed.
  HRESULT OnStop() override {
    ++stops;
    return S_OK;
  }
};

// VT_I4 holds no resources, so the returned variant needs no clearing.
inline VARIANT I4(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// An engine of test parts: component, address space with leaves "T0".."T<n-1>", configuration
// and a started scanner.
struct Engine {
  ComPtr<TestComponent> component;
  ComPtr<TestAddressSpace> addressSpace;
  ComPtr<TestConfiguration> configuration;
  ComPtr<TestScanner> scanner;

  // No creation result is checked. With `leaves` 3, the leaves are T0, T1 and T2. The scanner is
  // initialised, configured and started in that order, so it is running when construction ends.
  explicit Engine(const Settings& settings = {}, int leaves = 8) {
    (void)CreateComObject(&component);
    component->settings = settings;
    (void)CreateComObject(&addressSpace);
    for (int i = 0; i < leaves; ++i) {
      const std::string name = "T" + std::to_string(i);
      // Each narrow character is widened on its own, which suits these ASCII names.
      addressSpace->AddLeaf(WString(name.begin(), name.end()));
    }
    (void)CreateComObject(&configuration, addressSpace.Get());
    (void)CreateComObject(&scanner);
    (void)scanner->Initialize(component.Get());
    (void)scanner->SetConfiguration(configuration.Get());
    (void)scanner->Start();
  }
  // Stopping the scanner ends the hold it took on the component when it was initialised.
  ~Engine() {
    (void)scanner->Stop();
  }

  // The tag of a leaf, one usage more (null when the request fails).
  ComPtr<TestTag> Request(const WString& itemID) {
    ComPtr<IOPCTKTag> tag;
    // An empty access path is used; a failed request gives null.
    if (FAILED(scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf()))) return nullptr;
    // The cast relies on the test address space creating only `TestTag` objects.
    return ComPtr<TestTag>(static_cast<TestTag*>(tag.Get()));
  }
};

}  // namespace enginetest
