// Stubs and proxies of the group's asynchronous interfaces (IOPCAsyncIO2, IOPCAsyncIO3). Their
// results come back through the client's IOPCDataCallback, which crosses as the group's other
// call-back does.
#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "runtimelib/opcdabrokermarshal.h"

namespace opcdabroker {

namespace {

using opcda_wire::OPCAsyncIO2;
using opcda_wire::OPCAsyncIO3;

// The answer of an item request: its cancel ID and its errors.
struct RequestOut {
  HRESULT hr = S_OK;
  CWireValue<DWORD> cancelId;
  CWireArray<HRESULT> errors;
};

template <class Builder>
void PutRequest(Builder results, RequestOut& out) {
  HRESULT hr = out.hr;
  results.setCancelId(out.cancelId.value);
  if (SUCCEEDED(hr))
    hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
  results.setHr(hr);
}

template <class Reader>
HRESULT ReadRequest(Reader results, DWORD count, DWORD* pdwCancelID, HRESULT** ppErrors) {
  SetOut(pdwCancelID, results.getCancelId());
  const HRESULT hr = results.getHr();
  if (FAILED(hr) || ppErrors == nullptr) return hr;
  CWireArray<HRESULT> errors;
  const HRESULT read = GetArray(results.hasErrors(), results.getErrors(), count, &errors);
  if (FAILED(read)) return read;
  Deliver(ppErrors, &errors);
  return hr;
}

// --- Stubs ---

template <class I, class Schema>
class CAsyncIO2StubBase : public CInterfaceStub<I, Schema> {
  using Server = OPCAsyncIO2::Server;

 public:
  using CInterfaceStub<I, Schema>::CInterfaceStub;

  kj::Promise<void> read(typename Server::ReadContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), count, handles = std::move(handles),
         id = params.getTransactionId(),
         cancelId = CWireValue<DWORD>{params.getWantCancelId(), params.getCancelId()},
         want = params.getWantErrors()] {
          RequestOut out;
          out.cancelId = cancelId;
          out.hr = object->Read(count, handles.Get(), id, out.cancelId.Ptr(),
                                out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCAsyncIO2::ReadResults::Builder results, RequestOut& out) {
          PutRequest(results, out);
        });
  }

  kj::Promise<void> write(typename Server::WriteContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    CWireArray<VARIANT> values;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (SUCCEEDED(hr))
      hr = GetArray(params.hasItemValues(), params.getItemValues(), count, &values);
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), count, handles = std::move(handles), values = std::move(values),
         id = params.getTransactionId(),
         cancelId = CWireValue<DWORD>{params.getWantCancelId(), params.getCancelId()},
         want = params.getWantErrors()] {
          RequestOut out;
          out.cancelId = cancelId;
          out.hr = object->Write(count, handles.Get(), values.Get(), id, out.cancelId.Ptr(),
                                 out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCAsyncIO2::WriteResults::Builder results, RequestOut& out) {
          PutRequest(results, out);
        });
  }

  kj::Promise<void> refresh2(typename Server::Refresh2Context context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> cancelId;
    };
    return this->Run(
        context,
        [object = this->Object(), source = static_cast<OPCDATASOURCE>(params.getSource()),
         id = params.getTransactionId(),
         cancelId = CWireValue<DWORD>{params.getWantCancelId(), params.getCancelId()}] {
          Out out{S_OK, cancelId};
          out.hr = object->Refresh2(source, id, out.cancelId.Ptr());
          return out;
        },
        [](OPCAsyncIO2::Refresh2Results::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setCancelId(out.cancelId.value);
        });
  }

  kj::Promise<void> cancel2(typename Server::Cancel2Context context) override {
    return this->Run(
        context, [object = this->Object(), id = context.getParams().getCancelId()] {
          return object->Cancel2(id);
        },
        [](OPCAsyncIO2::Cancel2Results::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> setEnable(typename Server::SetEnableContext context) override {
    return this->Run(
        context, [object = this->Object(), enable = context.getParams().getEnable()] {
          return object->SetEnable(enable);
        },
        [](OPCAsyncIO2::SetEnableResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> getEnable(typename Server::GetEnableContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<BOOL> enable;
    };
    return this->Run(
        context,
        [object = this->Object(),
         enable = CWireValue<BOOL>{params.getWantEnable(), params.getEnable()}] {
          Out out{S_OK, enable};
          out.hr = object->GetEnable(out.enable.Ptr());
          return out;
        },
        [](OPCAsyncIO2::GetEnableResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setEnable(out.enable.value);
        });
  }
};

using CAsyncIO2Stub = CAsyncIO2StubBase<IOPCAsyncIO2, OPCAsyncIO2>;

class CAsyncIO3Stub final : public CAsyncIO2StubBase<IOPCAsyncIO3, OPCAsyncIO3> {
 public:
  using CAsyncIO2StubBase::CAsyncIO2StubBase;

  kj::Promise<void> readMaxAge(ReadMaxAgeContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    CWireArray<DWORD> maxAge;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (SUCCEEDED(hr)) hr = GetArray(params.hasMaxAge(), params.getMaxAge(), count, &maxAge);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), maxAge = std::move(maxAge),
         id = params.getTransactionId(),
         cancelId = CWireValue<DWORD>{params.getWantCancelId(), params.getCancelId()},
         want = params.getWantErrors()] {
          RequestOut out;
          out.cancelId = cancelId;
          out.hr = object->ReadMaxAge(count, handles.Get(), maxAge.Get(), id, out.cancelId.Ptr(),
                                      out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCAsyncIO3::ReadMaxAgeResults::Builder results, RequestOut& out) {
          PutRequest(results, out);
        });
  }

  kj::Promise<void> writeVQT(WriteVQTContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    CWireArray<OPCITEMVQT> vqts;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (SUCCEEDED(hr)) hr = GetArray(params.hasItemVQT(), params.getItemVQT(), count, &vqts);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), vqts = std::move(vqts),
         id = params.getTransactionId(),
         cancelId = CWireValue<DWORD>{params.getWantCancelId(), params.getCancelId()},
         want = params.getWantErrors()] {
          RequestOut out;
          out.cancelId = cancelId;
          out.hr = object->WriteVQT(count, handles.Get(), vqts.Get(), id, out.cancelId.Ptr(),
                                    out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCAsyncIO3::WriteVQTResults::Builder results, RequestOut& out) {
          PutRequest(results, out);
        });
  }

  kj::Promise<void> refreshMaxAge(RefreshMaxAgeContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> cancelId;
    };
    return Run(
        context,
        [object = Object(), maxAge = params.getMaxAge(), id = params.getTransactionId(),
         cancelId = CWireValue<DWORD>{params.getWantCancelId(), params.getCancelId()}] {
          Out out{S_OK, cancelId};
          out.hr = object->RefreshMaxAge(maxAge, id, out.cancelId.Ptr());
          return out;
        },
        [](OPCAsyncIO3::RefreshMaxAgeResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setCancelId(out.cancelId.value);
        });
  }
};

// --- Proxies ---

template <class I, class Schema>
class CAsyncIO2ProxyBase : public CInterfaceProxy<I, Schema> {
  using Client = typename Schema::Client;

 public:
  using CInterfaceProxy<I, Schema>::CInterfaceProxy;

  HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
               HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return this->Call(
        [&](Client object) {
          auto request = object.readRequest();
          request.setCount(dwCount);
          this->Check(PutArray(phServer, dwCount,
                               [&](unsigned n) { return request.initServerHandles(n); }));
          request.setTransactionId(dwTransactionID);
          request.setWantCancelId(pdwCancelID != nullptr);
          request.setCancelId(Current(pdwCancelID));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCAsyncIO2::ReadResults::Reader results) {
          return ReadRequest(results, dwCount, pdwCancelID, ppErrors);
        });
  }

  HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                DWORD* pdwCancelID, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return this->Call(
        [&](Client object) {
          auto request = object.writeRequest();
          request.setCount(dwCount);
          this->Check(PutArray(phServer, dwCount,
                               [&](unsigned n) { return request.initServerHandles(n); }));
          this->Check(PutArray(pItemValues, dwCount,
                               [&](unsigned n) { return request.initItemValues(n); }));
          request.setTransactionId(dwTransactionID);
          request.setWantCancelId(pdwCancelID != nullptr);
          request.setCancelId(Current(pdwCancelID));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCAsyncIO2::WriteResults::Reader results) {
          return ReadRequest(results, dwCount, pdwCancelID, ppErrors);
        });
  }

  HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override {
    return this->Call(
        [&](Client object) {
          auto request = object.refresh2Request();
          request.setSource(dwSource);
          request.setTransactionId(dwTransactionID);
          request.setWantCancelId(pdwCancelID != nullptr);
          request.setCancelId(Current(pdwCancelID));
          return request;
        },
        [&](OPCAsyncIO2::Refresh2Results::Reader results) {
          SetOut(pdwCancelID, results.getCancelId());
          return results.getHr();
        });
  }

  HRESULT Cancel2(DWORD dwCancelID) override {
    return this->Call(
        [&](Client object) {
          auto request = object.cancel2Request();
          request.setCancelId(dwCancelID);
          return request;
        },
        [](OPCAsyncIO2::Cancel2Results::Reader results) { return results.getHr(); });
  }

  HRESULT SetEnable(BOOL bEnable) override {
    return this->Call(
        [&](Client object) {
          auto request = object.setEnableRequest();
          request.setEnable(bEnable);
          return request;
        },
        [](OPCAsyncIO2::SetEnableResults::Reader results) { return results.getHr(); });
  }

  HRESULT GetEnable(BOOL* pbEnable) override {
    return this->Call(
        [&](Client object) {
          auto request = object.getEnableRequest();
          request.setWantEnable(pbEnable != nullptr);
          request.setEnable(Current(pbEnable));
          return request;
        },
        [&](OPCAsyncIO2::GetEnableResults::Reader results) {
          SetOut(pbEnable, results.getEnable());
          return results.getHr();
        });
  }
};

using CAsyncIO2Proxy = CAsyncIO2ProxyBase<IOPCAsyncIO2, OPCAsyncIO2>;

class CAsyncIO3Proxy final : public CAsyncIO2ProxyBase<IOPCAsyncIO3, OPCAsyncIO3> {
 public:
  using CAsyncIO2ProxyBase::CAsyncIO2ProxyBase;

  HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                     DWORD* pdwCancelID, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCAsyncIO3::Client object) {
          auto request = object.readMaxAgeRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          Check(PutArray(pdwMaxAge, dwCount, [&](unsigned n) { return request.initMaxAge(n); }));
          request.setTransactionId(dwTransactionID);
          request.setWantCancelId(pdwCancelID != nullptr);
          request.setCancelId(Current(pdwCancelID));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCAsyncIO3::ReadMaxAgeResults::Reader results) {
          return ReadRequest(results, dwCount, pdwCancelID, ppErrors);
        });
  }

  HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                   DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCAsyncIO3::Client object) {
          auto request = object.writeVQTRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          Check(PutArray(pItemVQT, dwCount, [&](unsigned n) { return request.initItemVQT(n); }));
          request.setTransactionId(dwTransactionID);
          request.setWantCancelId(pdwCancelID != nullptr);
          request.setCancelId(Current(pdwCancelID));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCAsyncIO3::WriteVQTResults::Reader results) {
          return ReadRequest(results, dwCount, pdwCancelID, ppErrors);
        });
  }

  HRESULT RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) override {
    return Call(
        [&](OPCAsyncIO3::Client object) {
          auto request = object.refreshMaxAgeRequest();
          request.setMaxAge(dwMaxAge);
          request.setTransactionId(dwTransactionID);
          request.setWantCancelId(pdwCancelID != nullptr);
          request.setCancelId(Current(pdwCancelID));
          return request;
        },
        [&](OPCAsyncIO3::RefreshMaxAgeResults::Reader results) {
          SetOut(pdwCancelID, results.getCancelId());
          return results.getHr();
        });
  }
};

}  // namespace

void RegisterAsyncInterfaces() {
  RegisterBrokerInterface<CAsyncIO2Stub, CAsyncIO2Proxy>("IOPCAsyncIO2");
  RegisterBrokerInterface<CAsyncIO3Stub, CAsyncIO3Proxy>("IOPCAsyncIO3");
}

}  // namespace opcdabroker
