// Stubs and proxies of the event server's interfaces (IOPCEventServer, IOPCEventServer2) and of
// its area browser (IOPCEventAreaBrowser).
#include <utility>

#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "runtimelib/opcaebrokermarshal.h"

namespace opcdabroker {

namespace {

using opcae_wire::OPCEventAreaBrowser;
using opcae_wire::OPCEventServer;
using opcae_wire::OPCEventServer2;

// A record a callee hands out through T** (task memory holding task memory), freed with the
// holder.
template <class T, void (*FreeMembers)(T*)>
class CHeldRecord {
 public:
  // Starts empty; Receive or Allocate gives it a record.
  CHeldRecord() = default;
  // Moving leaves the source empty, so only one holder ever frees the record.
  CHeldRecord(CHeldRecord&& other) noexcept : m_Record(std::exchange(other.m_Record, nullptr)) {}
  // Swapping hands the target's old record to the source, which frees it when the source is reset
  // or destroyed.
  CHeldRecord& operator=(CHeldRecord&& other) noexcept {
    std::swap(m_Record, other.m_Record);
    return *this;
  }
  CHeldRecord(const CHeldRecord&) = delete;
  CHeldRecord& operator=(const CHeldRecord&) = delete;
  ~CHeldRecord() { Reset(); }

  // Returns the slot a callee writes its T* into, or nullptr when the remote caller asked for
  // nothing, so the callee sees a NULL out-pointer exactly where the caller passed one. Any record
  // held before is freed first.
  T** Receive(bool given) {
    Reset();
    return given ? &m_Record : nullptr;
  }
  T* Get() const { return m_Record; }
  // Zero-fills a fresh task-memory record so that, if filling it fails partway, Reset runs
  // FreeMembers over a record whose unread pointers are NULL and unread counts zero. When
  // CoTaskMemAlloc fails it returns E_OUTOFMEMORY and holds nothing.
  HRESULT Allocate() {
    Reset();
    m_Record = static_cast<T*>(CoTaskMemAlloc(sizeof(T)));
    if (m_Record == nullptr) return E_OUTOFMEMORY;
    std::memset(static_cast<void*>(m_Record), 0, sizeof(T));
    return S_OK;
  }
  // Gives up ownership; whoever takes the pointer must then free both the members and the block.
  T* Detach() { return std::exchange(m_Record, nullptr); }

 private:
  // The members are freed before the block because the block holds the pointers to them.
  void Reset() {
    if (m_Record == nullptr) return;
    FreeMembers(m_Record);
    CoTaskMemFree(std::exchange(m_Record, nullptr));
  }
  T* m_Record = nullptr;
};

using CHeldStatus = CHeldRecord<OPCEVENTSERVERSTATUS, FreeEventServerStatus>;
using CHeldConditionState = CHeldRecord<OPCCONDITIONSTATE, FreeConditionStateMembers>;

// A string out-parameter of an answer: the caller's *out, when the call succeeded and the caller
// gave the pointer.
HRESULT ReadString(HRESULT hr, broker_wire::BStr::Reader in, LPWSTR* out) {
  // Nothing is read when the call failed or the caller passed no out-pointer. After a successful
  // read the call's own code (S_FALSE, for instance) is returned unchanged; only a failed read
  // replaces it.
  if (FAILED(hr) || out == nullptr) return hr;
  const HRESULT read = WStrFromWire(in, out);
  return FAILED(read) ? read : hr;
}

// A received list as the array the caller's out-pointer takes (nothing when it gave none).
template <class T, class Reader>
HRESULT ReadInto(T** out, bool present, Reader list, size_t count, CWireArray<T>* array) {
  // A NULL out-pointer means the caller did not want this array, so the list is skipped and counts
  // as read.
  if (out == nullptr) return S_OK;
  return GetArray(present, list, count, array);
}

// The answer of a query handing out a count and a list of names.
struct NamesOut {
  // Run's first step fills these fields; the second step puts them into the results.
  HRESULT hr = S_OK;
  // In/out: starts from the caller's value and holds whatever count the server leaves, which also
  // sizes names.
  CWireValue<DWORD> count;
  CWireArray<LPWSTR> names;
};

// The count goes back even when the call failed; the names go only while hr succeeds, and a failed
// PutArray is folded into hr through Keep before hr is sent.
template <class Builder>
void PutNames(Builder results, NamesOut& out) {
  HRESULT hr = out.hr;
  results.setCount(out.count.value);
  if (SUCCEEDED(hr))
    hr = Keep(hr, PutArray(out.names, [&](unsigned n) { return results.initNames(n); }));
  results.setHr(hr);
}

template <class Reader>
HRESULT ReadNames(const Reader& results, DWORD* pdwCount, LPWSTR** ppNames) {
  // The count reaches *pdwCount before hr is checked, so the caller sees it even for a failed
  // call; the names list is read with that same count.
  const HRESULT hr = results.getHr();
  const DWORD count = results.getCount();
  SetOut(pdwCount, count);
  if (FAILED(hr)) return hr;
  CWireArray<LPWSTR> names;
  const HRESULT read = ReadInto(ppNames, results.hasNames(), results.getNames(), count, &names);
  if (FAILED(read)) return read;
  // Delivered only after the read succeeded, so a failed read leaves *ppNames as the proxy cleared
  // it.
  Deliver(ppNames, &names);
  return hr;
}

// The answer of a per-name call whose only out-array is its errors.
struct ErrorsOut {
  HRESULT hr = S_OK;
  // Sized on the stub side by SetCount with the request's count.
  CWireArray<HRESULT> errors;
};

// Like PutNames without a count: the errors go only while hr succeeds.
template <class Builder>
void PutErrors(Builder results, ErrorsOut& out) {
  HRESULT hr = out.hr;
  if (SUCCEEDED(hr))
    hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
  results.setHr(hr);
}

// The count is the caller's own request count, since no count comes back in the answer; for
// example, acknowledging 4 conditions reads 4 error codes.
template <class Reader>
HRESULT ReadErrors(const Reader& results, DWORD count, HRESULT** ppErrors) {
  const HRESULT hr = results.getHr();
  if (FAILED(hr) || ppErrors == nullptr) return hr;
  CWireArray<HRESULT> errors;
  const HRESULT read = GetArray(results.hasErrors(), results.getErrors(), count, &errors);
  if (FAILED(read)) return read;
  Deliver(ppErrors, &errors);
  return hr;
}

// --- IOPCEventServer, IOPCEventServer2 ---

// The methods of IOPCEventServer, served for it and for IOPCEventServer2, which extends it.
template <class I, class Schema>
class CEventServerStubBase : public CInterfaceStub<I, Schema> {
  using Server = OPCEventServer::Server;

 public:
  using CInterfaceStub<I, Schema>::CInterfaceStub;

  // The want flag gives the server a NULL out-pointer when the client passed NULL. The CHeldStatus
  // in Out owns the record the server hands out and frees it, strings included, when Out is
  // destroyed.
  kj::Promise<void> getStatus(typename Server::GetStatusContext context) override {
    struct Out {
      HRESULT hr;
      CHeldStatus status;
    };
    return this->Run(
        context,
        [object = this->Object(), want = context.getParams().getWantStatus()] {
          Out out;
          out.hr = object->GetStatus(out.status.Receive(want));
          return out;
        },
        [](OPCEventServer::GetStatusResults::Builder results, Out& out) {
          results.setHr(out.hr);
          // A status is written only when the call succeeded and the server filled the
          // out-pointer; otherwise the results carry none, and the proxy returns hr with its
          // pointer left NULL.
          if (SUCCEEDED(out.hr) && out.status.Get() != nullptr) {
            EventServerStatusToWire(*out.status.Get(), results.initStatus());
          }
        });
  }

  // The requested interface is checked before the server is called: when the client wants an
  // object whose interface cannot cross the broker, the answer is E_NOINTERFACE and no
  // subscription is created. When the client asks for no object, the iid is not checked.
  kj::Promise<void> createEventSubscription(
      typename Server::CreateEventSubscriptionContext context) override {
    auto p = context.getParams();
    const IID iid = GuidFromWire(p.getIid());
    const bool want = p.getWantObject();
    if (want && !CanCross(iid)) return Answer(context, E_NOINTERFACE);
    struct Out {
      HRESULT hr = S_OK;
      ComPtr<IUnknown> object;
      CWireValue<DWORD> bufferTime;
      CWireValue<DWORD> maxSize;
    };
    return this->Run(
        context,
        [object = this->Object(), active = p.getActive(), bufferTime = p.getBufferTime(),
         maxSize = p.getMaxSize(), client = p.getClientSubscription(), iid, want,
         revisedTime = CWireValue<DWORD>{p.getWantRevisedBufferTime(), p.getRevisedBufferTime()},
         revisedSize = CWireValue<DWORD>{p.getWantRevisedMaxSize(), p.getRevisedMaxSize()}] {
          Out out;
          // The revised values start from what the client sent, want flags included, so the server
          // gets NULL out-pointers exactly where the client passed NULL, and in/out values as the
          // client had them.
          out.bufferTime = revisedTime;
          out.maxSize = revisedSize;
          out.hr = object->CreateEventSubscription(
              active, bufferTime, maxSize, client, iid,
              want ? out.object.ReleaseAndGetAddressOf() : nullptr, out.bufferTime.Ptr(),
              out.maxSize.Ptr());
          return out;
        },
        [this, iid](OPCEventServer::CreateEventSubscriptionResults::Builder results, Out& out) {
          // The revised values go back even when the call failed; the proxy copies them to the
          // caller's pointers before it looks at hr.
          results.setRevisedBufferTime(out.bufferTime.value);
          results.setRevisedMaxSize(out.maxSize.value);
          // ExportResult receives the call's hr and the object, sets the capability through the
          // callback, and returns the hr sent to the client.
          results.setHr(ExportResult(this->Peer(), out.hr, std::move(out.object), iid,
                                     [&](capnp::Capability::Client capability) {
                                       results.setObject(capability.castAs<broker_wire::Unknown>());
                                     }));
        });
  }

  kj::Promise<void> queryAvailableFilters(
      typename Server::QueryAvailableFiltersContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> mask;
    };
    return this->Run(
        context,
        [object = this->Object(), mask = CWireValue<DWORD>{p.getWantMask(), p.getMask()}] {
          // The mask is in/out: it starts from the client's value, and the server's value, changed
          // or not, goes back.
          Out out{S_OK, mask};
          out.hr = object->QueryAvailableFilters(out.mask.Ptr());
          return out;
        },
        [](OPCEventServer::QueryAvailableFiltersResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setMask(out.mask.value);
        });
  }

  kj::Promise<void> queryEventCategories(
      typename Server::QueryEventCategoriesContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      CWireValue<DWORD> count;
      CWireArray<DWORD> categories;
      CWireArray<LPWSTR> descriptions;
    };
    return this->Run(
        context,
        [object = this->Object(), type = p.getEventType(),
         count = CWireValue<DWORD>{p.getWantCount(), p.getCount()},
         wantCategories = p.getWantCategories(), wantDescriptions = p.getWantDescriptions()] {
          Out out;
          // The count starts from the client's *pdwCount, so the server sees the in/out value it
          // would see in-process.
          out.count = count;
          out.hr = object->QueryEventCategories(type, out.count.Ptr(),
                                                out.categories.Receive(wantCategories),
                                                out.descriptions.Receive(wantDescriptions));
          // SetCount after the call gives each array the count the server returned, so PutArray
          // writes exactly that many elements; a returned count of 3 puts 3 categories and 3
          // descriptions.
          out.categories.SetCount(out.count.value);
          out.descriptions.SetCount(out.count.value);
          return out;
        },
        [](OPCEventServer::QueryEventCategoriesResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          results.setCount(out.count.value);
          // Arrays are put in order and the first failure stops the rest; the count goes back
          // regardless.
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.categories,
                                   [&](unsigned n) { return results.initCategories(n); }));
          }
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.descriptions,
                                   [&](unsigned n) { return results.initDescriptions(n); }));
          }
          results.setHr(hr);
        });
  }

  kj::Promise<void> queryConditionNames(
      typename Server::QueryConditionNamesContext context) override {
    auto p = context.getParams();
    return this->Run(
        context,
        [object = this->Object(), category = p.getEventCategory(),
         count = CWireValue<DWORD>{p.getWantCount(), p.getCount()}, want = p.getWantNames()] {
          NamesOut out;
          out.count = count;
          // Receive(want) passes the server NULL when the client asked for no names.
          out.hr = object->QueryConditionNames(category, out.count.Ptr(), out.names.Receive(want));
          out.names.SetCount(out.count.value);
          return out;
        },
        [](OPCEventServer::QueryConditionNamesResults::Builder results, NamesOut& out) {
          PutNames(results, out);
        });
  }

  kj::Promise<void> querySubConditionNames(
      typename Server::QuerySubConditionNamesContext context) override {
    auto p = context.getParams();
    CWireString name;
    // A condition name that cannot be read is answered with that error at once, without calling
    // the server.
    const HRESULT hr = name.Read(p.getConditionName());
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), name = std::move(name),
         count = CWireValue<DWORD>{p.getWantCount(), p.getCount()}, want = p.getWantNames()] {
          NamesOut out;
          out.count = count;
          out.hr =
              object->QuerySubConditionNames(name.Get(), out.count.Ptr(), out.names.Receive(want));
          out.names.SetCount(out.count.value);
          return out;
        },
        [](OPCEventServer::QuerySubConditionNamesResults::Builder results, NamesOut& out) {
          PutNames(results, out);
        });
  }

  kj::Promise<void> querySourceConditions(
      typename Server::QuerySourceConditionsContext context) override {
    auto p = context.getParams();
    CWireString source;
    // An unreadable source string is answered directly with its error; the server is not called.
    const HRESULT hr = source.Read(p.getSource());
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), source = std::move(source),
         count = CWireValue<DWORD>{p.getWantCount(), p.getCount()}, want = p.getWantNames()] {
          NamesOut out;
          out.count = count;
          out.hr =
              object->QuerySourceConditions(source.Get(), out.count.Ptr(), out.names.Receive(want));
          out.names.SetCount(out.count.value);
          return out;
        },
        [](OPCEventServer::QuerySourceConditionsResults::Builder results, NamesOut& out) {
          PutNames(results, out);
        });
  }

  kj::Promise<void> queryEventAttributes(
      typename Server::QueryEventAttributesContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      CWireValue<DWORD> count;
      CWireArray<DWORD> ids;
      CWireArray<LPWSTR> descriptions;
      CWireArray<VARTYPE> types;
    };
    return this->Run(
        context,
        [object = this->Object(), category = p.getEventCategory(),
         count = CWireValue<DWORD>{p.getWantCount(), p.getCount()}, wantIds = p.getWantIds(),
         wantDescriptions = p.getWantDescriptions(), wantTypes = p.getWantTypes()] {
          Out out;
          out.count = count;
          out.hr = object->QueryEventAttributes(
              category, out.count.Ptr(), out.ids.Receive(wantIds),
              out.descriptions.Receive(wantDescriptions), out.types.Receive(wantTypes));
          out.ids.SetCount(out.count.value);
          out.descriptions.SetCount(out.count.value);
          out.types.SetCount(out.count.value);
          return out;
        },
        [](OPCEventServer::QueryEventAttributesResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          results.setCount(out.count.value);
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.ids, [&](unsigned n) { return results.initIds(n); }));
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.descriptions,
                                   [&](unsigned n) { return results.initDescriptions(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.types, [&](unsigned n) { return results.initTypes(n); }));
          results.setHr(hr);
        });
  }

  kj::Promise<void> translateToItemIDs(
      typename Server::TranslateToItemIDsContext context) override {
    auto p = context.getParams();
    const DWORD count = p.getCount();
    CWireString source, condition, subcondition;
    CWireArray<DWORD> ids;
    // Every input is read before the server is called, and the first failure is answered directly.
    // The attribute ID list is read with the request's count, so a count of 2 expects two IDs.
    HRESULT hr = source.Read(p.getSource());
    if (SUCCEEDED(hr)) hr = condition.Read(p.getConditionName());
    if (SUCCEEDED(hr)) hr = subcondition.Read(p.getSubconditionName());
    if (SUCCEEDED(hr)) hr = GetArray(p.hasAttrIds(), p.getAttrIds(), count, &ids);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr = S_OK;
      CWireArray<LPWSTR> itemIDs;
      CWireArray<LPWSTR> nodeNames;
      CWireArray<CLSID> clsids;
    };
    return this->Run(
        context,
        [object = this->Object(), source = std::move(source), category = p.getEventCategory(),
         condition = std::move(condition), subcondition = std::move(subcondition), count,
         ids = std::move(ids), wantItemIDs = p.getWantItemIDs(),
         wantNodeNames = p.getWantNodeNames(), wantClsids = p.getWantClsids()] {
          Out out;
          out.hr = object->TranslateToItemIDs(source.Get(), category, condition.Get(),
                                              subcondition.Get(), count, ids.Get(),
                                              out.itemIDs.Receive(wantItemIDs),
                                              out.nodeNames.Receive(wantNodeNames),
                                              out.clsids.Receive(wantClsids));
          // The three out arrays are sized by the request's count, not by anything the server
          // returns, matching the proxy, which reads them with its own dwCount.
          out.itemIDs.SetCount(count);
          out.nodeNames.SetCount(count);
          out.clsids.SetCount(count);
          return out;
        },
        [](OPCEventServer::TranslateToItemIDsResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Keep(hr,
                      PutArray(out.itemIDs, [&](unsigned n) { return results.initItemIDs(n); }));
          }
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.nodeNames,
                                   [&](unsigned n) { return results.initNodeNames(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.clsids, [&](unsigned n) { return results.initClsids(n); }));
          results.setHr(hr);
        });
  }

  kj::Promise<void> getConditionState(typename Server::GetConditionStateContext context) override {
    auto p = context.getParams();
    // Sizes both the attribute ID list read here and the attribute arrays the state carries back.
    const DWORD count = p.getNumEventAttrs();
    CWireString source, condition;
    CWireArray<DWORD> ids;
    HRESULT hr = source.Read(p.getSource());
    if (SUCCEEDED(hr)) hr = condition.Read(p.getConditionName());
    if (SUCCEEDED(hr)) hr = GetArray(p.hasAttributeIds(), p.getAttributeIds(), count, &ids);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CHeldConditionState state;
    };
    return this->Run(
        context,
        [object = this->Object(), source = std::move(source), condition = std::move(condition),
         count, ids = std::move(ids), want = p.getWantState()] {
          Out out;
          // The returned state is held by CHeldConditionState, which frees it with
          // FreeConditionStateMembers once the results are built.
          out.hr = object->GetConditionState(source.Get(), condition.Get(), count, ids.Get(),
                                             out.state.Receive(want));
          return out;
        },
        [](OPCEventServer::GetConditionStateResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // ConditionStateToWire's failure is folded into hr through Keep, so a state that cannot
          // be written turns the answer into a failure.
          if (SUCCEEDED(hr) && out.state.Get() != nullptr) {
            hr = Keep(hr, ConditionStateToWire(*out.state.Get(), results.initState()));
          }
          results.setHr(hr);
        });
  }

  kj::Promise<void> enableConditionByArea(
      typename Server::EnableConditionByAreaContext context) override {
    auto p = context.getParams();
    // The four Enable and Disable calls share ByNames; they differ only in the list field and the
    // method pointer.
    return ByNames(context, p.getCount(), p.hasAreas(), p.getAreas(), &I::EnableConditionByArea);
  }
  kj::Promise<void> enableConditionBySource(
      typename Server::EnableConditionBySourceContext context) override {
    auto p = context.getParams();
    return ByNames(context, p.getCount(), p.hasSources(), p.getSources(),
                   &I::EnableConditionBySource);
  }
  kj::Promise<void> disableConditionByArea(
      typename Server::DisableConditionByAreaContext context) override {
    auto p = context.getParams();
    return ByNames(context, p.getCount(), p.hasAreas(), p.getAreas(), &I::DisableConditionByArea);
  }
  kj::Promise<void> disableConditionBySource(
      typename Server::DisableConditionBySourceContext context) override {
    auto p = context.getParams();
    return ByNames(context, p.getCount(), p.hasSources(), p.getSources(),
                   &I::DisableConditionBySource);
  }

  kj::Promise<void> ackCondition(typename Server::AckConditionContext context) override {
    auto p = context.getParams();
    // Sizes all four parallel lists: sources, condition names, active times and cookies each have
    // count elements.
    const DWORD count = p.getCount();
    CWireString actor, comment;
    CWireArray<LPWSTR> sources, conditions;
    CWireArray<FILETIME> times;
    CWireArray<DWORD> cookies;
    // All inputs are read before the server is called; the first that fails is answered at once.
    HRESULT hr = actor.Read(p.getAcknowledgerID());
    if (SUCCEEDED(hr)) hr = comment.Read(p.getComment());
    if (SUCCEEDED(hr)) hr = GetArray(p.hasSources(), p.getSources(), count, &sources);
    if (SUCCEEDED(hr))
      hr = GetArray(p.hasConditionNames(), p.getConditionNames(), count, &conditions);
    if (SUCCEEDED(hr)) hr = GetArray(p.hasActiveTimes(), p.getActiveTimes(), count, &times);
    if (SUCCEEDED(hr)) hr = GetArray(p.hasCookies(), p.getCookies(), count, &cookies);
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), count, actor = std::move(actor), comment = std::move(comment),
         sources = std::move(sources), conditions = std::move(conditions),
         times = std::move(times), cookies = std::move(cookies), want = p.getWantErrors()] {
          ErrorsOut out;
          out.hr = object->AckCondition(count, actor.Get(), comment.Get(), sources.Get(),
                                        conditions.Get(), times.Get(), cookies.Get(),
                                        out.errors.Receive(want));
          // Errors are sized by the request's count, as the proxy reads them with dwCount.
          out.errors.SetCount(count);
          return out;
        },
        [](OPCEventServer::AckConditionResults::Builder results, ErrorsOut& out) {
          PutErrors(results, out);
        });
  }

  kj::Promise<void> createAreaBrowser(typename Server::CreateAreaBrowserContext context) override {
    auto p = context.getParams();
    const IID iid = GuidFromWire(p.getIid());
    const bool want = p.getWantObject();
    // Same interface check as createEventSubscription: no area browser is created when the client
    // wants one that cannot cross.
    if (want && !CanCross(iid)) return Answer(context, E_NOINTERFACE);
    struct Out {
      HRESULT hr;
      ComPtr<IUnknown> object;
    };
    return this->Run(
        context,
        [object = this->Object(), iid, want] {
          Out out;
          out.hr =
              object->CreateAreaBrowser(iid, want ? out.object.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this, iid](OPCEventServer::CreateAreaBrowserResults::Builder results, Out& out) {
          // The browser goes back through ExportResult, which sets the object through the callback
          // and returns the hr the client sees.
          results.setHr(ExportResult(this->Peer(), out.hr, std::move(out.object), iid,
                                     [&](capnp::Capability::Client capability) {
                                       results.setObject(capability.castAs<broker_wire::Unknown>());
                                     }));
        });
  }

 protected:
  // A call taking a list of areas or sources (EnableConditionByArea, ...).
  template <class Context, class List>
  kj::Promise<void> ByNames(Context& context, DWORD count, bool present, List list,
                            HRESULT (I::*method)(DWORD, LPWSTR*)) {
    // The names are read before Run; an unreadable list is answered with its error and the server
    // is not called.
    CWireArray<LPWSTR> names;
    const HRESULT hr = GetArray(present, list, count, &names);
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), count, names = std::move(names), method] {
          // The call's HRESULT is Run's whole Out, so the results carry only hr.
          return (object.Get()->*method)(count, names.Get());
        },
        [](auto results, HRESULT& hr) { results.setHr(hr); });
  }
};

// Client side of IOPCEventServer, also the base of IOPCEventServer2's proxy. Each method clears
// its out-pointers, builds a request whose want flags mirror which pointers the caller passed, and
// reads the answer back into task memory the caller then owns.
template <class I, class Schema>
class CEventServerProxyBase : public CInterfaceProxy<I, Schema> {
  using Client = typename Schema::Client;

 public:
  using CInterfaceProxy<I, Schema>::CInterfaceProxy;

  HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) override {
    // Cleared before the call, so every failure path leaves the caller's pointer as cleared.
    ClearOut(ppEventServerStatus);
    return this->Call(
        [&](Client object) {
          auto request = object.getStatusRequest();
          request.setWantStatus(ppEventServerStatus != nullptr);
          return request;
        },
        [&](OPCEventServer::GetStatusResults::Reader results) {
          const HRESULT hr = results.getHr();
          // With no status to read, the call's hr comes back and nothing is allocated.
          if (FAILED(hr) || ppEventServerStatus == nullptr || !results.hasStatus()) return hr;
          CHeldStatus status;
          // Allocate zero-fills the record; if EventServerStatusFromWire fails, status frees the
          // partial record as it leaves scope, and only full success detaches it to the caller.
          HRESULT read = status.Allocate();
          if (SUCCEEDED(read)) read = EventServerStatusFromWire(results.getStatus(), status.Get());
          if (FAILED(read)) return read;
          *ppEventServerStatus = status.Detach();
          return hr;
        });
  }

  HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                  OPCHANDLE hClientSubscription, REFIID riid, LPUNKNOWN* ppUnk,
                                  DWORD* pdwRevisedBufferTime,
                                  DWORD* pdwRevisedMaxSize) override {
    ClearOut(ppUnk);
    return this->Call(
        [&](Client object) {
          auto request = object.createEventSubscriptionRequest();
          request.setActive(bActive);
          request.setBufferTime(dwBufferTime);
          request.setMaxSize(dwMaxSize);
          request.setClientSubscription(hClientSubscription);
          GuidToWire(riid, request.initIid());
          request.setWantObject(ppUnk != nullptr);
          request.setWantRevisedBufferTime(pdwRevisedBufferTime != nullptr);
          // Current supplies the in/out value sent with the request, so the server sees the
          // caller's starting value.
          request.setRevisedBufferTime(Current(pdwRevisedBufferTime));
          request.setWantRevisedMaxSize(pdwRevisedMaxSize != nullptr);
          request.setRevisedMaxSize(Current(pdwRevisedMaxSize));
          return request;
        },
        [&](OPCEventServer::CreateEventSubscriptionResults::Reader results) {
          // The revised values are set before hr is examined, matching the stub, which sends them
          // whatever the outcome.
          SetOut(pdwRevisedBufferTime, results.getRevisedBufferTime());
          SetOut(pdwRevisedMaxSize, results.getRevisedMaxSize());
          return ReadObject(this->Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }

  // pdwFilterMask is an in/out DWORD, not an allocated array, so there is nothing to clear; SetOut
  // writes whatever mask came back.
  HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) override {
    return this->Call(
        [&](Client object) {
          auto request = object.queryAvailableFiltersRequest();
          request.setWantMask(pdwFilterMask != nullptr);
          request.setMask(Current(pdwFilterMask));
          return request;
        },
        [&](OPCEventServer::QueryAvailableFiltersResults::Reader results) {
          SetOut(pdwFilterMask, results.getMask());
          return results.getHr();
        });
  }

  HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                               LPWSTR** ppszEventCategoryDescs) override {
    ClearOut(ppdwEventCategories);
    ClearOut(ppszEventCategoryDescs);
    return this->Call(
        [&](Client object) {
          auto request = object.queryEventCategoriesRequest();
          request.setEventType(dwEventType);
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantCategories(ppdwEventCategories != nullptr);
          request.setWantDescriptions(ppszEventCategoryDescs != nullptr);
          return request;
        },
        [&](OPCEventServer::QueryEventCategoriesResults::Reader results) {
          const HRESULT hr = results.getHr();
          const DWORD count = results.getCount();
          // The count reaches the caller before hr is checked, so a failed call still reports it.
          SetOut(pdwCount, count);
          if (FAILED(hr)) return hr;
          CWireArray<DWORD> categories;
          CWireArray<LPWSTR> descriptions;
          // Each requested array is read with the returned count; the first failed read ends the
          // method before anything is delivered.
          HRESULT read = ReadInto(ppdwEventCategories, results.hasCategories(),
                                  results.getCategories(), count, &categories);
          if (SUCCEEDED(read)) {
            read = ReadInto(ppszEventCategoryDescs, results.hasDescriptions(),
                            results.getDescriptions(), count, &descriptions);
          }
          if (FAILED(read)) return read;
          // Delivery waits until every requested array was read, so the caller never holds some
          // arrays and not others.
          Deliver(ppdwEventCategories, &categories);
          Deliver(ppszEventCategoryDescs, &descriptions);
          return hr;
        });
  }

  HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                              LPWSTR** ppszConditionNames) override {
    ClearOut(ppszConditionNames);
    return this->Call(
        [&](Client object) {
          auto request = object.queryConditionNamesRequest();
          request.setEventCategory(dwEventCategory);
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantNames(ppszConditionNames != nullptr);
          return request;
        },
        [&](OPCEventServer::QueryConditionNamesResults::Reader results) {
          // ReadNames sets the count, then delivers the names only when the call and the read both
          // succeeded.
          return ReadNames(results, pdwCount, ppszConditionNames);
        });
  }

  HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                 LPWSTR** ppszSubConditionNames) override {
    ClearOut(ppszSubConditionNames);
    return this->Call(
        [&](Client object) {
          auto request = object.querySubConditionNamesRequest();
          WStrToWire(szConditionName, request.initConditionName());
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantNames(ppszSubConditionNames != nullptr);
          return request;
        },
        [&](OPCEventServer::QuerySubConditionNamesResults::Reader results) {
          return ReadNames(results, pdwCount, ppszSubConditionNames);
        });
  }

  HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                LPWSTR** ppszConditionNames) override {
    ClearOut(ppszConditionNames);
    return this->Call(
        [&](Client object) {
          auto request = object.querySourceConditionsRequest();
          WStrToWire(szSource, request.initSource());
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantNames(ppszConditionNames != nullptr);
          return request;
        },
        [&](OPCEventServer::QuerySourceConditionsResults::Reader results) {
          return ReadNames(results, pdwCount, ppszConditionNames);
        });
  }

  HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                               LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes) override {
    ClearOut(ppdwAttrIDs);
    ClearOut(ppszAttrDescs);
    ClearOut(ppvtAttrTypes);
    return this->Call(
        [&](Client object) {
          auto request = object.queryEventAttributesRequest();
          request.setEventCategory(dwEventCategory);
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantIds(ppdwAttrIDs != nullptr);
          request.setWantDescriptions(ppszAttrDescs != nullptr);
          request.setWantTypes(ppvtAttrTypes != nullptr);
          return request;
        },
        [&](OPCEventServer::QueryEventAttributesResults::Reader results) {
          const HRESULT hr = results.getHr();
          const DWORD count = results.getCount();
          // Same order as QueryEventCategories: count first, then three reads, then delivery only
          // when all three succeeded.
          SetOut(pdwCount, count);
          if (FAILED(hr)) return hr;
          CWireArray<DWORD> ids;
          CWireArray<LPWSTR> descriptions;
          CWireArray<VARTYPE> types;
          HRESULT read = ReadInto(ppdwAttrIDs, results.hasIds(), results.getIds(), count, &ids);
          if (SUCCEEDED(read)) {
            read = ReadInto(ppszAttrDescs, results.hasDescriptions(), results.getDescriptions(),
                            count, &descriptions);
          }
          if (SUCCEEDED(read))
            read = ReadInto(ppvtAttrTypes, results.hasTypes(), results.getTypes(), count, &types);
          if (FAILED(read)) return read;
          Deliver(ppdwAttrIDs, &ids);
          Deliver(ppszAttrDescs, &descriptions);
          Deliver(ppvtAttrTypes, &types);
          return hr;
        });
  }

  HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                             LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                             LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                             CLSID** ppCLSIDs) override {
    ClearOut(ppszAttrItemIDs);
    ClearOut(ppszNodeNames);
    ClearOut(ppCLSIDs);
    return this->Call(
        [&](Client object) {
          auto request = object.translateToItemIDsRequest();
          WStrToWire(szSource, request.initSource());
          request.setEventCategory(dwEventCategory);
          WStrToWire(szConditionName, request.initConditionName());
          WStrToWire(szSubconditionName, request.initSubconditionName());
          request.setCount(dwCount);
          // The attribute IDs go as a list of dwCount elements; a failed PutArray goes through
          // Check.
          this->Check(PutArray(pdwAssocAttrIDs, dwCount,
                               [&](unsigned n) { return request.initAttrIds(n); }));
          request.setWantItemIDs(ppszAttrItemIDs != nullptr);
          request.setWantNodeNames(ppszNodeNames != nullptr);
          request.setWantClsids(ppCLSIDs != nullptr);
          return request;
        },
        [&](OPCEventServer::TranslateToItemIDsResults::Reader results) {
          const HRESULT hr = results.getHr();
          // No count comes back here, so hr is checked first and the reads use the caller's
          // dwCount.
          if (FAILED(hr)) return hr;
          CWireArray<LPWSTR> itemIDs, nodeNames;
          CWireArray<CLSID> clsids;
          HRESULT read = ReadInto(ppszAttrItemIDs, results.hasItemIDs(), results.getItemIDs(),
                                  dwCount, &itemIDs);
          if (SUCCEEDED(read)) {
            read = ReadInto(ppszNodeNames, results.hasNodeNames(), results.getNodeNames(), dwCount,
                            &nodeNames);
          }
          if (SUCCEEDED(read)) {
            read = ReadInto(ppCLSIDs, results.hasClsids(), results.getClsids(), dwCount, &clsids);
          }
          // A failed read returns before any delivery; the arrays already read stay in their
          // CWireArrays and never reach the caller.
          if (FAILED(read)) return read;
          Deliver(ppszAttrItemIDs, &itemIDs);
          Deliver(ppszNodeNames, &nodeNames);
          Deliver(ppCLSIDs, &clsids);
          return hr;
        });
  }

  HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                            DWORD* pdwAttributeIDs,
                            OPCCONDITIONSTATE** ppConditionState) override {
    ClearOut(ppConditionState);
    return this->Call(
        [&](Client object) {
          auto request = object.getConditionStateRequest();
          WStrToWire(szSource, request.initSource());
          WStrToWire(szConditionName, request.initConditionName());
          request.setNumEventAttrs(dwNumEventAttrs);
          this->Check(PutArray(pdwAttributeIDs, dwNumEventAttrs,
                               [&](unsigned n) { return request.initAttributeIds(n); }));
          request.setWantState(ppConditionState != nullptr);
          return request;
        },
        [&](OPCEventServer::GetConditionStateResults::Reader results) {
          const HRESULT hr = results.getHr();
          // Nothing is allocated unless the call succeeded, the caller gave a pointer and a state
          // came back.
          if (FAILED(hr) || ppConditionState == nullptr || !results.hasState()) return hr;
          CHeldConditionState state;
          // The zero-filled record lets CHeldConditionState free a partly read state; Detach hands
          // the caller a record only after a full read.
          HRESULT read = state.Allocate();
          if (SUCCEEDED(read)) read = ConditionStateFromWire(results.getState(), state.Get());
          if (FAILED(read)) return read;
          *ppConditionState = state.Detach();
          return hr;
        });
  }

  HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
    return this->Call(
        [&](Client object) {
          auto request = object.enableConditionByAreaRequest();
          // Only the count and list are sent; the answer is hr alone.
          PutNames(request, dwNumAreas, pszAreas, [&](unsigned n) { return request.initAreas(n); });
          return request;
        },
        [](const auto& results) { return results.getHr(); });
  }

  HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
    return this->Call(
        [&](Client object) {
          auto request = object.enableConditionBySourceRequest();
          PutNames(request, dwNumSources, pszSources,
                   [&](unsigned n) { return request.initSources(n); });
          return request;
        },
        [](const auto& results) { return results.getHr(); });
  }

  HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
    return this->Call(
        [&](Client object) {
          auto request = object.disableConditionByAreaRequest();
          PutNames(request, dwNumAreas, pszAreas, [&](unsigned n) { return request.initAreas(n); });
          return request;
        },
        [](const auto& results) { return results.getHr(); });
  }

  HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
    return this->Call(
        [&](Client object) {
          auto request = object.disableConditionBySourceRequest();
          PutNames(request, dwNumSources, pszSources,
                   [&](unsigned n) { return request.initSources(n); });
          return request;
        },
        [](const auto& results) { return results.getHr(); });
  }

  HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                       LPWSTR* pszSource, LPWSTR* pszConditionName, FILETIME* pftActiveTime,
                       DWORD* pdwCookie, HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return this->Call(
        [&](Client object) {
          auto request = object.ackConditionRequest();
          request.setCount(dwCount);
          WStrToWire(szAcknowledgerID, request.initAcknowledgerID());
          WStrToWire(szComment, request.initComment());
          // Each of the four lists is put with dwCount elements, the same count set above, so the
          // stub reads them with matching lengths.
          this->Check(
              PutArray(pszSource, dwCount, [&](unsigned n) { return request.initSources(n); }));
          this->Check(PutArray(pszConditionName, dwCount,
                               [&](unsigned n) { return request.initConditionNames(n); }));
          this->Check(PutArray(pftActiveTime, dwCount,
                               [&](unsigned n) { return request.initActiveTimes(n); }));
          this->Check(
              PutArray(pdwCookie, dwCount, [&](unsigned n) { return request.initCookies(n); }));
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](OPCEventServer::AckConditionResults::Reader results) {
          // Errors are read with dwCount and only when the call succeeded and the caller passed
          // ppErrors.
          return ReadErrors(results, dwCount, ppErrors);
        });
  }

  HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) override {
    ClearOut(ppUnk);
    return this->Call(
        [&](Client object) {
          auto request = object.createAreaBrowserRequest();
          GuidToWire(riid, request.initIid());
          request.setWantObject(ppUnk != nullptr);
          return request;
        },
        [&](OPCEventServer::CreateAreaBrowserResults::Reader results) {
          // ReadObject receives the hr, whether an object came, and riid, and sets *ppUnk from
          // them.
          return ReadObject(this->Manager().Peer(), results.getHr(), results.hasObject(),
                            results.getObject(), riid, reinterpret_cast<void**>(ppUnk));
        });
  }

 protected:
  // In `build`: a count and its list of areas or sources.
  template <class Request, class Init>
  void PutNames(Request& request, DWORD count, LPWSTR* names, Init&& init) {
    // The count is set with the list, so the stub reads the list with that count. Inside the proxy
    // classes this member hides the namespace-level PutNames used by the stubs.
    request.setCount(count);
    this->Check(PutArray(names, count, std::forward<Init>(init)));
  }
};

using CEventServerStub = CEventServerStubBase<IOPCEventServer, OPCEventServer>;
using CEventServerProxy = CEventServerProxyBase<IOPCEventServer, OPCEventServer>;

// Adds IOPCEventServer2's methods to the shared stub; as the base is a concrete type, Run, Object
// and the Server types are used without this-> here.
class CEventServer2Stub final : public CEventServerStubBase<IOPCEventServer2, OPCEventServer2> {
 public:
  using CEventServerStubBase::CEventServerStubBase;

  kj::Promise<void> enableConditionByArea2(EnableConditionByArea2Context context) override {
    auto p = context.getParams();
    // Like ByNames, but the server may also hand back a per-name errors array when the client asks
    // for it.
    return ByNames2(context, p.getCount(), p.hasAreas(), p.getAreas(), p.getWantErrors(),
                    &IOPCEventServer2::EnableConditionByArea2);
  }
  kj::Promise<void> enableConditionBySource2(EnableConditionBySource2Context context) override {
    auto p = context.getParams();
    return ByNames2(context, p.getCount(), p.hasSources(), p.getSources(), p.getWantErrors(),
                    &IOPCEventServer2::EnableConditionBySource2);
  }
  kj::Promise<void> disableConditionByArea2(DisableConditionByArea2Context context) override {
    auto p = context.getParams();
    return ByNames2(context, p.getCount(), p.hasAreas(), p.getAreas(), p.getWantErrors(),
                    &IOPCEventServer2::DisableConditionByArea2);
  }
  kj::Promise<void> disableConditionBySource2(DisableConditionBySource2Context context) override {
    auto p = context.getParams();
    return ByNames2(context, p.getCount(), p.hasSources(), p.getSources(), p.getWantErrors(),
                    &IOPCEventServer2::DisableConditionBySource2);
  }
  kj::Promise<void> getEnableStateByArea(GetEnableStateByAreaContext context) override {
    auto p = context.getParams();
    // GetEnableStateByArea and GetEnableStateBySource share EnableState, differing in list field
    // and method pointer.
    return EnableState(context, p.getCount(), p.hasAreas(), p.getAreas(),
                       &IOPCEventServer2::GetEnableStateByArea);
  }
  kj::Promise<void> getEnableStateBySource(GetEnableStateBySourceContext context) override {
    auto p = context.getParams();
    return EnableState(context, p.getCount(), p.hasSources(), p.getSources(),
                       &IOPCEventServer2::GetEnableStateBySource);
  }

 private:
  template <class Context, class List>
  kj::Promise<void> ByNames2(Context& context, DWORD count, bool present, List list, bool want,
                             HRESULT (IOPCEventServer2::*method)(DWORD, LPWSTR*, HRESULT**)) {
    // Names are read before Run; an unreadable list is answered directly and the server is not
    // called.
    CWireArray<LPWSTR> names;
    const HRESULT hr = GetArray(present, list, count, &names);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), count, names = std::move(names), want, method] {
          ErrorsOut out;
          out.hr = (object.Get()->*method)(count, names.Get(), out.errors.Receive(want));
          // Errors are sized by the request's count, as the proxy reads them with its own count.
          out.errors.SetCount(count);
          return out;
        },
        [](auto results, ErrorsOut& out) { PutErrors(results, out); });
  }

  template <class Context, class List>
  kj::Promise<void> EnableState(Context& context, DWORD count, bool present, List list,
                                HRESULT (IOPCEventServer2::*method)(DWORD, LPWSTR*, BOOL**,
                                                                    BOOL**, HRESULT**)) {
    // The want flags are read from the request again here, since the caller passes only the count
    // and list.
    auto p = context.getParams();
    CWireArray<LPWSTR> names;
    const HRESULT hr = GetArray(present, list, count, &names);
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr = S_OK;
      CWireArray<BOOL> enabled, effective;
      CWireArray<HRESULT> errors;
    };
    return Run(
        context,
        [object = Object(), count, names = std::move(names), method,
         wantEnabled = p.getWantEnabled(), wantEffective = p.getWantEffectivelyEnabled(),
         wantErrors = p.getWantErrors()] {
          Out out;
          out.hr = (object.Get()->*method)(count, names.Get(), out.enabled.Receive(wantEnabled),
                                           out.effective.Receive(wantEffective),
                                           out.errors.Receive(wantErrors));
          // All three arrays are sized by the request's count, so a count of 5 puts five enabled
          // flags, five effective flags and five error codes.
          out.enabled.SetCount(count);
          out.effective.SetCount(count);
          out.errors.SetCount(count);
          return out;
        },
        [](auto results, Out& out) {
          // Arrays are put in order; the first PutArray failure is folded into hr and stops the
          // rest.
          HRESULT hr = out.hr;
          if (SUCCEEDED(hr)) {
            hr = Keep(hr,
                      PutArray(out.enabled, [&](unsigned n) { return results.initEnabled(n); }));
          }
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.effective,
                                   [&](unsigned n) { return results.initEffectivelyEnabled(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.errors, [&](unsigned n) { return results.initErrors(n); }));
          results.setHr(hr);
        });
  }
};

// Client side of IOPCEventServer2; the four *2 methods add an errors out-array to the base's
// Enable and Disable calls.
class CEventServer2Proxy final : public CEventServerProxyBase<IOPCEventServer2, OPCEventServer2> {
 public:
  using CEventServerProxyBase::CEventServerProxyBase;

  HRESULT EnableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas, HRESULT** ppErrors) override {
    // Cleared before the call so a failure leaves *ppErrors as cleared.
    ClearOut(ppErrors);
    return Call(
        [&](OPCEventServer2::Client object) {
          auto request = object.enableConditionByArea2Request();
          PutNames(request, dwNumAreas, pszAreas, [&](unsigned n) { return request.initAreas(n); });
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](const auto& results) { return ReadErrors(results, dwNumAreas, ppErrors); });
  }

  HRESULT EnableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                   HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCEventServer2::Client object) {
          auto request = object.enableConditionBySource2Request();
          PutNames(request, dwNumSources, pszSources,
                   [&](unsigned n) { return request.initSources(n); });
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](const auto& results) { return ReadErrors(results, dwNumSources, ppErrors); });
  }

  HRESULT DisableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas,
                                  HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCEventServer2::Client object) {
          auto request = object.disableConditionByArea2Request();
          PutNames(request, dwNumAreas, pszAreas, [&](unsigned n) { return request.initAreas(n); });
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](const auto& results) { return ReadErrors(results, dwNumAreas, ppErrors); });
  }

  HRESULT DisableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                    HRESULT** ppErrors) override {
    ClearOut(ppErrors);
    return Call(
        [&](OPCEventServer2::Client object) {
          auto request = object.disableConditionBySource2Request();
          PutNames(request, dwNumSources, pszSources,
                   [&](unsigned n) { return request.initSources(n); });
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](const auto& results) { return ReadErrors(results, dwNumSources, ppErrors); });
  }

  HRESULT GetEnableStateByArea(DWORD dwNumAreas, LPWSTR* pszAreas, BOOL** pbEnabled,
                               BOOL** pbEffectivelyEnabled, HRESULT** ppErrors) override {
    // EnableState clears the three out-pointers, adds their want flags to the request this lambda
    // builds and reads the answer.
    return EnableState(
        dwNumAreas, pbEnabled, pbEffectivelyEnabled, ppErrors, [&](OPCEventServer2::Client object) {
          auto request = object.getEnableStateByAreaRequest();
          PutNames(request, dwNumAreas, pszAreas, [&](unsigned n) { return request.initAreas(n); });
          return request;
        });
  }

  HRESULT GetEnableStateBySource(DWORD dwNumSources, LPWSTR* pszSources, BOOL** pbEnabled,
                                 BOOL** pbEffectivelyEnabled, HRESULT** ppErrors) override {
    return EnableState(dwNumSources, pbEnabled, pbEffectivelyEnabled, ppErrors,
                       [&](OPCEventServer2::Client object) {
                         auto request = object.getEnableStateBySourceRequest();
                         PutNames(request, dwNumSources, pszSources,
                                  [&](unsigned n) { return request.initSources(n); });
                         return request;
                       });
  }

 private:
  // The build lambda supplies the request and its names; the want flags are added after it so both
  // callers share them.
  template <class Build>
  HRESULT EnableState(DWORD count, BOOL** pbEnabled, BOOL** pbEffectivelyEnabled,
                      HRESULT** ppErrors, Build&& build) {
    ClearOut(pbEnabled);
    ClearOut(pbEffectivelyEnabled);
    ClearOut(ppErrors);
    return Call(
        [&](OPCEventServer2::Client object) {
          auto request = build(object);
          request.setWantEnabled(pbEnabled != nullptr);
          request.setWantEffectivelyEnabled(pbEffectivelyEnabled != nullptr);
          request.setWantErrors(ppErrors != nullptr);
          return request;
        },
        [&](const auto& results) {
          // No count comes back; each array is read with the caller's own count.
          const HRESULT hr = results.getHr();
          if (FAILED(hr)) return hr;
          CWireArray<BOOL> enabled, effective;
          CWireArray<HRESULT> errors;
          HRESULT read =
              ReadInto(pbEnabled, results.hasEnabled(), results.getEnabled(), count, &enabled);
          if (SUCCEEDED(read)) {
            read = ReadInto(pbEffectivelyEnabled, results.hasEffectivelyEnabled(),
                            results.getEffectivelyEnabled(), count, &effective);
          }
          if (SUCCEEDED(read))
            read = ReadInto(ppErrors, results.hasErrors(), results.getErrors(), count, &errors);
          // Nothing is delivered unless all three requested arrays were read, so the caller gets
          // all of them or none.
          if (FAILED(read)) return read;
          Deliver(pbEnabled, &enabled);
          Deliver(pbEffectivelyEnabled, &effective);
          Deliver(ppErrors, &errors);
          return hr;
        });
  }
};

// --- IOPCEventAreaBrowser ---

class CAreaBrowserStub final : public CInterfaceStub<IOPCEventAreaBrowser, OPCEventAreaBrowser> {
 public:
  using CInterfaceStub::CInterfaceStub;

  kj::Promise<void> changeBrowsePosition(ChangeBrowsePositionContext context) override {
    auto p = context.getParams();
    CWireString text;
    // An unreadable text string is answered with its error; the server is not called.
    const HRESULT hr = text.Read(p.getText());
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), direction = p.getDirection(), text = std::move(text)] {
          // The direction travels as a plain number and is cast back without checking its range.
          return object->ChangeBrowsePosition(static_cast<OPCAEBROWSEDIRECTION>(direction),
                                              text.Get());
        },
        [](OPCEventAreaBrowser::ChangeBrowsePositionResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  kj::Promise<void> browseOPCAreas(BrowseOPCAreasContext context) override {
    auto p = context.getParams();
    CWireString criteria;
    const HRESULT hr = criteria.Read(p.getFilterCriteria());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      ComPtr<IEnumString> enumerator;
    };
    return Run(
        context,
        [object = Object(), type = p.getFilterType(), criteria = std::move(criteria),
         want = p.getWantEnum()] {
          Out out;
          out.hr = object->BrowseOPCAreas(static_cast<OPCAEBROWSETYPE>(type), criteria.Get(),
                                          want ? out.enumerator.ReleaseAndGetAddressOf() : nullptr);
          return out;
        },
        [this](OPCEventAreaBrowser::BrowseOPCAreasResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          // The enumerator is exported as IEnumString only when the call succeeded; an Export
          // failure is folded into hr through Keep.
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, Export(std::move(out.enumerator), IID_IEnumString, [&](auto capability) {
                        results.setEnum(capability.template castAs<opcda_wire::EnumString>());
                      }));
          }
          results.setHr(hr);
        });
  }

  kj::Promise<void> getQualifiedAreaName(GetQualifiedAreaNameContext context) override {
    // GetQualifiedAreaName and GetQualifiedSourceName share Qualified, differing in the method
    // pointer.
    return Qualified(context, &IOPCEventAreaBrowser::GetQualifiedAreaName);
  }

  kj::Promise<void> getQualifiedSourceName(GetQualifiedSourceNameContext context) override {
    return Qualified(context, &IOPCEventAreaBrowser::GetQualifiedSourceName);
  }

 private:
  template <class Context>
  kj::Promise<void> Qualified(Context& context,
                              HRESULT (IOPCEventAreaBrowser::*method)(LPCWSTR, LPWSTR*)) {
    auto p = context.getParams();
    CWireString name;
    // The input name is read before Run; an unreadable one is answered with its error and the
    // server is not called.
    const HRESULT hr = name.Read(p.getName());
    if (FAILED(hr)) return Answer(context, hr);
    struct Out {
      HRESULT hr;
      CWireString name;
    };
    return Run(
        context,
        [object = Object(), name = std::move(name), want = p.getWantName(), method] {
          Out out;
          // Receive(want) passes the server NULL when the client passed no out-pointer.
          out.hr = (object.Get()->*method)(name.Get(), out.name.Receive(want));
          return out;
        },
        [](auto results, Out& out) {
          // The name is written whatever hr is; the proxy's ReadString ignores it unless hr
          // succeeded and the caller gave a pointer.
          results.setHr(out.hr);
          WStrToWire(out.name.Get(), results.initName());
        });
  }
};

// Client side of the area browser: browse calls send their strings and read back an IEnumString
// object or a qualified name.
class CAreaBrowserProxy final : public CInterfaceProxy<IOPCEventAreaBrowser, OPCEventAreaBrowser> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection,
                               LPCWSTR szString) override {
    return Call(
        [&](OPCEventAreaBrowser::Client object) {
          auto request = object.changeBrowsePositionRequest();
          // The direction is sent as its plain value; the stub casts it back to
          // OPCAEBROWSEDIRECTION.
          request.setDirection(dwBrowseDirection);
          WStrToWire(szString, request.initText());
          return request;
        },
        [](OPCEventAreaBrowser::ChangeBrowsePositionResults::Reader results) {
          return results.getHr();
        });
  }

  HRESULT BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                         LPENUMSTRING* ppIEnumString) override {
    ClearOut(ppIEnumString);
    return Call(
        [&](OPCEventAreaBrowser::Client object) {
          auto request = object.browseOPCAreasRequest();
          request.setFilterType(dwBrowseFilterType);
          WStrToWire(szFilterCriteria, request.initFilterCriteria());
          request.setWantEnum(ppIEnumString != nullptr);
          return request;
        },
        [&](OPCEventAreaBrowser::BrowseOPCAreasResults::Reader results) {
          // The enumerator comes back through ReadObject under IID_IEnumString, the interface the
          // stub exported it as.
          return ReadObject(Manager().Peer(), results.getHr(), results.hasEnum(),
                            results.getEnum(), IID_IEnumString,
                            reinterpret_cast<void**>(ppIEnumString));
        });
  }

  HRESULT GetQualifiedAreaName(LPCWSTR szAreaName, LPWSTR* pszQualifiedAreaName) override {
    ClearOut(pszQualifiedAreaName);
    return Call(
        [&](OPCEventAreaBrowser::Client object) {
          auto request = object.getQualifiedAreaNameRequest();
          WStrToWire(szAreaName, request.initName());
          request.setWantName(pszQualifiedAreaName != nullptr);
          return request;
        },
        [&](OPCEventAreaBrowser::GetQualifiedAreaNameResults::Reader results) {
          // ReadString leaves *pszQualifiedAreaName as cleared unless hr succeeded, and a failed
          // string read replaces hr.
          return ReadString(results.getHr(), results.getName(), pszQualifiedAreaName);
        });
  }

  HRESULT GetQualifiedSourceName(LPCWSTR szSourceName, LPWSTR* pszQualifiedSourceName) override {
    ClearOut(pszQualifiedSourceName);
    return Call(
        [&](OPCEventAreaBrowser::Client object) {
          auto request = object.getQualifiedSourceNameRequest();
          WStrToWire(szSourceName, request.initName());
          request.setWantName(pszQualifiedSourceName != nullptr);
          return request;
        },
        [&](OPCEventAreaBrowser::GetQualifiedSourceNameResults::Reader results) {
          // Same reading as GetQualifiedAreaName: the name only on success, and only when the
          // caller gave a pointer.
          return ReadString(results.getHr(), results.getName(), pszQualifiedSourceName);
        });
  }
};

}  // namespace

// Pairs each stub with its proxy under the interface's name; IOPCEventServer and IOPCEventServer2
// get separate pairs built from the same base classes.
void RegisterEventServerInterfaces() {
  RegisterBrokerInterface<CEventServerStub, CEventServerProxy>("IOPCEventServer");
  RegisterBrokerInterface<CEventServer2Stub, CEventServer2Proxy>("IOPCEventServer2");
  RegisterBrokerInterface<CAreaBrowserStub, CAreaBrowserProxy>("IOPCEventAreaBrowser");
}

}  // namespace opcdabroker
