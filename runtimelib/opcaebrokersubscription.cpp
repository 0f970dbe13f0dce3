// Stubs and proxies of an event subscription's interfaces (IOPCEventSubscriptionMgt,
// IOPCEventSubscriptionMgt2) and of the client's call-back (IOPCEventSink).
#include <utility>

#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/broker/stub.h"
#include "runtimelib/opcaebrokermarshal.h"

namespace opcdabroker {

namespace {

using opcae_wire::OPCEventSink;
using opcae_wire::OPCEventSubscriptionMgt;
using opcae_wire::OPCEventSubscriptionMgt2;

// --- IOPCEventSubscriptionMgt, IOPCEventSubscriptionMgt2 ---

// The methods of IOPCEventSubscriptionMgt, served for it and for IOPCEventSubscriptionMgt2.
template <class I, class Schema>
class CSubscriptionStubBase : public CInterfaceStub<I, Schema> {
  using Server = OPCEventSubscriptionMgt::Server;

 public:
  using CInterfaceStub<I, Schema>::CInterfaceStub;

  // Converts all three arrays before the object is touched. If any conversion fails, Answer
  // replies with that HRESULT and SetFilter is never called. Otherwise Run invokes SetFilter on
  // the captured object and writes back only the returned HRESULT.
  kj::Promise<void> setFilter(typename Server::SetFilterContext context) override {
    auto p = context.getParams();
    // Bundles every argument into one value so that a single move carries it into the Run lambda.
    // The CWireArray members own the converted storage, which must stay alive until SetFilter has
    // returned inside that lambda.
    struct In {
      DWORD eventType, numCategories, low, high, numAreas, numSources;
      CWireArray<DWORD> categories;
      CWireArray<LPWSTR> areas, sources;
    };
    // The three trailing braces leave the arrays empty until GetArray fills them. The counts come
    // from the numeric params rather than from list lengths, and each count is passed to GetArray
    // alongside the has-flag and the list.
    In in{p.getEventType(), p.getNumCategories(), p.getLowSeverity(), p.getHighSeverity(),
          p.getNumAreas(),  p.getNumSources(),    {},                  {},
          {}};
    // Conversion goes categories, then areas, then sources, and stops at the first failure. For
    // example, if areas fails, sources is never read and the areas HRESULT is the one answered.
    HRESULT hr = GetArray(p.hasCategories(), p.getCategories(), in.numCategories, &in.categories);
    if (SUCCEEDED(hr)) hr = GetArray(p.hasAreas(), p.getAreas(), in.numAreas, &in.areas);
    if (SUCCEEDED(hr)) hr = GetArray(p.hasSources(), p.getSources(), in.numSources, &in.sources);
    if (FAILED(hr)) return Answer(context, hr);
    // Run takes two lambdas. The first makes the call on the object and returns a result. The
    // second receives that result by reference and fills the results builder. Here the result is a
    // plain HRESULT.
    return this->Run(
        context,
        [object = this->Object(), in = std::move(in)] {
          // Get() passes the raw arrays owned by the captured In, which lives as long as the
          // lambda, so the pointers stay valid for the whole call.
          return object->SetFilter(in.eventType, in.numCategories, in.categories.Get(), in.low,
                                   in.high, in.numAreas, in.areas.Get(), in.numSources,
                                   in.sources.Get());
        },
        [](OPCEventSubscriptionMgt::SetFilterResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  // For every scalar out-parameter, the proxy sends whether the caller wanted it and the value it
  // currently holds. Each pair seeds a CWireValue, whose Ptr() is what the object receives, and
  // whose value is sent back after the call.
  kj::Promise<void> getFilter(typename Server::GetFilterContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      CWireValue<DWORD> eventType, numCategories, low, high, numAreas, numSources;
      CWireArray<DWORD> categories;
      CWireArray<LPWSTR> areas, sources;
    };
    Out in;
    in.eventType = {p.getWantEventType(), p.getEventType()};
    in.numCategories = {p.getWantNumCategories(), p.getNumCategories()};
    in.low = {p.getWantLowSeverity(), p.getLowSeverity()};
    in.high = {p.getWantHighSeverity(), p.getHighSeverity()};
    in.numAreas = {p.getWantNumAreas(), p.getNumAreas()};
    in.numSources = {p.getWantNumSources(), p.getNumSources()};
    return this->Run(
        context,
        [object = this->Object(), out = std::move(in), wantCategories = p.getWantCategories(),
         wantAreas = p.getWantAreas(), wantSources = p.getWantSources()]() mutable {
          // The object fills scalars through Ptr() and arrays through Receive in one call. The
          // wire order of the results does not depend on argument order.
          out.hr = object->GetFilter(out.eventType.Ptr(), out.numCategories.Ptr(),
                                     out.categories.Receive(wantCategories), out.low.Ptr(),
                                     out.high.Ptr(), out.numAreas.Ptr(),
                                     out.areas.Receive(wantAreas), out.numSources.Ptr(),
                                     out.sources.Receive(wantSources));
          // The arrays take their length from the counts the object reported, not from anything
          // sent by the client. If GetFilter sets numAreas to 3, areas gets a count of 3, and
          // PutArray later writes three entries.
          out.categories.SetCount(out.numCategories.value);
          out.areas.SetCount(out.numAreas.value);
          out.sources.SetCount(out.numSources.value);
          // Out is moved out of the mutable lambda so that its owned arrays pass to the builder
          // lambda without copying.
          return std::move(out);
        },
        [](OPCEventSubscriptionMgt::GetFilterResults::Builder results, Out& out) {
          // All six scalars are written whatever hr is. Arrays are written only while hr still
          // succeeds. Keep merges the running hr with each PutArray outcome, so a failing areas
          // write leaves sources unwritten and sets the final hr.
          HRESULT hr = out.hr;
          results.setEventType(out.eventType.value);
          results.setNumCategories(out.numCategories.value);
          results.setLowSeverity(out.low.value);
          results.setHighSeverity(out.high.value);
          results.setNumAreas(out.numAreas.value);
          results.setNumSources(out.numSources.value);
          if (SUCCEEDED(hr)) {
            hr = Keep(hr, PutArray(out.categories,
                                   [&](unsigned n) { return results.initCategories(n); }));
          }
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.areas, [&](unsigned n) { return results.initAreas(n); }));
          if (SUCCEEDED(hr)) {
            hr = Keep(hr,
                      PutArray(out.sources, [&](unsigned n) { return results.initSources(n); }));
          }
          results.setHr(hr);
        });
  }

  // Same shape as setFilter with one array. The attribute ids are converted against count first,
  // and a failure is answered before SelectReturnedAttributes runs.
  kj::Promise<void> selectReturnedAttributes(
      typename Server::SelectReturnedAttributesContext context) override {
    auto p = context.getParams();
    const DWORD count = p.getCount();
    CWireArray<DWORD> ids;
    // The has-flag lets GetArray tell an absent list apart from an empty one for the given count.
    const HRESULT hr = GetArray(p.hasAttributeIds(), p.getAttributeIds(), count, &ids);
    if (FAILED(hr)) return Answer(context, hr);
    return this->Run(
        context,
        [object = this->Object(), category = p.getEventCategory(), count, ids = std::move(ids)] {
          return object->SelectReturnedAttributes(category, count, ids.Get());
        },
        [](OPCEventSubscriptionMgt::SelectReturnedAttributesResults::Builder results,
           HRESULT& hr) { results.setHr(hr); });
  }

  // Out is built inside the lambda, unlike getFilter. The count pair is captured by value, and the
  // object's answer decides how many ids are sent back.
  kj::Promise<void> getReturnedAttributes(
      typename Server::GetReturnedAttributesContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      CWireValue<DWORD> count;
      CWireArray<DWORD> ids;
    };
    return this->Run(
        context,
        [object = this->Object(), category = p.getEventCategory(),
         count = CWireValue<DWORD>{p.getWantCount(), p.getCount()}, want = p.getWantIds()] {
          Out out;
          out.count = count;
          // Receive(want) controls whether the object receives a destination for the id array at
          // all, matching whether the proxy's caller passed one.
          out.hr = object->GetReturnedAttributes(category, out.count.Ptr(), out.ids.Receive(want));
          // A count of 4 returned by the object sizes ids to 4 for PutArray. Without SetCount the
          // array would carry no length to write.
          out.ids.SetCount(out.count.value);
          return out;
        },
        [](OPCEventSubscriptionMgt::GetReturnedAttributesResults::Builder results, Out& out) {
          HRESULT hr = out.hr;
          results.setCount(out.count.value);
          // The count is sent even on failure, but ids only when the object succeeded. A PutArray
          // failure replaces the success code.
          if (SUCCEEDED(hr))
            hr = Keep(hr, PutArray(out.ids, [&](unsigned n) { return results.initIds(n); }));
          results.setHr(hr);
        });
  }

  // Only the connection value crosses the wire, and only the HRESULT comes back. cancelRefresh
  // below has the identical shape.
  kj::Promise<void> refresh(typename Server::RefreshContext context) override {
    return this->Run(
        context,
        [object = this->Object(), connection = context.getParams().getConnection()] {
          return object->Refresh(connection);
        },
        [](OPCEventSubscriptionMgt::RefreshResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  kj::Promise<void> cancelRefresh(typename Server::CancelRefreshContext context) override {
    return this->Run(
        context,
        [object = this->Object(), connection = context.getParams().getConnection()] {
          return object->CancelRefresh(connection);
        },
        [](OPCEventSubscriptionMgt::CancelRefreshResults::Builder results, HRESULT& hr) {
          results.setHr(hr);
        });
  }

  // Holds no arrays, so the seeded Out is copied into the mutable lambda rather than moved. The
  // object writes through each Ptr() directly into that copy.
  kj::Promise<void> getState(typename Server::GetStateContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr = S_OK;
      CWireValue<BOOL> active;
      CWireValue<DWORD> bufferTime, maxSize;
      CWireValue<OPCHANDLE> client;
    };
    Out in;
    in.active = {p.getWantActive(), p.getActive()};
    in.bufferTime = {p.getWantBufferTime(), p.getBufferTime()};
    in.maxSize = {p.getWantMaxSize(), p.getMaxSize()};
    in.client = {p.getWantClientSubscription(), p.getClientSubscription()};
    return this->Run(
        context,
        [object = this->Object(), out = in]() mutable {
          out.hr = object->GetState(out.active.Ptr(), out.bufferTime.Ptr(), out.maxSize.Ptr(),
                                    out.client.Ptr());
          return out;
        },
        [](OPCEventSubscriptionMgt::GetStateResults::Builder results, Out& out) {
          // The HRESULT and all four values are written unconditionally, so the proxy always has
          // every field to read, even after a failure.
          results.setHr(out.hr);
          results.setActive(out.active.value);
          results.setBufferTime(out.bufferTime.value);
          results.setMaxSize(out.maxSize.value);
          results.setClientSubscription(out.client.value);
        });
  }

  // The first three members are optional inputs marked by has-flags. client is a required plain
  // value. The last two are outputs marked by want-flags, and both kinds go to the object through
  // Ptr().
  kj::Promise<void> setState(typename Server::SetStateContext context) override {
    auto p = context.getParams();
    struct In {
      CWireValue<BOOL> active;
      CWireValue<DWORD> bufferTime, maxSize;
      OPCHANDLE client;
      CWireValue<DWORD> revisedTime, revisedSize;
    };
    // The field order of this initializer must match the member order of In: active, bufferTime,
    // maxSize, client, revisedTime, revisedSize.
    In in{{p.getHasActive(), p.getActive()},
                {p.getHasBufferTime(), p.getBufferTime()},
                {p.getHasMaxSize(), p.getMaxSize()},
                p.getClientSubscription(),
                {p.getWantRevisedBufferTime(), p.getRevisedBufferTime()},
                {p.getWantRevisedMaxSize(), p.getRevisedMaxSize()}};
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> revisedTime, revisedSize;
    };
    return this->Run(
        context,
        [object = this->Object(), in]() mutable {
          Out out;
          out.hr = object->SetState(in.active.Ptr(), in.bufferTime.Ptr(), in.maxSize.Ptr(),
                                    in.client, in.revisedTime.Ptr(), in.revisedSize.Ptr());
          // The revised values are written by SetState into the CWireValue members of the lambda's
          // copy of in. They are copied into Out so the builder lambda sees them.
          out.revisedTime = in.revisedTime;
          out.revisedSize = in.revisedSize;
          return out;
        },
        [](OPCEventSubscriptionMgt::SetStateResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setRevisedBufferTime(out.revisedTime.value);
          results.setRevisedMaxSize(out.revisedSize.value);
        });
  }
};

// The client side of the same interface. Each method builds a request from its arguments in the
// first lambda and decodes the reply in the second. Call returns whatever that second lambda
// returns.
template <class I, class Schema>
class CSubscriptionProxyBase : public CInterfaceProxy<I, Schema> {
  using Client = typename Schema::Client;

 public:
  using CInterfaceProxy<I, Schema>::CInterfaceProxy;

  // Every array is encoded with PutArray using its own count, and Check is applied to each result
  // while the request is being built, before it is sent.
  HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                    DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                    LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList) override {
    return this->Call(
        [&](Client object) {
          auto request = object.setFilterRequest();
          request.setEventType(dwEventType);
          request.setNumCategories(dwNumCategories);
          // The count field is set just before its array. The stub converts each list against that
          // numeric count, so the two must describe the same length.
          this->Check(PutArray(pdwEventCategories, dwNumCategories,
                               [&](unsigned n) { return request.initCategories(n); }));
          request.setLowSeverity(dwLowSeverity);
          request.setHighSeverity(dwHighSeverity);
          request.setNumAreas(dwNumAreas);
          this->Check(
              PutArray(pszAreaList, dwNumAreas, [&](unsigned n) { return request.initAreas(n); }));
          request.setNumSources(dwNumSources);
          this->Check(PutArray(pszSourceList, dwNumSources,
                               [&](unsigned n) { return request.initSources(n); }));
          return request;
        },
        [](OPCEventSubscriptionMgt::SetFilterResults::Reader results) { return results.getHr(); });
  }

  // ClearOut runs on the three array out-parameters before Call. This covers paths where the
  // results lambda never runs.
  HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                    DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                    LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                    LPWSTR** ppszSourceList) override {
    ClearOut(ppdwEventCategories);
    ClearOut(ppszAreaList);
    ClearOut(ppszSourceList);
    return this->Call(
        [&](Client object) {
          auto request = object.getFilterRequest();
          // A null pointer becomes a false want-flag. Current supplies the value each pointer
          // holds now, and together they seed the CWireValue on the stub side.
          request.setWantEventType(pdwEventType != nullptr);
          request.setEventType(Current(pdwEventType));
          request.setWantNumCategories(pdwNumCategories != nullptr);
          request.setNumCategories(Current(pdwNumCategories));
          request.setWantCategories(ppdwEventCategories != nullptr);
          request.setWantLowSeverity(pdwLowSeverity != nullptr);
          request.setLowSeverity(Current(pdwLowSeverity));
          request.setWantHighSeverity(pdwHighSeverity != nullptr);
          request.setHighSeverity(Current(pdwHighSeverity));
          request.setWantNumAreas(pdwNumAreas != nullptr);
          request.setNumAreas(Current(pdwNumAreas));
          request.setWantAreas(ppszAreaList != nullptr);
          request.setWantNumSources(pdwNumSources != nullptr);
          request.setNumSources(Current(pdwNumSources));
          request.setWantSources(ppszSourceList != nullptr);
          return request;
        },
        [&](OPCEventSubscriptionMgt::GetFilterResults::Reader results) {
          // The scalars are copied out before hr is checked, matching the stub, which always sends
          // them.
          const HRESULT hr = results.getHr();
          SetOut(pdwEventType, results.getEventType());
          SetOut(pdwNumCategories, results.getNumCategories());
          SetOut(pdwLowSeverity, results.getLowSeverity());
          SetOut(pdwHighSeverity, results.getHighSeverity());
          SetOut(pdwNumAreas, results.getNumAreas());
          SetOut(pdwNumSources, results.getNumSources());
          // On a failed call no array is decoded, and the object's HRESULT is returned as is.
          if (FAILED(hr)) return hr;
          CWireArray<DWORD> categories;
          CWireArray<LPWSTR> areas, sources;
          HRESULT read = S_OK;
          // Only the arrays the caller asked for are decoded. Each is read against the count in
          // the results, which is the count the stub used with SetCount.
          if (ppdwEventCategories != nullptr) {
            read = GetArray(results.hasCategories(), results.getCategories(),
                            results.getNumCategories(), &categories);
          }
          if (SUCCEEDED(read) && ppszAreaList != nullptr) {
            read = GetArray(results.hasAreas(), results.getAreas(), results.getNumAreas(), &areas);
          }
          if (SUCCEEDED(read) && ppszSourceList != nullptr) {
            read = GetArray(results.hasSources(), results.getSources(), results.getNumSources(),
                            &sources);
          }
          // Decoding finishes for all requested arrays before any Deliver. A decoding error
          // therefore yields none of them and replaces the object's success code.
          if (FAILED(read)) return read;
          // Deliver also runs for arrays that were not requested. Those CWireArray values were
          // left untouched above.
          Deliver(ppdwEventCategories, &categories);
          Deliver(ppszAreaList, &areas);
          Deliver(ppszSourceList, &sources);
          return hr;
        });
  }

  // Encodes dwCount and the id list the same way SetFilter does, with Check applied to the
  // PutArray result.
  HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                   DWORD* dwAttributeIDs) override {
    return this->Call(
        [&](Client object) {
          auto request = object.selectReturnedAttributesRequest();
          request.setEventCategory(dwEventCategory);
          request.setCount(dwCount);
          this->Check(PutArray(dwAttributeIDs, dwCount,
                               [&](unsigned n) { return request.initAttributeIds(n); }));
          return request;
        },
        [](OPCEventSubscriptionMgt::SelectReturnedAttributesResults::Reader results) {
          return results.getHr();
        });
  }

  // ClearOut on the id pointer runs first. The count travels as a want-flag plus its current
  // value, like the scalars in GetFilter.
  HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                DWORD** ppdwAttributeIDs) override {
    ClearOut(ppdwAttributeIDs);
    return this->Call(
        [&](Client object) {
          auto request = object.getReturnedAttributesRequest();
          request.setEventCategory(dwEventCategory);
          request.setWantCount(pdwCount != nullptr);
          request.setCount(Current(pdwCount));
          request.setWantIds(ppdwAttributeIDs != nullptr);
          return request;
        },
        [&](OPCEventSubscriptionMgt::GetReturnedAttributesResults::Reader results) {
          // The count is written to pdwCount before hr is inspected, so the caller sees it even
          // when the call failed.
          const HRESULT hr = results.getHr();
          const DWORD count = results.getCount();
          SetOut(pdwCount, count);
          // Ids are decoded only when the object succeeded and the caller passed somewhere to put
          // them. Otherwise the object's HRESULT comes back unchanged.
          if (FAILED(hr) || ppdwAttributeIDs == nullptr) return hr;
          CWireArray<DWORD> ids;
          // The array is read against the returned count, the same value the stub used to size
          // ids.
          const HRESULT read = GetArray(results.hasIds(), results.getIds(), count, &ids);
          if (FAILED(read)) return read;
          Deliver(ppdwAttributeIDs, &ids);
          return hr;
        });
  }

  // Refresh and CancelRefresh send only the connection and return the stub's HRESULT.
  HRESULT Refresh(DWORD dwConnection) override {
    return this->Call(
        [&](Client object) {
          auto request = object.refreshRequest();
          request.setConnection(dwConnection);
          return request;
        },
        [](OPCEventSubscriptionMgt::RefreshResults::Reader results) { return results.getHr(); });
  }

  HRESULT CancelRefresh(DWORD dwConnection) override {
    return this->Call(
        [&](Client object) {
          auto request = object.cancelRefreshRequest();
          request.setConnection(dwConnection);
          return request;
        },
        [](OPCEventSubscriptionMgt::CancelRefreshResults::Reader results) {
          return results.getHr();
        });
  }

  // Each of the four pointers is sent as a want-flag plus its current value. Every one is written
  // from the reply before the HRESULT is returned.
  HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                   OPCHANDLE* phClientSubscription) override {
    return this->Call(
        [&](Client object) {
          auto request = object.getStateRequest();
          request.setWantActive(pbActive != nullptr);
          request.setActive(Current(pbActive));
          request.setWantBufferTime(pdwBufferTime != nullptr);
          request.setBufferTime(Current(pdwBufferTime));
          request.setWantMaxSize(pdwMaxSize != nullptr);
          request.setMaxSize(Current(pdwMaxSize));
          request.setWantClientSubscription(phClientSubscription != nullptr);
          request.setClientSubscription(Current(phClientSubscription));
          return request;
        },
        [&](OPCEventSubscriptionMgt::GetStateResults::Reader results) {
          SetOut(pbActive, results.getActive());
          SetOut(pdwBufferTime, results.getBufferTime());
          SetOut(pdwMaxSize, results.getMaxSize());
          SetOut(phClientSubscription, results.getClientSubscription());
          return results.getHr();
        });
  }

  // The three optional inputs use has-flags, while the two revised outputs use want-flags.
  // hClientSubscription is sent as a plain value.
  HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                   OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                   DWORD* pdwRevisedMaxSize) override {
    return this->Call(
        [&](Client object) {
          auto request = object.setStateRequest();
          request.setHasActive(pbActive != nullptr);
          request.setActive(Current(pbActive));
          request.setHasBufferTime(pdwBufferTime != nullptr);
          request.setBufferTime(Current(pdwBufferTime));
          request.setHasMaxSize(pdwMaxSize != nullptr);
          request.setMaxSize(Current(pdwMaxSize));
          request.setClientSubscription(hClientSubscription);
          request.setWantRevisedBufferTime(pdwRevisedBufferTime != nullptr);
          request.setRevisedBufferTime(Current(pdwRevisedBufferTime));
          request.setWantRevisedMaxSize(pdwRevisedMaxSize != nullptr);
          request.setRevisedMaxSize(Current(pdwRevisedMaxSize));
          return request;
        },
        [&](OPCEventSubscriptionMgt::SetStateResults::Reader results) {
          // Only the revised values are copied back. The in-pointers pbActive, pdwBufferTime and
          // pdwMaxSize are left as the caller passed them.
          SetOut(pdwRevisedBufferTime, results.getRevisedBufferTime());
          SetOut(pdwRevisedMaxSize, results.getRevisedMaxSize());
          return results.getHr();
        });
  }
};

using CSubscriptionStub = CSubscriptionStubBase<IOPCEventSubscriptionMgt, OPCEventSubscriptionMgt>;
using CSubscriptionProxy =
    CSubscriptionProxyBase<IOPCEventSubscriptionMgt, OPCEventSubscriptionMgt>;

// Serves IOPCEventSubscriptionMgt2 by inheriting every method of the base stub and adding the two
// keep-alive calls.
class CSubscription2Stub final
    : public CSubscriptionStubBase<IOPCEventSubscriptionMgt2, OPCEventSubscriptionMgt2> {
 public:
  using CSubscriptionStubBase::CSubscriptionStubBase;

  kj::Promise<void> setKeepAlive(SetKeepAliveContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> revised;
    };
    return Run(
        context,
        [object = Object(), time = p.getKeepAliveTime(),
         revised = CWireValue<DWORD>{p.getWantRevised(), p.getRevised()}] {
          // hr starts as S_OK only as a placeholder. It is always overwritten by SetKeepAlive's
          // return on the next line.
          Out out{S_OK, revised};
          out.hr = object->SetKeepAlive(time, out.revised.Ptr());
          return out;
        },
        [](OPCEventSubscriptionMgt2::SetKeepAliveResults::Builder results, Out& out) {
          // The revised value is sent whatever hr is, as with the other scalar replies.
          results.setHr(out.hr);
          results.setRevised(out.revised.value);
        });
  }

  kj::Promise<void> getKeepAlive(GetKeepAliveContext context) override {
    auto p = context.getParams();
    struct Out {
      HRESULT hr;
      CWireValue<DWORD> time;
    };
    return Run(
        context,
        [object = Object(),
         time = CWireValue<DWORD>{p.getWantKeepAliveTime(), p.getKeepAliveTime()}] {
          // The keep-alive pair is seeded from the proxy's want-flag and current value, and
          // GetKeepAlive writes into it through Ptr().
          Out out{S_OK, time};
          out.hr = object->GetKeepAlive(out.time.Ptr());
          return out;
        },
        [](OPCEventSubscriptionMgt2::GetKeepAliveResults::Builder results, Out& out) {
          results.setHr(out.hr);
          results.setKeepAliveTime(out.time.value);
        });
  }
};

// Adds the keep-alive calls on top of the base proxy. It talks to an OPCEventSubscriptionMgt2
// client, so the inherited methods and these share one Call path.
class CSubscription2Proxy final
    : public CSubscriptionProxyBase<IOPCEventSubscriptionMgt2, OPCEventSubscriptionMgt2> {
 public:
  using CSubscriptionProxyBase::CSubscriptionProxyBase;

  // dwKeepAliveTime is a plain input. The revised pointer travels as a want-flag plus its current
  // value and is filled from the reply.
  HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) override {
    return Call(
        [&](OPCEventSubscriptionMgt2::Client object) {
          auto request = object.setKeepAliveRequest();
          request.setKeepAliveTime(dwKeepAliveTime);
          request.setWantRevised(pdwRevisedKeepAliveTime != nullptr);
          request.setRevised(Current(pdwRevisedKeepAliveTime));
          return request;
        },
        [&](OPCEventSubscriptionMgt2::SetKeepAliveResults::Reader results) {
          SetOut(pdwRevisedKeepAliveTime, results.getRevised());
          return results.getHr();
        });
  }

  // The pointer is sent as a want-flag and current value, and it is written from the reply before
  // the HRESULT is returned.
  HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) override {
    return Call(
        [&](OPCEventSubscriptionMgt2::Client object) {
          auto request = object.getKeepAliveRequest();
          request.setWantKeepAliveTime(pdwKeepAliveTime != nullptr);
          request.setKeepAliveTime(Current(pdwKeepAliveTime));
          return request;
        },
        [&](OPCEventSubscriptionMgt2::GetKeepAliveResults::Reader results) {
          SetOut(pdwKeepAliveTime, results.getKeepAliveTime());
          return results.getHr();
        });
  }
};

// --- IOPCEventSink (the client's call-back) ---

class CEventSinkStub final : public CInterfaceStub<IOPCEventSink, OPCEventSink> {
 public:
  using CInterfaceStub::CInterfaceStub;

  // Converts the events to ONEVENTSTRUCT entries against count before the sink is called. A
  // conversion failure is answered directly, so OnEvent never sees a partial batch.
  kj::Promise<void> onEvent(OnEventContext context) override {
    auto p = context.getParams();
    const DWORD count = p.getCount();
    CWireArray<ONEVENTSTRUCT> events;
    const HRESULT hr = GetArray(p.hasEvents(), p.getEvents(), count, &events);
    if (FAILED(hr)) return Answer(context, hr);
    return Run(
        context,
        [object = Object(), client = p.getClientSubscription(), refresh = p.getRefresh(),
         last = p.getLastRefresh(), count, events = std::move(events)] {
          // events.Get() hands the sink the array owned by the lambda capture, alongside the
          // client handle and both refresh flags.
          return object->OnEvent(client, refresh, last, count, events.Get());
        },
        [](OPCEventSink::OnEventResults::Builder results, HRESULT& hr) { results.setHr(hr); });
  }
};

class CEventSinkProxy final : public CInterfaceProxy<IOPCEventSink, OPCEventSink> {
 public:
  using CInterfaceProxy::CInterfaceProxy;

  // Encodes the event batch with PutArray over dwCount entries, with Check applied to the result.
  // Only the sink's HRESULT comes back.
  HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                  ONEVENTSTRUCT* pEvents) override {
    return Call(
        [&](OPCEventSink::Client object) {
          auto request = object.onEventRequest();
          request.setClientSubscription(hClientSubscription);
          request.setRefresh(bRefresh);
          request.setLastRefresh(bLastRefresh);
          request.setCount(dwCount);
          Check(PutArray(pEvents, dwCount, [&](unsigned n) { return request.initEvents(n); }));
          return request;
        },
        [](OPCEventSink::OnEventResults::Reader results) { return results.getHr(); });
  }
};

}  // namespace

// Binds each stub and proxy pair to its interface name. The Mgt2 pair serves the full base method
// set plus keep-alive, and the sink pair handles callbacks that travel in the other direction.
void RegisterEventSubscriptionInterfaces() {
  RegisterBrokerInterface<CSubscriptionStub, CSubscriptionProxy>("IOPCEventSubscriptionMgt");
  RegisterBrokerInterface<CSubscription2Stub, CSubscription2Proxy>("IOPCEventSubscriptionMgt2");
  RegisterBrokerInterface<CEventSinkStub, CEventSinkProxy>("IOPCEventSink");
}

}  // namespace opcdabroker
