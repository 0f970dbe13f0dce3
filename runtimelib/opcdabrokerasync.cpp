// Stubs and proxies of the group's asynchronous interfaces: IOPCAsyncIO2 and IOPCAsyncIO3, whose
// results come back through the client's IOPCDataCallback, and the OPC DA 1.0 ones, IOPCAsyncIO
// and IDataObject, whose results come to the client's IAdviseSink as byte streams that cross
// exactly as laid out.
#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "runtimelib/opcdabrokermarshal.h"

namespace opcdabroker {

namespace {

using opcda_wire::AdviseSink;
using opcda_wire::DataObject;
using opcda_wire::EnumSTATDATA;
using opcda_wire::OPCAsyncIO;
using opcda_wire::OPCAsyncIO2;
using opcda_wire::OPCAsyncIO3;

// The answer of an item request: its cancel ID and its errors.
struct RequestOut {
  HRESULT hr = S_OK;
  // Carries the caller's want flag together with the number, so the object sees a NULL out-pointer
  // exactly where the caller passed one. The DA 1.0 stub keeps its transaction ID in this same
  // field.
  CWireValue<DWORD> cancelId;
  // The per-item results the object hands out. Its length is set to the request's count after the
  // call, because the COM signature returns only a bare pointer.
  CWireArray<HRESULT> errors;
};

// Writes the answer of Read, Write, ReadMaxAge and WriteVQT. The cancel ID goes out whatever the
// result, but the errors array goes out only on success, which matches ReadRequest reading no
// array after a failure. A failure to pack the array is folded into the object's result through
// Keep, and the result is written last.
template <class Builder>
void PutRequest(Builder results, RequestOut& out) {
  HRESULT hr = out.hr;
  results.setCancelId(out.cancelId.value);
  if (SUCCEEDED(hr))
    hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
  results.setHr(hr);
}

// Unpacks a RequestOut answer on the proxy side. The cancel ID is stored before the result is
// looked at. The errors are read only when the call succeeded and the caller wants them, for the
// count the caller sent. A failure to read them becomes the caller's result.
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

  // Shared by the IOPCAsyncIO2 and IOPCAsyncIO3 stubs; the IO3 stub inherits these six methods
  // unchanged. Members of the dependent base are reached through this->, which C++ requires inside
  // a template. Each method decodes its arguments first and answers a decoding failure at once
  // through Answer, without calling the object. It then hands Run a work lambda that calls the
  // object and a second lambda that writes the result into the reply.
  kj::Promise<void> read(typename Server::ReadContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    // Decodes the handle list for count items, keeping a NULL list apart from an empty one. Any
    // decoding failure is the whole call's answer.
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    // The work lambda owns everything it uses: plain values and moved arrays, with nothing read
    // from context, so it does not depend on the request reader while it runs.
    return this->Run(
        context,
        [object = this->Object(), count, handles = std::move(handles),
         id = params.getTransactionId(),
         cancelId = CWireValue<DWORD>{params.getWantCancelId(), params.getCancelId()},
         want = params.getWantErrors()] {
          RequestOut out;
          out.cancelId = cancelId;
          // Receive(want) gives the object a place for its errors array only as the caller asked,
          // so ppErrors reaches the object as NULL when the caller passed NULL.
          out.hr = object->Read(count, handles.Get(), id, out.cancelId.Ptr(),
                                out.errors.Receive(want));
          // Example: a read of 3 handles gives an errors array of length 3, whatever the object
          // returned, since the signature carries no length for it.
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
    // Both arrays are count items long. The values are decoded only if the handles were, and the
    // first failure is the answer.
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
    // Refresh2 has no per-item results, so its answer is only the result and the cancel ID, and
    // both are written back even on failure.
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

  // Cancel2 and SetEnable return nothing but a result, so the work lambda's HRESULT is itself what
  // the reply lambda receives.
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
    // The want flag rides with the enable value, so a NULL pbEnable on the client reaches
    // GetEnable as NULL.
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

// Adds the three IOPCAsyncIO3 methods. Because this class is not a template, it calls Run and
// Object without this->, unlike its base.
class CAsyncIO3Stub final : public CAsyncIO2StubBase<IOPCAsyncIO3, OPCAsyncIO3> {
 public:
  using CAsyncIO2StubBase::CAsyncIO2StubBase;

  // Handles and max ages are both count items long. The ages are decoded only once the handles
  // were, and any failure answers the call before the object sees it.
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

  // Same shape as readMaxAge, with one OPCITEMVQT record per handle instead of one age.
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

  // Like refresh2, but with the max age in place of a data source. The result and the cancel ID
  // are written back regardless of success.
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

  // The client-side counterparts. Each method fills a request in the first lambda and turns the
  // reply into the COM result in the second. Members of the dependent base are reached through
  // this->, and each out-pointer's presence is sent as a want flag so the stub can rebuild it.
  HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
               HRESULT** ppErrors) override {
    // Cleared before the call, so a failing call, including one that never gets an answer, leaves
    // the caller no stale pointer.
    ClearOut(ppErrors);
    return this->Call(
        [&](Client object) {
          auto request = object.readRequest();
          request.setCount(dwCount);
          // The handles go as exactly dwCount items, with a NULL phServer told apart from an empty
          // list.
          this->Check(PutArray(phServer, dwCount,
                               [&](unsigned n) { return request.initServerHandles(n); }));
          request.setTransactionId(dwTransactionID);
          // Only the pointer's presence and the value Current reads through it cross. The stub
          // works on its own DWORD, and ReadRequest copies the answer back through SetOut.
          request.setWantCancelId(pdwCancelID != nullptr);
          request.setCancelId(Current(pdwCancelID));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCAsyncIO2::ReadResults::Reader results) {
          // The reply is decoded with the dwCount that was sent, so the errors array handed to the
          // caller has that length.
          return ReadRequest(results, dwCount, pdwCancelID, ppErrors);
        });
  }

  // Differs from Read only by the item values, which are packed with the same count as the
  // handles.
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

  // No array comes back, so nothing is cleared beforehand. The cancel ID is set from the reply
  // before the result is returned.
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

  // One argument goes in, and the server's result comes back.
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

  // pbEnable is a plain BOOL pointer, so SetOut alone fills it. Its presence decides whether the
  // server's GetEnable is given a place for the value.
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

// Adds the IOPCAsyncIO3 methods to the shared IOPCAsyncIO2 proxy. Because this class is not a
// template, it calls Call and Check without this->.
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
          // The max ages are a second array of dwCount items, so both lists reach the server with
          // the same length.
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

  // Packs the handles and one OPCITEMVQT per handle, each list dwCount long, and decodes the reply
  // as ReadMaxAge does.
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

  // Like Refresh2 but carrying the max age. Only the cancel ID comes back besides the result.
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


// --- OPC DA 1.0 ---

// The target device a FORMATETC received with one points at: its content never crosses.
DVTARGETDEVICE g_RemoteTargetDevice{};

// A received medium, freed with the holder unless handed on.
struct CMedium {
  // Held by this holder alone. Copies are impossible because a move constructor is declared, so
  // one block is never freed twice.
  STGMEDIUM medium{};
  CMedium() = default;
  // Moving leaves the source with an empty STGMEDIUM, so its destructor frees nothing.
  CMedium(CMedium&& other) noexcept : medium(std::exchange(other.medium, STGMEDIUM{})) {}
  // Frees any block already held before taking the other's. Assigning a holder to itself changes
  // nothing.
  CMedium& operator=(CMedium&& other) noexcept {
    if (this != &other) {
      Free();
      medium = std::exchange(other.medium, STGMEDIUM{});
    }
    return *this;
  }
  ~CMedium() { Free(); }
  // Only an HGLOBAL block is freed; every other kind is simply reset. That covers what this file
  // builds, since MediumFromWire yields only TYMED_HGLOBAL or TYMED_NULL. Resetting afterwards
  // makes a later Free, such as the destructor's, do nothing.
  void Free() {
    if (medium.tymed == TYMED_HGLOBAL) (void)GlobalFree(medium.hGlobal);
    medium = STGMEDIUM{};
  }
};

// Runs in the process that holds the client's sink and calls its five methods there. None of them
// returns a value, so every reply is empty. A call whose arguments cannot be rebuilt is dropped
// with kj::READY_NOW rather than answered with an error.
class CAdviseSinkStub final : public CInterfaceStub<IAdviseSink, AdviseSink> {
 public:
  using CInterfaceStub::CInterfaceStub;

  kj::Promise<void> onDataChange(OnDataChangeContext context) override {
    auto params = context.getParams();
    const bool hasFormat = params.getHasFormat();
    const FORMATETC format = FormatEtcFromWire(params.getFormat());
    CMedium medium;
    if (params.getHasMedium()) {
      // A block that cannot be made here is a notification lost; the sender expects no answer.
      if (FAILED(MediumFromWire(params.getMedium(), &medium.medium))) return kj::READY_NOW;
    }
    // Read again after the early return; the same flag decides whether the sink gets the medium or
    // NULL.
    const bool hasMedium = params.getHasMedium();
    return Run(
        context,
        [object = Object(), format, hasFormat, medium = std::move(medium), hasMedium]() mutable {
          // The lambda is mutable so the captured holder's medium can be passed as a non-const
          // pointer, and the FORMATETC is copied so the sink gets a pointer of its own. The block
          // stays owned by the captured holder and is freed with it, so a sink that keeps the data
          // must copy it.
          FORMATETC copy = format;
          object->OnDataChange(hasFormat ? &copy : nullptr, hasMedium ? &medium.medium : nullptr);
          return S_OK;
        },
        [](AdviseSink::OnDataChangeResults::Builder, HRESULT&) {});
  }
  kj::Promise<void> onViewChange(OnViewChangeContext context) override {
    auto params = context.getParams();
    return Run(
        context,
        [object = Object(), aspect = params.getAspect(), lindex = params.getLindex()] {
          object->OnViewChange(aspect, lindex);
          return S_OK;
        },
        [](AdviseSink::OnViewChangeResults::Builder, HRESULT&) {});
  }
  kj::Promise<void> onRename(OnRenameContext context) override {
    auto params = context.getParams();
    ComPtr<IUnknown> moniker;
    // A moniker that cannot be imported drops the notification, as a medium that cannot be rebuilt
    // does in onDataChange.
    if (FAILED(Import(params.hasMoniker(), params.getMoniker(), &moniker))) return kj::READY_NOW;
    return Run(
        context,
        [object = Object(), moniker = std::move(moniker)] {
          object->OnRename(moniker.Get());
          return S_OK;
        },
        [](AdviseSink::OnRenameResults::Builder, HRESULT&) {});
  }
  // OnSave and OnClose carry no arguments; the call itself is the notification.
  kj::Promise<void> onSave(OnSaveContext context) override {
    return Run(
        context, [object = Object()] {
          object->OnSave();
          return S_OK;
        },
        [](AdviseSink::OnSaveResults::Builder, HRESULT&) {});
  }
  kj::Promise<void> onClose(OnCloseContext context) override {
    return Run(
        context, [object = Object()] {
          object->OnClose();
          return S_OK;
        },
        [](AdviseSink::OnCloseResults::Builder, HRESULT&) {});
  }
};

// The sink's methods answer nothing: a failure to reach it is not the caller's to see.
class CAdviseSinkProxy final : public CInterfaceProxy<IAdviseSink, AdviseSink> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // The format crosses only as a presence flag and its fields. The medium crosses only if it is
  // HGLOBAL or TYMED_NULL, because MediumToWire refuses any other kind. Since this method is void,
  // the caller never learns of such a refusal.
  void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) override {
    (void)Call(
        [&](AdviseSink::Client object) {
          auto request = object.onDataChangeRequest();
          request.setHasFormat(pFormatetc != nullptr);
          if (pFormatetc != nullptr) FormatEtcToWire(*pFormatetc, request.initFormat());
          request.setHasMedium(pStgmed != nullptr);
          if (pStgmed != nullptr) Check(MediumToWire(*pStgmed, request.initMedium()));
          return request;
        },
        [](AdviseSink::OnDataChangeResults::Reader) { return S_OK; });
  }
  void OnViewChange(DWORD dwAspect, LONG lindex) override {
    (void)Call(
        [&](AdviseSink::Client object) {
          auto request = object.onViewChangeRequest();
          request.setAspect(dwAspect);
          request.setLindex(lindex);
          return request;
        },
        [](AdviseSink::OnViewChangeResults::Reader) { return S_OK; });
  }
  // The moniker crosses as a plain IUnknown capability, which onRename imports on the other side.
  void OnRename(IUnknown* pmk) override {
    (void)Call(
        [&](AdviseSink::Client object) {
          auto request = object.onRenameRequest();
          Check(Export(pmk, IID_IUnknown, [&](capnp::Capability::Client capability) {
            request.setMoniker(capability.castAs<broker_wire::Unknown>());
          }));
          return request;
        },
        [](AdviseSink::OnRenameResults::Reader) { return S_OK; });
  }
  void OnSave() override {
    (void)Call([](AdviseSink::Client object) { return object.onSaveRequest(); },
               [](AdviseSink::OnSaveResults::Reader) { return S_OK; });
  }
  void OnClose() override {
    (void)Call([](AdviseSink::Client object) { return object.onCloseRequest(); },
               [](AdviseSink::OnCloseResults::Reader) { return S_OK; });
  }
};

// Runs beside the server's IDataObject. Each medium received is rebuilt as a fresh HGLOBAL block
// owned by a CMedium, so this side frees it once the work is done, and the object is never handed
// ownership of it.
class CDataObjectStub final : public CInterfaceStub<IDataObject, DataObject> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The want flag decides whether GetData gets a medium to fill. The medium the object hands out
  // lands in a CMedium, so this side frees it once its bytes are in the reply.
  kj::Promise<void> getData(GetDataContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      CMedium medium;
    };
    return Run(
        context,
        [object = Object(), format = FormatEtcFromWire(params.getFormat()),
         hasFormat = params.getHasFormat(), want = params.getWantMedium()]() mutable {
          Out out;
          out.hr = object->GetData(hasFormat ? &format : nullptr, want ? &out.medium.medium : nullptr);
          if (FAILED(out.hr)) out.medium.medium = STGMEDIUM{};  // the callee handed nothing out
          return out;
        },
        [](DataObject::GetDataResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // Only a successful result sends a medium. A medium of a kind other than HGLOBAL or
          // TYMED_NULL makes MediumToWire fail, and Keep folds that failure into the result.
          if (SUCCEEDED(hr)) hr = Keep(hr, MediumToWire(out.medium.medium, results.initMedium()));
          results.setHr(hr);
        });
  }

  // The caller's block arrives as a copy, and the object fills that copy in place. The client
  // proxy then writes the returned bytes into the caller's own block.
  kj::Promise<void> getDataHere(GetDataHereContext context) override {
    auto params = context.getParams();
    CMedium medium;
    if (params.getHasMedium()) {
      const HRESULT hr = MediumFromWire(params.getMedium(), &medium.medium);
      // A block that cannot be rebuilt, as on E_OUTOFMEMORY, is the answer, and the object is not
      // called.
      if (FAILED(hr)) return Answer(context, hr);
    }
    struct Out {
      HRESULT hr = S_OK;
      CMedium medium;
    };
    return Run(
        context,
        [object = Object(), format = FormatEtcFromWire(params.getFormat()),
         hasFormat = params.getHasFormat(), medium = std::move(medium),
         hasMedium = params.getHasMedium()]() mutable {
          Out out;
          out.hr = object->GetDataHere(hasFormat ? &format : nullptr,
                                       hasMedium ? &medium.medium : nullptr);
          // Moved into Out because the reply lambda sees only Out and must send the filled bytes.
          out.medium = std::move(medium);
          return out;
        },
        [](DataObject::GetDataHereResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) hr = Keep(hr, MediumToWire(out.medium.medium, results.initMedium()));
          results.setHr(hr);
        });
  }

  kj::Promise<void> queryGetData(QueryGetDataContext context) override {
    auto params = context.getParams();
    return Run(
        context,
        [object = Object(), format = FormatEtcFromWire(params.getFormat()),
         hasFormat = params.getHasFormat()]() mutable {
          // QueryGetData needs only the format, which is NULL when the caller gave none.
          return object->QueryGetData(hasFormat ? &format : nullptr);
        },
        [](DataObject::QueryGetDataResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // out.format starts zeroed and is sent whether or not the object wrote it or succeeded, so a
  // caller that asks gets zeros after a failure. Its target device crosses only as a flag, as
  // every format's does.
  kj::Promise<void> getCanonicalFormatEtc(GetCanonicalFormatEtcContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      FORMATETC format{};
    };
    return Run(
        context,
        [object = Object(), format = FormatEtcFromWire(params.getFormat()),
         hasFormat = params.getHasFormat(), want = params.getWantOut()]() mutable {
          Out out;
          out.hr = object->GetCanonicalFormatEtc(hasFormat ? &format : nullptr,
                                                 want ? &out.format : nullptr);
          return out;
        },
        [](DataObject::GetCanonicalFormatEtcResults::Builder results, Out& out) {
          FormatEtcToWire(out.format, results.initOut());
          results.setHr(out.hr);
        });
  }

  // The proxy's fRelease is not passed on: the object always gets FALSE, and the holder frees the
  // rebuilt block after the call. The proxy frees the caller's own block itself when release was
  // asked for.
  kj::Promise<void> setData(SetDataContext context) override {
    auto params = context.getParams();
    CMedium medium;
    if (params.getHasMedium()) {
      const HRESULT hr = MediumFromWire(params.getMedium(), &medium.medium);
      if (FAILED(hr)) return Answer(context, hr);
    }
    return Run(
        context,
        [object = Object(), format = FormatEtcFromWire(params.getFormat()),
         hasFormat = params.getHasFormat(), medium = std::move(medium),
         hasMedium = params.getHasMedium()]() mutable {
          // The block stays this side's: the callee is never asked to release it.
          return object->SetData(hasFormat ? &format : nullptr,
                                 hasMedium ? &medium.medium : nullptr, FALSE);
        },
        [](DataObject::SetDataResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // Example: a caller that passes a pointer to a server returning S_OK with an enumerator gets
  // E_NOTIMPL, and the proxy leaves its pointer NULL.
  kj::Promise<void> enumFormatEtc(EnumFormatEtcContext context) override {
    auto params = context.getParams();
    return Run(
        context,
        [object = Object(), direction = params.getDirection(), want = params.getWantEnum()] {
          IEnumFORMATETC* formats = nullptr;
          HRESULT hr = object->EnumFormatEtc(direction, want ? &formats : nullptr);
          if (formats != nullptr) {
            formats->Release();  // no such enumerator crosses
            hr = E_NOTIMPL;
          }
          return hr;
        },
        [](DataObject::EnumFormatEtcResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The client's sink arrives as a capability and is imported as an IAdviseSink whose calls cross
  // back to the client. An import failure answers the call before DAdvise runs.
  kj::Promise<void> dAdvise(DAdviseContext context) override {
    auto params = context.getParams();
    ComPtr<IAdviseSink> sink;
    const HRESULT hr = Import(params.hasSink(), params.getSink(), &sink);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> connection;
    };
    return Run(
        context,
        [object = Object(), format = FormatEtcFromWire(params.getFormat()),
         hasFormat = params.getHasFormat(), advf = params.getAdvf(), sink = std::move(sink),
         connection = CWireValue<DWORD>{params.getWantConnection(),
                                        params.getConnection()}]() mutable {
          // The connection cookie carries a want flag like every out value, so a NULL
          // pdwConnection reaches DAdvise as NULL.
          Out out{S_OK, connection};
          out.hr = object->DAdvise(hasFormat ? &format : nullptr, advf, sink.Get(),
                                   out.connection.Ptr());
          return out;
        },
        [](DataObject::DAdviseResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setConnection(out.connection.value);
        });
  }

  kj::Promise<void> dUnadvise(DUnadviseContext context) override {
    return Run(
        context,
        [object = Object(), connection = context.getParams().getConnection()] {
          return object->DUnadvise(connection);
        },
        [](DataObject::DUnadviseResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The enumerator the object returns is held by a ComPtr in Out until the reply lambda exports it
  // as an IEnumSTATDATA capability. That lambda is the only reply lambda here that captures this,
  // for the Export it calls.
  kj::Promise<void> enumDAdvise(EnumDAdviseContext context) override {
    const bool want = context.getParams().getWantEnum();
    struct Out {
      HRESULT hr;
      ComPtr<IEnumSTATDATA> enumerator;
    };
    return Run(
        context,
        [object = Object(), want] {
          Out out;
          out.hr = object->EnumDAdvise(want ? out.enumerator.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](DataObject::EnumDAdviseResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // A failing result sends no enumerator, and an export failure replaces a successful
          // result.
          if (SUCCEEDED(hr)) {
            hr = Export(std::move(out.enumerator), IID_IEnumSTATDATA, [&](auto capability) {
              results.setEnum(capability.template castAs<EnumSTATDATA>());
            });
          }
          results.setHr(hr);
        });
  }
};

// Every format goes through PutFormat as a presence flag plus its fields. Mediums cross only as
// HGLOBAL bytes or as TYMED_NULL.
class CDataObjectProxy final : public CInterfaceProxy<IDataObject, DataObject> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override {
    // Cleared first, so after a failure the caller holds an empty medium and has nothing to
    // release.
    if (pmedium != nullptr) *pmedium = STGMEDIUM{};
    return Call(
        [&](DataObject::Client object) {
          auto request = object.getDataRequest();
          PutFormat(request, pformatetcIn);
          request.setWantMedium(pmedium != nullptr);
          return request;
        },
        [&](DataObject::GetDataResults::Reader results) {
          const HRESULT hr = results.getHr();
          // On success a new block is made from the reply's bytes and handed to the caller, who
          // must release it. A failure to allocate it replaces the success.
          if (FAILED(hr) || pmedium == nullptr) return hr;
          const HRESULT read = MediumFromWire(results.getMedium(), pmedium);
          return FAILED(read) ? read : hr;
        });
  }

  HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override {
    return Call(
        [&](DataObject::Client object) {
          auto request = object.getDataHereRequest();
          PutFormat(request, pformatetc);
          request.setHasMedium(pmedium != nullptr);
          if (pmedium != nullptr) Check(MediumToWire(*pmedium, request.initMedium()));
          return request;
        },
        [&](DataObject::GetDataHereResults::Reader results) {
          const HRESULT hr = results.getHr();
          // Only an HGLOBAL medium receives bytes back; any other kind returns just the server's
          // result.
          if (FAILED(hr) || pmedium == nullptr || pmedium->tymed != TYMED_HGLOBAL) return hr;
          // The filled block's bytes go back into the caller's own block.
          const auto data = results.getMedium().getData();
          // A reply longer than the caller's block is refused with RPC_E_SERVERFAULT, and nothing
          // is copied. A shorter reply overwrites only its own length: with a 64-byte block and a
          // 40-byte reply, the first 40 bytes change and the rest stay as they were.
          if (data.size() > GlobalSize(pmedium->hGlobal)) {
            return static_cast<HRESULT>(RPC_E_SERVERFAULT);
          }
          std::memcpy(GlobalLock(pmedium->hGlobal), data.begin(), data.size());
          (void)GlobalUnlock(pmedium->hGlobal);
          return hr;
        });
  }

  HRESULT QueryGetData(FORMATETC* pformatetc) override {
    return Call(
        [&](DataObject::Client object) {
          auto request = object.queryGetDataRequest();
          PutFormat(request, pformatetc);
          return request;
        },
        [](DataObject::QueryGetDataResults::Reader results) { return results.getHr(); });
  }

  HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override {
    return Call(
        [&](DataObject::Client object) {
          auto request = object.getCanonicalFormatEtcRequest();
          PutFormat(request, pformatectIn);
          request.setWantOut(pformatetcOut != nullptr);
          return request;
        },
        [&](DataObject::GetCanonicalFormatEtcResults::Reader results) {
          // The out format is written whenever the caller gave one, even after a failure, with the
          // values the stub sent.
          if (pformatetcOut != nullptr) *pformatetcOut = FormatEtcFromWire(results.getOut());
          return results.getHr();
        });
  }

  // fRelease crosses, but the stub always calls the object with FALSE, so ownership is settled on
  // this side after the call.
  HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override {
    const HRESULT hr = Call(
        [&](DataObject::Client object) {
          auto request = object.setDataRequest();
          PutFormat(request, pformatetc);
          request.setHasMedium(pmedium != nullptr);
          if (pmedium != nullptr) Check(MediumToWire(*pmedium, request.initMedium()));
          request.setRelease(fRelease);
          return request;
        },
        [](DataObject::SetDataResults::Reader results) { return results.getHr(); });
    // A callee asked to release the medium owns it on success: here that is this side.
    if (SUCCEEDED(hr) && fRelease && pmedium != nullptr && pmedium->tymed == TYMED_HGLOBAL) {
      (void)GlobalFree(pmedium->hGlobal);
    }
    return hr;
  }

  // Never fills the pointer, because the stub sends no enumerator, so the caller gets NULL
  // whatever the result.
  HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override {
    ClearOut(ppenumFormatEtc);
    return Call(
        [&](DataObject::Client object) {
          auto request = object.enumFormatEtcRequest();
          request.setDirection(dwDirection);
          request.setWantEnum(ppenumFormatEtc != nullptr);
          return request;
        },
        [](DataObject::EnumFormatEtcResults::Reader results) { return results.getHr(); });
  }

  HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                  DWORD* pdwConnection) override {
    return Call(
        [&](DataObject::Client object) {
          auto request = object.dAdviseRequest();
          PutFormat(request, pformatetc);
          request.setAdvf(advf);
          // The caller's sink is exported as a capability, so the server's DAdvise gets an object
          // that calls back into this process.
          Check(Export(pAdvSink, IID_IAdviseSink, [&](capnp::Capability::Client capability) {
            request.setSink(capability.castAs<AdviseSink>());
          }));
          request.setWantConnection(pdwConnection != nullptr);
          request.setConnection(Current(pdwConnection));
          return request;
        },
        [&](DataObject::DAdviseResults::Reader results) {
          SetOut(pdwConnection, results.getConnection());
          return results.getHr();
        });
  }

  HRESULT DUnadvise(DWORD dwConnection) override {
    return Call(
        [&](DataObject::Client object) {
          auto request = object.dUnadviseRequest();
          request.setConnection(dwConnection);
          return request;
        },
        [](DataObject::DUnadviseResults::Reader results) { return results.getHr(); });
  }

  HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override {
    ClearOut(ppenumAdvise);
    return Call(
        [&](DataObject::Client object) {
          auto request = object.enumDAdviseRequest();
          request.setWantEnum(ppenumAdvise != nullptr);
          return request;
        },
        [&](DataObject::EnumDAdviseResults::Reader results) {
          // ReadObject takes the server's result, whether an enumerator was sent, and its
          // capability, and produces an IEnumSTATDATA through the connection's peer into
          // ppenumAdvise, which was cleared beforehand.
          return ReadObject(Manager().Peer(), results.getHr(), results.hasEnum(),
                            results.getEnum(), IID_IEnumSTATDATA,
                            reinterpret_cast<void**>(ppenumAdvise));
        });
  }

 private:
  // Shared by every method that sends a format: a NULL format becomes a false flag with no fields.
  template <class Request>
  static void PutFormat(Request& request, const FORMATETC* format) {
    request.setHasFormat(format != nullptr);
    if (format != nullptr) FormatEtcToWire(*format, request.initFormat());
  }
};

// Unlike IOPCAsyncIO2, each call names a connection and returns a transaction ID, which this stub
// keeps in RequestOut's cancelId field.
class CAsyncIOStub final : public CInterfaceStub<IOPCAsyncIO, OPCAsyncIO> {
 public:
  using CInterfaceStub::CInterfaceStub;

  kj::Promise<void> read(ReadContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), connection = params.getConnection(),
         source = static_cast<OPCDATASOURCE>(params.getSource()), count,
         handles = std::move(handles),
         id = CWireValue<DWORD>{params.getWantTransactionId(), params.getTransactionId()},
         want = params.getWantErrors()] {
          RequestOut out;
          out.cancelId = id;
          out.hr = object->Read(connection, source, count, handles.Get(), out.cancelId.Ptr(),
                                out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCAsyncIO::ReadResults::Builder results, RequestOut& out) {
          // Same order as PutRequest: the ID is written whatever the result and the errors only on
          // success, but here the ID goes under this schema's transactionId field.
          results.setTransactionId(out.cancelId.value);
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }

  // Write names no data source; otherwise it decodes handles and values as the IOPCAsyncIO2 stub
  // does.
  kj::Promise<void> write(WriteContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    CWireArray<VARIANT> values;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (SUCCEEDED(hr))
      hr = GetArray(params.hasItemValues(), params.getItemValues(), count, &values);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), connection = params.getConnection(), count,
         handles = std::move(handles), values = std::move(values),
         id = CWireValue<DWORD>{params.getWantTransactionId(), params.getTransactionId()},
         want = params.getWantErrors()] {
          RequestOut out;
          out.cancelId = id;
          out.hr = object->Write(connection, count, handles.Get(), values.Get(),
                                 out.cancelId.Ptr(), out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCAsyncIO::WriteResults::Builder results, RequestOut& out) {
          results.setTransactionId(out.cancelId.value);
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }

  // Refresh returns only a result and a transaction ID, and both are written back regardless of
  // success.
  kj::Promise<void> refresh(RefreshContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> id;
    };
    return Run(
        context,
        [object = Object(), connection = params.getConnection(),
         source = static_cast<OPCDATASOURCE>(params.getSource()),
         id = CWireValue<DWORD>{params.getWantTransactionId(), params.getTransactionId()}] {
          Out out{S_OK, id};
          out.hr = object->Refresh(connection, source, out.id.Ptr());
          return out;
        },
        [](OPCAsyncIO::RefreshResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setTransactionId(out.id.value);
        });
  }

  // Cancel passes the received transaction ID straight to the object.
  kj::Promise<void> cancel(CancelContext context) override {
    return Run(
        context,
        [object = Object(), id = context.getParams().getTransactionId()] {
          return object->Cancel(id);
        },
        [](OPCAsyncIO::CancelResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }
};

// Mirrors the IOPCAsyncIO2 proxy, with a transaction ID where that proxy has a cancel ID.
class CAsyncIOProxy final : public CInterfaceProxy<IOPCAsyncIO, OPCAsyncIO> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
               DWORD* pTransactionID, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCAsyncIO::Client object) {
          auto request = object.readRequest();
          request.setConnection(dwConnection);
          request.setSource(dwSource);
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          request.setWantTransactionId(pTransactionID != nullptr);
          request.setTransactionId(Current(pTransactionID));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCAsyncIO::ReadResults::Reader results) {
          // The transaction ID is set before the result is examined, and then ReadErrorsOf decodes
          // the errors for dwCount items.
          SetOut(pTransactionID, results.getTransactionId());
          return ReadErrorsOf(results, dwCount, ppErrors);
        });
  }

  HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                DWORD* pTransactionID, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCAsyncIO::Client object) {
          auto request = object.writeRequest();
          request.setConnection(dwConnection);
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          Check(PutArray(pItemValues, dwCount,
                         [&](unsigned n) { return request.initItemValues(n); }));
          request.setWantTransactionId(pTransactionID != nullptr);
          request.setTransactionId(Current(pTransactionID));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCAsyncIO::WriteResults::Reader results) {
          SetOut(pTransactionID, results.getTransactionId());
          return ReadErrorsOf(results, dwCount, ppErrors);
        });
  }

  HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override {
    return Call(
        [&](OPCAsyncIO::Client object) {
          auto request = object.refreshRequest();
          request.setConnection(dwConnection);
          request.setSource(dwSource);
          request.setWantTransactionId(pTransactionID != nullptr);
          request.setTransactionId(Current(pTransactionID));
          return request;
        },
        [&](OPCAsyncIO::RefreshResults::Reader results) {
          SetOut(pTransactionID, results.getTransactionId());
          return results.getHr();
        });
  }

  HRESULT Cancel(DWORD dwTransactionID) override {
    return Call(
        [&](OPCAsyncIO::Client object) {
          auto request = object.cancelRequest();
          request.setTransactionId(dwTransactionID);
          return request;
        },
        [](OPCAsyncIO::CancelResults::Reader results) { return results.getHr(); });
  }

 private:
  // Unpacks the errors as ReadRequest does, but without the ID, which the caller has already set.
  // Nothing is read after a failure or when ppErrors is NULL, and a read failure replaces the
  // server's result.
  template <class Reader>
  static HRESULT ReadErrorsOf(Reader results, DWORD count, HRESULT** ppErrors) {
    const HRESULT hr = results.getHr();
    if (FAILED(hr) || ppErrors == nullptr) return hr;
    CWireArray<HRESULT> errors;
    const HRESULT read = GetArray(results.hasErrors(), results.getErrors(), count, &errors);
    if (FAILED(read)) return read;
    Deliver(ppErrors, &errors);
    return hr;
  }
};

}  // namespace

// Only the target device's presence crosses, never its contents. The receiver points ptd at the
// shared g_RemoteTargetDevice, which nothing here fills in.
void FormatEtcToWire(const FORMATETC& format, opcda_wire::FormatEtc::Builder wire) {
  wire.setFormat(format.cfFormat);
  wire.setHasTargetDevice(format.ptd != nullptr);
  wire.setAspect(format.dwAspect);
  wire.setLindex(format.lindex);
  wire.setTymed(format.tymed);
}

FORMATETC FormatEtcFromWire(opcda_wire::FormatEtc::Reader wire) {
  FORMATETC format{};
  format.cfFormat = wire.getFormat();
  // Every received FORMATETC that has a target device points at this same global, so a receiver
  // must not write through ptd or free it.
  format.ptd = wire.getHasTargetDevice() ? &g_RemoteTargetDevice : nullptr;
  format.dwAspect = wire.getAspect();
  format.lindex = wire.getLindex();
  format.tymed = wire.getTymed();
  return format;
}

// Writes the medium's kind first and then its bytes. TYMED_NULL, and an HGLOBAL with no handle,
// send no data. Any other kind returns E_INVALIDARG with the kind already written.
HRESULT MediumToWire(const STGMEDIUM& medium, opcda_wire::StgMedium::Builder wire) {
  wire.setTymed(medium.tymed);
  if (medium.tymed == TYMED_NULL) return S_OK;
  if (medium.tymed != TYMED_HGLOBAL) return E_INVALIDARG;
  if (medium.hGlobal == nullptr) return S_OK;
  const auto* bytes = static_cast<const capnp::byte*>(GlobalLock(medium.hGlobal));
  // All of GlobalSize's bytes are sent, which can be more than the block was allocated with.
  // setData copies them into the message, so the block is unlocked straight after.
  wire.setData(capnp::Data::Reader(bytes, GlobalSize(medium.hGlobal)));
  (void)GlobalUnlock(medium.hGlobal);
  return S_OK;
}

// Resets *medium first, so on any return it holds TYMED_NULL, an HGLOBAL with no handle, or a
// fresh GMEM_FIXED block that the caller owns.
HRESULT MediumFromWire(opcda_wire::StgMedium::Reader wire, STGMEDIUM* medium) {
  *medium = STGMEDIUM{};
  medium->tymed = wire.getTymed();
  // Kinds other than HGLOBAL become TYMED_NULL and succeed. For example, a wire medium marked
  // TYMED_ISTREAM arrives as an empty medium with S_OK.
  if (medium->tymed != TYMED_HGLOBAL) {
    medium->tymed = TYMED_NULL;
    return S_OK;
  }
  // An HGLOBAL without data stays an HGLOBAL with a null handle, matching what MediumToWire sends
  // for one.
  if (!wire.hasData()) return S_OK;
  const auto data = wire.getData();
  // A 12-byte payload gives a 12-byte fixed block. For fixed memory GlobalLock returns the block's
  // own address, and the copy is skipped for an empty payload.
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, data.size());
  if (block == nullptr) return E_OUTOFMEMORY;
  if (data.size() != 0) std::memcpy(GlobalLock(block), data.begin(), data.size());
  (void)GlobalUnlock(block);
  medium->hGlobal = block;
  return S_OK;
}

// Pairs each interface's stub with its proxy under the given name. The IDataObject and IAdviseSink
// entries serve the DA 1.0 interfaces beside the three IOPCAsyncIO ones.
void RegisterAsyncInterfaces() {
  RegisterBrokerInterface<CAsyncIO2Stub, CAsyncIO2Proxy>("IOPCAsyncIO2");
  RegisterBrokerInterface<CAsyncIO3Stub, CAsyncIO3Proxy>("IOPCAsyncIO3");
  RegisterBrokerInterface<CAsyncIOStub, CAsyncIOProxy>("IOPCAsyncIO");
  RegisterBrokerInterface<CDataObjectStub, CDataObjectProxy>("IDataObject");
  RegisterBrokerInterface<CAdviseSinkStub, CAdviseSinkProxy>("IAdviseSink");
}

}  // namespace opcdabroker
