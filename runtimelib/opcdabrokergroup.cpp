// Stubs and proxies of the group object's interfaces (IOPCItemMgt, IOPCGroupStateMgt,
// IOPCGroupStateMgt2, IOPCPublicGroupStateMgt, IOPCSyncIO, IOPCSyncIO2, IOPCItemDeadbandMgt),
// its item enumerator (IEnumOPCItemAttributes) and the client's data call-back
// (IOPCDataCallback).
#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "runtimelib/opcdabrokermarshal.h"

namespace opcdabroker {

namespace {

using opcda_wire::EnumOPCItemAttributes;
using opcda_wire::OPCDataCallback;
using opcda_wire::OPCGroupStateMgt;
using opcda_wire::OPCGroupStateMgt2;
using opcda_wire::OPCItemDeadbandMgt;
using opcda_wire::OPCItemMgt;
using opcda_wire::OPCPublicGroupStateMgt;
using opcda_wire::OPCSyncIO;
using opcda_wire::OPCSyncIO2;

// The answer of a per-item call whose only out-array is its errors.
struct ErrorsOut {
  // hr starts at S_OK, so an ErrorsOut reads as a success until a stub lambda stores the server
  // call's result in it; each lambda in this document overwrites it right after the call.
  HRESULT hr = S_OK;
  // Holds the per-item errors the server returns. Each stub lambda calls SetCount(count) on it
  // after the call, so PutErrors has an element count to copy onto the wire.
  CWireArray<HRESULT> errors;
};

// Used by every stub whose answer is an hr plus an errors list. When the server call failed, only
// that hr goes back and no errors list is built. Otherwise the list is put, and the answer's hr is
// what Keep returns from the call's hr and PutArray's result.
template <class Builder>
void PutErrors(Builder results, ErrorsOut& out) {
  HRESULT hr = out.hr;
  if (SUCCEEDED(hr))
    hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
  // setHr runs last, whichever way the branch above went, so the answer always carries an hr.
  results.setHr(hr);
}

// The caller's error array of a per-item answer, when the call succeeded and it asked for one.
template <class Reader>
HRESULT ReadErrors(Reader results, DWORD count, HRESULT** ppErrors) {
  // The server's hr is the result when it failed or when the caller passed no pointer. The errors
  // list is read only for a success the caller asked about. Example: a successful call with count
  // 3 reads three HRESULTs. If GetArray fails, that failure is returned, Deliver is never reached,
  // and *ppErrors stays as the proxy's ClearOut left it.
  const HRESULT hr = results.getHr();
  if (FAILED(hr) || ppErrors == nullptr) return hr;
  CWireArray<HRESULT> errors;
  const HRESULT read = GetArray(results.hasErrors(), results.getErrors(), count, &errors);
  if (FAILED(read)) return read;
  // Deliver runs only after the read succeeded, so the caller gets the whole array or nothing.
  Deliver(ppErrors, &errors);
  return hr;
}

// --- IOPCItemMgt ---

class CItemMgtStub final : public CInterfaceStub<IOPCItemMgt, OPCItemMgt> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Adding and validating share AddOrValidate. add is true here, and blobUpdate is fixed at FALSE
  // because AddItems takes no blob flag.
  kj::Promise<void> addItems(AddItemsContext context) override {
    auto params = context.getParams();
    return AddOrValidate(context, params, true, FALSE);
  }

  // The caller's blob-update flag is read from the params and reaches ValidateItems unchanged. The
  // AddItems path ignores it.
  kj::Promise<void> validateItems(ValidateItemsContext context) override {
    auto params = context.getParams();
    return AddOrValidate(context, params, false, params.getBlobUpdate());
  }

  kj::Promise<void> removeItems(RemoveItemsContext context) override {
    auto params = context.getParams();
    // The count from the request sizes every list this method reads and the errors array it
    // returns.
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    // Handles are read before the server is touched. A failed read answers at once with that
    // HRESULT, and RemoveItems is never called.
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    // The first lambda makes the server call, with the handle array moved into it so it lives as
    // long as the call. The second writes the returned ErrorsOut into the results builder. The
    // caller's wantErrors flag travels into the lambda and is given to Receive for the errors
    // out-pointer.
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), want = params.getWantErrors()] {
          ErrorsOut out;
          out.hr = object->RemoveItems(count, handles.Get(), out.errors.Receive(want));
          // Gives the returned array its length, count, which PutErrors needs to copy one HRESULT
          // per item.
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemMgt::RemoveItemsResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }

  // Same shape as removeItems. The active flag from the request goes to SetActiveState unchanged.
  kj::Promise<void> setActiveState(SetActiveStateContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), active = params.getActive(),
         want = params.getWantErrors()] {
          ErrorsOut out;
          out.hr = object->SetActiveState(count, handles.Get(), active, out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemMgt::SetActiveStateResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }

  kj::Promise<void> setClientHandles(SetClientHandlesContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles, clients;
    // The client-handle list is read only after the server-handle list succeeded, so the answer
    // carries the first failure. Both lists are read against the same count because the server
    // call takes a single count for both.
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (SUCCEEDED(hr)) {
      hr = GetArray(params.hasClientHandles(), params.getClientHandles(), count, &clients);
    }
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), clients = std::move(clients),
         want = params.getWantErrors()] {
          ErrorsOut out;
          out.hr = object->SetClientHandles(count, handles.Get(), clients.Get(),
                                            out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemMgt::SetClientHandlesResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }

  kj::Promise<void> setDatatypes(SetDatatypesContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    // Handles and requested types share the one count. The types are VARTYPE values sent from the
    // proxy's pRequestedDatatypes.
    CWireArray<OPCHANDLE> handles;
    CWireArray<VARTYPE> types;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (SUCCEEDED(hr)) {
      // Skipped when the handle read failed, so hr keeps that first failure.
      hr = GetArray(params.hasRequestedDatatypes(), params.getRequestedDatatypes(), count, &types);
    }
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), types = std::move(types),
         want = params.getWantErrors()] {
          ErrorsOut out;
          out.hr =
              object->SetDatatypes(count, handles.Get(), types.Get(), out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemMgt::SetDatatypesResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }

  // When the caller wants an object, an interface id that CanCross rejects ends the call with
  // E_NOINTERFACE before the server is asked. When it does not want one, CreateEnumerator gets a
  // null out-pointer and only its hr comes back.
  kj::Promise<void> createEnumerator(CreateEnumeratorContext context) override {
    auto params = context.getParams();
    const IID iid = GuidFromWire(params.getIid());
    const bool want = params.getWantObject();
    if (want && !CanCross(iid)) return Answer(context, E_NOINTERFACE);
    struct Out {
      HRESULT hr;
      ComPtr<IUnknown> object;
    };
    return Run(
        context,
        [object = Object(), iid, want] {
          Out out;
          // ReleaseAndGetAddressOf empties the ComPtr before handing its address out, so the
          // server writes into an empty holder.
          out.hr =
              object->CreateEnumerator(iid, want ? out.object.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this, iid](OPCItemMgt::CreateEnumeratorResults::Builder results, Out& out) {
          // ExportResult receives the server's hr, the returned object and the iid, and hands the
          // object to the callback as a capability. The callback stores it as a
          // broker_wire::Unknown. The hr that ExportResult returns is the one placed in the
          // answer.
          results.setHr(ExportResult(Peer(), out.hr, std::move(out.object), iid,
                                     [&](capnp::Capability::Client capability) {
                                       results.setObject(capability.castAs<broker_wire::Unknown>());
                                     }));
        });
  }

 private:
  // Serves both AddItems and ValidateItems. The item definitions are read once, then add picks
  // which server method the call lambda uses. Both methods return a results array and an errors
  // array of count entries, each asked for through its own want flag.
  template <class Context, class Params>
  kj::Promise<void> AddOrValidate(Context& context, Params params, bool add, BOOL blobUpdate) {
    const DWORD count = params.getCount();
    CWireArray<OPCITEMDEF> items;
    // A failed read of the item definitions answers with that HRESULT, and neither AddItems nor
    // ValidateItems runs.
    const HRESULT hr = GetArray(params.hasItems(), params.getItems(), count, &items);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<OPCITEMRESULT> results;
      CWireArray<HRESULT> errors;
    };
    return Run(
        context,
        [object = Object(), add, blobUpdate, count, items = std::move(items),
         wantResults = params.getWantResults(), wantErrors = params.getWantErrors()] {
          Out out;
          out.hr = add ? object->AddItems(count, items.Get(), out.results.Receive(wantResults),
                                          out.errors.Receive(wantErrors))
                       : object->ValidateItems(count, items.Get(), blobUpdate,
                                               out.results.Receive(wantResults),
                                               out.errors.Receive(wantErrors));
          // Both arrays get count as their length, whether or not the caller asked for them, so
          // the results lambda can copy one entry per item.
          out.results.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](auto results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr =
                Keep(hr, PutArray(out.results, [&](unsigned n) { return results.initResults(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }
};

// Client side of IOPCItemMgt. Each method builds a request in the first lambda given to Call and
// turns the answer in the second into the COM out-parameters. Every want flag is set from whether
// the caller passed an out-pointer, so the stub asks the server only for arrays that will be
// delivered.
class CItemMgtProxy final : public CInterfaceProxy<IOPCItemMgt, OPCItemMgt> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                   HRESULT** ppErrors) override {
    // Both out-pointers are cleared before the call. The reader returns a failed hr without
    // touching them, so after a failure they keep the cleared state.
    ClearOut(ppAddResults);
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemMgt::Client object) {
          auto request = object.addItemsRequest();
          request.setCount(dwCount);
          // The count is set before the item list is built. The same dwCount sizes the list,
          // matching what the stub's GetArray reads against.
          Check(PutArray(pItemArray, dwCount, [&](unsigned n) { return request.initItems(n); }));
          request.setWantResults(ppAddResults != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemMgt::AddItemsResults::Reader results) {
          // ReadItemResults checks the server's hr before reading either array.
          return ReadItemResults(results, dwCount, ppAddResults, ppErrors);
        });
  }

  HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                        OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override {
    ClearOut(ppValidationResults);
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemMgt::Client object) {
          auto request = object.validateItemsRequest();
          request.setCount(dwCount);
          Check(PutArray(pItemArray, dwCount, [&](unsigned n) { return request.initItems(n); }));
          // The blob flag is sent as given. The stub passes it straight to ValidateItems.
          request.setBlobUpdate(bBlobUpdate);
          request.setWantResults(ppValidationResults != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemMgt::ValidateItemsResults::Reader results) {
          return ReadItemResults(results, dwCount, ppValidationResults, ppErrors);
        });
  }

  // Example: dwCount 3 with ppErrors null sends three handles and wantErrors false. ReadErrors
  // then returns the server's hr without reading any errors list.
  HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemMgt::Client object) {
          auto request = object.removeItemsRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemMgt::RemoveItemsResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }

  HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                         HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemMgt::Client object) {
          auto request = object.setActiveStateRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          // bActive is sent as its BOOL value and reaches the server's SetActiveState unchanged.
          request.setActive(bActive);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemMgt::SetActiveStateResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }

  HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                           HRESULT** ppErrors) override {
    // Only the errors pointer is an output here; the handle arrays are inputs copied into the
    // request.
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemMgt::Client object) {
          auto request = object.setClientHandlesRequest();
          request.setCount(dwCount);
          // Server and client handles go out as two lists of dwCount each, in the order the stub
          // reads them back.
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          Check(PutArray(phClient, dwCount,
                         [&](unsigned n) { return request.initClientHandles(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemMgt::SetClientHandlesResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }

  HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                       HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemMgt::Client object) {
          auto request = object.setDatatypesRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          // Requested types go out after the handles, each list holding dwCount entries.
          Check(PutArray(pRequestedDatatypes, dwCount,
                         [&](unsigned n) { return request.initRequestedDatatypes(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemMgt::SetDatatypesResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }

  HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
    // Cleared first, so a failed call or a refused interface id leaves *ppUnk cleared.
    ClearOut(ppUnk);
    return Call(
        [&](OPCItemMgt::Client object) {
          auto request = object.createEnumeratorRequest();
          GuidToWire(riid, request.initIid());
          // When ppUnk is null, wantObject false lets the stub pass a null out-pointer to the
          // server and skip the CanCross check.
          request.setWantObject(ppUnk != nullptr);
          return request;
        },
        [&](OPCItemMgt::CreateEnumeratorResults::Reader results) {
          // ReadObject gets the peer, the server's hr, whether the answer holds an object, the
          // object itself and the riid the caller asked for, and writes the result through ppUnk.
          return ReadObject(Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }

 private:
  // Each array is read only if its pointer was passed, and both are read before either is
  // delivered. A failed read therefore returns that failure, not the server's hr, and leaves both
  // out-pointers as ClearOut left them.
  template <class Reader>
  static HRESULT ReadItemResults(Reader results, DWORD count, OPCITEMRESULT** ppResults,
                                 HRESULT** ppErrors) {
    const HRESULT hr = results.getHr();
    if (FAILED(hr)) return hr;
    CWireArray<OPCITEMRESULT> items;
    CWireArray<HRESULT> errors;
    HRESULT read = S_OK;
    if (ppResults != nullptr)
      read = GetArray(results.hasResults(), results.getResults(), count, &items);
    // Skipped once the results read has failed, so read keeps the first failure.
    if (SUCCEEDED(read) && ppErrors != nullptr) {
      read = GetArray(results.hasErrors(), results.getErrors(), count, &errors);
    }
    if (FAILED(read)) return read;
    Deliver(ppResults, &items);
    Deliver(ppErrors, &errors);
    return hr;
  }
};

// --- IOPCGroupStateMgt, IOPCGroupStateMgt2 ---

// The methods of IOPCGroupStateMgt, served for it and for IOPCGroupStateMgt2, which extends it.
template <class I, class Schema>
class CGroupStateStubBase : public CInterfaceStub<I, Schema> {
  using Server = OPCGroupStateMgt::Server;

 public:
  using CInterfaceStub<I, Schema>::CInterfaceStub;

  // Every value travels both ways. The In struct pairs each want flag with the value the caller
  // sent (taken with Current on the proxy side). That pair is copied into Out, so the server
  // receives it through Ptr() as an in/out value. The name is the exception: it is asked for only
  // through Receive(wantName), and no value is sent in.
  kj::Promise<void> getState(typename Server::GetStateContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      CWireValue<DWORD> rate;
      CWireValue<BOOL> active;
      CWireString name;
      CWireValue<LONG> timeBias;
      CWireValue<FLOAT> deadband;
      CWireValue<LCID> lcid;
      CWireValue<OPCHANDLE> clientGroup;
      CWireValue<OPCHANDLE> serverGroup;
    };
    struct In {
      CWireValue<DWORD> rate;
      CWireValue<BOOL> active;
      bool wantName;
      CWireValue<LONG> timeBias;
      CWireValue<FLOAT> deadband;
      CWireValue<LCID> lcid;
      CWireValue<OPCHANDLE> clientGroup;
      CWireValue<OPCHANDLE> serverGroup;
    };
    // In is filled from the params before Run and captured by value, so the call lambda does not
    // read the request params while it runs.
    const In in{{p.getWantUpdateRate(), p.getUpdateRate()},
                {p.getWantActive(), p.getActive()},
                p.getWantName(),
                {p.getWantTimeBias(), p.getTimeBias()},
                {p.getWantPercentDeadband(), p.getPercentDeadband()},
                {p.getWantLcid(), p.getLcid()},
                {p.getWantClientGroup(), p.getClientGroup()},
                {p.getWantServerGroup(), p.getServerGroup()}};
    return this->Run(
        context,
        [object = this->Object(), in] {
          Out out;
          out.rate = in.rate;
          out.active = in.active;
          out.timeBias = in.timeBias;
          out.deadband = in.deadband;
          out.lcid = in.lcid;
          out.clientGroup = in.clientGroup;
          out.serverGroup = in.serverGroup;
          // The server writes into the Out fields through the pointers, so what it stores there is
          // what the results lambda sends back.
          out.hr = object->GetState(out.rate.Ptr(), out.active.Ptr(), out.name.Receive(in.wantName),
                                    out.timeBias.Ptr(), out.deadband.Ptr(), out.lcid.Ptr(),
                                    out.clientGroup.Ptr(), out.serverGroup.Ptr());
          return out;
        },
        [](OPCGroupStateMgt::GetStateResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setUpdateRate(out.rate.value);
          results.setActive(out.active.value);
          WStrToWire(out.name.Get(), results.initName());
          results.setTimeBias(out.timeBias.value);
          results.setPercentDeadband(out.deadband.value);
          results.setLcid(out.lcid.value);
          results.setClientGroup(out.clientGroup.value);
          results.setServerGroup(out.serverGroup.value);
        });
  }

  // The 'has' flags mark inputs the caller supplied, and wantRevised marks the one output. The
  // lambda is mutable because SetState writes the revised rate through in.revised.Ptr(), and that
  // field is then copied into Out.
  kj::Promise<void> setState(typename Server::SetStateContext context) override {
    auto p = context.getParams();
    struct In {
      CWireValue<DWORD> rate;
      CWireValue<DWORD> revised;
      CWireValue<BOOL> active;
      CWireValue<LONG> timeBias;
      CWireValue<FLOAT> deadband;
      CWireValue<LCID> lcid;
      CWireValue<OPCHANDLE> clientGroup;
    };
    In in{{p.getHasRequestedUpdateRate(), p.getRequestedUpdateRate()},
          {p.getWantRevisedUpdateRate(), p.getRevisedUpdateRate()},
          {p.getHasActive(), p.getActive()},
          {p.getHasTimeBias(), p.getTimeBias()},
          {p.getHasPercentDeadband(), p.getPercentDeadband()},
          {p.getHasLcid(), p.getLcid()},
          {p.getHasClientGroup(), p.getClientGroup()}};
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> revised;
    };
    return this->Run(
        context,
        [object = this->Object(), in]() mutable {
          Out out;
          out.hr =
              object->SetState(in.rate.Ptr(), in.revised.Ptr(), in.active.Ptr(), in.timeBias.Ptr(),
                               in.deadband.Ptr(), in.lcid.Ptr(), in.clientGroup.Ptr());
          // The copy is taken after the call, so Out carries the value the server stored rather
          // than the value sent in.
          out.revised = in.revised;
          return out;
        },
        [](OPCGroupStateMgt::SetStateResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // The revised rate goes back even for a failed hr, and the proxy copies it whatever the
          // hr.
          results.setRevisedUpdateRate(out.revised.value);
        });
  }

  kj::Promise<void> setName(typename Server::SetNameContext context) override {
    CWireString name;
    // The name is decoded before Run. A failed Read answers with its HRESULT, and SetName is not
    // called.
    const HRESULT hr = name.Read(context.getParams().getName());
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), name = std::move(name)] { return object->SetName(name.Get()); },
        [](OPCGroupStateMgt::SetNameResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> cloneGroup(typename Server::CloneGroupContext context) override {
    auto params = context.getParams();
    const IID iid = GuidFromWire(params.getIid());
    const bool want = params.getWantObject();
    // Checks run in order: first the interface id (E_NOINTERFACE when an object is wanted but the
    // id cannot cross), then the name. Either failure answers without calling CloneGroup.
    if (want && !CanCross(iid)) return Answer(context, E_NOINTERFACE);
    CWireString name;
    const HRESULT hr = name.Read(params.getName());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      ComPtr<IUnknown> object;
    };
    return this->Run(
        context,
        [object = this->Object(), name = std::move(name), iid, want] {
          Out out;
          out.hr = object->CloneGroup(name.Get(), iid,
                                      want ? out.object.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this, iid](OPCGroupStateMgt::CloneGroupResults::Builder results, Out& out) {
          // As in createEnumerator, ExportResult decides the answer's hr and hands the clone to
          // the callback, which stores it as a broker_wire::Unknown.
          results.setHr(ExportResult(this->Peer(), out.hr, std::move(out.object), iid,
                                     [&](capnp::Capability::Client capability) {
                                       results.setObject(capability.castAs<broker_wire::Unknown>());
                                     }));
        });
  }
};

// Client side of the IOPCGroupStateMgt methods, shared by the IOPCGroupStateMgt and
// IOPCGroupStateMgt2 proxies. Members of the dependent base are reached through this->, as C++
// requires inside a template.
template <class I, class Schema>
class CGroupStateProxyBase : public CInterfaceProxy<I, Schema> {
  using Client = typename Schema::Client;

 public:
  using CInterfaceProxy<I, Schema>::CInterfaceProxy;

  HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                   FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                   OPCHANDLE* phServerGroup) override {
    // Only the name is cleared up front. The other outputs are plain values whose current contents
    // are sent through Current and then overwritten by SetOut from the answer.
    ClearOut(ppName);
    return this->Call(
        [&](Client object) {
          auto request = object.getStateRequest();
          request.setWantUpdateRate(pUpdateRate != nullptr);
          // Current supplies the value the caller's variable holds now, which the stub hands to
          // the server as the starting contents of that in/out field.
          request.setUpdateRate(Current(pUpdateRate));
          request.setWantActive(pActive != nullptr);
          request.setActive(Current(pActive));
          // No name value is sent; the caller only says whether it wants one back.
          request.setWantName(ppName != nullptr);
          request.setWantTimeBias(pTimeBias != nullptr);
          request.setTimeBias(Current(pTimeBias));
          request.setWantPercentDeadband(pPercentDeadband != nullptr);
          request.setPercentDeadband(Current(pPercentDeadband));
          request.setWantLcid(pLCID != nullptr);
          request.setLcid(Current(pLCID));
          request.setWantClientGroup(phClientGroup != nullptr);
          request.setClientGroup(Current(phClientGroup));
          request.setWantServerGroup(phServerGroup != nullptr);
          request.setServerGroup(Current(phServerGroup));
          return request;
        },
        [&](OPCGroupStateMgt::GetStateResults::Reader results) {
          // These SetOut calls run before hr is checked. A failed GetState therefore still copies
          // back whatever the server left in each field.
          SetOut(pUpdateRate, results.getUpdateRate());
          SetOut(pActive, results.getActive());
          SetOut(pTimeBias, results.getTimeBias());
          SetOut(pPercentDeadband, results.getPercentDeadband());
          SetOut(pLCID, results.getLcid());
          SetOut(phClientGroup, results.getClientGroup());
          SetOut(phServerGroup, results.getServerGroup());
          const HRESULT hr = results.getHr();
          // The name is decoded only for a success the caller asked for. A failed decode replaces
          // the server's hr as the result.
          if (FAILED(hr) || ppName == nullptr) return hr;
          const HRESULT read = WStrFromWire(results.getName(), ppName);
          return FAILED(read) ? read : hr;
        });
  }

  HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                   LONG* pTimeBias, FLOAT* pPercentDeadband, LCID* pLCID,
                   OPCHANDLE* phClientGroup) override {
    // No out-pointer is cleared here. The revised rate is the only output, and it is set from the
    // answer whatever the hr.
    return this->Call(
        [&](Client object) {
          auto request = object.setStateRequest();
          request.setHasRequestedUpdateRate(pRequestedUpdateRate != nullptr);
          request.setRequestedUpdateRate(Current(pRequestedUpdateRate));
          // The revised rate is an output, but its current contents are still sent so the stub's
          // CWireValue starts from the caller's value.
          request.setWantRevisedUpdateRate(pRevisedUpdateRate != nullptr);
          request.setRevisedUpdateRate(Current(pRevisedUpdateRate));
          request.setHasActive(pActive != nullptr);
          request.setActive(Current(pActive));
          request.setHasTimeBias(pTimeBias != nullptr);
          request.setTimeBias(Current(pTimeBias));
          request.setHasPercentDeadband(pPercentDeadband != nullptr);
          request.setPercentDeadband(Current(pPercentDeadband));
          request.setHasLcid(pLCID != nullptr);
          request.setLcid(Current(pLCID));
          request.setHasClientGroup(phClientGroup != nullptr);
          request.setClientGroup(Current(phClientGroup));
          return request;
        },
        [&](OPCGroupStateMgt::SetStateResults::Reader results) {
          SetOut(pRevisedUpdateRate, results.getRevisedUpdateRate());
          return results.getHr();
        });
  }

  HRESULT SetName(LPCWSTR szName) override {
    return this->Call(
        [&](Client object) {
          auto request = object.setNameRequest();
          // The name is written into the request, and the answer carries nothing but hr.
          WStrToWire(szName, request.initName());
          return request;
        },
        [](OPCGroupStateMgt::SetNameResults::Reader results) { return results.getHr(); });
  }

  HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
    // Cleared before the call, so a failure leaves *ppUnk cleared.
    ClearOut(ppUnk);
    return this->Call(
        [&](Client object) {
          auto request = object.cloneGroupRequest();
          // Name and interface id both go out, and the stub checks the id before decoding the
          // name.
          WStrToWire(szName, request.initName());
          GuidToWire(riid, request.initIid());
          request.setWantObject(ppUnk != nullptr);
          return request;
        },
        [&](OPCGroupStateMgt::CloneGroupResults::Reader results) {
          // ReadObject gets the riid the caller passed, matching the iid the stub used to export
          // the clone.
          return ReadObject(this->Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }
};

using CGroupStateStub = CGroupStateStubBase<IOPCGroupStateMgt, OPCGroupStateMgt>;
using CGroupStateProxy = CGroupStateProxyBase<IOPCGroupStateMgt, OPCGroupStateMgt>;

// Adds the two keep-alive methods of IOPCGroupStateMgt2 to the group-state methods inherited from
// the base template.
class CGroupState2Stub final : public CGroupStateStubBase<IOPCGroupStateMgt2, OPCGroupStateMgt2> {
 public:
  using CGroupStateStubBase::CGroupStateStubBase;

  // The revised time is a CWireValue built from wantRevised and the value the caller sent. The
  // server gets it through Ptr(), and whatever it writes there goes back in the answer.
  kj::Promise<void> setKeepAlive(SetKeepAliveContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> revised;
    };
    return Run(
        context,
        [object = Object(), time = params.getKeepAliveTime(),
         revised = CWireValue<DWORD>{params.getWantRevised(), params.getRevised()}] {
          // Out starts as S_OK plus the sent value, then out.hr takes the server's result.
          Out out{S_OK, revised};
          out.hr = object->SetKeepAlive(time, out.revised.Ptr());
          return out;
        },
        [](OPCGroupStateMgt2::SetKeepAliveResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setRevised(out.revised.value);
        });
  }

  // The keep-alive time is output only, yet the caller's current value is still carried in and
  // placed in Out before the call.
  kj::Promise<void> getKeepAlive(GetKeepAliveContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> time;
    };
    return Run(
        context,
        [object = Object(),
         time = CWireValue<DWORD>{params.getWantKeepAliveTime(), params.getKeepAliveTime()}] {
          Out out{S_OK, time};
          out.hr = object->GetKeepAlive(out.time.Ptr());
          return out;
        },
        [](OPCGroupStateMgt2::GetKeepAliveResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setKeepAliveTime(out.time.value);
        });
  }
};

class CGroupState2Proxy final : public CGroupStateProxyBase<IOPCGroupStateMgt2, OPCGroupStateMgt2> {
 public:
  using CGroupStateProxyBase::CGroupStateProxyBase;

  // The requested time is a plain input. The revised time is copied from the answer before hr is
  // returned, even when hr failed.
  HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) override {
    return Call(
        [&](OPCGroupStateMgt2::Client object) {
          auto request = object.setKeepAliveRequest();
          request.setKeepAliveTime(dwKeepAliveTime);
          request.setWantRevised(pdwRevisedKeepAliveTime != nullptr);
          request.setRevised(Current(pdwRevisedKeepAliveTime));
          return request;
        },
        [&](OPCGroupStateMgt2::SetKeepAliveResults::Reader results) {
          SetOut(pdwRevisedKeepAliveTime, results.getRevised());
          return results.getHr();
        });
  }

  // Sends the want flag and the current value, then copies the answer's time back whatever the hr.
  HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) override {
    return Call(
        [&](OPCGroupStateMgt2::Client object) {
          auto request = object.getKeepAliveRequest();
          request.setWantKeepAliveTime(pdwKeepAliveTime != nullptr);
          request.setKeepAliveTime(Current(pdwKeepAliveTime));
          return request;
        },
        [&](OPCGroupStateMgt2::GetKeepAliveResults::Reader results) {
          SetOut(pdwKeepAliveTime, results.getKeepAliveTime());
          return results.getHr();
        });
  }
};

// --- IOPCPublicGroupStateMgt ---

class CPublicStateStub final
    : public CInterfaceStub<IOPCPublicGroupStateMgt, OPCPublicGroupStateMgt> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The public flag is a CWireValue of the caller's want flag and current value, so GetState
  // writes into the copy held in Out.
  kj::Promise<void> getState(GetStateContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<BOOL> isPublic;
    };
    return Run(
        context,
        [object = Object(),
         isPublic = CWireValue<BOOL>{params.getWantPublic(), params.getPublic()}] {
          // The answer starts as S_OK and is replaced by the server's hr.
          Out out{S_OK, isPublic};
          out.hr = object->GetState(out.isPublic.Ptr());
          return out;
        },
        [](OPCPublicGroupStateMgt::GetStateResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setPublic(out.isPublic.value);
        });
  }

  // There are no parameters, and the server's HRESULT is the whole answer.
  kj::Promise<void> moveToPublic(MoveToPublicContext context) override {
    return Run(
        context, [object = Object()] { return object->MoveToPublic(); },
        [](OPCPublicGroupStateMgt::MoveToPublicResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }
};

// Client side of IOPCPublicGroupStateMgt. Neither method clears an out-pointer: the only output is
// a BOOL, set from the answer.
class CPublicStateProxy final
    : public CInterfaceProxy<IOPCPublicGroupStateMgt, OPCPublicGroupStateMgt> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT GetState(BOOL* pPublic) override {
    return Call(
        [&](OPCPublicGroupStateMgt::Client object) {
          auto request = object.getStateRequest();
          request.setWantPublic(pPublic != nullptr);
          request.setPublic(Current(pPublic));
          return request;
        },
        [&](OPCPublicGroupStateMgt::GetStateResults::Reader results) {
          // Copied before hr is returned, so it is also written for a failed call.
          SetOut(pPublic, results.getPublic());
          return results.getHr();
        });
  }

  HRESULT MoveToPublic() override {
    return Call([](OPCPublicGroupStateMgt::Client object) { return object.moveToPublicRequest(); },
                [](OPCPublicGroupStateMgt::MoveToPublicResults::Reader results) {
                  return results.getHr();
                });
  }
};

// --- IOPCSyncIO, IOPCSyncIO2 ---

// The methods of IOPCSyncIO, served for it and for IOPCSyncIO2, which extends it.
template <class I, class Schema>
class CSyncIOStubBase : public CInterfaceStub<I, Schema> {
  using Server = OPCSyncIO::Server;

 public:
  using CInterfaceStub<I, Schema>::CInterfaceStub;

  // The source arrives as a number on the wire and is cast back to OPCDATASOURCE for the server.
  // Item states and errors are each asked for through their own want flag, and both are sized to
  // count after the call.
  kj::Promise<void> read(typename Server::ReadContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<OPCITEMSTATE> states;
      CWireArray<HRESULT> errors;
    };
    return this->Run(
        context,
        [object = this->Object(), source = static_cast<OPCDATASOURCE>(params.getSource()), count,
         handles = std::move(handles), wantStates = params.getWantItemValues(),
         wantErrors = params.getWantErrors()] {
          Out out;
          out.hr = object->Read(source, count, handles.Get(), out.states.Receive(wantStates),
                                out.errors.Receive(wantErrors));
          out.states.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](OPCSyncIO::ReadResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Keep(hr,
                      PutArray(out.states, [&](unsigned n) { return results.initItemValues(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }

  // Handles and VARIANT values are both read against count before the call. The values read stop
  // at the first failure, so a bad handle list is the error answered.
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
         want = params.getWantErrors()] {
          ErrorsOut out;
          out.hr = object->Write(count, handles.Get(), values.Get(), out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCSyncIO::WriteResults::Builder results, ErrorsOut& out) { PutErrors(results, out); });
  }
};

// Client side of the IOPCSyncIO methods, shared by the IOPCSyncIO and IOPCSyncIO2 proxies. Check
// and Call are reached through this-> because the base depends on the template parameters.
template <class I, class Schema>
class CSyncIOProxyBase : public CInterfaceProxy<I, Schema> {
  using Client = typename Schema::Client;

 public:
  using CInterfaceProxy<I, Schema>::CInterfaceProxy;

  HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
               OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override {
    ClearOut(ppItemValues);
    ClearOut(ppErrors);
    return this->Call(
        [&](Client object) {
          auto request = object.readRequest();
          // The source enum is sent as its value, and the stub casts it back with static_cast.
          request.setSource(dwSource);
          request.setCount(dwCount);
          this->Check(PutArray(phServer, dwCount,
                               [&](unsigned n) { return request.initServerHandles(n); }));
          request.setWantItemValues(ppItemValues != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCSyncIO::ReadResults::Reader results) {
          // Both arrays are read before either is delivered, so the caller gets every array it
          // asked for or none. A failed read replaces the server's hr.
          const HRESULT hr = results.getHr();
          if (FAILED(hr)) return hr;
          CWireArray<OPCITEMSTATE> states;
          CWireArray<HRESULT> errors;
          HRESULT read = S_OK;
          if (ppItemValues != nullptr) {
            read = GetArray(results.hasItemValues(), results.getItemValues(), dwCount, &states);
          }
          if (SUCCEEDED(read) && ppErrors != nullptr) {
            read = GetArray(results.hasErrors(), results.getErrors(), dwCount, &errors);
          }
          if (FAILED(read)) return read;
          Deliver(ppItemValues, &states);
          Deliver(ppErrors, &errors);
          return hr;
        });
  }

  HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return this->Call(
        [&](Client object) {
          auto request = object.writeRequest();
          request.setCount(dwCount);
          this->Check(PutArray(phServer, dwCount,
                               [&](unsigned n) { return request.initServerHandles(n); }));
          // Values go out after the handles, both of dwCount entries.
          this->Check(PutArray(pItemValues, dwCount,
                               [&](unsigned n) { return request.initItemValues(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCSyncIO::WriteResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }
};

using CSyncIOStub = CSyncIOStubBase<IOPCSyncIO, OPCSyncIO>;
using CSyncIOProxy = CSyncIOProxyBase<IOPCSyncIO, OPCSyncIO>;

// Adds ReadMaxAge and WriteVQT of IOPCSyncIO2 to the inherited Read and Write.
class CSyncIO2Stub final : public CSyncIOStubBase<IOPCSyncIO2, OPCSyncIO2> {
 public:
  using CSyncIOStubBase::CSyncIOStubBase;

  kj::Promise<void> readMaxAge(ReadMaxAgeContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    CWireArray<DWORD> maxAge;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    // maxAge is a per-item list read against the same count as the handles, and only once the
    // handles were read.
    if (SUCCEEDED(hr)) hr = GetArray(params.hasMaxAge(), params.getMaxAge(), count, &maxAge);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<VARIANT> values;
      CWireArray<WORD> qualities;
      CWireArray<FILETIME> timeStamps;
      CWireArray<HRESULT> errors;
    };
    // Four output arrays come back: values, qualities, time stamps and errors. Each is asked for
    // through its own want flag.
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), maxAge = std::move(maxAge),
         wantValues = params.getWantValues(), wantQualities = params.getWantQualities(),
         wantTimeStamps = params.getWantTimeStamps(), wantErrors = params.getWantErrors()] {
          Out out;
          out.hr = object->ReadMaxAge(
              count, handles.Get(), maxAge.Get(), out.values.Receive(wantValues),
              out.qualities.Receive(wantQualities), out.timeStamps.Receive(wantTimeStamps),
              out.errors.Receive(wantErrors));
          // Every array gets count as its length, so the results lambda can copy one entry per
          // item.
          out.values.SetCount(count);
          out.qualities.SetCount(count);
          out.timeStamps.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](OPCSyncIO2::ReadMaxAgeResults::Builder results, Out& out) {
          // Arrays are written in the order values, qualities, time stamps, errors. Once a step
          // leaves hr failed, no later array is written.
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.values, [&](unsigned n) { return results.initValues(n); }));
          if (SUCCEEDED(hr)) {
            hr = Keep(
                hr, PutArray(out.qualities, [&](unsigned n) { return results.initQualities(n); }));
          }
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.timeStamps,
                                   [&](unsigned n) { return results.initTimeStamps(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }

  kj::Promise<void> writeVQT(WriteVQTContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    CWireArray<OPCITEMVQT> vqts;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    // The VQT list is read only after the handle list succeeded, and both use the same count.
    if (SUCCEEDED(hr)) hr = GetArray(params.hasItemVQT(), params.getItemVQT(), count, &vqts);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), vqts = std::move(vqts),
         want = params.getWantErrors()] {
          ErrorsOut out;
          // The server receives the handles and VQT records as parallel arrays of count entries.
          out.hr = object->WriteVQT(count, handles.Get(), vqts.Get(), out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCSyncIO2::WriteVQTResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }
};

class CSyncIO2Proxy final : public CSyncIOProxyBase<IOPCSyncIO2, OPCSyncIO2> {
 public:
  using CSyncIOProxyBase::CSyncIOProxyBase;

  // Client side of ReadMaxAge. All four array out-pointers are cleared first; each is later read
  // only when its pointer was passed.
  HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                     WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override {
    ClearOut(ppvValues);
    ClearOut(ppwQualities);
    ClearOut(ppftTimeStamps);
    ClearOut(ppErrors);
    return Call(
        [&](OPCSyncIO2::Client object) {
          auto request = object.readMaxAgeRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          // The max-age list is per item and uses the same dwCount as the handles.
          Check(PutArray(pdwMaxAge, dwCount, [&](unsigned n) { return request.initMaxAge(n); }));
          request.setWantValues(ppvValues != nullptr);
          request.setWantQualities(ppwQualities != nullptr);
          request.setWantTimeStamps(ppftTimeStamps != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCSyncIO2::ReadMaxAgeResults::Reader results) {
          // A failed server hr is returned before any array is read, leaving all four pointers
          // cleared.
          const HRESULT hr = results.getHr();
          if (FAILED(hr)) return hr;
          CWireArray<VARIANT> values;
          CWireArray<WORD> qualities;
          CWireArray<FILETIME> timeStamps;
          CWireArray<HRESULT> errors;
          HRESULT read = S_OK;
          if (ppvValues != nullptr) {
            read = GetArray(results.hasValues(), results.getValues(), dwCount, &values);
          }
          if (SUCCEEDED(read) && ppwQualities != nullptr) {
            read = GetArray(results.hasQualities(), results.getQualities(), dwCount, &qualities);
          }
          if (SUCCEEDED(read) && ppftTimeStamps != nullptr) {
            read = GetArray(results.hasTimeStamps(), results.getTimeStamps(), dwCount, &timeStamps);
          }
          if (SUCCEEDED(read) && ppErrors != nullptr) {
            read = GetArray(results.hasErrors(), results.getErrors(), dwCount, &errors);
          }
          // Any failed read returns before Deliver, so none of the four arrays reaches the caller.
          if (FAILED(read)) return read;
          Deliver(ppvValues, &values);
          Deliver(ppwQualities, &qualities);
          Deliver(ppftTimeStamps, &timeStamps);
          Deliver(ppErrors, &errors);
          return hr;
        });
  }

  HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                   HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCSyncIO2::Client object) {
          auto request = object.writeVQTRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          // VQT records go out after the handles. A record that cannot be put fails through Check
          // during the build.
          Check(PutArray(pItemVQT, dwCount, [&](unsigned n) { return request.initItemVQT(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCSyncIO2::WriteVQTResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }
};

// --- IOPCItemDeadbandMgt ---

class CDeadbandStub final : public CInterfaceStub<IOPCItemDeadbandMgt, OPCItemDeadbandMgt> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Handles and percent deadbands are read as parallel lists of count entries, and a failed read
  // answers without calling SetItemDeadband.
  kj::Promise<void> setItemDeadband(SetItemDeadbandContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    CWireArray<FLOAT> deadbands;
    HRESULT hr = GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (SUCCEEDED(hr)) {
      hr = GetArray(params.hasPercentDeadband(), params.getPercentDeadband(), count, &deadbands);
    }
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), deadbands = std::move(deadbands),
         want = params.getWantErrors()] {
          ErrorsOut out;
          out.hr = object->SetItemDeadband(count, handles.Get(), deadbands.Get(),
                                           out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemDeadbandMgt::SetItemDeadbandResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }

  // The deadbands come back as an output array, asked for through wantPercentDeadband, next to the
  // per-item errors.
  kj::Promise<void> getItemDeadband(GetItemDeadbandContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<FLOAT> deadbands;
      CWireArray<HRESULT> errors;
    };
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles),
         wantDeadbands = params.getWantPercentDeadband(), wantErrors = params.getWantErrors()] {
          Out out;
          out.hr =
              object->GetItemDeadband(count, handles.Get(), out.deadbands.Receive(wantDeadbands),
                                      out.errors.Receive(wantErrors));
          out.deadbands.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemDeadbandMgt::GetItemDeadbandResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.deadbands,
                                   [&](unsigned n) { return results.initPercentDeadband(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }

  // Only handles go in, and only errors come out, so the shared ErrorsOut and PutErrors serve this
  // call.
  kj::Promise<void> clearItemDeadband(ClearItemDeadbandContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> handles;
    const HRESULT hr =
        GetArray(params.hasServerHandles(), params.getServerHandles(), count, &handles);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, handles = std::move(handles), want = params.getWantErrors()] {
          ErrorsOut out;
          out.hr = object->ClearItemDeadband(count, handles.Get(), out.errors.Receive(want));
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemDeadbandMgt::ClearItemDeadbandResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }
};

// Client side of IOPCItemDeadbandMgt. Every method clears its array out-pointers first, and
// GetItemDeadband delivers its two arrays only after both reads succeeded.
class CDeadbandProxy final : public CInterfaceProxy<IOPCItemDeadbandMgt, OPCItemDeadbandMgt> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband,
                          HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemDeadbandMgt::Client object) {
          auto request = object.setItemDeadbandRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          // The deadband list is sent with dwCount entries, matching the handles.
          Check(PutArray(pPercentDeadband, dwCount,
                         [&](unsigned n) { return request.initPercentDeadband(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemDeadbandMgt::SetItemDeadbandResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }

  HRESULT GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband,
                          HRESULT** ppErrors) override {
    ClearOut(ppPercentDeadband);
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemDeadbandMgt::Client object) {
          auto request = object.getItemDeadbandRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          request.setWantPercentDeadband(ppPercentDeadband != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemDeadbandMgt::GetItemDeadbandResults::Reader results) {
          // A failed server hr is returned before reading, leaving both pointers cleared.
          const HRESULT hr = results.getHr();
          if (FAILED(hr)) return hr;
          CWireArray<FLOAT> deadbands;
          CWireArray<HRESULT> errors;
          HRESULT read = S_OK;
          if (ppPercentDeadband != nullptr) {
            read = GetArray(results.hasPercentDeadband(), results.getPercentDeadband(), dwCount,
                            &deadbands);
          }
          if (SUCCEEDED(read) && ppErrors != nullptr) {
            read = GetArray(results.hasErrors(), results.getErrors(), dwCount, &errors);
          }
          // A failed read returns before Deliver, so the caller gets both requested arrays or
          // neither.
          if (FAILED(read)) return read;
          Deliver(ppPercentDeadband, &deadbands);
          Deliver(ppErrors, &errors);
          return hr;
        });
  }

  HRESULT ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemDeadbandMgt::Client object) {
          auto request = object.clearItemDeadbandRequest();
          request.setCount(dwCount);
          Check(PutArray(phServer, dwCount,
                         [&](unsigned n) { return request.initServerHandles(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemDeadbandMgt::ClearItemDeadbandResults::Reader results) {
          return ReadErrors(results, dwCount, ppErrors);
        });
  }
};

// --- IEnumOPCItemAttributes ---

class CEnumItemStub final : public CInterfaceStub<IEnumOPCItemAttributes, EnumOPCItemAttributes> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // fetched pairs wantFetched with the count the caller sent, and the server writes its own count
  // through Ptr(). The items array is sized by FetchedCount from the hr, the requested celt and
  // that fetched value, not by celt alone, since an enumerator can return fewer than celt items.
  kj::Promise<void> next(NextContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireArray<OPCITEMATTRIBUTES> items;
      CWireValue<ULONG> fetched;
    };
    return Run(
        context,
        [object = Object(), celt = params.getCount(), wantItems = params.getWantItems(),
         fetched = CWireValue<ULONG>{params.getWantFetched(), params.getFetched()}] {
          Out out;
          out.fetched = fetched;
          out.hr = object->Next(celt, out.items.Receive(wantItems), out.fetched.Ptr());
          out.items.SetCount(FetchedCount(out.hr, celt, out.fetched));
          return out;
        },
        [](EnumOPCItemAttributes::NextResults::Builder results, Out& out) {
          // fetched is set before anything else, so it reaches the proxy even when hr failed or
          // the items list cannot be written.
          HRESULT hr = out.hr;
          results.setFetched(out.fetched.value);
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.items, [&](unsigned n) { return results.initItems(n); }));
          results.setHr(hr);
        });
  }

  // The count is read before Run and captured by value. Only the server's hr goes back.
  kj::Promise<void> skip(SkipContext context) override {
    const ULONG celt = context.getParams().getCount();
    return Run(
        context, [object = Object(), celt] { return object->Skip(celt); },
        [](EnumOPCItemAttributes::SkipResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  kj::Promise<void> reset(ResetContext context) override {
    return Run(
        context, [object = Object()] { return object->Reset(); },
        [](EnumOPCItemAttributes::ResetResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  // No iid comes over the wire: the clone is exported as IID_IEnumOPCItemAttributes and stored as
  // the enumerator type itself rather than as broker_wire::Unknown.
  kj::Promise<void> clone(CloneContext context) override {
    const bool want = context.getParams().getWantEnum();
    struct Out {
      HRESULT hr;
      ComPtr<IEnumOPCItemAttributes> clone;
    };
    return Run(
        context,
        [object = Object(), want] {
          Out out;
          out.hr = object->Clone(want ? out.clone.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](EnumOPCItemAttributes::CloneResults::Builder results, Out& out) {
          results.setHr(ExportResult(Peer(), out.hr, std::move(out.clone),
                                     IID_IEnumOPCItemAttributes,
                                     [&](capnp::Capability::Client capability) {
                                       results.setEnum(capability.castAs<EnumOPCItemAttributes>());
                                     }));
        });
  }
};

// Client side of the item enumerator. Next and Clone clear their object or array out-pointers
// before the call, while the fetched count is copied from the answer.
class CEnumItemProxy final : public CInterfaceProxy<IEnumOPCItemAttributes, EnumOPCItemAttributes> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
    ClearOut(ppItemArray);
    return Call(
        [&](EnumOPCItemAttributes::Client object) {
          auto request = object.nextRequest();
          request.setCount(celt);
          request.setWantItems(ppItemArray != nullptr);
          request.setWantFetched(pceltFetched != nullptr);
          // Current sends the caller's present count, which the stub hands to Next as the starting
          // value of the fetched field.
          request.setFetched(Current(pceltFetched));
          return request;
        },
        [&](EnumOPCItemAttributes::NextResults::Reader results) {
          const HRESULT hr = results.getHr();
          // fetched is copied before hr is checked, so a failed call still passes back the count
          // the server reported.
          SetOut(pceltFetched, results.getFetched());
          // No items are delivered when the call failed, when the caller passed no array pointer,
          // or when the answer has no list. In each case hr is returned as is.
          if (FAILED(hr) || ppItemArray == nullptr || !results.hasItems()) return hr;
          auto list = results.getItems();
          // A list longer than celt is answered with RPC_E_SERVERFAULT before anything is read.
          // Example: with celt 10, a 12-element list fails, while a 4-element list is read and
          // delivered as four items.
          if (list.size() > celt) return static_cast<HRESULT>(RPC_E_SERVERFAULT);
          CWireArray<OPCITEMATTRIBUTES> items;
          // The list's own size is the count read here, so a short batch is not padded out to
          // celt.
          const HRESULT read = GetArray(true, list, list.size(), &items);
          if (FAILED(read)) {
            // After a failed read the fetched count is reset to 0, so the caller does not count
            // items it never received.
            SetOut(pceltFetched, 0);
            return read;
          }
          Deliver(ppItemArray, &items);
          return hr;
        });
  }

  HRESULT Skip(ULONG celt) override {
    return Call(
        [&](EnumOPCItemAttributes::Client object) {
          auto request = object.skipRequest();
          request.setCount(celt);
          return request;
        },
        [](EnumOPCItemAttributes::SkipResults::Reader results) { return results.getHr(); });
  }

  HRESULT Reset() override {
    return Call(
        [](EnumOPCItemAttributes::Client object) { return object.resetRequest(); },
        [](EnumOPCItemAttributes::ResetResults::Reader results) { return results.getHr(); });
  }

  HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override {
    ClearOut(ppEnumItemAttributes);
    return Call(
        [&](EnumOPCItemAttributes::Client object) {
          auto request = object.cloneRequest();
          // wantEnum false makes the stub pass a null out-pointer to Clone.
          request.setWantEnum(ppEnumItemAttributes != nullptr);
          return request;
        },
        [&](EnumOPCItemAttributes::CloneResults::Reader results) {
          return ReadObject(Manager().Peer(), results.getHr(), results.hasEnum(), results.getEnum(),
                            IID_IEnumOPCItemAttributes,
                            reinterpret_cast<void**>(ppEnumItemAttributes));
        });
  }
};

// --- IOPCDataCallback (the client's call-back) ---

// The records of a data-change or read-complete call-back as the client's sink gets them: the
// arrays of `count` elements (NULL where the server passed NULL), owned by the stub for the call.
struct CallbackRecords {
  CWireArray<OPCHANDLE> clientItems;
  CWireArray<VARIANT> values;
  CWireArray<WORD> qualities;
  CWireArray<FILETIME> timeStamps;
  CWireArray<HRESULT> errors;

  // Reads the five arrays in a fixed order, each against the same count, and stops at the first
  // failure. The stub then answers with that failure and never calls the sink, even though arrays
  // read earlier stay filled.
  template <class Params>
  HRESULT Read(Params params, DWORD count) {
    HRESULT hr = GetArray(params.hasClientItems(), params.getClientItems(), count, &clientItems);
    if (SUCCEEDED(hr)) hr = GetArray(params.hasValues(), params.getValues(), count, &values);
    if (SUCCEEDED(hr))
      hr = GetArray(params.hasQualities(), params.getQualities(), count, &qualities);
    if (SUCCEEDED(hr)) {
      hr = GetArray(params.hasTimeStamps(), params.getTimeStamps(), count, &timeStamps);
    }
    if (SUCCEEDED(hr)) hr = GetArray(params.hasErrors(), params.getErrors(), count, &errors);
    return hr;
  }
};

// The records of a call-back into the request: the caller's arrays of `count` elements. A value
// that cannot travel gives up the call (a proxy's `build`).
template <class Request>
void PutRecords(Request& request, DWORD count, const OPCHANDLE* clientItems, const VARIANT* values,
                const WORD* qualities, const FILETIME* timeStamps, const HRESULT* errors) {
  // The count is set before the lists, and each list is built with that many elements.
  request.setCount(count);
  // check throws BrokerCallRefused carrying the failing HRESULT, so the first list that cannot be
  // written ends the build and the later lists are not tried.
  auto check = [](HRESULT hr) {
    if (FAILED(hr)) throw BrokerCallRefused{hr};
  };
  check(PutArray(clientItems, count, [&](unsigned n) { return request.initClientItems(n); }));
  check(PutArray(values, count, [&](unsigned n) { return request.initValues(n); }));
  check(PutArray(qualities, count, [&](unsigned n) { return request.initQualities(n); }));
  check(PutArray(timeStamps, count, [&](unsigned n) { return request.initTimeStamps(n); }));
  check(PutArray(errors, count, [&](unsigned n) { return request.initErrors(n); }));
}

// Server side of the client's call-back. The call is made on the sink object, and every method's
// answer is only the sink's HRESULT.
class CDataCallbackStub final : public CInterfaceStub<IOPCDataCallback, OPCDataCallback> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Data changes and read completions carry the same records, so both go through DataOrRead; the
  // flag picks the sink method.
  kj::Promise<void> onDataChange(OnDataChangeContext context) override {
    return DataOrRead(context, true);
  }

  kj::Promise<void> onReadComplete(OnReadCompleteContext context) override {
    return DataOrRead(context, false);
  }

  // Only client handles and errors travel as lists, read in that order against count. The
  // transaction id, group and master error are captured as plain values.
  kj::Promise<void> onWriteComplete(OnWriteCompleteContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<OPCHANDLE> clients;
    CWireArray<HRESULT> errors;
    HRESULT hr = GetArray(params.hasClientHandles(), params.getClientHandles(), count, &clients);
    if (SUCCEEDED(hr)) hr = GetArray(params.hasErrors(), params.getErrors(), count, &errors);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), transaction = params.getTransactionId(), group = params.getGroup(),
         masterError = params.getMasterError(), count, clients = std::move(clients),
         errors = std::move(errors)] {
          return object->OnWriteComplete(transaction, group, masterError, count, clients.Get(),
                                         errors.Get());
        },
        [](OPCDataCallback::OnWriteCompleteResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  // No lists here: the transaction id and group are captured, and the sink's HRESULT is returned.
  kj::Promise<void> onCancelComplete(OnCancelCompleteContext context) override {
    auto params = context.getParams();
    return Run(
        context,
        [object = Object(), transaction = params.getTransactionId(), group = params.getGroup()] {
          return object->OnCancelComplete(transaction, group);
        },
        [](OPCDataCallback::OnCancelCompleteResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

 private:
  // The records are read, then moved into the call lambda, so the arrays passed to the sink live
  // for the whole call. Both sink methods take the same parameter list, so a pointer to member
  // picks one and a single call site serves both.
  template <class Context>
  kj::Promise<void> DataOrRead(Context& context, bool dataChange) {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CallbackRecords records;
    const HRESULT hr = records.Read(params, count);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), dataChange, transaction = params.getTransactionId(),
         group = params.getGroup(), masterQuality = params.getMasterQuality(),
         masterError = params.getMasterError(), count, records = std::move(records)] {
          auto call =
              dataChange ? &IOPCDataCallback::OnDataChange : &IOPCDataCallback::OnReadComplete;
          // object.Get() gives the interface pointer that the member pointer is applied to.
          return (object.Get()->*call)(transaction, group, masterQuality, masterError, count,
                                       records.clientItems.Get(), records.values.Get(),
                                       records.qualities.Get(), records.timeStamps.Get(),
                                       records.errors.Get());
        },
        [](auto results, HRESULT& hr) { results.setHr(hr); });
  }
};

// Client side of the call-back. Nothing comes back but the sink's HRESULT, so there is no
// out-pointer to clear or fill.
class CDataCallbackProxy final : public CInterfaceProxy<IOPCDataCallback, OPCDataCallback> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                       HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                       VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                       HRESULT* pErrors) override {
    return Call(
        [&](OPCDataCallback::Client object) {
          auto request = object.onDataChangeRequest();
          request.setTransactionId(dwTransid);
          request.setGroup(hGroup);
          request.setMasterQuality(hrMasterquality);
          request.setMasterError(hrMastererror);
          // PutRecords sets the count and the five lists. A list that cannot be written throws
          // BrokerCallRefused out of the build.
          PutRecords(request, dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps,
                     pErrors);
          return request;
        },
        [](OPCDataCallback::OnDataChangeResults::Reader results) { return results.getHr(); });
  }

  HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                         HRESULT* pErrors) override {
    return Call(
        [&](OPCDataCallback::Client object) {
          auto request = object.onReadCompleteRequest();
          request.setTransactionId(dwTransid);
          request.setGroup(hGroup);
          request.setMasterQuality(hrMasterquality);
          request.setMasterError(hrMastererror);
          // Same records as OnDataChange; only the request type differs.
          PutRecords(request, dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps,
                     pErrors);
          return request;
        },
        [](OPCDataCallback::OnReadCompleteResults::Reader results) { return results.getHr(); });
  }

  HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                          OPCHANDLE* pClienthandles, HRESULT* pErrors) override {
    return Call(
        [&](OPCDataCallback::Client object) {
          auto request = object.onWriteCompleteRequest();
          request.setTransactionId(dwTransid);
          request.setGroup(hGroup);
          request.setMasterError(hrMastererr);
          request.setCount(dwCount);
          // Only two lists travel here, so they are put directly through Check rather than through
          // PutRecords.
          Check(PutArray(pClienthandles, dwCount,
                         [&](unsigned n) { return request.initClientHandles(n); }));
          Check(PutArray(pErrors, dwCount, [&](unsigned n) { return request.initErrors(n); }));
          return request;
        },
        [](OPCDataCallback::OnWriteCompleteResults::Reader results) { return results.getHr(); });
  }

  HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override {
    return Call(
        [&](OPCDataCallback::Client object) {
          // Carries just the transaction id and group, and returns the sink's hr.
          auto request = object.onCancelCompleteRequest();
          request.setTransactionId(dwTransid);
          request.setGroup(hGroup);
          return request;
        },
        [](OPCDataCallback::OnCancelCompleteResults::Reader results) { return results.getHr(); });
  }
};

}  // namespace

// Registers each stub and proxy pair under its interface name. IOPCGroupStateMgt and
// IOPCGroupStateMgt2, like IOPCSyncIO and IOPCSyncIO2, get separate pairs instantiated from the
// same base templates.
void RegisterGroupInterfaces() {
  RegisterBrokerInterface<CItemMgtStub, CItemMgtProxy>("IOPCItemMgt");
  RegisterBrokerInterface<CGroupStateStub, CGroupStateProxy>("IOPCGroupStateMgt");
  RegisterBrokerInterface<CGroupState2Stub, CGroupState2Proxy>("IOPCGroupStateMgt2");
  RegisterBrokerInterface<CPublicStateStub, CPublicStateProxy>("IOPCPublicGroupStateMgt");
  RegisterBrokerInterface<CSyncIOStub, CSyncIOProxy>("IOPCSyncIO");
  RegisterBrokerInterface<CSyncIO2Stub, CSyncIO2Proxy>("IOPCSyncIO2");
  RegisterBrokerInterface<CDeadbandStub, CDeadbandProxy>("IOPCItemDeadbandMgt");
  RegisterBrokerInterface<CEnumItemStub, CEnumItemProxy>("IEnumOPCItemAttributes");
  RegisterBrokerInterface<CDataCallbackStub, CDataCallbackProxy>("IOPCDataCallback");
}

}  // namespace opcdabroker
