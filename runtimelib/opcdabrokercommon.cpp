// Stubs and proxies of the standard companions of the OPC objects: the enumerators of
// interfaces, strings and connections, and the connection points with their container.
#include <vector>

#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "runtimelib/opcdabrokermarshal.h"

namespace opcdabroker {

namespace {

using opcda_wire::ConnectionPoint;
using opcda_wire::ConnectionPointContainer;
using opcda_wire::EnumConnectionPoints;
using opcda_wire::EnumConnections;
using opcda_wire::EnumString;
using opcda_wire::EnumUnknown;

// --- Elements of the enumerators ---
//
// Each kind says how one element an enumerator's Next hands out travels: Free releases what an
// element holds, ToWire (stub, loop thread) passes element i on into the answer's list, consuming
// its reference, and FromWire (proxy, loop thread) makes the caller's element i from the list.

// An interface pointer of interface I, as capability Cap.
template <class I, class Cap>
struct InterfaceElements {
  using Element = I*;
  // Releases the pointer and nulls the slot, so a later Free of the same slot does nothing; the
  // buffer's destructor relies on this for slots already passed on or never filled.
  static void Free(Element* element) {
    if (*element != nullptr) (*element)->Release();
    *element = nullptr;
  }
  template <class List>
  static HRESULT ToWire(CBrokerPeer& peer, Element* element, List list, unsigned i) {
    // Starts as a null client so that nothing is written into the list when Export fails.
    capnp::Capability::Client capability = nullptr;
    // std::exchange nulls the element before Export runs, so whatever Export does with the
    // reference, the buffer's destructor will not release it a second time.
    const HRESULT hr =
        peer.Export(AdoptReference(std::exchange(*element, nullptr)), IidOf<I>(), &capability);
    // Slot i is set only on success; on failure the stub stops passing on elements and reports
    // this HRESULT.
    if (SUCCEEDED(hr)) list.set(i, capability.castAs<Cap>());
    return hr;
  }
  template <class List>
  static HRESULT FromWire(CBrokerPeer& peer, List list, unsigned i, Element* element) {
    // The presence flag is fixed at true: each slot of an interface list is taken as present,
    // unlike connection and advise elements, which check hasSink.
    return ImportObject(peer, true, list[i], IidOf<I>(), reinterpret_cast<void**>(element));
  }
};

// LPOLESTR is LPWSTR on Win32, so strings reuse the generic wide-string wire element for freeing,
// putting and getting.
struct StringElements {
  using Element = LPOLESTR;
  static void Free(Element* element) { WireElement<LPWSTR>::Free(element); }
  template <class List>
  static HRESULT ToWire(CBrokerPeer&, Element* element, List list, unsigned i) {
    return WireElement<LPWSTR>::Put(list, i, *element);
  }
  template <class List>
  static HRESULT FromWire(CBrokerPeer&, List list, unsigned i, Element* element) {
    return WireElement<LPWSTR>::Get(list, i, element);
  }
};

// A CONNECTDATA travels as its cookie plus an optional sink capability; the sink is an IUnknown,
// not the call-back interface.
struct ConnectionElements {
  using Element = CONNECTDATA;
  static void Free(Element* element) {
    if (element->pUnk != nullptr) element->pUnk->Release();
    element->pUnk = nullptr;
  }
  template <class List>
  static HRESULT ToWire(CBrokerPeer& peer, Element* element, List list, unsigned i) {
    // The cookie is written first, so it reaches the caller even when the slot has no sink or the
    // sink's export fails.
    list[i].setCookie(element->dwCookie);
    // A null sink leaves the slot's sink field unset; the proxy side sees this through hasSink and
    // imports nothing.
    if (element->pUnk == nullptr) return S_OK;
    capnp::Capability::Client capability = nullptr;
    // Nulling pUnk before Export hands its reference over and keeps the buffer's destructor from
    // releasing it again.
    const HRESULT hr = peer.Export(AdoptReference(std::exchange(element->pUnk, nullptr)),
                                   IID_IUnknown, &capability);
    if (SUCCEEDED(hr)) list[i].setSink(capability.castAs<broker_wire::Unknown>());
    return hr;
  }
  template <class List>
  static HRESULT FromWire(CBrokerPeer& peer, List list, unsigned i, Element* element) {
    // The cookie is filled before the import, so it is set even if importing the sink fails.
    element->dwCookie = list[i].getCookie();
    // hasSink tells ImportObject whether a sink came at all, so a slot sent with a null sink can
    // come back as a null pUnk.
    return ImportObject(peer, list[i].hasSink(), list[i].getSink(), IID_IUnknown,
                        reinterpret_cast<void**>(&element->pUnk));
  }
};

// The advises of an IDataObject (IEnumSTATDATA): each carries its sink.
struct StatDataElements {
  using Element = STATDATA;
  // Only the sink holds a reference; the FORMATETC is left as it is.
  static void Free(Element* element) {
    if (element->pAdvSink != nullptr) element->pAdvSink->Release();
    element->pAdvSink = nullptr;
  }
  template <class List>
  static HRESULT ToWire(CBrokerPeer& peer, Element* element, List list, unsigned i) {
    // The format, advise flags and connection number are written before the sink, so they travel
    // even when the sink is null or its export fails.
    FormatEtcToWire(element->formatetc, list[i].initFormat());
    list[i].setAdvf(element->advf);
    list[i].setConnection(element->dwConnection);
    // A null sink sends no capability; the proxy side reads that back through hasSink.
    if (element->pAdvSink == nullptr) return S_OK;
    capnp::Capability::Client capability = nullptr;
    // Exported as IAdviseSink, and the wire slot is typed as the matching opcda_wire capability.
    const HRESULT hr = peer.Export(AdoptReference(std::exchange(element->pAdvSink, nullptr)),
                                   IID_IAdviseSink, &capability);
    if (SUCCEEDED(hr)) list[i].setSink(capability.castAs<opcda_wire::AdviseSink>());
    return hr;
  }
  template <class List>
  static HRESULT FromWire(CBrokerPeer& peer, List list, unsigned i, Element* element) {
    // Plain fields are filled first, so only the sink can be missing if the import fails.
    element->formatetc = FormatEtcFromWire(list[i].getFormat());
    element->advf = list[i].getAdvf();
    element->dwConnection = list[i].getConnection();
    return ImportObject(peer, list[i].hasSink(), list[i].getSink(), IID_IAdviseSink,
                        reinterpret_cast<void**>(&element->pAdvSink));
  }
};

// The elements a stub's object fills in: `count` zeroed elements, each released with the buffer
// unless passed on.
template <class Kind>
class CElementBuffer {
 public:
  using Element = typename Kind::Element;
  // Declaring the move members removes the implicit copies, so a buffer cannot be copied and its
  // elements cannot be released twice.
  CElementBuffer() = default;
  CElementBuffer(CElementBuffer&&) noexcept = default;
  CElementBuffer& operator=(CElementBuffer&&) noexcept = default;
  // Every element still held is released here, including those the object filled but that were
  // never passed on, for example after a failed ToWire or beyond the fetched count.
  ~CElementBuffer() {
    for (Element& element : m_Elements) Kind::Free(&element);
  }
  // assign fills count value-initialised elements (null pointers, zero cookies), so Free is
  // harmless on slots the object never wrote; the result of TryAllocate becomes the stub's HRESULT
  // for the call.
  HRESULT Allocate(size_t count) {
    return TryAllocate([&] { m_Elements.assign(count, Element{}); });
  }
  // An empty buffer gives nullptr rather than a pointer into an empty vector; for example a
  // request for 0 elements with wantElements set hands Next a null array.
  Element* Get() { return m_Elements.empty() ? nullptr : m_Elements.data(); }
  // Unchecked index; callers stay below the count the object reported.
  Element& operator[](size_t i) { return m_Elements[i]; }

 private:
  // Owns the elements; moving the buffer moves them, which lets Out be returned from the worker
  // lambda.
  std::vector<Element> m_Elements;
};

// --- Enumerators: IEnumUnknown, IEnumString, IEnumConnectionPoints, IEnumConnections ---

template <class I, class Schema, class Kind>
class CEnumStub final : public CInterfaceStub<I, Schema> {
  using Base = CInterfaceStub<I, Schema>;
  using Server = typename Schema::Server;

 public:
  using Base::Base;

  // Serves IEnumXxx::Next for any element kind: one lambda calls the object and gathers its output
  // in Out, and a second lambda writes that output into the answer and passes each element on with
  // Kind::ToWire.
  kj::Promise<void> next(typename Server::NextContext context) override {
    auto params = context.getParams();
    const ULONG celt = params.getCount();
    const bool wantElements = params.getWantElements();
    // An oversized count is refused before any allocation or call to the object, but only when
    // elements are wanted; a count-only request is passed through whatever its size.
    if (wantElements && celt > kMaxCallerArray) return Answer(context, E_OUTOFMEMORY);
    struct Out {
      HRESULT hr = S_OK;
      CElementBuffer<Kind> elements;
      CWireValue<ULONG> fetched;
      ULONG count = 0;
    };
    // Out is moved from the first lambda to the second, so elements the second lambda does not
    // pass on are released when Out goes away.
    return this->Run(
        context,
        [object = this->Object(), celt, wantElements,
         fetched = CWireValue<ULONG>{params.getWantFetched(), params.getFetched()}]() mutable {
          Out out;
          out.fetched = fetched;
          // If allocation fails, out.hr holds the failure and Next is never called.
          if (wantElements) out.hr = out.elements.Allocate(celt);
          if (SUCCEEDED(out.hr)) {
            out.hr =
                object->Next(celt, wantElements ? out.elements.Get() : nullptr, out.fetched.Ptr());
          }
          // How many elements are passed on comes from the object's result, the requested count
          // and the fetched value; with no elements wanted it is 0, so no list is built.
          out.count = wantElements ? FetchedCount(out.hr, celt, out.fetched) : 0;
          return out;
        },
        [this](typename Schema::NextResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // The fetched value goes back even when hr is a failure, as the proxy writes it out
          // before looking at hr.
          results.setFetched(out.fetched.value);
          // The list is sized to the count actually fetched, not to celt; for example a request
          // for 10 that fetches 3 sends a list of 3.
          if (SUCCEEDED(hr) && out.count != 0) {
            auto list = results.initElements(out.count);
            // The loop stops at the first element whose transfer fails; that HRESULT replaces the
            // object's result, and the remaining elements are freed with the buffer.
            for (ULONG i = 0; i < out.count && SUCCEEDED(hr); ++i) {
              hr = Keep(hr, Kind::ToWire(this->Peer(), &out.elements[i], list, i));
            }
          }
          results.setHr(hr);
        });
  }

  // Skip and Reset carry no data besides the HRESULT, so the object's result is copied straight
  // into the answer.
  kj::Promise<void> skip(typename Server::SkipContext context) override {
    const ULONG celt = context.getParams().getCount();
    return this->Run(
        context, [object = this->Object(), celt] { return object->Skip(celt); },
        [](typename Schema::SkipResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  kj::Promise<void> reset(typename Server::ResetContext context) override {
    return this->Run(
        context, [object = this->Object()] { return object->Reset(); },
        [](typename Schema::ResetResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The clone is only asked for when the caller gave an out pointer; otherwise the object gets
  // nullptr and answers as it would to a local caller.
  kj::Promise<void> clone(typename Server::CloneContext context) override {
    const bool want = context.getParams().getWantEnum();
    struct Out {
      HRESULT hr;
      ComPtr<I> clone;
    };
    return this->Run(
        context,
        [object = this->Object(), want] {
          Out out;
          out.hr = object->Clone(want ? out.clone.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](typename Schema::CloneResults::Builder results, Out& out) {
          // A successful Clone is followed by exporting the new enumerator; if that export fails,
          // its HRESULT is reported instead of the object's.
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = this->Export(std::move(out.clone), IidOf<I>(), [&](auto capability) {
              results.setEnum(capability.template castAs<Schema>());
            });
          }
          results.setHr(hr);
        });
  }
};

// Client side of the enumerators: it turns each call into a request, waits for the answer and
// rebuilds the caller's out values from it.
template <class I, class Schema, class Kind>
class CEnumProxy final : public CInterfaceProxy<I, Schema> {
  using Base = CInterfaceProxy<I, Schema>;
  using Element = typename Kind::Element;

 public:
  using Base::Base;

  HRESULT Next(ULONG celt, Element* rgelt, ULONG* pceltFetched) override {
    return this->Call(
        [&](typename Schema::Client object) {
          auto request = object.nextRequest();
          request.setCount(celt);
          // The flags tell the stub which out pointers exist, so the object is called with nulls
          // in the same places.
          request.setWantElements(rgelt != nullptr);
          request.setWantFetched(pceltFetched != nullptr);
          // The caller's current fetched value travels along with the wish for it.
          request.setFetched(Current(pceltFetched));
          return request;
        },
        [&](typename Schema::NextResults::Reader results) {
          HRESULT hr = results.getHr();
          // The fetched count is written before hr is examined, so it reaches the caller on
          // failure too.
          SetOut(pceltFetched, results.getFetched());
          // Nothing is decoded on a failure, when the caller gave no array, or when the stub sent
          // no list (for example when 0 elements were fetched).
          if (FAILED(hr) || rgelt == nullptr || !results.hasElements()) return hr;
          auto list = results.getElements();
          // More elements than the caller asked for would overrun rgelt; for example celt 2 and a
          // list of 3 is rejected as a server fault before anything is written.
          if (list.size() > celt) return static_cast<HRESULT>(RPC_E_SERVERFAULT);
          unsigned decoded = 0;
          HRESULT read = S_OK;
          // decoded is incremented after the element that failed as well, so it counts every slot
          // FromWire touched; with 3 elements and element 1 failing, decoded ends at 2.
          for (; decoded < list.size() && SUCCEEDED(read); ++decoded) {
            read = Kind::FromWire(this->Manager().Peer(), list, decoded, &rgelt[decoded]);
          }
          // On a failed decode, every touched slot is released, including the failed one, whose
          // Free sees a null or a valid reference.
          if (FAILED(read)) {
            // Nothing fetched after all.
            for (unsigned i = 0; i < decoded; ++i) Kind::Free(&rgelt[i]);
            // The count reported earlier is taken back, so the caller sees 0 elements together
            // with the failure.
            SetOut(pceltFetched, 0);
            return read;
          }
          // On success the stub's own result comes back, which may be a success code other than
          // S_OK.
          return hr;
        });
  }

  // Skip and Reset send no out values and return the remote HRESULT unchanged.
  HRESULT Skip(ULONG celt) override {
    return this->Call(
        [&](typename Schema::Client object) {
          auto request = object.skipRequest();
          request.setCount(celt);
          return request;
        },
        [](typename Schema::SkipResults::Reader results) { return results.getHr(); });
  }

  HRESULT Reset() override {
    return this->Call(
        [](typename Schema::Client object) { return object.resetRequest(); },
        [](typename Schema::ResetResults::Reader results) { return results.getHr(); });
  }

  // ClearOut runs before the call, so the out pointer is cleared up front and stays cleared on any
  // path that does not import an enumerator.
  HRESULT Clone(I** ppenum) override {
    ClearOut(ppenum);
    return this->Call(
        [&](typename Schema::Client object) {
          auto request = object.cloneRequest();
          request.setWantEnum(ppenum != nullptr);
          return request;
        },
        [&](typename Schema::CloneResults::Reader results) {
          // With no out pointer, the stub was told not to ask for a clone, so only the HRESULT
          // matters.
          const HRESULT hr = results.getHr();
          if (FAILED(hr) || ppenum == nullptr) return hr;
          const HRESULT read =
              ImportObject(this->Manager().Peer(), results.hasEnum(), results.getEnum(), IidOf<I>(),
                           reinterpret_cast<void**>(ppenum));
          // A failed import replaces the remote success; otherwise the remote HRESULT is returned
          // as it is.
          return FAILED(read) ? read : hr;
        });
  }
};

using CEnumUnknownStub =
    CEnumStub<IEnumUnknown, EnumUnknown, InterfaceElements<IUnknown, broker_wire::Unknown>>;
using CEnumUnknownProxy =
    CEnumProxy<IEnumUnknown, EnumUnknown, InterfaceElements<IUnknown, broker_wire::Unknown>>;
using CEnumStringStub = CEnumStub<IEnumString, EnumString, StringElements>;
using CEnumStringProxy = CEnumProxy<IEnumString, EnumString, StringElements>;
using CEnumConnectionPointsStub = CEnumStub<IEnumConnectionPoints, EnumConnectionPoints,
                                            InterfaceElements<IConnectionPoint, ConnectionPoint>>;
using CEnumConnectionPointsProxy = CEnumProxy<IEnumConnectionPoints, EnumConnectionPoints,
                                              InterfaceElements<IConnectionPoint, ConnectionPoint>>;
using CEnumConnectionsStub = CEnumStub<IEnumConnections, EnumConnections, ConnectionElements>;
using CEnumConnectionsProxy = CEnumProxy<IEnumConnections, EnumConnections, ConnectionElements>;
using CEnumSTATDATAStub = CEnumStub<IEnumSTATDATA, opcda_wire::EnumSTATDATA, StatDataElements>;
using CEnumSTATDATAProxy = CEnumProxy<IEnumSTATDATA, opcda_wire::EnumSTATDATA, StatDataElements>;

// --- IConnectionPointContainer ---

class CConnectionPointContainerStub final
    : public CInterfaceStub<IConnectionPointContainer, ConnectionPointContainer> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Same shape as Clone: the enumerator is requested only if the caller wants it, then exported on
  // success.
  kj::Promise<void> enumConnectionPoints(EnumConnectionPointsContext context) override {
    const bool want = context.getParams().getWantEnum();
    struct Out {
      HRESULT hr;
      ComPtr<IEnumConnectionPoints> enumerator;
    };
    return Run(
        context,
        [object = Object(), want] {
          Out out;
          out.hr = object->EnumConnectionPoints(want ? out.enumerator.ReleaseAndGetAddressOf()
                                                     : nullptr);
          return out;
        },
        [this](ConnectionPointContainer::EnumConnectionPointsResults::Builder results, Out& out) {
          // If the export fails, its HRESULT goes back in place of the object's result.
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Export(std::move(out.enumerator), IID_IEnumConnectionPoints, [&](auto capability) {
              results.setEnum(capability.template castAs<EnumConnectionPoints>());
            });
          }
          results.setHr(hr);
        });
  }

  // The IID is decoded from the request before Run, so the worker lambda captures a plain value
  // rather than reading the request.
  kj::Promise<void> findConnectionPoint(FindConnectionPointContext context) override {
    auto params = context.getParams();
    const IID iid = GuidFromWire(params.getIid());
    const bool want = params.getWantPoint();
    struct Out {
      HRESULT hr;
      ComPtr<IConnectionPoint> point;
    };
    return Run(
        context,
        [object = Object(), iid, want] {
          Out out;
          out.hr =
              object->FindConnectionPoint(iid, want ? out.point.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](ConnectionPointContainer::FindConnectionPointResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            // The point is exported as IConnectionPoint, and the capability is cast to the
            // matching wire type.
            hr = Export(std::move(out.point), IID_IConnectionPoint, [&](auto capability) {
              results.setPoint(capability.template castAs<ConnectionPoint>());
            });
          }
          results.setHr(hr);
        });
  }
};

// Client side of IConnectionPointContainer; both methods clear their out pointer, forward the want
// flag, and import the returned object only after a successful result.
class CConnectionPointContainerProxy final
    : public CInterfaceProxy<IConnectionPointContainer, ConnectionPointContainer> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    ClearOut(ppEnum);
    return Call(
        [&](ConnectionPointContainer::Client object) {
          auto request = object.enumConnectionPointsRequest();
          request.setWantEnum(ppEnum != nullptr);
          return request;
        },
        [&](ConnectionPointContainer::EnumConnectionPointsResults::Reader results) {
          const HRESULT hr = results.getHr();
          if (FAILED(hr) || ppEnum == nullptr) return hr;
          const HRESULT read =
              ImportObject(Manager().Peer(), results.hasEnum(), results.getEnum(),
                           IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum));
          return FAILED(read) ? read : hr;
        });
  }

  // The requested IID is sent in wire form; the proxy makes no check of its own on it.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    ClearOut(ppCP);
    return Call(
        [&](ConnectionPointContainer::Client object) {
          auto request = object.findConnectionPointRequest();
          GuidToWire(riid, request.initIid());
          request.setWantPoint(ppCP != nullptr);
          return request;
        },
        [&](ConnectionPointContainer::FindConnectionPointResults::Reader results) {
          const HRESULT hr = results.getHr();
          if (FAILED(hr) || ppCP == nullptr) return hr;
          const HRESULT read =
              ImportObject(Manager().Peer(), results.hasPoint(), results.getPoint(),
                           IID_IConnectionPoint, reinterpret_cast<void**>(ppCP));
          // A failed import overrides the remote success, so the caller never gets a success
          // without a point.
          return FAILED(read) ? read : hr;
        });
  }
};

// --- IConnectionPoint ---

class CConnectionPointStub final : public CInterfaceStub<IConnectionPoint, ConnectionPoint> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // iid starts zeroed, so when the caller gave no pointer or the object wrote nothing, a zero GUID
  // goes back.
  kj::Promise<void> getConnectionInterface(GetConnectionInterfaceContext context) override {
    const bool want = context.getParams().getWantIid();
    struct Out {
      HRESULT hr;
      IID iid{};
    };
    return Run(
        context,
        [object = Object(), want] {
          Out out;
          out.hr = object->GetConnectionInterface(want ? &out.iid : nullptr);
          return out;
        },
        [](ConnectionPoint::GetConnectionInterfaceResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // The IID is always written into the answer whatever the HRESULT; the proxy copies it
          // out whenever the caller gave a pointer.
          GuidToWire(out.iid, results.initIid());
        });
  }

  kj::Promise<void> getConnectionPointContainer(
      GetConnectionPointContainerContext context) override {
    // The container is requested only if the caller wants it; on success it is exported as
    // IConnectionPointContainer.
    const bool want = context.getParams().getWantContainer();
    struct Out {
      HRESULT hr;
      ComPtr<IConnectionPointContainer> container;
    };
    return Run(
        context,
        [object = Object(), want] {
          Out out;
          out.hr = object->GetConnectionPointContainer(want ? out.container.ReleaseAndGetAddressOf()
                                                            : nullptr);
          return out;
        },
        [this](ConnectionPoint::GetConnectionPointContainerResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Export(
                std::move(out.container), IID_IConnectionPointContainer, [&](auto capability) {
                  results.setContainer(capability.template castAs<ConnectionPointContainer>());
                });
          }
          results.setHr(hr);
        });
  }

  // The sink is imported before the object runs; if the import fails, the call is answered with
  // that failure and Advise is never called.
  kj::Promise<void> advise(AdviseContext context) override {
    auto params = context.getParams();
    ComPtr<IUnknown> sink;
    const HRESULT hr = Import(params.hasSink(), params.getSink(), &sink);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> cookie;
    };
    return Run(
        context,
        [object = Object(), sink = std::move(sink),
         cookie = CWireValue<DWORD>{params.getWantCookie(), params.getCookie()}]() mutable {
          Out out;
          out.cookie = cookie;
          // The cookie is round-tripped the same way as Next's fetched count: the caller's wish
          // and starting value go in, and the object's value comes back.
          out.hr = object->Advise(sink.Get(), out.cookie.Ptr());
          return out;
        },
        [](ConnectionPoint::AdviseResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setCookie(out.cookie.value);
        });
  }

  // The cookie is copied out of the request before Run, and only the HRESULT comes back.
  kj::Promise<void> unadvise(UnadviseContext context) override {
    const DWORD cookie = context.getParams().getCookie();
    return Run(
        context, [object = Object(), cookie] { return object->Unadvise(cookie); },
        [](ConnectionPoint::UnadviseResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }

  // The enumerator of connections is exported only after a successful call; its elements later
  // travel as ConnectionElements.
  kj::Promise<void> enumConnections(EnumConnectionsContext context) override {
    const bool want = context.getParams().getWantEnum();
    struct Out {
      HRESULT hr;
      ComPtr<IEnumConnections> enumerator;
    };
    return Run(
        context,
        [object = Object(), want] {
          Out out;
          out.hr =
              object->EnumConnections(want ? out.enumerator.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](ConnectionPoint::EnumConnectionsResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Export(std::move(out.enumerator), IID_IEnumConnections, [&](auto capability) {
              results.setEnum(capability.template castAs<EnumConnections>());
            });
          }
          results.setHr(hr);
        });
  }
};

// Client side of IConnectionPoint, mirroring the stub method for method.
class CConnectionPointProxy final : public CInterfaceProxy<IConnectionPoint, ConnectionPoint> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT GetConnectionInterface(IID* pIID) override {
    return Call(
        [&](ConnectionPoint::Client object) {
          auto request = object.getConnectionInterfaceRequest();
          request.setWantIid(pIID != nullptr);
          // Current supplies the value now held in the caller's IID, sent along with the flag
          // saying whether one is wanted.
          GuidToWire(Current(pIID), request.initIid());
          return request;
        },
        [&](ConnectionPoint::GetConnectionInterfaceResults::Reader results) {
          // *pIID is overwritten whenever a pointer was given, before hr is looked at, so on
          // failure the caller gets whatever IID the stub sent back.
          if (pIID != nullptr) *pIID = GuidFromWire(results.getIid());
          return results.getHr();
        });
  }

  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    ClearOut(ppCPC);
    return Call(
        [&](ConnectionPoint::Client object) {
          auto request = object.getConnectionPointContainerRequest();
          request.setWantContainer(ppCPC != nullptr);
          return request;
        },
        [&](ConnectionPoint::GetConnectionPointContainerResults::Reader results) {
          const HRESULT hr = results.getHr();
          if (FAILED(hr) || ppCPC == nullptr) return hr;
          const HRESULT read =
              ImportObject(Manager().Peer(), results.hasContainer(), results.getContainer(),
                           IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
          return FAILED(read) ? read : hr;
        });
  }

  // The sink is exported before the request goes out; the stub imports it again before calling the
  // real connection point.
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    return Call(
        [&](ConnectionPoint::Client object) {
          auto request = object.adviseRequest();
          // The sink goes as the object it is; the connection point asks it for its call-back
          // interface.
          Check(Export(pUnkSink, IID_IUnknown, [&](capnp::Capability::Client capability) {
            request.setSink(capability.castAs<broker_wire::Unknown>());
          }));
          request.setWantCookie(pdwCookie != nullptr);
          // The caller's current cookie value travels along with the wish for one, as Next does
          // with its fetched count.
          request.setCookie(Current(pdwCookie));
          return request;
        },
        [&](ConnectionPoint::AdviseResults::Reader results) {
          // The cookie is written out before the HRESULT is returned, whatever that HRESULT is.
          SetOut(pdwCookie, results.getCookie());
          return results.getHr();
        });
  }

  // Only the cookie goes out and only the HRESULT comes back.
  HRESULT Unadvise(DWORD dwCookie) override {
    return Call(
        [&](ConnectionPoint::Client object) {
          auto request = object.unadviseRequest();
          request.setCookie(dwCookie);
          return request;
        },
        [](ConnectionPoint::UnadviseResults::Reader results) { return results.getHr(); });
  }

  // Cleared first so the caller's pointer holds no stale value if the call or the import fails.
  HRESULT EnumConnections(IEnumConnections** ppEnum) override {
    ClearOut(ppEnum);
    return Call(
        [&](ConnectionPoint::Client object) {
          auto request = object.enumConnectionsRequest();
          request.setWantEnum(ppEnum != nullptr);
          return request;
        },
        [&](ConnectionPoint::EnumConnectionsResults::Reader results) {
          const HRESULT hr = results.getHr();
          if (FAILED(hr) || ppEnum == nullptr) return hr;
          const HRESULT read = ImportObject(Manager().Peer(), results.hasEnum(), results.getEnum(),
                                            IID_IEnumConnections, reinterpret_cast<void**>(ppEnum));
          // A failed import wins over the remote success; otherwise the remote HRESULT is kept.
          return FAILED(read) ? read : hr;
        });
  }
};

}  // namespace

// Registers each stub with its matching proxy under the interface name, so both sides of the
// broker can marshal these companion interfaces.
void RegisterCommonInterfaces() {
  RegisterBrokerInterface<CEnumUnknownStub, CEnumUnknownProxy>("IEnumUnknown");
  RegisterBrokerInterface<CEnumStringStub, CEnumStringProxy>("IEnumString");
  RegisterBrokerInterface<CEnumConnectionPointsStub, CEnumConnectionPointsProxy>(
      "IEnumConnectionPoints");
  RegisterBrokerInterface<CEnumConnectionsStub, CEnumConnectionsProxy>("IEnumConnections");
  // IEnumSTATDATA uses the same enumerator templates, with advise entries as its element kind.
  RegisterBrokerInterface<CEnumSTATDATAStub, CEnumSTATDATAProxy>("IEnumSTATDATA");
  RegisterBrokerInterface<CConnectionPointContainerStub, CConnectionPointContainerProxy>(
      "IConnectionPointContainer");
  RegisterBrokerInterface<CConnectionPointStub, CConnectionPointProxy>("IConnectionPoint");
}

}  // namespace opcdabroker
