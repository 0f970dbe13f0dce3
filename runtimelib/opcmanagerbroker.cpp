/*
 * Carries IOPCTKManager and IOPCTKComponentManager calls across the broker using the
 * opcmanager_wire schema. Each stub receives a wire request and runs the matching COM method on
 * its local object in Run's first lambda; the second lambda writes the returned Out record into
 * the results. Each proxy implements the COM interface by building a request in Call's first
 * lambda and turning the results back into out parameters in the second. Returned interfaces
 * travel as capabilities, through Export on the stub side and Import on the proxy side.
 * RegisterOPCManagerBrokerInterfaces binds each stub-proxy pair under its interface name.
 */
#include "runtimelib/opcmanagerbroker.h"

#include "platform/broker/marshal.h"
#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "platform/com/bstr.h"
#include "runtimelib/opcmanager.capnp.h"
#include "runtimelib/opcmanager.h"

namespace {

using opcmanager_wire::OPCTKComponentManager;
using opcmanager_wire::OPCTKManager;

// A BSTR result that frees itself on the thread that drops it.
struct OwnedBStr {
  // Owned here: the destructor runs SysFreeString, which ignores null, so an Out record whose call
  // wrote nothing frees nothing.
  BSTR text = nullptr;
  OwnedBStr() = default;
  // Taking the pointer and nulling the source means that moving an Out record holding a string
  // never frees that string twice.
  OwnedBStr(OwnedBStr&& other) noexcept : text(std::exchange(other.text, nullptr)) {}
  // Assignment is deleted so that an owned string cannot be overwritten without being freed.
  OwnedBStr& operator=(OwnedBStr&&) = delete;
  ~OwnedBStr() { SysFreeString(text); }
};

// --- IOPCTKManager ---

class CManagerStub final : public CInterfaceStub<IOPCTKManager, OPCTKManager> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The DA and AE property pairs differ only in the member pointer passed to the shared helpers.
  kj::Promise<void> getHoldDA(GetHoldDAContext context) override {
    return GetHold(context, &IOPCTKManager::get_HoldDA);
  }
  kj::Promise<void> putHoldDA(PutHoldDAContext context) override {
    return PutHold(context, &IOPCTKManager::put_HoldDA);
  }
  kj::Promise<void> getHoldAE(GetHoldAEContext context) override {
    return GetHold(context, &IOPCTKManager::get_HoldAE);
  }
  kj::Promise<void> putHoldAE(PutHoldAEContext context) override {
    return PutHold(context, &IOPCTKManager::put_HoldAE);
  }

  kj::Promise<void> getComponentManager(GetComponentManagerContext context) override {
    struct Out {
      HRESULT hr;
      // The returned interface lands in a ComPtr, so its reference is released along with Out
      // whatever happens afterwards.
      ComPtr<IOPCTKComponentManager> manager;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->GetComponentManager(out.manager.ReleaseAndGetAddressOf());
          return out;
        },
        [this](OPCTKManager::GetComponentManagerResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            // Only a successful call is exported. An export failure replaces the success code that
            // is sent.
            hr = Export(std::move(out.manager), IOPCTKComponentManager::kIID,
                        [&](auto capability) {
                          results.setManager(capability.template castAs<OPCTKComponentManager>());
                        });
          }
          // The code is written last so that it also reflects the export's outcome.
          results.setHr(hr);
        });
  }

  kj::Promise<void> getDAComponentManager(GetDAComponentManagerContext context) override {
    return GetUnknown(context, &IOPCTKManager::GetDAComponentManager);
  }
  kj::Promise<void> getAEComponentManager(GetAEComponentManagerContext context) override {
    return GetUnknown(context, &IOPCTKManager::GetAEComponentManager);
  }

 private:
  // Shared by the DA and AE getters, with the member pointer picking the property. hold starts at
  // VARIANT_FALSE so that a failed call still sends a defined value.
  template <class Context>
  kj::Promise<void> GetHold(Context context, HRESULT (IOPCTKManager::*get)(VARIANT_BOOL*)) {
    struct Out {
      HRESULT hr;
      VARIANT_BOOL hold = VARIANT_FALSE;
    };
    return Run(
        context,
        [object = Object(), get] {
          Out out;
          out.hr = (object.Get()->*get)(&out.hold);
          return out;
        },
        [](auto results, Out& out) {
          results.setHr(out.hr);
          results.setHold(out.hold);
        });
  }

  template <class Context>
  kj::Promise<void> PutHold(Context context, HRESULT (IOPCTKManager::*put)(VARIANT_BOOL)) {
    // The parameter is read from the request before Run and captured by value into the lambda that
    // makes the call.
    const VARIANT_BOOL hold = context.getParams().getHold();
    return Run(
        context, [object = Object(), put, hold] { return (object.Get()->*put)(hold); },
        [](auto results, HRESULT& hr) { results.setHr(hr); });
  }

  // Shared by the DA and AE subcomponent manager getters. The result is exported as a plain
  // IUnknown capability. When the local manager answers E_NOTIMPL, nothing is exported and only
  // the code is sent.
  template <class Context>
  kj::Promise<void> GetUnknown(Context context, HRESULT (IOPCTKManager::*get)(IUnknown**)) {
    struct Out {
      HRESULT hr;
      ComPtr<IUnknown> manager;
    };
    return Run(
        context,
        [object = Object(), get] {
          Out out;
          out.hr = (object.Get()->*get)(out.manager.ReleaseAndGetAddressOf());
          return out;
        },
        [this](auto results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Export(std::move(out.manager), IID_IUnknown, [&](auto capability) {
              results.setManager(capability.template castAs<broker_wire::Unknown>());
            });
          }
          results.setHr(hr);
        });
  }
};

// Each getter checks its out pointer locally and answers E_POINTER without sending a request.
class CManagerProxy final : public CInterfaceProxy<IOPCTKManager, OPCTKManager> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // The hold is written before hr is returned, so even a failed call sets *hold to what the stub
  // sent, which is VARIANT_FALSE by default.
  HRESULT get_HoldDA(VARIANT_BOOL* hold) override {
    if (hold == nullptr) return E_POINTER;
    return Call([](OPCTKManager::Client object) { return object.getHoldDARequest(); },
                [hold](OPCTKManager::GetHoldDAResults::Reader results) {
                  *hold = results.getHold();
                  return results.getHr();
                });
  }
  HRESULT put_HoldDA(VARIANT_BOOL hold) override {
    return Call(
        [hold](OPCTKManager::Client object) {
          auto request = object.putHoldDARequest();
          request.setHold(hold);
          return request;
        },
        [](OPCTKManager::PutHoldDAResults::Reader results) { return results.getHr(); });
  }
  HRESULT get_HoldAE(VARIANT_BOOL* hold) override {
    if (hold == nullptr) return E_POINTER;
    return Call([](OPCTKManager::Client object) { return object.getHoldAERequest(); },
                [hold](OPCTKManager::GetHoldAEResults::Reader results) {
                  *hold = results.getHold();
                  return results.getHr();
                });
  }
  HRESULT put_HoldAE(VARIANT_BOOL hold) override {
    return Call(
        [hold](OPCTKManager::Client object) {
          auto request = object.putHoldAERequest();
          request.setHold(hold);
          return request;
        },
        [](OPCTKManager::PutHoldAEResults::Reader results) { return results.getHr(); });
  }
  // *manager is cleared first. The capability is imported before the remote code is checked, and
  // the reference is handed over only when both succeed, so either failure leaves *manager null.
  HRESULT GetComponentManager(IOPCTKComponentManager** manager) override {
    if (manager == nullptr) return E_POINTER;
    *manager = nullptr;
    return Call(
        [](OPCTKManager::Client object) { return object.getComponentManagerRequest(); },
        [this, manager](OPCTKManager::GetComponentManagerResults::Reader results) {
          ComPtr<IOPCTKComponentManager> got;
          HRESULT hr = Import(results.hasManager(), results.getManager(), &got);
          if (SUCCEEDED(hr)) hr = results.getHr();
          if (SUCCEEDED(hr)) *manager = got.Detach();
          return hr;
        });
  }
  HRESULT GetDAComponentManager(IUnknown** manager) override {
    if (manager == nullptr) return E_POINTER;
    *manager = nullptr;
    return Call(
        [](OPCTKManager::Client object) { return object.getDAComponentManagerRequest(); },
        [this, manager](OPCTKManager::GetDAComponentManagerResults::Reader results) {
          return ImportUnknown(results.getHr(), results.hasManager(), results.getManager(),
                               manager);
        });
  }
  HRESULT GetAEComponentManager(IUnknown** manager) override {
    if (manager == nullptr) return E_POINTER;
    *manager = nullptr;
    return Call(
        [](OPCTKManager::Client object) { return object.getAEComponentManagerRequest(); },
        [this, manager](OPCTKManager::GetAEComponentManagerResults::Reader results) {
          return ImportUnknown(results.getHr(), results.hasManager(), results.getManager(),
                               manager);
        });
  }

 private:
  // Follows the same order as GetComponentManager: import first, then the remote code. *manager is
  // set only when both succeed, so an E_NOTIMPL answer reaches the caller with *manager still
  // null.
  HRESULT ImportUnknown(HRESULT result, bool present, broker_wire::Unknown::Client capability,
                        IUnknown** manager) {
    ComPtr<IUnknown> got;
    HRESULT hr = Import(present, kj::mv(capability), &got);
    if (SUCCEEDED(hr)) hr = result;
    if (SUCCEEDED(hr)) *manager = got.Detach();
    return hr;
  }
};

// --- IOPCTKComponentManager ---

class CComponentManagerStub final
    : public CInterfaceStub<IOPCTKComponentManager, OPCTKComponentManager> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Every field is zeroed before the call, so Out stays defined even if the object writes nothing.
  kj::Promise<void> getServerStatus(GetServerStatusContext context) override {
    struct Out {
      HRESULT hr;
      FILETIME start{}, current{}, lastUpdate{};
      DWORD state = 0, groups = 0, bandWidth = 0;
      WORD major = 0, minor = 0, build = 0;
      // The vendor BSTR that the object allocates is owned by Out and freed when Out is dropped,
      // after it has been copied to the wire.
      OwnedBStr vendor;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->GetServerStatus(&out.start, &out.current, &out.lastUpdate, &out.state,
                                           &out.groups, &out.bandWidth, &out.major, &out.minor,
                                           &out.build, &out.vendor.text);
          return out;
        },
        [](OPCTKComponentManager::GetServerStatusResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // On failure only the code is sent, and the proxy reads nothing else in that case.
          if (FAILED(out.hr)) return;
          results.setStartTime(FileTimeToWire(out.start));
          results.setCurrentTime(FileTimeToWire(out.current));
          results.setLastUpdateTime(FileTimeToWire(out.lastUpdate));
          results.setServerState(out.state);
          results.setGroupCount(out.groups);
          results.setBandWidth(out.bandWidth);
          results.setMajorVersion(out.major);
          results.setMinorVersion(out.minor);
          results.setBuildNumber(out.build);
          BStrToWire(out.vendor.text, results.initVendorInfo());
        });
  }

  // The reason is converted to a BSTR before Run, and a conversion failure is answered at once
  // without any call on the object. The OwnedBStr moves into the lambda, so the string lives as
  // long as that lambda does.
  kj::Promise<void> shutdownOPCServerRequest(ShutdownOPCServerRequestContext context) override {
    OwnedBStr reason;
    const HRESULT hr = BStrFromWire(context.getParams().getReason(), &reason.text);
    if (FAILED(hr)) {
      context.getResults().setHr(hr);
      return kj::READY_NOW;
    }
    return Run(
        context,
        [object = Object(), reason = std::move(reason)] {
          return object->ShutdownOPCServerRequest(reason.text);
        },
        [](auto results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> configurationChanged(ConfigurationChangedContext context) override {
    return Simple(context, &IOPCTKComponentManager::ConfigurationChanged);
  }
  kj::Promise<void> getApplicationName(GetApplicationNameContext context) override {
    return Name(context, &IOPCTKComponentManager::GetApplicationName);
  }
  kj::Promise<void> getCompanyName(GetCompanyNameContext context) override {
    return Name(context, &IOPCTKComponentManager::GetCompanyName);
  }
  kj::Promise<void> clearCounters(ClearCountersContext context) override {
    return Simple(context, &IOPCTKComponentManager::ClearCounters);
  }
  kj::Promise<void> clearCounters2(ClearCounters2Context context) override {
    return Simple(context, &IOPCTKComponentManager::ClearCounters2);
  }
  kj::Promise<void> clearTagPerformanceCounts(ClearTagPerformanceCountsContext context) override {
    return Simple(context, &IOPCTKComponentManager::ClearTagPerformanceCounts);
  }

  // The id is read from the request before Run and captured by value.
  kj::Promise<void> getCounter(GetCounterContext context) override {
    const DWORD id = context.getParams().getId();
    struct Out {
      HRESULT hr;
      LONG value = 0;
    };
    return Run(
        context,
        [object = Object(), id] {
          Out out;
          out.hr = object->get_Counter(id, &out.value);
          return out;
        },
        [](auto results, Out& out) {
          results.setHr(out.hr);
          // The value is sent even on failure; it is 0 unless the object wrote one.
          results.setValue(out.value);
        });
  }

  kj::Promise<void> getCountersClearedDateTime(GetCountersClearedDateTimeContext context) override {
    struct Out {
      HRESULT hr;
      FILETIME time{};
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->get_CountersClearedDateTime(&out.time);
          return out;
        },
        [](auto results, Out& out) {
          results.setHr(out.hr);
          // The time is sent even on failure; it is an all-zero FILETIME unless the object wrote
          // one.
          results.setTime(FileTimeToWire(out.time));
        });
  }

  kj::Promise<void> getBandWidth(GetBandWidthContext context) override {
    struct Out {
      HRESULT hr;
      DWORD bandWidth = 0;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->get_BandWidth(&out.bandWidth);
          return out;
        },
        [](auto results, Out& out) {
          results.setHr(out.hr);
          // The bandwidth is sent even on failure; it is 0 unless the object wrote one.
          results.setBandWidth(out.bandWidth);
        });
  }

 private:
  // For methods with no parameters and no outputs, so only the HRESULT crosses back.
  template <class Context>
  kj::Promise<void> Simple(Context context, HRESULT (IOPCTKComponentManager::*method)()) {
    return Run(
        context, [object = Object(), method] { return (object.Get()->*method)(); },
        [](auto results, HRESULT& hr) { results.setHr(hr); });
  }

  // Shared by the two name getters. The text is sent only when the call succeeded, and OwnedBStr
  // frees it once Out is dropped.
  template <class Context>
  kj::Promise<void> Name(Context context, HRESULT (IOPCTKComponentManager::*method)(BSTR*)) {
    struct Out {
      HRESULT hr;
      OwnedBStr name;
    };
    return Run(
        context,
        [object = Object(), method] {
          Out out;
          out.hr = (object.Get()->*method)(&out.name.text);
          return out;
        },
        [](auto results, Out& out) {
          results.setHr(out.hr);
          if (SUCCEEDED(out.hr)) BStrToWire(out.name.text, results.initName());
        });
  }
};

// Mirrors the stub: each method builds one request and reads the HRESULT back from the results.
class CComponentManagerProxy final
    : public CInterfaceProxy<IOPCTKComponentManager, OPCTKComponentManager> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT GetServerStatus(FILETIME* startTime, FILETIME* currentTime, FILETIME* lastUpdateTime,
                          DWORD* serverState, DWORD* groupCount, DWORD* bandWidth,
                          WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                          BSTR* vendorInfo) override {
    // Every out pointer is required here, and a missing one is answered with E_INVALIDARG before
    // any request is sent.
    if (!startTime || !currentTime || !lastUpdateTime || !serverState || !groupCount ||
        !bandWidth || !majorVersion || !minorVersion || !buildNumber || !vendorInfo) {
      return E_INVALIDARG;
    }
    *vendorInfo = nullptr;
    return Call(
        [](OPCTKComponentManager::Client object) { return object.getServerStatusRequest(); },
        [&](OPCTKComponentManager::GetServerStatusResults::Reader results) {
          const HRESULT hr = results.getHr();
          // On a remote failure the numeric outputs are left as the caller passed them, and
          // *vendorInfo stays null.
          if (FAILED(hr)) return hr;
          *startTime = FileTimeFromWire(results.getStartTime());
          *currentTime = FileTimeFromWire(results.getCurrentTime());
          *lastUpdateTime = FileTimeFromWire(results.getLastUpdateTime());
          *serverState = results.getServerState();
          *groupCount = results.getGroupCount();
          *bandWidth = results.getBandWidth();
          *majorVersion = results.getMajorVersion();
          *minorVersion = results.getMinorVersion();
          *buildNumber = results.getBuildNumber();
          // The vendor text becomes a new BSTR owned by the caller. A conversion failure is
          // returned in place of the remote success code, after the other outputs have been
          // written.
          const HRESULT text = BStrFromWire(results.getVendorInfo(), vendorInfo);
          return FAILED(text) ? text : hr;
        });
  }

  HRESULT ShutdownOPCServerRequest(LPCWSTR reason) override {
    return Call(
        [reason](OPCTKComponentManager::Client object) {
          auto request = object.shutdownOPCServerRequestRequest();
          OwnedBStr text;
          // A null reason is sent as a null BSTR, and a non-null one is copied. A failed copy is
          // passed to Check with E_OUTOFMEMORY. The temporary copy is freed when the lambda
          // returns, after BStrToWire has written it into the request.
          text.text = reason == nullptr ? nullptr : SysAllocString(reason);
          if (reason != nullptr && text.text == nullptr) Check(E_OUTOFMEMORY);
          BStrToWire(text.text, request.initReason());
          return request;
        },
        [](auto&& results) { return results.getHr(); });
  }

  HRESULT ConfigurationChanged() override {
    return Call([](OPCTKComponentManager::Client o) { return o.configurationChangedRequest(); },
                [](auto&& results) { return results.getHr(); });
  }
  HRESULT GetApplicationName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return Call([](OPCTKComponentManager::Client o) { return o.getApplicationNameRequest(); },
                [name](auto&& results) { return ReadName(results, name); });
  }
  HRESULT GetCompanyName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return Call([](OPCTKComponentManager::Client o) { return o.getCompanyNameRequest(); },
                [name](auto&& results) { return ReadName(results, name); });
  }
  HRESULT ClearCounters() override {
    return Call([](OPCTKComponentManager::Client o) { return o.clearCountersRequest(); },
                [](auto&& results) { return results.getHr(); });
  }
  HRESULT ClearCounters2() override {
    return Call([](OPCTKComponentManager::Client o) { return o.clearCounters2Request(); },
                [](auto&& results) { return results.getHr(); });
  }
  HRESULT ClearTagPerformanceCounts() override {
    return Call(
        [](OPCTKComponentManager::Client o) { return o.clearTagPerformanceCountsRequest(); },
        [](auto&& results) { return results.getHr(); });
  }
  HRESULT get_Counter(DWORD id, LONG* value) override {
    if (value == nullptr) return E_POINTER;
    return Call(
        [id](OPCTKComponentManager::Client o) {
          auto request = o.getCounterRequest();
          request.setId(id);
          return request;
        },
        [value](auto&& results) {
          *value = results.getValue();
          // The value is copied before the code is returned, so after a failed call *value holds
          // what the stub sent, which is 0 unless the object wrote one.
          return results.getHr();
        });
  }
  HRESULT get_CountersClearedDateTime(FILETIME* time) override {
    if (time == nullptr) return E_POINTER;
    return Call(
        [](OPCTKComponentManager::Client o) { return o.getCountersClearedDateTimeRequest(); },
        [time](auto&& results) {
          *time = FileTimeFromWire(results.getTime());
          // The time is copied before the code is returned, so after a failed call *time holds
          // what the stub sent, which is an all-zero FILETIME unless the object wrote one.
          return results.getHr();
        });
  }
  HRESULT get_BandWidth(DWORD* bandWidth) override {
    if (bandWidth == nullptr) return E_POINTER;
    return Call([](OPCTKComponentManager::Client o) { return o.getBandWidthRequest(); },
                [bandWidth](auto&& results) {
                  *bandWidth = results.getBandWidth();
                  // The bandwidth is copied before the code is returned, so after a failed call
                  // *bandWidth holds what the stub sent, which is 0 unless the object wrote one.
                  return results.getHr();
                });
  }

 private:
  // Shared by the name getters. A remote failure returns before *name is touched, leaving the null
  // the caller set. A failed text conversion replaces the success code.
  template <class Results>
  static HRESULT ReadName(const Results& results, BSTR* name) {
    const HRESULT hr = results.getHr();
    if (FAILED(hr)) return hr;
    const HRESULT text = BStrFromWire(results.getName(), name);
    return FAILED(text) ? text : hr;
  }
};

}  // namespace

// Pairs each stub with its proxy under the interface's name, with one registration for each
// interface carried in this file.
void RegisterOPCManagerBrokerInterfaces() {
  RegisterBrokerInterface<CManagerStub, CManagerProxy>("IOPCTKManager");
  RegisterBrokerInterface<CComponentManagerStub, CComponentManagerProxy>(
      "IOPCTKComponentManager");
}
