// Stubs and proxies of the DA server object's interfaces (IOPCCommon, IOPCServer,
// IOPCServerPublicGroups, IOPCBrowseServerAddressSpace, IOPCItemProperties, IOPCBrowse,
// IOPCItemIO, IPersist, IPersistFile) and of the client's shutdown call-back (IOPCShutdown).
#include <memory>

#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "runtimelib/opcdabrokermarshal.h"

namespace opcdabroker {

namespace {

using opcda_wire::EnumString;
using opcda_wire::OPCBrowse;
using opcda_wire::OPCBrowseServerAddressSpace;
using opcda_wire::OPCCommon;
using opcda_wire::OPCItemIO;
using opcda_wire::OPCItemProperties;
using opcda_wire::OPCServer;
using opcda_wire::OPCServerPublicGroups;
using opcda_wire::OPCShutdown;
using opcda_wire::Persist;
using opcda_wire::PersistFile;

// Sets an Unknown capability field.
template <class Builder>
auto SetObject(Builder& results) {
  // The returned lambda holds results by reference, so it must run while that builder is still
  // alive. Each ExportResult call below is given one of these lambdas. The lambda casts the
  // exported capability to the generic Unknown wire type before storing it in the object field.
  return [&results](capnp::Capability::Client capability) {
    results.setObject(capability.castAs<broker_wire::Unknown>());
  };
}

// A string out-parameter of an answer: the caller's *out, when the call succeeded and the caller
// gave the pointer.
inline HRESULT ReadString(HRESULT hr, broker_wire::BStr::Reader in, LPWSTR* out) {
  // A failed call or a null out leaves the wire string unread, so this helper allocates nothing
  // for a caller who gets a failure or gave no pointer.
  if (FAILED(hr) || out == nullptr) return hr;
  const HRESULT read = WStrFromWire(in, out);
  // A failure to convert the string replaces the call's code. Otherwise the object's own success
  // code passes through unchanged: an answer of S_FALSE whose text reads fine still returns
  // S_FALSE.
  return FAILED(read) ? read : hr;
}

// --- IOPCCommon ---

class CCommonStub final : public CInterfaceStub<IOPCCommon, OPCCommon> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The lcid is copied out of params into a plain value before Run, so the call lambda holds only
  // that value and the object pointer.
  kj::Promise<void> setLocaleID(SetLocaleIDContext context) override {
    const LCID lcid = context.getParams().getLcid();
    return Run(
        context, [object = Object(), lcid] { return object->SetLocaleID(lcid); },
        [](OPCCommon::SetLocaleIDResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The proxy sends both whether it holds a pointer and the value that pointer currently has. Out
  // starts from that pair, so the answer carries the sent value back when GetLocaleID leaves it
  // untouched.
  kj::Promise<void> getLocaleID(GetLocaleIDContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<LCID> lcid;
    };
    return Run(
        context,
        [object = Object(), lcid = CWireValue<LCID>{params.getWantLcid(), params.getLcid()}] {
          // Out is seeded with S_OK and the incoming pair, and hr is then overwritten by the
          // object's own code.
          Out out{S_OK, lcid};
          out.hr = object->GetLocaleID(out.lcid.Ptr());
          return out;
        },
        [](OPCCommon::GetLocaleIDResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // The lcid is answered whatever hr is; the proxy copies it into the caller's pointer
          // before it looks at hr.
          results.setLcid(out.lcid.value);
        });
  }

  // The count is an in/out pair like the lcid above. The LCID array is an out-only buffer that the
  // object fills only when the caller asked for it.
  kj::Promise<void> queryAvailableLocaleIDs(QueryAvailableLocaleIDsContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> count;
      CWireArray<LCID> lcids;
    };
    return Run(
        context,
        [object = Object(), count = CWireValue<DWORD>{params.getWantCount(), params.getCount()},
         want = params.getWantLcids()] {
          // The array starts empty; only the count carries the caller's incoming value.
          Out out{S_OK, count, {}};
          out.hr = object->QueryAvailableLocaleIDs(out.count.Ptr(), out.lcids.Receive(want));
          // The array is sized after the call because its length is known only once the object has
          // written the count: a count of 3 sizes it to 3 entries.
          out.lcids.SetCount(out.count.value);
          return out;
        },
        [](OPCCommon::QueryAvailableLocaleIDsResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // The count is answered even when the call failed. The array is put only after a
          // success, and Keep lets a failure while putting it become the code that is sent. That
          // is why setHr comes last.
          results.setCount(out.count.value);
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.lcids, [&](unsigned n) { return results.initLcids(n); }));
          results.setHr(hr);
        });
  }

  // The error code is forwarded as is. The want flag tells the stub whether the proxy's caller
  // gave a string pointer.
  kj::Promise<void> getErrorString(GetErrorStringContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireString text;
    };
    return Run(
        context,
        [object = Object(), error = params.getError(), want = params.getWantText()] {
          Out out;
          // Receive is given the want flag, so the string slot handed to GetErrorString follows
          // what the remote caller passed.
          out.hr = object->GetErrorString(error, out.text.Receive(want));
          return out;
        },
        [](OPCCommon::GetErrorStringResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // The text field is initialised whatever hr is. The proxy reads it only when hr
          // succeeded and its caller gave a pointer.
          WStrToWire(out.text.Get(), results.initText());
        });
  }

  // The name is read off the wire before Run. A read failure is answered at once with that code,
  // and SetClientName is never called.
  kj::Promise<void> setClientName(SetClientNameContext context) override {
    CWireString name;
    const HRESULT hr = name.Read(context.getParams().getName());
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), name = std::move(name)] { return object->SetClientName(name.Get()); },
        [](OPCCommon::SetClientNameResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }
};

// Each method builds a request in its first lambda and maps the reply to an HRESULT in its second.
// The [&] captures let both lambdas reach the method's own arguments and out-pointers.
class CCommonProxy final : public CInterfaceProxy<IOPCCommon, OPCCommon> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // The lcid goes across as a plain value, and the reply's hr is returned unchanged.
  HRESULT SetLocaleID(LCID dwLcid) override {
    return Call(
        [&](OPCCommon::Client object) {
          auto request = object.setLocaleIDRequest();
          request.setLcid(dwLcid);
          return request;
        },
        [](OPCCommon::SetLocaleIDResults::Reader results) { return results.getHr(); });
  }

  // pdwLcid is both sent, as its current value, and written back. A value the caller placed there
  // therefore returns to it when the object writes nothing.
  HRESULT GetLocaleID(LCID* pdwLcid) override {
    return Call(
        [&](OPCCommon::Client object) {
          auto request = object.getLocaleIDRequest();
          request.setWantLcid(pdwLcid != nullptr);
          request.setLcid(Current(pdwLcid));
          return request;
        },
        [&](OPCCommon::GetLocaleIDResults::Reader results) {
          // This runs before hr is returned, so pdwLcid receives the answered value even when the
          // call failed, matching the stub, which always fills it.
          SetOut(pdwLcid, results.getLcid());
          return results.getHr();
        });
  }

  HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override {
    // ClearOut runs before Call, so it takes effect even if Call fails before the reply lambda is
    // ever reached.
    ClearOut(pdwLcid);
    return Call(
        [&](OPCCommon::Client object) {
          auto request = object.queryAvailableLocaleIDsRequest();
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantLcids(pdwLcid != nullptr);
          return request;
        },
        [&](OPCCommon::QueryAvailableLocaleIDsResults::Reader results) {
          const HRESULT hr = results.getHr();
          // The count is written before the failure check, mirroring the stub, which answers the
          // count on failure too.
          SetOut(pdwCount, results.getCount());
          // No array is read when the call failed or when the caller passed no array pointer.
          if (FAILED(hr) || pdwLcid == nullptr) return hr;
          CWireArray<LCID> lcids;
          // GetArray gets the presence flag and the reply's own count, the same count the stub
          // used to size the list.
          const HRESULT read =
              GetArray(results.hasLcids(), results.getLcids(), results.getCount(), &lcids);
          if (FAILED(read)) return read;
          // The array is handed over only after the read succeeded; on a read failure the caller
          // gets that code and no array.
          Deliver(pdwLcid, &lcids);
          return hr;
        });
  }

  HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override {
    // The string out-pointer is cleared up front for the same reason as in
    // QueryAvailableLocaleIDs.
    ClearOut(ppString);
    return Call(
        [&](OPCCommon::Client object) {
          auto request = object.getErrorStringRequest();
          request.setError(dwError);
          request.setWantText(ppString != nullptr);
          return request;
        },
        [&](OPCCommon::GetErrorStringResults::Reader results) {
          // ReadString decides whether the text is read at all, based on hr and on whether
          // ppString is null.
          return ReadString(results.getHr(), results.getText(), ppString);
        });
  }

  HRESULT SetClientName(LPCWSTR szName) override {
    return Call(
        [&](OPCCommon::Client object) {
          auto request = object.setClientNameRequest();
          // The name is always written to the request; the stub reads it back before calling the
          // object.
          WStrToWire(szName, request.initName());
          return request;
        },
        [](OPCCommon::SetClientNameResults::Reader results) { return results.getHr(); });
  }
};

// --- IOPCServer ---

// A status record handed out by GetStatus, freed with its holder.
struct StatusDeleter {
  // FreeServerStatus releases what the record's fields hold, and then the record itself goes back
  // to the COM task allocator. The order matters, because the fields are read from the record
  // before it is freed.
  void operator()(OPCSERVERSTATUS* status) const {
    FreeServerStatus(status);
    CoTaskMemFree(status);
  }
};
using StatusHolder = std::unique_ptr<OPCSERVERSTATUS, StatusDeleter>;

// Every method that hands back an object checks the wanted interface with CanCross before calling
// the object. A refusal is answered with E_NOINTERFACE, and the object method is never called.
class CServerStub final : public CInterfaceStub<IOPCServer, OPCServer> {
 public:
  using CInterfaceStub::CInterfaceStub;

  kj::Promise<void> addGroup(AddGroupContext context) override {
    auto params = context.getParams();
    const IID iid = GuidFromWire(params.getIid());
    const bool want = params.getWantObject();
    // Refusing here, before AddGroup runs, means no group is created for an answer that could not
    // carry it. When the caller wants no object, the iid is not checked.
    if (want && !CanCross(iid)) return Answer(context, E_NOINTERFACE);
    CWireString name;
    const HRESULT hr = name.Read(params.getName());
    // A name that fails to read ends the call with that code; like the iid check, this happens
    // before the object is touched.
    if (FAILED(hr)) return Answer(context, hr);
    // The plain inputs are grouped into In so the call lambda captures them as one value.
    struct In {
      BOOL active;
      DWORD rate;
      OPCHANDLE clientGroup;
      CWireValue<LONG> timeBias;
      CWireValue<FLOAT> deadband;
      LCID lcid;
    };
    // The time bias and the deadband each pair a has-flag with a value. The proxy sends false plus
    // Current(...) for a null pointer, so the object sees the same pointer-or-null shape the
    // remote caller used.
    In in{params.getActive(),
          params.getRequestedUpdateRate(),
          params.getClientGroup(),
          {params.getHasTimeBias(), params.getTimeBias()},
          {params.getHasPercentDeadband(), params.getPercentDeadband()},
          params.getLcid()};
    struct Out {
      HRESULT hr;
      // The server handle and the revised rate are in/out pairs built from the caller's want flag
      // and its current value.
      CWireValue<OPCHANDLE> serverGroup;
      CWireValue<DWORD> revisedRate;
      ComPtr<IUnknown> object;  // a pointer of interface `iid`
    };
    // The lambda is mutable so that its captured copies, including in, can be changed. AddGroup is
    // handed pointers into in.timeBias and in.deadband.
    return Run(
        context,
        [object = Object(), name = std::move(name), in, iid, want,
         serverGroup = CWireValue<OPCHANDLE>{params.getWantServerGroup(), params.getServerGroup()},
         revised = CWireValue<DWORD>{params.getWantRevisedUpdateRate(),
                                     params.getRevisedUpdateRate()}]() mutable {
          // Out starts from the caller's incoming handle and rate, with no object yet.
          Out out{S_OK, serverGroup, revised, nullptr};
          out.hr = object->AddGroup(name.Get(), in.active, in.rate, in.clientGroup,
                                    in.timeBias.Ptr(), in.deadband.Ptr(), in.lcid,
                                    out.serverGroup.Ptr(), out.revisedRate.Ptr(), iid,
                                    want ? out.object.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this, iid](OPCServer::AddGroupResults::Builder results, Out& out) {
          // The handle and the rate are answered whatever hr is; the proxy writes both before it
          // looks at hr.
          results.setServerGroup(out.serverGroup.value);
          results.setRevisedUpdateRate(out.revisedRate.value);
          // ExportResult gets the object, moved out of Out, together with its iid and the field
          // setter, and its return value is the code that is sent. The lambda captures this only
          // so it can reach Peer().
          results.setHr(
              ExportResult(Peer(), out.hr, std::move(out.object), iid, SetObject(results)));
        });
  }

  kj::Promise<void> getErrorString(GetErrorStringContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireString text;
    };
    return Run(
        context,
        [object = Object(), error = params.getError(), locale = params.getLocale(),
         want = params.getWantText()] {
          Out out;
          // The locale travels beside the error code; as in IOPCCommon, the text slot follows the
          // caller's want flag.
          out.hr = object->GetErrorString(error, locale, out.text.Receive(want));
          return out;
        },
        [](OPCServer::GetErrorStringResults::Builder results, Out& out) {
          results.setHr(out.hr);
          WStrToWire(out.text.Get(), results.initText());
        });
  }

  // The interface check and the name read happen in the same order as in addGroup, and both answer
  // early without touching the object.
  kj::Promise<void> getGroupByName(GetGroupByNameContext context) override {
    auto params = context.getParams();
    const IID iid = GuidFromWire(params.getIid());
    const bool want = params.getWantObject();
    if (want && !CanCross(iid)) return Answer(context, E_NOINTERFACE);
    CWireString name;
    const HRESULT hr = name.Read(params.getName());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      ComPtr<IUnknown> object;
    };
    return Run(
        context,
        [object = Object(), name = std::move(name), iid, want] {
          Out out;
          // Only the object comes back here, so Out holds nothing but hr and the pointer.
          out.hr = object->GetGroupByName(name.Get(), iid,
                                          want ? out.object.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this, iid](OPCServer::GetGroupByNameResults::Builder results, Out& out) {
          results.setHr(
              ExportResult(Peer(), out.hr, std::move(out.object), iid, SetObject(results)));
        });
  }

  // The want flag decides whether GetStatus gets a pointer for the record at all.
  kj::Promise<void> getStatus(GetStatusContext context) override {
    const bool want = context.getParams().getWantStatus();
    struct Out {
      HRESULT hr;
      StatusHolder status;
    };
    return Run(
        context,
        [object = Object(), want] {
          Out out;
          OPCSERVERSTATUS* status = nullptr;
          // A caller who wanted no status makes GetStatus receive null, and status stays null.
          out.hr = object->GetStatus(want ? &status : nullptr);
          // The holder takes the record as soon as GetStatus returns, so the record is freed with
          // Out whether or not it is copied into the answer.
          out.status.reset(status);
          return out;
        },
        [](OPCServer::GetStatusResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // Only a successful call that produced a record writes the status field; the proxy tests
          // hasStatus for the same case.
          if (SUCCEEDED(out.hr) && out.status)
            ServerStatusToWire(*out.status, results.initStatus());
        });
  }

  // The group handle and the force flag are copied out as plain values; the answer is the object's
  // code alone.
  kj::Promise<void> removeGroup(RemoveGroupContext context) override {
    auto params = context.getParams();
    return Run(
        context,
        [object = Object(), group = params.getServerGroup(), force = params.getForce()] {
          return object->RemoveGroup(group, force);
        },
        [](OPCServer::RemoveGroupResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The wanted interface is checked before the scope is even cast.
  kj::Promise<void> createGroupEnumerator(CreateGroupEnumeratorContext context) override {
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
        [object = Object(), scope = static_cast<OPCENUMSCOPE>(params.getScope()), iid, want] {
          Out out;
          out.hr = object->CreateGroupEnumerator(
              scope, iid, want ? out.object.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this, iid](OPCServer::CreateGroupEnumeratorResults::Builder results, Out& out) {
          results.setHr(
              ExportResult(Peer(), out.hr, std::move(out.object), iid, SetObject(results)));
        });
  }
};

// Methods with an object out-parameter send the iid and a want flag, and then build the caller's
// pointer with ReadObject.
class CServerProxy final : public CInterfaceProxy<IOPCServer, OPCServer> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                   OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                   LPUNKNOWN* ppUnk) override {
    // ppUnk is cleared before anything is sent, so it is already settled if the call fails early.
    ClearOut(ppUnk);
    return Call(
        [&](OPCServer::Client object) {
          auto request = object.addGroupRequest();
          WStrToWire(szName, request.initName());
          request.setActive(bActive);
          request.setRequestedUpdateRate(dwRequestedUpdateRate);
          request.setClientGroup(hClientGroup);
          // Every optional pointer goes as a flag plus its current value, letting the stub rebuild
          // the same null-or-not shape for AddGroup.
          request.setHasTimeBias(pTimeBias != nullptr);
          request.setTimeBias(Current(pTimeBias));
          request.setHasPercentDeadband(pPercentDeadband != nullptr);
          request.setPercentDeadband(Current(pPercentDeadband));
          request.setLcid(dwLCID);
          request.setWantServerGroup(phServerGroup != nullptr);
          request.setServerGroup(Current(phServerGroup));
          request.setWantRevisedUpdateRate(pRevisedUpdateRate != nullptr);
          request.setRevisedUpdateRate(Current(pRevisedUpdateRate));
          // riid is checked by the stub's CanCross, which refuses it with E_NOINTERFACE only when
          // ppUnk was given.
          GuidToWire(riid, request.initIid());
          request.setWantObject(ppUnk != nullptr);
          return request;
        },
        [&](OPCServer::AddGroupResults::Reader results) {
          // The handle and the rate come back even on failure, and they are written before
          // ReadObject looks at hr.
          SetOut(phServerGroup, results.getServerGroup());
          SetOut(pRevisedUpdateRate, results.getRevisedUpdateRate());
          // ReadObject gets hr, the presence flag, the capability and riid, and its result is what
          // AddGroup returns. The reinterpret_cast fits ppUnk to the void** it takes.
          return ReadObject(Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }

  HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
    ClearOut(ppString);
    return Call(
        [&](OPCServer::Client object) {
          auto request = object.getErrorStringRequest();
          request.setError(dwError);
          request.setLocale(dwLocale);
          request.setWantText(ppString != nullptr);
          return request;
        },
        [&](OPCServer::GetErrorStringResults::Reader results) {
          return ReadString(results.getHr(), results.getText(), ppString);
        });
  }

  HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
    ClearOut(ppUnk);
    return Call(
        [&](OPCServer::Client object) {
          auto request = object.getGroupByNameRequest();
          WStrToWire(szName, request.initName());
          GuidToWire(riid, request.initIid());
          request.setWantObject(ppUnk != nullptr);
          return request;
        },
        [&](OPCServer::GetGroupByNameResults::Reader results) {
          // This is the same object path as AddGroup, without the extra out-values.
          return ReadObject(Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }

  HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
    // The record pointer is cleared first, so the caller never sees a value it did not get from
    // this call.
    ClearOut(ppServerStatus);
    return Call(
        [&](OPCServer::Client object) {
          auto request = object.getStatusRequest();
          request.setWantStatus(ppServerStatus != nullptr);
          return request;
        },
        [&](OPCServer::GetStatusResults::Reader results) {
          const HRESULT hr = results.getHr();
          // Nothing is allocated when the call failed, when the caller passed null, or when the
          // stub sent no status, which it does only when the object gave none.
          if (FAILED(hr) || ppServerStatus == nullptr || !results.hasStatus()) return hr;
          StatusHolder status(
              static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS))));
          if (!status) return E_OUTOFMEMORY;
          // Zeroing the record first means that, if ServerStatusFromWire fails partway, the
          // deleter's FreeServerStatus sees either filled fields or zeros.
          std::memset(status.get(), 0, sizeof(OPCSERVERSTATUS));
          const HRESULT read = ServerStatusFromWire(results.getStatus(), status.get());
          if (FAILED(read)) return read;
          *ppServerStatus = status.release();
          // Ownership has just passed to the caller through release, and the stub's code, not the
          // read's, is returned.
          return hr;
        });
  }

  // There are no out-values here; the reply's hr is returned as is.
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
    return Call(
        [&](OPCServer::Client object) {
          auto request = object.removeGroupRequest();
          request.setServerGroup(hServerGroup);
          request.setForce(bForce);
          return request;
        },
        [](OPCServer::RemoveGroupResults::Reader results) { return results.getHr(); });
  }

  HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
    ClearOut(ppUnk);
    return Call(
        [&](OPCServer::Client object) {
          auto request = object.createGroupEnumeratorRequest();
          // The scope is sent as its raw value, and the stub casts it back to OPCENUMSCOPE.
          request.setScope(dwScope);
          GuidToWire(riid, request.initIid());
          request.setWantObject(ppUnk != nullptr);
          return request;
        },
        [&](OPCServer::CreateGroupEnumeratorResults::Reader results) {
          return ReadObject(Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }
};

// --- IOPCServerPublicGroups ---

class CPublicGroupsStub final
    : public CInterfaceStub<IOPCServerPublicGroups, OPCServerPublicGroups> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // This follows the same sequence as GetGroupByName: check the iid when the object is wanted,
  // read the name, call, then export.
  kj::Promise<void> getPublicGroupByName(GetPublicGroupByNameContext context) override {
    auto params = context.getParams();
    const IID iid = GuidFromWire(params.getIid());
    const bool want = params.getWantObject();
    if (want && !CanCross(iid)) return Answer(context, E_NOINTERFACE);
    CWireString name;
    const HRESULT hr = name.Read(params.getName());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      ComPtr<IUnknown> object;
    };
    return Run(
        context,
        [object = Object(), name = std::move(name), iid, want] {
          Out out;
          out.hr = object->GetPublicGroupByName(
              name.Get(), iid, want ? out.object.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this, iid](OPCServerPublicGroups::GetPublicGroupByNameResults::Builder results, Out& out) {
          results.setHr(
              ExportResult(Peer(), out.hr, std::move(out.object), iid, SetObject(results)));
        });
  }

  // The handle and the force flag go through unchanged; only hr comes back.
  kj::Promise<void> removePublicGroup(RemovePublicGroupContext context) override {
    auto params = context.getParams();
    return Run(
        context,
        [object = Object(), group = params.getServerGroup(), force = params.getForce()] {
          return object->RemovePublicGroup(group, force);
        },
        [](OPCServerPublicGroups::RemovePublicGroupResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }
};

class CPublicGroupsProxy final
    : public CInterfaceProxy<IOPCServerPublicGroups, OPCServerPublicGroups> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // Public groups use the same request shape and the same ReadObject mapping as the private-group
  // lookups.
  HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
    ClearOut(ppUnk);
    return Call(
        [&](OPCServerPublicGroups::Client object) {
          auto request = object.getPublicGroupByNameRequest();
          WStrToWire(szName, request.initName());
          GuidToWire(riid, request.initIid());
          request.setWantObject(ppUnk != nullptr);
          return request;
        },
        [&](OPCServerPublicGroups::GetPublicGroupByNameResults::Reader results) {
          return ReadObject(Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }

  HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
    return Call(
        [&](OPCServerPublicGroups::Client object) {
          auto request = object.removePublicGroupRequest();
          request.setServerGroup(hServerGroup);
          request.setForce(bForce);
          return request;
        },
        [](OPCServerPublicGroups::RemovePublicGroupResults::Reader results) {
          return results.getHr();
        });
  }
};

// --- IOPCBrowseServerAddressSpace ---

class CBrowseAddressSpaceStub final
    : public CInterfaceStub<IOPCBrowseServerAddressSpace, OPCBrowseServerAddressSpace> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The namespace type is an in/out value: the proxy sends its current value together with a want
  // flag.
  kj::Promise<void> queryOrganization(QueryOrganizationContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<OPCNAMESPACETYPE> type;
    };
    return Run(
        context,
        [object = Object(),
         type = CWireValue<OPCNAMESPACETYPE>{params.getWantType(),
                                             static_cast<OPCNAMESPACETYPE>(params.getType())}] {
          Out out{S_OK, type};
          out.hr = object->QueryOrganization(out.type.Ptr());
          return out;
        },
        [](Wire::QueryOrganizationResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // The type is answered whatever hr is, and the proxy copies it before returning hr.
          results.setType(out.type.value);
        });
  }

  // The browse text is read before Run; a read failure answers with that code and
  // ChangeBrowsePosition is not called.
  kj::Promise<void> changeBrowsePosition(ChangeBrowsePositionContext context) override {
    auto params = context.getParams();
    CWireString text;
    const HRESULT hr = text.Read(params.getText());
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), direction = static_cast<OPCBROWSEDIRECTION>(params.getDirection()),
         text = std::move(text)] { return object->ChangeBrowsePosition(direction, text.Get()); },
        [](Wire::ChangeBrowsePositionResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The filter criteria string is the only input that can fail to read, so it is the only one
  // checked before Run.
  kj::Promise<void> browseOPCItemIDs(BrowseOPCItemIDsContext context) override {
    auto params = context.getParams();
    CWireString criteria;
    const HRESULT hr = criteria.Read(params.getFilterCriteria());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      ComPtr<IEnumString> enumerator;
    };
    return Run(
        context,
        [object = Object(), filter = static_cast<OPCBROWSETYPE>(params.getFilterType()),
         criteria = std::move(criteria), type = params.getDataTypeFilter(),
         rights = params.getAccessRightsFilter(), want = params.getWantEnum()] {
          Out out;
          out.hr =
              object->BrowseOPCItemIDs(filter, criteria.Get(), type, rights,
                                       want ? out.enumerator.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](Wire::BrowseOPCItemIDsResults::Builder results, Out& out) {
          // The enumerator is always exported as IID_IEnumString and stored through
          // castAs<EnumString>, not through SetObject's generic Unknown field. No CanCross check
          // runs first, because the interface is fixed.
          results.setHr(ExportResult(Peer(), out.hr, std::move(out.enumerator), IID_IEnumString,
                                     [&](capnp::Capability::Client capability) {
                                       results.setEnum(capability.castAs<EnumString>());
                                     }));
        });
  }

  // The item data id is read first, and the item id is returned as a string under the caller's
  // want flag.
  kj::Promise<void> getItemID(GetItemIDContext context) override {
    auto params = context.getParams();
    CWireString dataID;
    const HRESULT hr = dataID.Read(params.getItemDataID());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireString itemID;
    };
    return Run(
        context,
        [object = Object(), dataID = std::move(dataID), want = params.getWantItemID()] {
          Out out;
          out.hr = object->GetItemID(dataID.Get(), out.itemID.Receive(want));
          return out;
        },
        [](Wire::GetItemIDResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // The item id text is initialised whatever hr is; ReadString on the proxy side skips it
          // on failure.
          WStrToWire(out.itemID.Get(), results.initItemID());
        });
  }

  kj::Promise<void> browseAccessPaths(BrowseAccessPathsContext context) override {
    auto params = context.getParams();
    CWireString itemID;
    const HRESULT hr = itemID.Read(params.getItemID());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      ComPtr<IEnumString> enumerator;
    };
    return Run(
        context,
        [object = Object(), itemID = std::move(itemID), want = params.getWantEnum()] {
          Out out;
          out.hr = object->BrowseAccessPaths(
              itemID.Get(), want ? out.enumerator.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](Wire::BrowseAccessPathsResults::Builder results, Out& out) {
          results.setHr(ExportResult(Peer(), out.hr, std::move(out.enumerator), IID_IEnumString,
                                     [&](capnp::Capability::Client capability) {
                                       results.setEnum(capability.castAs<EnumString>());
                                     }));
        });
  }
};

class CBrowseAddressSpaceProxy final
    : public CInterfaceProxy<IOPCBrowseServerAddressSpace, OPCBrowseServerAddressSpace> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // No ClearOut is done here because the type is an in/out value sent to the stub, not an
  // out-pointer.
  HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
    return Call(
        [&](Wire::Client object) {
          auto request = object.queryOrganizationRequest();
          request.setWantType(pNameSpaceType != nullptr);
          request.setType(Current(pNameSpaceType));
          return request;
        },
        [&](Wire::QueryOrganizationResults::Reader results) {
          // The type is written before hr is returned, so the caller gets the answered value even
          // on failure.
          SetOut(pNameSpaceType, results.getType());
          return results.getHr();
        });
  }

  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override {
    return Call(
        [&](Wire::Client object) {
          auto request = object.changeBrowsePositionRequest();
          // The direction goes as its raw value, and the stub casts it back to OPCBROWSEDIRECTION.
          request.setDirection(dwBrowseDirection);
          WStrToWire(szString, request.initText());
          return request;
        },
        [](Wire::ChangeBrowsePositionResults::Reader results) { return results.getHr(); });
  }

  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                           VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                           LPENUMSTRING* ppIEnumString) override {
    // The enumerator pointer is cleared before sending, as for other object out-parameters.
    ClearOut(ppIEnumString);
    return Call(
        [&](Wire::Client object) {
          auto request = object.browseOPCItemIDsRequest();
          request.setFilterType(dwBrowseFilterType);
          WStrToWire(szFilterCriteria, request.initFilterCriteria());
          request.setDataTypeFilter(vtDataTypeFilter);
          request.setAccessRightsFilter(dwAccessRightsFilter);
          request.setWantEnum(ppIEnumString != nullptr);
          return request;
        },
        [&](Wire::BrowseOPCItemIDsResults::Reader results) {
          // The iid handed to ReadObject is fixed to IID_IEnumString, matching the iid the stub
          // exported with.
          return ReadObject(Manager().Peer(), results.getHr(), results.hasEnum(), results.getEnum(),
                            IID_IEnumString, reinterpret_cast<void**>(ppIEnumString));
        });
  }

  // szItemID is the out-parameter here, despite its sz prefix, and it is cleared like any string
  // out-pointer.
  HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
    ClearOut(szItemID);
    return Call(
        [&](Wire::Client object) {
          auto request = object.getItemIDRequest();
          WStrToWire(szItemDataID, request.initItemDataID());
          request.setWantItemID(szItemID != nullptr);
          return request;
        },
        [&](Wire::GetItemIDResults::Reader results) {
          return ReadString(results.getHr(), results.getItemID(), szItemID);
        });
  }

  HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
    ClearOut(ppIEnumString);
    return Call(
        [&](Wire::Client object) {
          auto request = object.browseAccessPathsRequest();
          // Only the item id and a want flag are sent; the enumerator comes back through
          // ReadObject.
          WStrToWire(szItemID, request.initItemID());
          request.setWantEnum(ppIEnumString != nullptr);
          return request;
        },
        [&](Wire::BrowseAccessPathsResults::Reader results) {
          return ReadObject(Manager().Peer(), results.getHr(), results.hasEnum(), results.getEnum(),
                            IID_IEnumString, reinterpret_cast<void**>(ppIEnumString));
        });
  }
};

// --- IOPCItemProperties ---

class CItemPropertiesStub final : public CInterfaceStub<IOPCItemProperties, OPCItemProperties> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The count is an in/out pair, while the three arrays are out-only, each with its own want flag.
  kj::Promise<void> queryAvailableProperties(QueryAvailablePropertiesContext context) override {
    auto params = context.getParams();
    CWireString itemID;
    const HRESULT hr = itemID.Read(params.getItemID());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> count;
      CWireArray<DWORD> ids;
      CWireArray<LPWSTR> descriptions;
      CWireArray<VARTYPE> types;
    };
    return Run(
        context,
        [object = Object(), itemID = std::move(itemID),
         count = CWireValue<DWORD>{params.getWantCount(), params.getCount()},
         wantIds = params.getWantPropertyIDs(), wantDescriptions = params.getWantDescriptions(),
         wantTypes = params.getWantDataTypes()] {
          Out out;
          // The count is copied in after Out is built, so the incoming value reaches
          // QueryAvailableProperties.
          out.count = count;
          out.hr = object->QueryAvailableProperties(
              itemID.Get(), out.count.Ptr(), out.ids.Receive(wantIds),
              out.descriptions.Receive(wantDescriptions), out.types.Receive(wantTypes));
          // All three arrays are sized to the count the object returned: 4 properties gives three
          // arrays of 4 entries each.
          out.ids.SetCount(out.count.value);
          out.descriptions.SetCount(out.count.value);
          out.types.SetCount(out.count.value);
          return out;
        },
        [](Wire::QueryAvailablePropertiesResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // The count is answered even on failure; the proxy writes it before checking hr.
          results.setCount(out.count.value);
          // The arrays are put one after another, and each is put only while hr still succeeds.
          // The first put failure therefore stops the rest and becomes the answered code.
          if (SUCCEEDED(hr)) {
            hr =
                Keep(hr, PutArray(out.ids, [&](unsigned n) { return results.initPropertyIDs(n); }));
          }
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.descriptions,
                                   [&](unsigned n) { return results.initDescriptions(n); }));
          }
          if (SUCCEEDED(hr)) {
            hr =
                Keep(hr, PutArray(out.types, [&](unsigned n) { return results.initDataTypes(n); }));
          }
          // setHr comes last so that it carries any failure from the puts above.
          results.setHr(hr);
        });
  }

  // The count is read first because it gives the length of the incoming property-id list.
  kj::Promise<void> getItemProperties(GetItemPropertiesContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireString itemID;
    CWireArray<DWORD> ids;
    HRESULT hr = itemID.Read(params.getItemID());
    // The property ids are read only if the item id read succeeded; either failure answers early
    // without calling the object.
    if (SUCCEEDED(hr)) hr = GetArray(params.hasPropertyIDs(), params.getPropertyIDs(), count, &ids);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<VARIANT> values;
      CWireArray<HRESULT> errors;
    };
    return Run(
        context,
        [object = Object(), itemID = std::move(itemID), count, ids = std::move(ids),
         wantValues = params.getWantValues(), wantErrors = params.getWantErrors()] {
          Out out;
          out.hr = object->GetItemProperties(itemID.Get(), count, ids.Get(),
                                             out.values.Receive(wantValues),
                                             out.errors.Receive(wantErrors));
          // Both answer arrays are sized with the request count, one entry per asked property: a
          // count of 5 gives 5 values and 5 errors.
          out.values.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](Wire::GetItemPropertiesResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // Values are put before errors, and a failure putting values leaves the errors unput.
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.values, [&](unsigned n) { return results.initValues(n); }));
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }

  // This follows the same input order as getItemProperties: item id, then the property-id list of
  // count entries.
  kj::Promise<void> lookupItemIDs(LookupItemIDsContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireString itemID;
    CWireArray<DWORD> ids;
    HRESULT hr = itemID.Read(params.getItemID());
    if (SUCCEEDED(hr)) hr = GetArray(params.hasPropertyIDs(), params.getPropertyIDs(), count, &ids);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<LPWSTR> itemIDs;
      CWireArray<HRESULT> errors;
    };
    return Run(
        context,
        [object = Object(), itemID = std::move(itemID), count, ids = std::move(ids),
         wantItemIDs = params.getWantItemIDs(), wantErrors = params.getWantErrors()] {
          Out out;
          out.hr = object->LookupItemIDs(itemID.Get(), count, ids.Get(),
                                         out.itemIDs.Receive(wantItemIDs),
                                         out.errors.Receive(wantErrors));
          // The new item ids and the errors are both sized to the request count, not to any count
          // the object returns.
          out.itemIDs.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](Wire::LookupItemIDsResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr))
            hr =
                Keep(hr, PutArray(out.itemIDs, [&](unsigned n) { return results.initItemIDs(n); }));
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }
};

// Each method with array out-parameters clears them, sends want flags, and delivers arrays only
// when every wanted one was read.
class CItemPropertiesProxy final : public CInterfaceProxy<IOPCItemProperties, OPCItemProperties> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                   LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override {
    // All three array out-pointers are cleared before the call, since any of them may be left
    // unset by the reply path.
    ClearOut(ppPropertyIDs);
    ClearOut(ppDescriptions);
    ClearOut(ppvtDataTypes);
    return Call(
        [&](Wire::Client object) {
          auto request = object.queryAvailablePropertiesRequest();
          WStrToWire(szItemID, request.initItemID());
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantPropertyIDs(ppPropertyIDs != nullptr);
          request.setWantDescriptions(ppDescriptions != nullptr);
          request.setWantDataTypes(ppvtDataTypes != nullptr);
          return request;
        },
        [&](Wire::QueryAvailablePropertiesResults::Reader results) {
          const HRESULT hr = results.getHr();
          // The count from the reply is both written out and used as the length for every array
          // read below.
          const DWORD count = results.getCount();
          SetOut(pdwCount, count);
          // On failure only the count has been written; no array is read.
          if (FAILED(hr)) return hr;
          CWireArray<DWORD> ids;
          CWireArray<LPWSTR> descriptions;
          CWireArray<VARTYPE> types;
          HRESULT read = S_OK;
          // An array is read only if the caller gave a pointer for it, and each later read runs
          // only while the earlier ones succeeded.
          if (ppPropertyIDs != nullptr) {
            read = GetArray(results.hasPropertyIDs(), results.getPropertyIDs(), count, &ids);
          }
          if (SUCCEEDED(read) && ppDescriptions != nullptr) {
            read = GetArray(results.hasDescriptions(), results.getDescriptions(), count,
                            &descriptions);
          }
          if (SUCCEEDED(read) && ppvtDataTypes != nullptr) {
            read = GetArray(results.hasDataTypes(), results.getDataTypes(), count, &types);
          }
          // No array is delivered unless every wanted one was read, so the caller never receives
          // part of the set.
          if (FAILED(read)) return read;
          Deliver(ppPropertyIDs, &ids);
          Deliver(ppDescriptions, &descriptions);
          Deliver(ppvtDataTypes, &types);
          return hr;
        });
  }

  HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                            VARIANT** ppvData, HRESULT** ppErrors) override {
    ClearOut(ppvData);
    ClearOut(ppErrors);
    return Call(
        [&](Wire::Client object) {
          auto request = object.getItemPropertiesRequest();
          WStrToWire(szItemID, request.initItemID());
          request.setCount(dwCount);
          // The array put is wrapped in Check because this lambda returns the request, not an
          // HRESULT.
          Check(PutArray(pdwPropertyIDs, dwCount,
                         [&](unsigned n) { return request.initPropertyIDs(n); }));
          request.setWantValues(ppvData != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](Wire::GetItemPropertiesResults::Reader results) {
          const HRESULT hr = results.getHr();
          if (FAILED(hr)) return hr;
          CWireArray<VARIANT> values;
          CWireArray<HRESULT> errors;
          HRESULT read = S_OK;
          if (ppvData != nullptr) {
            // dwCount, the caller's own count, is the expected length; the stub sized its arrays
            // with the same value.
            read = GetArray(results.hasValues(), results.getValues(), dwCount, &values);
          }
          if (SUCCEEDED(read) && ppErrors != nullptr) {
            read = GetArray(results.hasErrors(), results.getErrors(), dwCount, &errors);
          }
          // A failed read returns that code, and neither array is delivered.
          if (FAILED(read)) return read;
          Deliver(ppvData, &values);
          Deliver(ppErrors, &errors);
          return hr;
        });
  }

  HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                        LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override {
    ClearOut(ppszNewItemIDs);
    ClearOut(ppErrors);
    return Call(
        [&](Wire::Client object) {
          auto request = object.lookupItemIDsRequest();
          WStrToWire(szItemID, request.initItemID());
          request.setCount(dwCount);
          // The property ids go with dwCount, which the stub reads back with the same count before
          // calling LookupItemIDs.
          Check(PutArray(pdwPropertyIDs, dwCount,
                         [&](unsigned n) { return request.initPropertyIDs(n); }));
          request.setWantItemIDs(ppszNewItemIDs != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](Wire::LookupItemIDsResults::Reader results) {
          const HRESULT hr = results.getHr();
          if (FAILED(hr)) return hr;
          CWireArray<LPWSTR> itemIDs;
          CWireArray<HRESULT> errors;
          HRESULT read = S_OK;
          if (ppszNewItemIDs != nullptr) {
            // The new item ids are read with dwCount, as the stub sized them to the request count.
            read = GetArray(results.hasItemIDs(), results.getItemIDs(), dwCount, &itemIDs);
          }
          if (SUCCEEDED(read) && ppErrors != nullptr) {
            read = GetArray(results.hasErrors(), results.getErrors(), dwCount, &errors);
          }
          if (FAILED(read)) return read;
          Deliver(ppszNewItemIDs, &itemIDs);
          Deliver(ppErrors, &errors);
          return hr;
        });
  }
};

// --- IOPCBrowse ---

class CBrowseStub final : public CInterfaceStub<IOPCBrowse, OPCBrowse> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Two lengths travel here: count for the item ids and propertyCount for the property ids. Each
  // list is read with its own length.
  kj::Promise<void> getProperties(GetPropertiesContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    const DWORD propertyCount = params.getPropertyCount();
    CWireArray<LPWSTR> itemIDs;
    CWireArray<DWORD> ids;
    HRESULT hr = GetArray(params.hasItemIDs(), params.getItemIDs(), count, &itemIDs);
    if (SUCCEEDED(hr)) {
      // The property-id list is read only after the item-id list succeeded; the first failure is
      // answered without calling GetProperties.
      hr = GetArray(params.hasPropertyIDs(), params.getPropertyIDs(), propertyCount, &ids);
    }
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<OPCITEMPROPERTIES> properties;
    };
    return Run(
        context,
        [object = Object(), count, itemIDs = std::move(itemIDs),
         values = params.getReturnPropertyValues(), propertyCount, ids = std::move(ids),
         want = params.getWantProperties()] {
          Out out;
          out.hr = object->GetProperties(count, itemIDs.Get(), values, propertyCount, ids.Get(),
                                         out.properties.Receive(want));
          // There is one OPCITEMPROPERTIES per item, so the answer is sized to count rather than
          // to propertyCount.
          out.properties.SetCount(count);
          return out;
        },
        [](OPCBrowse::GetPropertiesResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            // The property records are put only after a successful call, and a put failure becomes
            // the sent hr.
            hr = Keep(hr, PutArray(out.properties,
                                   [&](unsigned n) { return results.initProperties(n); }));
          }
          results.setHr(hr);
        });
  }

  kj::Promise<void> browse(BrowseContext context) override {
    auto params = context.getParams();
    const DWORD propertyCount = params.getPropertyCount();
    // The flag says whether the caller passed a continuation-point pointer at all, which is
    // distinct from the text that pointer holds.
    const bool hasContinuation = params.getHasContinuationPoint();
    CWireString itemID, continuation, nameFilter, vendorFilter;
    CWireArray<DWORD> ids;
    HRESULT hr = itemID.Read(params.getItemID());
    // The continuation text is read only when a pointer was given; otherwise it stays empty, and
    // Browse gets a null slot below.
    if (SUCCEEDED(hr) && hasContinuation) hr = continuation.Read(params.getContinuationPoint());
    if (SUCCEEDED(hr)) hr = nameFilter.Read(params.getElementNameFilter());
    if (SUCCEEDED(hr)) hr = vendorFilter.Read(params.getVendorFilter());
    if (SUCCEEDED(hr)) {
      hr = GetArray(params.hasPropertyIDs(), params.getPropertyIDs(), propertyCount, &ids);
    }
    if (FAILED(hr)) return Answer(context, hr);
    // The five inputs are kept together so they can be moved into a single shared object for the
    // lambda.
    struct In {
      CWireString itemID, continuation, nameFilter, vendorFilter;
      CWireArray<DWORD> ids;
    };
    struct Out {
      HRESULT hr;
      bool continuationChanged = false;
      CWireString continuation;
      // moreElements and count are in/out pairs; the elements array is out-only.
      CWireValue<BOOL> more;
      CWireValue<DWORD> count;
      CWireArray<OPCBROWSEELEMENT> elements;
    };
    return Run(
        context,
        [object = Object(),
         in = std::make_shared<In>(In{std::move(itemID), std::move(continuation),
                                      std::move(nameFilter), std::move(vendorFilter),
                                      std::move(ids)}),
         hasContinuation, max = params.getMaxElementsReturned(),
         filter = static_cast<OPCBROWSEFILTER>(params.getBrowseFilter()),
         all = params.getReturnAllProperties(), values = params.getReturnPropertyValues(),
         propertyCount,
         more = CWireValue<BOOL>{params.getWantMoreElements(), params.getMoreElements()},
         count = CWireValue<DWORD>{params.getWantCount(), params.getCount()},
         wantElements = params.getWantElements()] {
          Out out;
          // The caller's incoming flag and count are copied into Out before Browse may overwrite
          // them.
          out.more = more;
          out.count = count;
          // The continuation point is the callee's to replace: it frees the one it was given.
          const WString before(WideView(in->continuation.Get()));
          // Null-ness is recorded apart from the text, so a switch between null and non-null
          // counts as a change even when the two views compare equal.
          const bool wasNull = in->continuation.Get() == nullptr;
          out.hr = object->Browse(
              in->itemID.Get(), hasContinuation ? in->continuation.Slot() : nullptr, max, filter,
              in->nameFilter.Get(), in->vendorFilter.Get(), all, values, propertyCount,
              in->ids.Get(), out.more.Ptr(), out.count.Ptr(), out.elements.Receive(wantElements));
          // The elements are sized to the count Browse returned, unlike getProperties, which uses
          // the request count.
          out.elements.SetCount(out.count.value);
          // For example, "A" before and "B" after is a change, and null before and null after is
          // not. With no continuation pointer given, the result is always false.
          out.continuationChanged =
              hasContinuation && ((in->continuation.Get() == nullptr) != wasNull ||
                                  WideView(in->continuation.Get()) != before);
          // Only a changed point is moved into Out; otherwise out.continuation stays empty, and
          // the empty text sent below is ignored because the flag is false.
          if (out.continuationChanged) out.continuation = std::move(in->continuation);
          return out;
        },
        [](OPCBrowse::BrowseResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // The change flag and the point are answered whatever hr is, because the proxy takes
          // over a replaced point before it checks hr.
          results.setContinuationPointChanged(out.continuationChanged);
          WStrToWire(out.continuation.Get(), results.initContinuationPoint());
          // The more-elements flag and the count are also answered on failure; the proxy writes
          // both first.
          results.setMoreElements(out.more.value);
          results.setCount(out.count.value);
          // The elements are put only after a successful Browse, and a put failure replaces the
          // sent hr.
          if (SUCCEEDED(hr)) {
            hr = Keep(hr,
                      PutArray(out.elements, [&](unsigned n) { return results.initElements(n); }));
          }
          results.setHr(hr);
        });
  }
};

class CBrowseProxy final : public CInterfaceProxy<IOPCBrowse, OPCBrowse> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                        DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                        OPCITEMPROPERTIES** ppItemProperties) override {
    // The properties array pointer is cleared first; it is the only out-parameter of
    // GetProperties.
    ClearOut(ppItemProperties);
    return Call(
        [&](OPCBrowse::Client object) {
          auto request = object.getPropertiesRequest();
          request.setCount(dwItemCount);
          // The item ids and property ids are each sent with their own count, which the stub reads
          // back with the same values.
          Check(PutArray(pszItemIDs, dwItemCount,
                         [&](unsigned n) { return request.initItemIDs(n); }));
          request.setReturnPropertyValues(bReturnPropertyValues);
          request.setPropertyCount(dwPropertyCount);
          Check(PutArray(pdwPropertyIDs, dwPropertyCount,
                         [&](unsigned n) { return request.initPropertyIDs(n); }));
          request.setWantProperties(ppItemProperties != nullptr);
          return request;
        },
        [&](OPCBrowse::GetPropertiesResults::Reader results) {
          const HRESULT hr = results.getHr();
          // A failed call or a null ppItemProperties leaves the answer's records unread.
          if (FAILED(hr) || ppItemProperties == nullptr) return hr;
          CWireArray<OPCITEMPROPERTIES> properties;
          const HRESULT read =
              GetArray(results.hasProperties(), results.getProperties(), dwItemCount, &properties);
          if (FAILED(read)) return read;
          Deliver(ppItemProperties, &properties);
          return hr;
        });
  }

  HRESULT Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                 OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                 BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                 DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                 OPCBROWSEELEMENT** ppBrowseElements) override {
    // Only the elements array is cleared; the continuation point is an in/out value owned by the
    // caller.
    ClearOut(ppBrowseElements);
    return Call(
        [&](OPCBrowse::Client object) {
          auto request = object.browseRequest();
          WStrToWire(szItemID, request.initItemID());
          // The flag tells the stub whether Browse should receive a continuation slot or null.
          request.setHasContinuationPoint(pszContinuationPoint != nullptr);
          if (pszContinuationPoint != nullptr) {
            // The caller's current point is sent so that the stub gives Browse the same text.
            WStrToWire(*pszContinuationPoint, request.initContinuationPoint());
          }
          request.setMaxElementsReturned(dwMaxElementsReturned);
          request.setBrowseFilter(dwBrowseFilter);
          WStrToWire(szElementNameFilter, request.initElementNameFilter());
          WStrToWire(szVendorFilter, request.initVendorFilter());
          request.setReturnAllProperties(bReturnAllProperties);
          request.setReturnPropertyValues(bReturnPropertyValues);
          request.setPropertyCount(dwPropertyCount);
          Check(PutArray(pdwPropertyIDs, dwPropertyCount,
                         [&](unsigned n) { return request.initPropertyIDs(n); }));
          request.setWantMoreElements(pbMoreElements != nullptr);
          // moreElements and count are sent as current values with want flags, like the other
          // in/out pointers.
          request.setMoreElements(Current(pbMoreElements));
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantElements(ppBrowseElements != nullptr);
          return request;
        },
        [&](OPCBrowse::BrowseResults::Reader results) {
          const HRESULT hr = results.getHr();
          // Both are written before any check, so the caller gets them even when Browse failed.
          SetOut(pbMoreElements, results.getMoreElements());
          SetOut(pdwCount, results.getCount());
          // This runs before the hr check, so a point the object replaced is taken over even on a
          // failed Browse, as the stub reports the change on failure too.
          if (pszContinuationPoint != nullptr && results.getContinuationPointChanged()) {
            // The object replaced the caller's continuation point, freeing the one it was given.
            LPWSTR replacement = nullptr;
            const HRESULT read = WStrFromWire(results.getContinuationPoint(), &replacement);
            if (FAILED(read)) return read;
            // The old point is freed only after the replacement was read. If reading fails, the
            // caller keeps its old point and gets the read's code.
            CoTaskMemFree(std::exchange(*pszContinuationPoint, replacement));
          }
          if (FAILED(hr) || ppBrowseElements == nullptr) return hr;
          CWireArray<OPCBROWSEELEMENT> elements;
          const HRESULT read =
              GetArray(results.hasElements(), results.getElements(), results.getCount(), &elements);
          if (FAILED(read)) return read;
          // Elements are delivered only after a successful read; otherwise the cleared out-pointer
          // stays as it was.
          Deliver(ppBrowseElements, &elements);
          return hr;
        });
  }
};

// --- IOPCItemIO ---

class CItemIOStub final : public CInterfaceStub<IOPCItemIO, OPCItemIO> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The item ids and max ages are both read with the request count; a failure in either is
  // answered before Read runs.
  kj::Promise<void> read(ReadContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<LPWSTR> itemIDs;
    CWireArray<DWORD> maxAge;
    HRESULT hr = GetArray(params.hasItemIDs(), params.getItemIDs(), count, &itemIDs);
    if (SUCCEEDED(hr)) hr = GetArray(params.hasMaxAge(), params.getMaxAge(), count, &maxAge);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<VARIANT> values;
      CWireArray<WORD> qualities;
      CWireArray<FILETIME> timeStamps;
      CWireArray<HRESULT> errors;
    };
    return Run(
        context,
        [object = Object(), count, itemIDs = std::move(itemIDs), maxAge = std::move(maxAge),
         wantValues = params.getWantValues(), wantQualities = params.getWantQualities(),
         wantTimeStamps = params.getWantTimeStamps(), wantErrors = params.getWantErrors()] {
          Out out;
          out.hr =
              object->Read(count, const_cast<LPCWSTR*>(itemIDs.Get()), maxAge.Get(),
                           out.values.Receive(wantValues), out.qualities.Receive(wantQualities),
                           out.timeStamps.Receive(wantTimeStamps), out.errors.Receive(wantErrors));
          // All four answer arrays are sized to the request count, one entry per item.
          out.values.SetCount(count);
          out.qualities.SetCount(count);
          out.timeStamps.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemIO::ReadResults::Builder results, Out& out) {
          // Values, qualities, time stamps and errors are put in that order, each only while hr
          // still succeeds.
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
          // The sent hr is the object's code unless one of the puts above failed.
          results.setHr(hr);
        });
  }

  kj::Promise<void> writeVQT(WriteVQTContext context) override {
    auto params = context.getParams();
    const DWORD count = params.getCount();
    CWireArray<LPWSTR> itemIDs;
    CWireArray<OPCITEMVQT> vqts;
    HRESULT hr = GetArray(params.hasItemIDs(), params.getItemIDs(), count, &itemIDs);
    // The VQT records are read with the same count as the item ids, so both lists must hold count
    // entries.
    if (SUCCEEDED(hr)) hr = GetArray(params.hasItemVQT(), params.getItemVQT(), count, &vqts);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireArray<HRESULT> errors;
    };
    return Run(
        context,
        [object = Object(), count, itemIDs = std::move(itemIDs), vqts = std::move(vqts),
         wantErrors = params.getWantErrors()] {
          Out out;
          // The same const_cast as in read fits the item ids to WriteVQT's LPCWSTR* parameter.
          out.hr = object->WriteVQT(count, const_cast<LPCWSTR*>(itemIDs.Get()), vqts.Get(),
                                    out.errors.Receive(wantErrors));
          // The error array is sized to count after the call, one HRESULT per written item.
          out.errors.SetCount(count);
          return out;
        },
        [](OPCItemIO::WriteVQTResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }
};

// Read and WriteVQT both send per-item lists sized by dwCount and expect answers of that same
// length.
class CItemIOProxy final : public CInterfaceProxy<IOPCItemIO, OPCItemIO> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
               WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override {
    // All four out-pointers are cleared before the call so that none is left unset on an early
    // failure.
    ClearOut(ppvValues);
    ClearOut(ppwQualities);
    ClearOut(ppftTimeStamps);
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemIO::Client object) {
          auto request = object.readRequest();
          request.setCount(dwCount);
          // The item ids and max ages are both sent with dwCount, and each put is wrapped in Check
          // because the lambda returns the request.
          Check(PutArray(pszItemIDs, dwCount, [&](unsigned n) { return request.initItemIDs(n); }));
          Check(PutArray(pdwMaxAge, dwCount, [&](unsigned n) { return request.initMaxAge(n); }));
          request.setWantValues(ppvValues != nullptr);
          request.setWantQualities(ppwQualities != nullptr);
          request.setWantTimeStamps(ppftTimeStamps != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemIO::ReadResults::Reader results) {
          const HRESULT hr = results.getHr();
          // A failed Read delivers no arrays, although the stub may still have sent some.
          if (FAILED(hr)) return hr;
          CWireArray<VARIANT> values;
          CWireArray<WORD> qualities;
          CWireArray<FILETIME> timeStamps;
          CWireArray<HRESULT> errors;
          HRESULT read = S_OK;
          // Each array is read only if the caller asked for it, and reading stops at the first
          // failure.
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
          // The arrays are delivered all together, and only after every wanted one was read.
          if (FAILED(read)) return read;
          Deliver(ppvValues, &values);
          Deliver(ppwQualities, &qualities);
          Deliver(ppftTimeStamps, &timeStamps);
          Deliver(ppErrors, &errors);
          return hr;
        });
  }

  HRESULT WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT,
                   HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCItemIO::Client object) {
          auto request = object.writeVQTRequest();
          request.setCount(dwCount);
          Check(PutArray(pszItemIDs, dwCount, [&](unsigned n) { return request.initItemIDs(n); }));
          // The VQT records go with dwCount, the same count as the item ids.
          Check(PutArray(pItemVQT, dwCount, [&](unsigned n) { return request.initItemVQT(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCItemIO::WriteVQTResults::Reader results) {
          const HRESULT hr = results.getHr();
          // Errors are read only for a successful call with a non-null ppErrors.
          if (FAILED(hr) || ppErrors == nullptr) return hr;
          CWireArray<HRESULT> errors;
          const HRESULT read = GetArray(results.hasErrors(), results.getErrors(), dwCount, &errors);
          if (FAILED(read)) return read;
          Deliver(ppErrors, &errors);
          return hr;
        });
  }
};

// --- IPersist, IPersistFile ---

// GetClassID, served for IPersist and for IPersistFile, which extends it.
template <class I, class Schema>
class CPersistStubBase : public CInterfaceStub<I, Schema> {
 public:
  using CInterfaceStub<I, Schema>::CInterfaceStub;

  // The method is typed against Persist::Server's context, so one body serves both the IPersist
  // and the IPersistFile stubs.
  kj::Promise<void> getClassID(typename Persist::Server::GetClassIDContext context) override {
    auto params = context.getParams();
    struct Out {
      HRESULT hr;
      bool given;
      CLSID clsid;
    };
    // The this-> prefixes are needed because Run and Object come from a base that depends on the
    // template parameters.
    return this->Run(
        context,
        [object = this->Object(), given = params.getWantClassID(),
         clsid = GuidFromWire(params.getClassID())] {
          // clsid starts from the value the proxy sent, so the answer echoes it back if GetClassID
          // writes nothing.
          Out out{S_OK, given, clsid};
          // A caller that passed no pointer makes GetClassID receive null here too.
          out.hr = object->GetClassID(given ? &out.clsid : nullptr);
          return out;
        },
        [](Persist::GetClassIDResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // The class id is always answered, and the proxy copies it only when it has a pointer.
          GuidToWire(out.clsid, results.initClassID());
        });
  }
};

// Shared by the IPersist and IPersistFile proxies, so GetClassID is written once for both.
template <class I, class Schema>
class CPersistProxyBase : public CInterfaceProxy<I, Schema> {
 public:
  using CInterfaceProxy<I, Schema>::CInterfaceProxy;

  // No ClearOut here; classID is sent as a current value together with a want flag.
  HRESULT GetClassID(CLSID* classID) override {
    return this->Call(
        [&](typename Schema::Client object) {
          auto request = object.getClassIDRequest();
          request.setWantClassID(classID != nullptr);
          // Current gives the value to send for classID, whether or not the caller passed a
          // pointer.
          GuidToWire(Current(classID), request.initClassID());
          return request;
        },
        [&](Persist::GetClassIDResults::Reader results) {
          // The class id is written whenever a pointer was given, even when hr failed.
          if (classID != nullptr) *classID = GuidFromWire(results.getClassID());
          return results.getHr();
        });
  }
};

using CPersistStub = CPersistStubBase<IPersist, Persist>;
using CPersistProxy = CPersistProxyBase<IPersist, Persist>;

// This stub inherits getClassID from CPersistStubBase and adds the file methods.
class CPersistFileStub final : public CPersistStubBase<IPersistFile, PersistFile> {
 public:
  using CPersistStubBase::CPersistStubBase;

  // There are no inputs, so the object's code is answered as is, including S_FALSE.
  kj::Promise<void> isDirty(IsDirtyContext context) override {
    return Run(
        context, [object = Object()] { return object->IsDirty(); },
        [](PersistFile::IsDirtyResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The file name is read before Run; a read failure answers with that code and Load is not
  // called. The mode goes through unchanged.
  kj::Promise<void> load(LoadContext context) override {
    auto params = context.getParams();
    CWireString name;
    const HRESULT hr = name.Read(params.getFileName());
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), name = std::move(name), mode = params.getMode()] {
          return object->Load(name.Get(), mode);
        },
        [](PersistFile::LoadResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // As in load, the name is read first, and the remember flag is passed straight to Save.
  kj::Promise<void> save(SaveContext context) override {
    auto params = context.getParams();
    CWireString name;
    const HRESULT hr = name.Read(params.getFileName());
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), name = std::move(name), remember = params.getRemember()] {
          return object->Save(name.Get(), remember);
        },
        [](PersistFile::SaveResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // Only the file name travels; a read failure ends the call before SaveCompleted runs.
  kj::Promise<void> saveCompleted(SaveCompletedContext context) override {
    CWireString name;
    const HRESULT hr = name.Read(context.getParams().getFileName());
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), name = std::move(name)] { return object->SaveCompleted(name.Get()); },
        [](PersistFile::SaveCompletedResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The file-name slot follows the caller's want flag, and the name text is always initialised in
  // the answer.
  kj::Promise<void> getCurFile(GetCurFileContext context) override {
    struct Out {
      HRESULT hr;
      CWireString name;
    };
    return Run(
        context,
        [object = Object(), want = context.getParams().getWantFileName()] {
          Out out;
          out.hr = object->GetCurFile(out.name.Receive(want));
          return out;
        },
        [](PersistFile::GetCurFileResults::Builder results, Out& out) {
          results.setHr(out.hr);
          WStrToWire(out.name.Get(), results.initFileName());
        });
  }
};

// This proxy inherits GetClassID from CPersistProxyBase; the rest of its methods send names or
// flags and return the reply's hr.
class CPersistFileProxy final : public CPersistProxyBase<IPersistFile, PersistFile> {
 public:
  using CPersistProxyBase::CPersistProxyBase;

  // With no parameters, the request is built directly and only hr comes back.
  HRESULT IsDirty() override {
    return Call([](PersistFile::Client object) { return object.isDirtyRequest(); },
                [](PersistFile::IsDirtyResults::Reader results) { return results.getHr(); });
  }

  HRESULT Load(LPCOLESTR fileName, DWORD mode) override {
    return Call(
        [&](PersistFile::Client object) {
          auto request = object.loadRequest();
          WStrToWire(fileName, request.initFileName());
          request.setMode(mode);
          return request;
        },
        [](PersistFile::LoadResults::Reader results) { return results.getHr(); });
  }

  HRESULT Save(LPCOLESTR fileName, BOOL remember) override {
    return Call(
        [&](PersistFile::Client object) {
          auto request = object.saveRequest();
          WStrToWire(fileName, request.initFileName());
          request.setRemember(remember);
          return request;
        },
        [](PersistFile::SaveResults::Reader results) { return results.getHr(); });
  }

  HRESULT SaveCompleted(LPCOLESTR fileName) override {
    return Call(
        [&](PersistFile::Client object) {
          auto request = object.saveCompletedRequest();
          WStrToWire(fileName, request.initFileName());
          return request;
        },
        [](PersistFile::SaveCompletedResults::Reader results) { return results.getHr(); });
  }

  HRESULT GetCurFile(LPOLESTR* fileName) override {
    // The file-name out-pointer is cleared before the call, and ReadString fills it only on
    // success.
    ClearOut(fileName);
    return Call(
        [&](PersistFile::Client object) {
          auto request = object.getCurFileRequest();
          request.setWantFileName(fileName != nullptr);
          return request;
        },
        [&](PersistFile::GetCurFileResults::Reader results) {
          return ReadString(results.getHr(), results.getFileName(), fileName);
        });
  }
};

// --- IOPCShutdown (the client's call-back) ---

class CShutdownStub final : public CInterfaceStub<IOPCShutdown, OPCShutdown> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // The shutdown reason is read before Run; a read failure answers at once and ShutdownRequest is
  // not called.
  kj::Promise<void> shutdownRequest(ShutdownRequestContext context) override {
    CWireString reason;
    const HRESULT hr = reason.Read(context.getParams().getReason());
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), reason = std::move(reason)] {
          return object->ShutdownRequest(reason.Get());
        },
        [](OPCShutdown::ShutdownRequestResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }
};

class CShutdownProxy final : public CInterfaceProxy<IOPCShutdown, OPCShutdown> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // The reason is always written to the request, and the reply's hr is returned unchanged.
  HRESULT ShutdownRequest(LPCWSTR szReason) override {
    return Call(
        [&](OPCShutdown::Client object) {
          auto request = object.shutdownRequestRequest();
          WStrToWire(szReason, request.initReason());
          return request;
        },
        [](OPCShutdown::ShutdownRequestResults::Reader results) { return results.getHr(); });
  }
};

}  // namespace

// Each of the ten calls pairs a stub class with its proxy class under the interface's name string.
// IPersist uses the CPersistStub and CPersistProxy aliases of the shared bases.
void RegisterServerInterfaces() {
  RegisterBrokerInterface<CCommonStub, CCommonProxy>("IOPCCommon");
  RegisterBrokerInterface<CServerStub, CServerProxy>("IOPCServer");
  RegisterBrokerInterface<CPublicGroupsStub, CPublicGroupsProxy>("IOPCServerPublicGroups");
  RegisterBrokerInterface<CBrowseAddressSpaceStub, CBrowseAddressSpaceProxy>(
      "IOPCBrowseServerAddressSpace");
  RegisterBrokerInterface<CItemPropertiesStub, CItemPropertiesProxy>("IOPCItemProperties");
  RegisterBrokerInterface<CBrowseStub, CBrowseProxy>("IOPCBrowse");
  RegisterBrokerInterface<CItemIOStub, CItemIOProxy>("IOPCItemIO");
  RegisterBrokerInterface<CPersistStub, CPersistProxy>("IPersist");
  RegisterBrokerInterface<CPersistFileStub, CPersistFileProxy>("IPersistFile");
  RegisterBrokerInterface<CShutdownStub, CShutdownProxy>("IOPCShutdown");
}

}  // namespace opcdabroker
