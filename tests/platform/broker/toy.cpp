/*
 * Binds the four toy interfaces to the broker. Each stub takes a wire request and decodes its
 * parameters. It then hands Run two lambdas: one calls the real object, the other writes the
 * returned HRESULT and out-values into the results. Each proxy does the reverse through Call,
 * building a request from COM arguments and copying the reply into out-parameters. Interface
 * pointers cross as capabilities: the side that gives one out Exports it, and the side that gets
 * one Imports it. RegisterToyInterfaces pairs each stub with its proxy.
 */
#include "tests/platform/broker/toy.h"

#include "platform/broker/marshal.h"
#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "tests/platform/broker/toy.capnp.h"

namespace {

using toy_wire::ToyCallback;
using toy_wire::ToyCounter;
using toy_wire::ToyMonitor;
using toy_wire::ToyOther;

// --- IToyCounter ---

class CCounterStub final : public CInterfaceStub<IToyCounter, ToyCounter> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The first lambda given to Run calls the object and returns its outcome, and the second writes
  // that outcome into the wire results; Out carries the HRESULT and the out-value from one to the
  // other.
  kj::Promise<void> add(AddContext context) override {
    const LONG amount = context.getParams().getAmount();
    struct Out {
      HRESULT hr;
      // Starts at zero so the reply holds a defined total even when Add fails without writing it.
      LONG total = 0;
    };
    return Run(
        context,
        [object = Object(), amount] {
          Out out;
          out.hr = object->Add(amount, &out.total);
          return out;
        },
        [](ToyCounter::AddResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setTotal(out.total);
        });
  }

  // Only an HRESULT comes back, so the work lambda returns it directly and the fill lambda takes
  // an HRESULT instead of an Out.
  kj::Promise<void> hold(HoldContext context) override {
    const DWORD timeout = context.getParams().getTimeoutMs();
    return Run(
        context, [object = Object(), timeout] { return object->Hold(timeout); },
        [](ToyCounter::HoldResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> echo(EchoContext context) override {
    auto params = context.getParams();
    ComVariant value;
    BStr text;
    // Both parameters are decoded before the object is reached; the text is decoded only if the
    // value succeeded, so hr keeps the first failure.
    HRESULT hr = VariantFromWire(params.getValue(), value.GetAddress());
    if (SUCCEEDED(hr)) hr = BStrFromWire(params.getText(), text.ReleaseAndGetAddressOf());
    // A decoding failure is answered at once with its HRESULT, and the object is never called.
    if (FAILED(hr)) {
      context.getResults().setHr(hr);
      return kj::READY_NOW;
    }
    struct Out {
      HRESULT hr;
      ComVariant value;
      BStr text;
    };
    return Run(
        context,
        [object = Object(), value = std::move(value), text = std::move(text)] {
          Out out;
          out.hr = object->Echo(&value.Get(), text.Get(), out.value.GetAddress(),
                                out.text.ReleaseAndGetAddressOf());
          return out;
        },
        [](ToyCounter::EchoResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // If the value cannot be encoded, that failure replaces the object's HRESULT and the
          // text is left unwritten; BStrToWire's own result is not checked.
          if (SUCCEEDED(hr)) hr = VariantToWire(out.value.Get(), results.initValue());
          if (SUCCEEDED(hr)) BStrToWire(out.text.Get(), results.initText());
          results.setHr(hr);
        });
  }

  kj::Promise<void> advise(AdviseContext context) override {
    auto params = context.getParams();
    ComPtr<IToyCallback> callback;
    // Import is told whether the callback field is set at all, alongside the field itself.
    const HRESULT hr = Import(params.hasCallback(), params.getCallback(), &callback);
    if (FAILED(hr)) {
      context.getResults().setHr(hr);
      return kj::READY_NOW;
    }
    return Run(
        context,
        [object = Object(), callback = std::move(callback)] {
          return object->Advise(callback.Get());
        },
        [](ToyCounter::AdviseResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> fire(FireContext context) override {
    const DWORD count = context.getParams().getCount();
    struct Out {
      HRESULT hr;
      // Starts at zero so the reply carries a defined count even if Fire fails before writing it.
      DWORD failures = 0;
    };
    return Run(
        context,
        [object = Object(), count] {
          Out out;
          out.hr = object->Fire(count, &out.failures);
          return out;
        },
        [](ToyCounter::FireResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setFailures(out.failures);
        });
  }

  kj::Promise<void> startTicks(StartTicksContext context) override {
    const DWORD period = context.getParams().getPeriodMs();
    return Run(
        context, [object = Object(), period] { return object->StartTicks(period); },
        [](ToyCounter::StartTicksResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> getCallback(GetCallbackContext context) override {
    struct Out {
      HRESULT hr;
      ComPtr<IToyCallback> callback;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->GetCallback(out.callback.ReleaseAndGetAddressOf());
          return out;
        },
        [this](ToyCounter::GetCallbackResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            // Export passes the capability to this callback, which narrows it to ToyCallback
            // before storing it in the results.
            hr = Export(std::move(out.callback), IToyCallback::kIID, [&](auto capability) {
              results.setCallback(capability.template castAs<ToyCallback>());
            });
          }
          results.setHr(hr);
        });
  }

  kj::Promise<void> getChild(GetChildContext context) override {
    struct Out {
      HRESULT hr;
      ComPtr<IToyOther> child;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->GetChild(out.child.ReleaseAndGetAddressOf());
          return out;
        },
        [this](ToyCounter::GetChildResults::Builder results, Out& out) {
          // Same pattern as getCallback: the child is exported under IToyOther's IID and narrowed
          // to ToyOther.
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Export(std::move(out.child), IToyOther::kIID, [&](auto capability) {
              results.setChild(capability.template castAs<ToyOther>());
            });
          }
          results.setHr(hr);
        });
  }

  kj::Promise<void> clone(CloneContext context) override {
    struct Out {
      HRESULT hr;
      ComPtr<IToyCounter> counter;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->Clone(out.counter.ReleaseAndGetAddressOf());
          return out;
        },
        [this](ToyCounter::CloneResults::Builder results, Out& out) {
          // Same pattern again: the new counter is exported under IToyCounter's IID, so the caller
          // holds it as a ToyCounter capability.
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Export(std::move(out.counter), IToyCounter::kIID, [&](auto capability) {
              results.setCounter(capability.template castAs<ToyCounter>());
            });
          }
          results.setHr(hr);
        });
  }
};

class CCounterProxy final : public CInterfaceProxy<IToyCounter, ToyCounter> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // A null total is rejected with E_POINTER before any request is built; otherwise the total is
  // copied back whatever HRESULT the server returned.
  HRESULT Add(LONG amount, LONG* total) override {
    if (total == nullptr) return E_POINTER;
    return Call(
        [&](ToyCounter::Client object) {
          auto request = object.addRequest();
          request.setAmount(amount);
          return request;
        },
        [&](ToyCounter::AddResults::Reader results) {
          *total = results.getTotal();
          return results.getHr();
        });
  }

  HRESULT Hold(DWORD timeoutMs) override {
    return Call(
        [&](ToyCounter::Client object) {
          auto request = object.holdRequest();
          request.setTimeoutMs(timeoutMs);
          return request;
        },
        [](ToyCounter::HoldResults::Reader results) { return results.getHr(); });
  }

  HRESULT Echo(const VARIANT* value, BSTR text, VARIANT* valueOut, BSTR* textOut) override {
    if (value == nullptr || valueOut == nullptr || textOut == nullptr) return E_POINTER;
    // Both outputs are reset before the call, so every failure path leaves them in a defined empty
    // state.
    VariantInit(valueOut);
    *textOut = nullptr;
    return Call(
        [&](ToyCounter::Client object) {
          auto request = object.echoRequest();
          // The value's encoding goes through Check, while BStrToWire's result is not examined.
          Check(VariantToWire(*value, request.initValue()));
          BStrToWire(text, request.initText());
          return request;
        },
        [&](ToyCounter::EchoResults::Reader results) {
          HRESULT hr = results.getHr();
          // On a server failure the outputs keep their reset state.
          if (FAILED(hr)) return hr;
          hr = VariantFromWire(results.getValue(), valueOut);
          if (SUCCEEDED(hr)) hr = BStrFromWire(results.getText(), textOut);
          // If the text fails to decode after the value succeeded, the value is cleared, so the
          // caller never gets one output filled and the other not.
          if (FAILED(hr)) (void)VariantClear(valueOut);
          return hr;
        });
  }

  HRESULT Advise(IToyCallback* callback) override {
    return Call(
        [&](ToyCounter::Client object) {
          auto request = object.adviseRequest();
          // The caller's own callback is exported so the other side can call back into it;
          // Export's HRESULT goes through Check.
          Check(Export(callback, IToyCallback::kIID, [&](capnp::Capability::Client capability) {
            request.setCallback(capability.castAs<ToyCallback>());
          }));
          return request;
        },
        [](ToyCounter::AdviseResults::Reader results) { return results.getHr(); });
  }

  // A null failures pointer is rejected before the request; otherwise the server's count is copied
  // whatever the HRESULT.
  HRESULT Fire(DWORD count, DWORD* failures) override {
    if (failures == nullptr) return E_POINTER;
    return Call(
        [&](ToyCounter::Client object) {
          auto request = object.fireRequest();
          request.setCount(count);
          return request;
        },
        [&](ToyCounter::FireResults::Reader results) {
          *failures = results.getFailures();
          return results.getHr();
        });
  }

  HRESULT StartTicks(DWORD periodMs) override {
    return Call(
        [&](ToyCounter::Client object) {
          auto request = object.startTicksRequest();
          request.setPeriodMs(periodMs);
          return request;
        },
        [](ToyCounter::StartTicksResults::Reader results) { return results.getHr(); });
  }

  HRESULT GetCallback(IToyCallback** callback) override {
    // The output is cleared first, so a failed server reply leaves a null pointer.
    if (callback == nullptr) return E_POINTER;
    *callback = nullptr;
    return Call([](ToyCounter::Client object) { return object.getCallbackRequest(); },
                [&](ToyCounter::GetCallbackResults::Reader results) {
                  HRESULT hr = results.getHr();
                  if (FAILED(hr)) return hr;
                  ComPtr<IToyCallback> received;
                  // The received pointer is detached into the output whether or not Import
                  // succeeded, and Import's HRESULT is returned.
                  hr = Import(results.hasCallback(), results.getCallback(), &received);
                  *callback = received.Detach();
                  return hr;
                });
  }

  HRESULT GetChild(IToyOther** child) override {
    if (child == nullptr) return E_POINTER;
    *child = nullptr;
    return Call([](ToyCounter::Client object) { return object.getChildRequest(); },
                [&](ToyCounter::GetChildResults::Reader results) {
                  HRESULT hr = results.getHr();
                  if (FAILED(hr)) return hr;
                  ComPtr<IToyOther> received;
                  // As in GetCallback, the imported reference is handed to the caller with Detach.
                  hr = Import(results.hasChild(), results.getChild(), &received);
                  *child = received.Detach();
                  return hr;
                });
  }

  HRESULT Clone(IToyCounter** counter) override {
    if (counter == nullptr) return E_POINTER;
    *counter = nullptr;
    return Call([](ToyCounter::Client object) { return object.cloneRequest(); },
                [&](ToyCounter::CloneResults::Reader results) {
                  HRESULT hr = results.getHr();
                  if (FAILED(hr)) return hr;
                  ComPtr<IToyCounter> received;
                  // As in GetCallback, the imported counter's reference passes to the caller with
                  // Detach.
                  hr = Import(results.hasCounter(), results.getCounter(), &received);
                  *counter = received.Detach();
                  return hr;
                });
  }
};

// --- IToyOther ---

class COtherStub final : public CInterfaceStub<IToyOther, ToyOther> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // out.name starts empty, and its wire form is written whether or not Name succeeded.
  kj::Promise<void> name(NameContext context) override {
    struct Out {
      HRESULT hr;
      BStr name;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->Name(out.name.ReleaseAndGetAddressOf());
          return out;
        },
        [](ToyOther::NameResults::Builder results, Out& out) {
          results.setHr(out.hr);
          BStrToWire(out.name.Get(), results.initName());
        });
  }
};

class COtherProxy final : public CInterfaceProxy<IToyOther, ToyOther> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT Name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return Call([](ToyOther::Client object) { return object.nameRequest(); },
                [&](ToyOther::NameResults::Reader results) {
                  // The name is decoded before the server's HRESULT is looked at, and a decoding
                  // failure takes precedence over it.
                  const HRESULT hr = BStrFromWire(results.getName(), name);
                  return FAILED(hr) ? hr : results.getHr();
                });
  }
};

// --- IToyCallback ---

class CCallbackStub final : public CInterfaceStub<IToyCallback, ToyCallback> {
 public:
  using CInterfaceStub::CInterfaceStub;

  kj::Promise<void> onTick(OnTickContext context) override {
    auto params = context.getParams();
    const DWORD sequence = params.getSequence();
    ComVariant value;
    // The value is decoded before the callback object is reached; on failure the reply carries the
    // decoding HRESULT and OnTick is not called.
    const HRESULT hr = VariantFromWire(params.getValue(), value.GetAddress());
    if (FAILED(hr)) {
      context.getResults().setHr(hr);
      return kj::READY_NOW;
    }
    return Run(
        context,
        [object = Object(), sequence, value = std::move(value)] {
          return object->OnTick(sequence, &value.Get());
        },
        [](ToyCallback::OnTickResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }
};

class CCallbackProxy final : public CInterfaceProxy<IToyCallback, ToyCallback> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT OnTick(DWORD sequence, const VARIANT* value) override {
    // A null value is rejected before any request; otherwise its encoding goes through Check.
    if (value == nullptr) return E_POINTER;
    return Call(
        [&](ToyCallback::Client object) {
          auto request = object.onTickRequest();
          request.setSequence(sequence);
          Check(VariantToWire(*value, request.initValue()));
          return request;
        },
        [](ToyCallback::OnTickResults::Reader results) { return results.getHr(); });
  }
};

// --- IToyMonitor ---

class CMonitorStub final : public CInterfaceStub<IToyMonitor, ToyMonitor> {
 public:
  using CInterfaceStub::CInterfaceStub;

  kj::Promise<void> counts(CountsContext context) override {
    struct Out {
      HRESULT hr;
      ToyCounts counts;
    };
    return Run(
        context,
        [object = Object()] {
          Out out;
          out.hr = object->Counts(&out.counts);
          return out;
        },
        [](ToyMonitor::CountsResults::Builder results, Out& out) {
          // All six fields of the counts are copied into the results along with the HRESULT.
          results.setHr(out.hr);
          results.setLive(out.counts.live);
          results.setHolding(out.counts.holding);
          results.setOpened(out.counts.opened);
          results.setClosed(out.counts.closed);
          results.setLastCloseReason(out.counts.lastCloseReason);
          results.setTickFailures(out.counts.tickFailures);
        });
  }

  kj::Promise<void> waitFor(WaitForContext context) override {
    auto params = context.getParams();
    const DWORD live = params.getLive(), closed = params.getClosed();
    const DWORD timeout = params.getTimeoutMs();
    struct Out {
      HRESULT hr;
      ToyCounts counts;
    };
    return Run(
        context,
        [object = Object(), live, closed, timeout] {
          Out out;
          out.hr = object->WaitFor(live, closed, timeout, &out.counts);
          return out;
        },
        [](ToyMonitor::WaitForResults::Builder results, Out& out) {
          // Only live and closed are sent back, the two counts WaitFor waits on.
          results.setHr(out.hr);
          results.setLive(out.counts.live);
          results.setClosed(out.counts.closed);
        });
  }

  kj::Promise<void> releaseHolds(ReleaseHoldsContext context) override {
    return Run(
        context, [object = Object()] { return object->ReleaseHolds(); },
        [](ToyMonitor::ReleaseHoldsResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }
};

class CMonitorProxy final : public CInterfaceProxy<IToyMonitor, ToyMonitor> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT Counts(ToyCounts* counts) override {
    if (counts == nullptr) return E_POINTER;
    return Call([](ToyMonitor::Client object) { return object.countsRequest(); },
                [&](ToyMonitor::CountsResults::Reader results) {
                  // All six fields are copied in before the server's HRESULT is returned, whatever
                  // that HRESULT is.
                  counts->live = results.getLive();
                  counts->holding = results.getHolding();
                  counts->opened = results.getOpened();
                  counts->closed = results.getClosed();
                  counts->lastCloseReason = results.getLastCloseReason();
                  counts->tickFailures = results.getTickFailures();
                  return results.getHr();
                });
  }

  HRESULT WaitFor(DWORD live, DWORD closed, DWORD timeoutMs, ToyCounts* counts) override {
    if (counts == nullptr) return E_POINTER;
    return Call(
        [&](ToyMonitor::Client object) {
          auto request = object.waitForRequest();
          request.setLive(live);
          request.setClosed(closed);
          request.setTimeoutMs(timeoutMs);
          return request;
        },
        [&](ToyMonitor::WaitForResults::Reader results) {
          // Only live and closed are written; the other fields of counts keep what the caller put
          // there.
          counts->live = results.getLive();
          counts->closed = results.getClosed();
          return results.getHr();
        });
  }

  HRESULT ReleaseHolds() override {
    return Call([](ToyMonitor::Client object) { return object.releaseHoldsRequest(); },
                [](ToyMonitor::ReleaseHoldsResults::Reader results) { return results.getHr(); });
  }
};

}  // namespace

// Each stub is registered together with its proxy under a name matching its interface.
void RegisterToyInterfaces() {
  RegisterBrokerInterface<CCounterStub, CCounterProxy>("IToyCounter");
  RegisterBrokerInterface<COtherStub, COtherProxy>("IToyOther");
  RegisterBrokerInterface<CCallbackStub, CCallbackProxy>("IToyCallback");
  RegisterBrokerInterface<CMonitorStub, CMonitorProxy>("IToyMonitor");
}
