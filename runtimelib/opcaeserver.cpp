/*
 * Implements the event-server COM object and its area browser on top of an event engine taken from
 * a locked AE subcomponent. FinalConstruct acquires the component, subcomponent lock, engine and
 * module lock; the destructor releases whichever of them were obtained. Query methods read the
 * category tables or the engine and copy results into COM task memory that the caller then owns.
 * Enable, disable and enable-state calls share ItemsOf, which turns each name into the list of
 * alarm items under it. The browser keeps a dotted position string behind a reader/writer lock and
 * answers relative to it.
 */
#include "runtimelib/opcaeserver.h"

#include <algorithm>
#include <new>
#include <set>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcaecategory.h"
#include "runtimelib/opcaesubscription.h"
#include "runtimelib/opcaetaskmem.h"
#include "runtimelib/opcdaserver.h"
#include "runtimelib/opcenum.h"
#include "runtimelib/opcsubcomponent.h"

// Declares a scoped tracing object named `trace` for the given interface method under the
// "OPCEventServer" class name; every method below reports its result through trace.Result so the
// outcome is logged on each return path.
#define ZV_EVENT_SERVER_CALL(trace, interface, method) \
  ZV_OPC_CALL(trace, "OPCEventServer", interface, method)

namespace {

// Logs a missing pointer argument at trace level 1 and maps it to E_INVALIDARG, which the methods
// here use for null out-parameters instead of E_POINTER.
HRESULT NullArgument(const char* method) {
  ZV_TRACE(1, "%s: unexpected NULL argument", method);
  return E_INVALIDARG;
}

// Hands `texts` out as a count and a task-memory array.
template <class Texts>
HRESULT PutStrings(const Texts& texts, DWORD* count, LPWSTR** out) {
  // An empty `texts` may give a null array, which is not a failure: the caller then gets count 0
  // and a null pointer. On failure neither out-parameter is written, so callers set *count to 0
  // beforehand.
  LPWSTR* strings = TaskMemStrings(texts);
  if (!texts.empty() && strings == nullptr) return E_OUTOFMEMORY;
  *count = static_cast<DWORD>(texts.size());
  *out = strings;
  return S_OK;
}

}  // namespace

// The shutdown connection point is built with this object as its container, and the server kind is
// fixed to AE before any interface call.
COPCEventServer::COPCEventServer() : m_Shutdown(this) { SetServerKind(OPCTK_SERVER_KIND_AE); }

// Teardown runs in reverse of FinalConstruct: the shutdown point is closed first, the AE
// subcomponent is unlocked only if FinalConstruct got as far as storing the component, and the
// module lock is released only if it was taken.
COPCEventServer::~COPCEventServer() {
  m_Shutdown.Close();
  if (m_LockedComponent) (void)m_LockedComponent->UnlockSubcomponent(OPCTK_SUBCOMPID_AE);
  m_LockedComponent.Reset();
  if (m_ModuleLocked) UnlockModule();
}

// Acquisition order is component ID, component, AE subcomponent lock, AE component interface,
// event engine, then module lock; any failure returns its HRESULT and leaves the destructor to
// undo only what succeeded.
HRESULT COPCEventServer::FinalConstruct() {
  CLSID id{};
  HRESULT hr = GetComponentID(&id);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "GetComponentID() failed");
    return hr;
  }
  ComPtr<IOPCTKComponent> component;
  hr = RequestComponent(id, component.ReleaseAndGetAddressOf());
  // A successful request that still yields no component is turned into E_FAIL so the
  // LockSubcomponent call below never runs on a null pointer.
  if (SUCCEEDED(hr) && !component) hr = E_FAIL;
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "RequestComponent() failed");
    return hr;
  }
  ComPtr<IOPCTKSubcomponent> subcomponent;
  hr = component->LockSubcomponent(OPCTK_SUBCOMPID_AE, subcomponent.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "LockComponent() failed");
    return hr;
  }
  m_LockedComponent = component;  // the destructor unlocks from here on
  ComPtr<IOPCTKAEComponent> aeComponent;
  // A null subcomponent gives E_FAIL; one that lacks the AE component interface gives the error
  // from As; a null engine is also turned into E_FAIL.
  hr = subcomponent ? subcomponent.As(&aeComponent) : E_FAIL;
  if (SUCCEEDED(hr)) m_Engine = aeComponent->GetEventEngine();
  if (SUCCEEDED(hr) && m_Engine == nullptr) hr = E_FAIL;
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "LockComponent() failed");
    return hr;
  }
  // The module lock is taken only after every other step has succeeded, and the flag lets the
  // destructor balance it exactly once.
  LockModule();
  m_ModuleLocked = true;
  return S_OK;
}

// --- IOPCEventServer ---

HRESULT COPCEventServer::GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, GetStatus);
  // GetStatus requires a non-null out pointer and clears it first, so the caller sees null on
  // every failure path.
  if (ppEventServerStatus == nullptr) return trace.Result(NullArgument("IOPCEventServer::GetStatus"));
  *ppEventServerStatus = nullptr;
  // The status block is allocated before the query so the toolkit can write the times and version
  // fields straight into it; it is freed again on any later failure.
  auto* status = TaskMemArray<OPCEVENTSERVERSTATUS>(1);
  if (status == nullptr) return trace.Result(E_OUTOFMEMORY);
  FILETIME lastUpdate{};
  DWORD state = 0, groups = 0, bandWidth = 0;
  WString vendor;
  HRESULT hr = m_LockedComponent->GetServerStatus(
      &status->ftStartTime, &status->ftCurrentTime, &lastUpdate, &state, &groups, &bandWidth,
      &status->wMajorVersion, &status->wMinorVersion, &status->wBuildNumber, &vendor);
  if (SUCCEEDED(hr)) {
    // The last-update time reported to clients is the engine's last event time, not a value from
    // the server-status query.
    status->ftLastUpdateTime = m_Engine->LastEventTime();
    // The state DWORD is cast directly to the enumeration without range checking.
    status->dwServerState = static_cast<OPCEVENTSERVERSTATE>(state);
    status->szVendorInfo = TaskMemString(vendor);
    if (status->szVendorInfo == nullptr) hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    CoTaskMemFree(status);
    return trace.Result(hr);
  }
  *ppEventServerStatus = status;
  return trace.Result(S_OK);
}

HRESULT COPCEventServer::CreateEventSubscription(BOOL bActive, DWORD dwBufferTime,
                                                 DWORD dwMaxSize, OPCHANDLE hClientSubscription,
                                                 REFIID riid, LPUNKNOWN* ppUnk,
                                                 DWORD* pdwRevisedBufferTime,
                                                 DWORD* pdwRevisedMaxSize) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, CreateEventSubscription);
  // *ppUnk is cleared before validation so a caller passing only that pointer still gets null back
  // on failure.
  if (ppUnk != nullptr) *ppUnk = nullptr;
  if (ppUnk == nullptr || pdwRevisedBufferTime == nullptr || pdwRevisedMaxSize == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::CreateEventSubscription"));
  }
  // Subscriptions run on the AE scheduler of the locked component; without one the call fails with
  // E_FAIL before any object is created.
  COPCThreadScheduler* scheduler = m_LockedComponent->GetAEScheduler();
  if (scheduler == nullptr) return trace.Result(E_FAIL);
  ComPtr<COPCEventSubscription> subscription;
  HRESULT hr = CreateComObject(&subscription);
  // The subscription is bound to this server's IUnknown, the shared engine and the scheduler
  // before its state is set.
  if (SUCCEEDED(hr)) hr = subscription->Initialize(GetUnknown(), m_Engine, scheduler);
  if (FAILED(hr)) return trace.Result(hr);
  // SetState receives pointers to the requested values and writes the revised buffer time and max
  // size; its result is kept so that a success code other than S_OK becomes the method's return
  // value once QueryInterface succeeds.
  const HRESULT state = subscription->Core()->SetState(&bActive, &dwBufferTime, &dwMaxSize,
                                                       hClientSubscription, pdwRevisedBufferTime,
                                                       pdwRevisedMaxSize);
  if (FAILED(state)) return trace.Result(state);
  // If the requested interface is missing, the method returns the QueryInterface error and the
  // local reference is the only one left on the new subscription.
  hr = subscription->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(state);
}

// The filter mask is constant: event, category, severity, area and source filtering are all
// reported as supported.
HRESULT COPCEventServer::QueryAvailableFilters(DWORD* pdwFilterMask) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, QueryAvailableFilters);
  if (pdwFilterMask == nullptr) {
    ZV_TRACE(1, "IOPCEventServer::QueryAvailableFilters: pdwFilterMask = NULL");
    return trace.Result(E_INVALIDARG);
  }
  *pdwFilterMask = OPC_FILTER_BY_EVENT | OPC_FILTER_BY_CATEGORY | OPC_FILTER_BY_SEVERITY |
                   OPC_FILTER_BY_AREA | OPC_FILTER_BY_SOURCE;
  return trace.Result(S_OK);
}

// dwEventType is treated as a bit mask: a category is returned when its eventType shares any bit
// with it, so 0x3 selects categories whose type is 0x1 or 0x2.
HRESULT COPCEventServer::QueryEventCategories(DWORD dwEventType, DWORD* pdwCount,
                                              DWORD** ppdwEventCategories,
                                              LPWSTR** ppszEventCategoryDescs) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, QueryEventCategories);
  if (ppdwEventCategories != nullptr) *ppdwEventCategories = nullptr;
  if (ppszEventCategoryDescs != nullptr) *ppszEventCategoryDescs = nullptr;
  // A zero event type is rejected before the pointer checks, so it yields E_INVALIDARG even when
  // the out pointers are also null.
  if (dwEventType == 0) {
    ZV_TRACE(1, "IOPCEventServer::QueryEventCategories: dwEventType = 0");
    return trace.Result(E_INVALIDARG);
  }
  if (pdwCount == nullptr || ppdwEventCategories == nullptr || ppszEventCategoryDescs == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::QueryEventCategories"));
  }
  *pdwCount = 0;
  std::vector<DWORD> ids;
  std::vector<WStringView> descriptions;
  for (const COPCEventCategory& category : EventCategories()) {
    if ((category.eventType & dwEventType) == 0) continue;
    ids.push_back(category.id);
    descriptions.push_back(category.description);
  }
  // When no category matches, both arrays may be null; the check below then passes and the call
  // returns S_OK with count 0.
  DWORD* outIds = TaskMemArray<DWORD>(ids.size());
  LPWSTR* outTexts = TaskMemStrings(descriptions);
  // On a partial allocation both arrays are freed, the string array with its element count, so
  // nothing leaks to the caller.
  if (!ids.empty() && (outIds == nullptr || outTexts == nullptr)) {
    CoTaskMemFree(outIds);
    FreeTaskMemStrings(outTexts, descriptions.size());
    return trace.Result(E_OUTOFMEMORY);
  }
  // IDs and descriptions were collected in the same loop, so entry i of each output array
  // describes the same category.
  std::copy(ids.begin(), ids.end(), outIds);
  *pdwCount = static_cast<DWORD>(ids.size());
  *ppdwEventCategories = outIds;
  *ppszEventCategoryDescs = outTexts;
  return trace.Result(S_OK);
}

HRESULT COPCEventServer::QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                                             LPWSTR** ppszConditionNames) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, QueryConditionNames);
  if (ppszConditionNames != nullptr) *ppszConditionNames = nullptr;
  // The category is checked before the out pointers, so an unknown category is reported even when
  // pointers are missing.
  const COPCEventCategory* category = FindEventCategory(dwEventCategory);
  if (category == nullptr) {
    ZV_TRACE(1, "IOPCEventServer::QueryConditionNames: unknown dwEventCategory");
    return trace.Result(E_INVALIDARG);
  }
  if (pdwCount == nullptr || ppszConditionNames == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::QueryConditionNames"));
  }
  *pdwCount = 0;
  // The views point into the category's own storage; PutStrings copies them into task memory
  // before the method returns.
  std::vector<WStringView> names(category->conditions.begin(), category->conditions.end());
  return trace.Result(PutStrings(names, pdwCount, ppszConditionNames));
}

HRESULT COPCEventServer::QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                                LPWSTR** ppszSubConditionNames) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, QuerySubConditionNames);
  if (ppszSubConditionNames != nullptr) *ppszSubConditionNames = nullptr;
  // A null condition name is treated like an unknown one and yields E_INVALIDARG.
  const COPCEventCondition* condition =
      szConditionName != nullptr ? FindEventCondition(WideView(szConditionName)) : nullptr;
  if (condition == nullptr) {
    ZV_TRACE(1, "IOPCEventServer::QuerySubConditionNames: unknown szConditionName");
    return trace.Result(E_INVALIDARG);
  }
  if (pdwCount == nullptr || ppszSubConditionNames == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::QuerySubConditionNames"));
  }
  *pdwCount = 0;
  std::vector<WStringView> names(condition->subConditions.begin(),
                                 condition->subConditions.end());
  return trace.Result(PutStrings(names, pdwCount, ppszSubConditionNames));
}

HRESULT COPCEventServer::QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                               LPWSTR** ppszConditionNames) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, QuerySourceConditions);
  if (ppszConditionNames != nullptr) *ppszConditionNames = nullptr;
  if (szSource == nullptr || pdwCount == nullptr || ppszConditionNames == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::QuerySourceConditions"));
  }
  *pdwCount = 0;
  // The source is known only through its alarm items: a source with no items is reported as
  // unknown with E_INVALIDARG.
  const std::vector<COPCAlarmItemPtr> items = m_Engine->ItemsOfSource(WideView(szSource));
  if (items.empty()) {
    ZV_TRACE(1, "IOPCEventServer::QuerySourceConditions: unknown szSource");
    return trace.Result(E_INVALIDARG);
  }
  std::vector<WString> names;
  // One name is added per alarm item, so two items of the source with the same condition name list
  // that name twice.
  for (const COPCAlarmItemPtr& item : items) names.push_back(item->ConditionName());
  return trace.Result(PutStrings(names, pdwCount, ppszConditionNames));
}

HRESULT COPCEventServer::QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                              DWORD** ppdwAttrIDs, LPWSTR** ppszAttrDescs,
                                              VARTYPE** ppvtAttrTypes) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, QueryEventAttributes);
  if (ppdwAttrIDs != nullptr) *ppdwAttrIDs = nullptr;
  if (ppszAttrDescs != nullptr) *ppszAttrDescs = nullptr;
  if (ppvtAttrTypes != nullptr) *ppvtAttrTypes = nullptr;
  const COPCEventCategory* category = FindEventCategory(dwEventCategory);
  if (category == nullptr) {
    ZV_TRACE(1, "IOPCEventServer::QueryEventAttributes: unknown dwEventCategory");
    return trace.Result(E_INVALIDARG);
  }
  if (pdwCount == nullptr || ppdwAttrIDs == nullptr || ppszAttrDescs == nullptr ||
      ppvtAttrTypes == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::QueryEventAttributes"));
  }
  *pdwCount = 0;
  const auto& attributes = category->attributes;
  // A category without attributes returns S_OK with count 0 and all three arrays null.
  if (attributes.empty()) return trace.Result(S_OK);
  std::vector<WStringView> names;
  for (const COPCEventAttribute& a : attributes) names.push_back(a.name);
  // The three arrays follow the order of category->attributes, so entry i of the IDs, descriptions
  // and types describes the same attribute.
  DWORD* ids = TaskMemArray<DWORD>(attributes.size());
  VARTYPE* types = TaskMemArray<VARTYPE>(attributes.size());
  LPWSTR* texts = TaskMemStrings(names);
  if (ids == nullptr || types == nullptr || texts == nullptr) {
    CoTaskMemFree(ids);
    CoTaskMemFree(types);
    FreeTaskMemStrings(texts, names.size());
    return trace.Result(E_OUTOFMEMORY);
  }
  for (size_t i = 0; i < attributes.size(); ++i) {
    ids[i] = attributes[i].id;
    types[i] = attributes[i].type;
  }
  *pdwCount = static_cast<DWORD>(attributes.size());
  *ppdwAttrIDs = ids;
  *ppszAttrDescs = texts;
  *ppvtAttrTypes = types;
  return trace.Result(S_OK);
}

HRESULT COPCEventServer::TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory,
                                            LPWSTR szConditionName, LPWSTR szSubconditionName,
                                            DWORD dwCount, DWORD* pdwAssocAttrIDs,
                                            LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                                            CLSID** ppCLSIDs) {
  // The condition and subcondition names do not affect the result; the item IDs depend only on the
  // source and the count.
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, TranslateToItemIDs);
  (void)szConditionName;
  (void)szSubconditionName;
  if (ppszAttrItemIDs != nullptr) *ppszAttrItemIDs = nullptr;
  if (ppszNodeNames != nullptr) *ppszNodeNames = nullptr;
  if (ppCLSIDs != nullptr) *ppCLSIDs = nullptr;
  // Here the pointer checks run before the category lookup, unlike the other query methods, and
  // pdwAssocAttrIDs may be null only when dwCount is 0.
  if (szSource == nullptr || (dwCount != 0 && pdwAssocAttrIDs == nullptr) ||
      ppszAttrItemIDs == nullptr || ppszNodeNames == nullptr || ppCLSIDs == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::TranslateToItemIDs"));
  }
  const COPCEventCategory* category = FindEventCategory(dwEventCategory);
  if (category == nullptr) {
    ZV_TRACE(1, "IOPCEventServer::TranslateToItemIDs: unknown dwEventCategory");
    return trace.Result(E_INVALIDARG);
  }
  // A zero count succeeds with all three outputs left null.
  if (dwCount == 0) return trace.Result(S_OK);
  // Every attribute of an alarm is its data item's: the source's item ID on this server.
  const std::vector<WString> itemIDs(dwCount, WString(WideView(szSource)));
  // Node names are empty strings, one per attribute, meaning the items live on this server.
  const std::vector<WString> nodes(dwCount);
  LPWSTR* ids = TaskMemStrings(itemIDs);
  LPWSTR* nodeNames = TaskMemStrings(nodes);
  CLSID* classes = TaskMemArray<CLSID>(dwCount);
  if (ids == nullptr || nodeNames == nullptr || classes == nullptr) {
    // Any partial allocation is undone with the full count so the caller never receives part of
    // the three arrays.
    FreeTaskMemStrings(ids, dwCount);
    FreeTaskMemStrings(nodeNames, dwCount);
    CoTaskMemFree(classes);
    return trace.Result(E_OUTOFMEMORY);
  }
  *ppszAttrItemIDs = ids;
  *ppszNodeNames = nodeNames;
  *ppCLSIDs = classes;
  return trace.Result(S_OK);
}

HRESULT COPCEventServer::GetConditionState(LPWSTR szSource, LPWSTR szConditionName,
                                           DWORD dwNumEventAttrs, DWORD* pdwAttributeIDs,
                                           OPCCONDITIONSTATE** ppConditionState) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, GetConditionState);
  if (ppConditionState != nullptr) *ppConditionState = nullptr;
  if (szSource == nullptr || szConditionName == nullptr ||
      (dwNumEventAttrs != 0 && pdwAttributeIDs == nullptr) || ppConditionState == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::GetConditionState"));
  }
  // The condition is identified by the pair of source and condition name; either one being unknown
  // gives E_INVALIDARG.
  const COPCAlarmItemPtr item =
      m_Engine->FindItem(WideView(szSource), WideView(szConditionName));
  if (!item) {
    ZV_TRACE(1, "IOPCEventServer::GetConditionState: invalid szSource or/and szConditionName");
    return trace.Result(E_INVALIDARG);
  }
  // The state is read once into a snapshot; the subcondition tables are fetched separately below.
  const COPCEventConditionStateData s = item->GetState();
  std::vector<WString> names, messages;
  std::vector<DWORD> severities;
  WString description;
  HRESULT info = S_OK;
  // TryAllocate converts allocation failure inside the vectors into an HRESULT, while `info`
  // carries SubConditionInfo's own result; either failure ends the call before task memory is
  // allocated.
  HRESULT hr = TryAllocate(
      [&] { info = item->SubConditionInfo(&names, &severities, &messages, &description); });
  if (SUCCEEDED(hr)) hr = info;
  if (FAILED(hr)) return trace.Result(hr);
  // A missing category is not an error here: every requested attribute is then reported with
  // E_INVALIDARG.
  const COPCEventCategory* category = FindEventCategory(item->Category());

  auto* state = TaskMemArray<OPCCONDITIONSTATE>(1);
  if (state == nullptr) return trace.Result(E_OUTOFMEMORY);
  state->wState = s.StateBits();
  state->wQuality = s.quality;
  state->ftLastAckTime = s.ackTime;
  state->ftSubCondLastActive = s.subConditionActiveTime;
  state->ftCondLastActive = s.conditionLastActive;
  state->ftCondLastInactive = s.conditionLastInactive;
  state->dwASCSeverity = s.severity;
  state->dwNumSCs = static_cast<DWORD>(names.size());
  state->dwNumEventAttrs = dwNumEventAttrs;
  // Each subcondition gets the same default definition text, which is also used for the active
  // subcondition's definition below.
  std::vector<WString> definitions(names.size(), WString(kDefaultDefinitionText));
  WString activeMessage;
  // The active subcondition's description is the message whose name equals the snapshot's
  // subcondition; if none matches it stays empty, and a later duplicate name overrides an earlier
  // one.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s.subCondition) activeMessage = messages[i];
  }
  // The && chain stops at the first failed string copy, so fields after it are never assigned.
  bool ok = (state->szActiveSubCondition = TaskMemString(s.subCondition)) != nullptr &&
            (state->szASCDefinition = TaskMemString(kDefaultDefinitionText)) != nullptr &&
            (state->szASCDescription = TaskMemString(activeMessage)) != nullptr &&
            (state->szAcknowledgerID = TaskMemString(s.acknowledger)) != nullptr &&
            (state->szComment = TaskMemString(s.comment)) != nullptr;
  // The subcondition arrays are allocated only when there are subconditions; severities are copied
  // in the order of names so entry i of every array matches.
  if (ok && !names.empty()) {
    state->pszSCNames = TaskMemStrings(names);
    state->pszSCDefinitions = TaskMemStrings(definitions);
    state->pszSCDescriptions = TaskMemStrings(messages);
    state->pdwSCSeverities = TaskMemArray<DWORD>(names.size());
    ok = state->pszSCNames != nullptr && state->pszSCDefinitions != nullptr &&
         state->pszSCDescriptions != nullptr && state->pdwSCSeverities != nullptr;
    if (ok) std::copy(severities.begin(), severities.end(), state->pdwSCSeverities);
  }
  // Attribute results follow the caller's ID order: an ID the category does not define gets
  // E_INVALIDARG and an empty variant, while a known ID beyond the snapshot's values gets S_OK and
  // an empty variant; for IDs {7, 99} where only 7 is defined the errors are {S_OK, E_INVALIDARG}.
  if (ok && dwNumEventAttrs != 0) {
    state->pEventAttributes = TaskMemArray<VARIANT>(dwNumEventAttrs);
    state->pErrors = TaskMemArray<HRESULT>(dwNumEventAttrs);
    ok = state->pEventAttributes != nullptr && state->pErrors != nullptr;
    // The loop stops at the first failed ToVariant conversion, which turns the whole call into a
    // failure.
    for (DWORD i = 0; ok && i < dwNumEventAttrs; ++i) {
      VariantInit(&state->pEventAttributes[i]);
      const int index = category != nullptr ? category->AttributeIndex(pdwAttributeIDs[i]) : -1;
      if (index < 0) {
        state->pErrors[i] = E_INVALIDARG;  // not an attribute of the category
        continue;
      }
      state->pErrors[i] = S_OK;
      if (static_cast<size_t>(index) < s.attributes.size()) {
        ok = SUCCEEDED(s.attributes[index].ToVariant(&state->pEventAttributes[i]));
      }
    }
  }
  // Every failure in the copying stage, including a failed variant conversion, is reported as
  // E_OUTOFMEMORY after all allocated parts are released.
  if (!ok) {
    CoTaskMemFree(state->szActiveSubCondition);
    CoTaskMemFree(state->szASCDefinition);
    CoTaskMemFree(state->szASCDescription);
    CoTaskMemFree(state->szAcknowledgerID);
    CoTaskMemFree(state->szComment);
    FreeTaskMemStrings(state->pszSCNames, names.size());
    FreeTaskMemStrings(state->pszSCDefinitions, names.size());
    FreeTaskMemStrings(state->pszSCDescriptions, names.size());
    CoTaskMemFree(state->pdwSCSeverities);
    if (state->pEventAttributes != nullptr) {
      for (DWORD i = 0; i < dwNumEventAttrs; ++i) (void)VariantClear(&state->pEventAttributes[i]);
    }
    CoTaskMemFree(state->pEventAttributes);
    CoTaskMemFree(state->pErrors);
    CoTaskMemFree(state);
    return trace.Result(E_OUTOFMEMORY);
  }
  *ppConditionState = state;
  return trace.Result(S_OK);
}

// Produces one item list per name at the same index; a null name leaves its list empty, which
// callers treat as an unknown name, and allocation failure becomes an HRESULT through TryAllocate.
HRESULT COPCEventServer::ItemsOf(bool areas, DWORD count, LPWSTR* names,
                                 std::vector<std::vector<COPCAlarmItemPtr>>* items) {
  return TryAllocate([&] {
    items->resize(count);
    for (DWORD i = 0; i < count; ++i) {
      if (names[i] == nullptr) continue;
      const WStringView name = WideView(names[i]);
      (*items)[i] = areas ? m_Engine->ItemsOfArea(name) : m_Engine->ItemsOfSource(name);
    }
  });
}

// With `errors` null the call is all-or-nothing: one unknown name rejects it before any item
// changes. With `errors` set, known names are applied and unknown ones get E_INVALIDARG; for
// {"A1", "bogus"} A1 changes, errors are {S_OK, E_INVALIDARG} and the result is S_FALSE.
HRESULT COPCEventServer::ChangeEnable(bool areas, BOOL enable, DWORD count, LPWSTR* names,
                                      HRESULT** errors) {
  std::vector<std::vector<COPCAlarmItemPtr>> items;
  HRESULT hr = ItemsOf(areas, count, names, &items);
  if (FAILED(hr)) return hr;
  HRESULT* outErrors = nullptr;
  if (errors != nullptr) {
    outErrors = TaskMemArray<HRESULT>(count);
    if (outErrors == nullptr) return E_OUTOFMEMORY;
  } else if (std::any_of(items.begin(), items.end(), [](const auto& list) { return list.empty(); })) {
    return E_INVALIDARG;  // the whole call is refused for an unknown name
  }
  HRESULT result = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    // The per-name result depends only on whether the name resolved to items, not on the value
    // SetEnabled returns.
    const HRESULT itemResult = items[i].empty() ? E_INVALIDARG : S_OK;
    if (!items[i].empty()) (void)m_Engine->SetEnabled(items[i], enable);
    if (outErrors != nullptr) outErrors[i] = itemResult;
    if (FAILED(itemResult)) result = S_FALSE;
  }
  // The error array is handed out only after the loop, so on the early returns above the caller's
  // pointer is left as the caller set it.
  if (errors != nullptr) *errors = outErrors;
  return result;
}

// Expands to a whole method body: a zero count is rejected first, then a null name array, and
// ChangeEnable is called without an error array so it runs in all-or-nothing mode.
#define ZV_ENABLE_CALL(method, areas, enable, count, names)                                    \
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, method);                                         \
  if (count == 0) {                                                                             \
    ZV_TRACE(1, "IOPCEventServer::" #method ": unexpected " #count " argument");               \
    return trace.Result(E_INVALIDARG);                                                          \
  }                                                                                             \
  if (names == nullptr) return trace.Result(NullArgument("IOPCEventServer::" #method));        \
  return trace.Result(ChangeEnable(areas, enable, count, names, nullptr))

// Area and source variants differ only in the flag passed to ItemsOf; TRUE or FALSE picks enabling
// or disabling.
HRESULT COPCEventServer::EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) {
  ZV_ENABLE_CALL(EnableConditionByArea, true, TRUE, dwNumAreas, pszAreas);
}
HRESULT COPCEventServer::EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) {
  ZV_ENABLE_CALL(EnableConditionBySource, false, TRUE, dwNumSources, pszSources);
}
HRESULT COPCEventServer::DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) {
  ZV_ENABLE_CALL(DisableConditionByArea, true, FALSE, dwNumAreas, pszAreas);
}
HRESULT COPCEventServer::DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) {
  ZV_ENABLE_CALL(DisableConditionBySource, false, FALSE, dwNumSources, pszSources);
}

// Like the macro above but for the version-2 methods: the error array is cleared first and is
// required, so ChangeEnable reports per-name results.
#define ZV_ENABLE2_CALL(method, areas, enable, count, names, errors)                           \
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer2, method);                                        \
  if (errors != nullptr) *errors = nullptr;                                                     \
  if (count == 0) {                                                                             \
    ZV_TRACE(1, "IOPCEventServer2::" #method ": unexpected " #count " argument");              \
    return trace.Result(E_INVALIDARG);                                                          \
  }                                                                                             \
  if (names == nullptr || errors == nullptr) {                                                  \
    return trace.Result(NullArgument("IOPCEventServer2::" #method));                            \
  }                                                                                             \
  return trace.Result(ChangeEnable(areas, enable, count, names, errors))

HRESULT COPCEventServer::EnableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas,
                                                HRESULT** ppErrors) {
  ZV_ENABLE2_CALL(EnableConditionByArea2, true, TRUE, dwNumAreas, pszAreas, ppErrors);
}
HRESULT COPCEventServer::EnableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                                  HRESULT** ppErrors) {
  ZV_ENABLE2_CALL(EnableConditionBySource2, false, TRUE, dwNumSources, pszSources, ppErrors);
}
HRESULT COPCEventServer::DisableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas,
                                                 HRESULT** ppErrors) {
  ZV_ENABLE2_CALL(DisableConditionByArea2, true, FALSE, dwNumAreas, pszAreas, ppErrors);
}
HRESULT COPCEventServer::DisableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                                   HRESULT** ppErrors) {
  ZV_ENABLE2_CALL(DisableConditionBySource2, false, FALSE, dwNumSources, pszSources, ppErrors);
}

// All three output arrays are allocated before any name is examined, so the caller receives either
// all of them or none.
HRESULT COPCEventServer::GetEnableState(bool areas, DWORD count, LPWSTR* names, BOOL** enabled,
                                        BOOL** effectivelyEnabled, HRESULT** errors) {
  std::vector<std::vector<COPCAlarmItemPtr>> items;
  HRESULT hr = ItemsOf(areas, count, names, &items);
  if (FAILED(hr)) return hr;
  BOOL* outEnabled = TaskMemArray<BOOL>(count);
  BOOL* outEffective = TaskMemArray<BOOL>(count);
  HRESULT* outErrors = TaskMemArray<HRESULT>(count);
  if (outEnabled == nullptr || outEffective == nullptr || outErrors == nullptr) {
    CoTaskMemFree(outEnabled);
    CoTaskMemFree(outEffective);
    CoTaskMemFree(outErrors);
    return E_OUTOFMEMORY;
  }
  HRESULT result = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    // An unknown name gets E_INVALIDARG and turns the overall result into S_FALSE, while the other
    // names are still evaluated.
    if (items[i].empty()) {
      outErrors[i] = E_INVALIDARG;
      result = S_FALSE;
      continue;
    }
    // An area or source is enabled when every condition below it is.
    const bool all = std::all_of(items[i].begin(), items[i].end(),
                                 [](const COPCAlarmItemPtr& item) { return item->GetState().enabled; });
    outEnabled[i] = all ? TRUE : FALSE;
    // The effective state is the same as the enabled state; no enclosing area is consulted, so an
    // area whose items are {enabled, disabled} reports FALSE for both.
    outEffective[i] = outEnabled[i];
    outErrors[i] = S_OK;
  }
  *enabled = outEnabled;
  *effectivelyEnabled = outEffective;
  *errors = outErrors;
  return result;
}

// Outputs are cleared first, then a zero count and any null pointer are rejected before
// GetEnableState resolves the names as areas.
HRESULT COPCEventServer::GetEnableStateByArea(DWORD dwNumAreas, LPWSTR* pszAreas,
                                              BOOL** pbEnabled, BOOL** pbEffectivelyEnabled,
                                              HRESULT** ppErrors) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer2, GetEnableStateByArea);
  if (pbEnabled != nullptr) *pbEnabled = nullptr;
  if (pbEffectivelyEnabled != nullptr) *pbEffectivelyEnabled = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (dwNumAreas == 0) {
    ZV_TRACE(1, "IOPCEventServer2::GetEnableStateByArea: unexpected dwNumAreas argument");
    return trace.Result(E_INVALIDARG);
  }
  if (pszAreas == nullptr || pbEnabled == nullptr || pbEffectivelyEnabled == nullptr ||
      ppErrors == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer2::GetEnableStateByArea"));
  }
  return trace.Result(
      GetEnableState(true, dwNumAreas, pszAreas, pbEnabled, pbEffectivelyEnabled, ppErrors));
}

// Same checks as the area variant; GetEnableState then resolves the names as sources.
HRESULT COPCEventServer::GetEnableStateBySource(DWORD dwNumSources, LPWSTR* pszSources,
                                                BOOL** pbEnabled, BOOL** pbEffectivelyEnabled,
                                                HRESULT** ppErrors) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer2, GetEnableStateBySource);
  if (pbEnabled != nullptr) *pbEnabled = nullptr;
  if (pbEffectivelyEnabled != nullptr) *pbEffectivelyEnabled = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (dwNumSources == 0) {
    ZV_TRACE(1, "IOPCEventServer2::GetEnableStateBySource: unexpected dwNumSources argument");
    return trace.Result(E_INVALIDARG);
  }
  if (pszSources == nullptr || pbEnabled == nullptr || pbEffectivelyEnabled == nullptr ||
      ppErrors == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer2::GetEnableStateBySource"));
  }
  return trace.Result(
      GetEnableState(false, dwNumSources, pszSources, pbEnabled, pbEffectivelyEnabled, ppErrors));
}

HRESULT COPCEventServer::AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                                      LPWSTR* pszSource, LPWSTR* pszConditionName,
                                      FILETIME* pftActiveTime, DWORD* pdwCookie,
                                      HRESULT** ppErrors) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, AckCondition);
  if (ppErrors != nullptr) *ppErrors = nullptr;
  // A zero count and a null acknowledger each fail with E_INVALIDARG and their own trace message,
  // before the array arguments are checked.
  if (dwCount == 0) {
    ZV_TRACE(1, "IOPCEventServer::AckCondition: unexpected dwCount argument");
    return trace.Result(E_INVALIDARG);
  }
  if (szAcknowledgerID == nullptr) {
    ZV_TRACE(1, "IOPCEventServer::AckCondition: unexpected szAcknowledgerID argument");
    return trace.Result(E_INVALIDARG);
  }
  if (pszSource == nullptr || pszConditionName == nullptr || pftActiveTime == nullptr ||
      pdwCookie == nullptr || ppErrors == nullptr) {
    return trace.Result(NullArgument("IOPCEventServer::AckCondition"));
  }
  HRESULT* errors = TaskMemArray<HRESULT>(dwCount);
  if (errors == nullptr) return trace.Result(E_OUTOFMEMORY);
  // One timestamp is taken for the whole call, so every condition acknowledged here records the
  // same acknowledgement time.
  FILETIME now{};
  (void)CoFileTimeNow(&now);
  const WStringView acknowledger = WideView(szAcknowledgerID);
  // A null comment becomes an empty view rather than an error.
  const WStringView comment = szComment != nullptr ? WideView(szComment) : WStringView();
  HRESULT result = S_OK;
  for (DWORD i = 0; i < dwCount; ++i) {
    COPCAlarmItemPtr item;
    // Entry i is looked up only when both its source and condition name are non-null; otherwise it
    // gets E_INVALIDARG.
    if (pszSource[i] != nullptr && pszConditionName[i] != nullptr) {
      item = m_Engine->FindItem(WideView(pszSource[i]), WideView(pszConditionName[i]));
    }
    if (!item) {
      errors[i] = E_INVALIDARG;
    } else {
      OPCTKEventRecord event;
      // Acknowledge fills the event record; only an exact S_OK is published, and any other code,
      // success or not, marks that entry and makes the overall result S_FALSE.
      errors[i] = item->Acknowledge(acknowledger, comment, pftActiveTime[i], now, &event);
      if (errors[i] == S_OK) (void)m_Engine->Publish(event);
    }
    if (errors[i] != S_OK) result = S_FALSE;
  }
  *ppErrors = errors;
  return trace.Result(result);
}

HRESULT COPCEventServer::CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) {
  ZV_EVENT_SERVER_CALL(trace, IOPCEventServer, CreateAreaBrowser);
  if (ppUnk == nullptr) return trace.Result(NullArgument("IOPCEventServer::CreateAreaBrowser"));
  *ppUnk = nullptr;
  // Each call creates a separate browser holding the server's IUnknown and the engine, with its
  // own position starting empty, that is, at the root.
  ComPtr<COPCEventAreaBrowser> browser;
  HRESULT hr = CreateComObject(&browser, GetUnknown(), m_Engine);
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(browser->QueryInterface(riid, reinterpret_cast<void**>(ppUnk)));
}

HRESULT COPCEventServer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  ZV_EVENT_SERVER_CALL(trace, IConnectionPointContainer, EnumConnectionPoints);
  if (ppEnum == nullptr) return trace.Result(E_POINTER);
  *ppEnum = nullptr;
  std::vector<ComPtr<IConnectionPoint>> points;
  // The enumerator lists a single connection point, the shutdown point; TryAllocate turns a failed
  // vector allocation into an HRESULT.
  HRESULT hr = TryAllocate([&] { points.emplace_back(&m_Shutdown); });
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(MakeEnumerator<COPCEnumConnectionPoints>(std::move(points), ppEnum));
}

HRESULT COPCEventServer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  ZV_EVENT_SERVER_CALL(trace, IConnectionPointContainer, FindConnectionPoint);
  if (ppCP == nullptr) return trace.Result(E_POINTER);
  *ppCP = nullptr;
  // Only the shutdown interface has a connection point; any other IID yields
  // CONNECT_E_NOCONNECTION.
  if (riid != IID_IOPCShutdown) return trace.Result(CONNECT_E_NOCONNECTION);
  // The reference is added before the raw pointer is handed out because the caller releases it
  // when done.
  m_Shutdown.AddRef();
  *ppCP = &m_Shutdown;
  return trace.Result(S_OK);
}

// --- COPCEventAreaBrowser ---

COPCEventAreaBrowser::COPCEventAreaBrowser(IUnknown* server, COPCEventEngine* engine)
    : m_Server(server), m_Engine(engine) {}

// Returns a copy taken under the read lock, so callers work on a snapshot even if another thread
// changes the position.
WString COPCEventAreaBrowser::Position() {
  CReadLock lock(m_Lock);
  return m_Position;
}

// Joins the current position and a name with a dot: position "Plant.Line1" and name "Tank" give
// "Plant.Line1.Tank", and an empty position gives just "Tank".
WString COPCEventAreaBrowser::Qualified(WStringView name) {
  WString position = Position();
  if (position.empty()) return WString(name);
  return position + u"." + WString(name);
}

// The new position is computed first and stored under the write lock only when the requested move
// is valid; a rejected move leaves the position unchanged.
HRESULT COPCEventAreaBrowser::ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection,
                                                   LPCWSTR szString) {
  ZV_OPC_CALL(trace, "OPCEventAreaBrowser", IOPCEventAreaBrowser, ChangeBrowsePosition);
  WString next;
  switch (dwBrowseDirection) {
    // Moving up at the root fails with E_FAIL; otherwise the last dotted segment is dropped, so
    // "Plant.Line1" becomes "Plant" and "Plant" becomes the root.
    case OPCAE_BROWSE_UP: {
      const WString position = Position();
      if (position.empty()) return trace.Result(E_FAIL);
      const size_t dot = position.rfind(u'.');
      next = dot == WString::npos ? WString() : position.substr(0, dot);
      break;
    }
    case OPCAE_BROWSE_DOWN:
      // Moving down needs a non-empty name, and the name joined to the position must be a known
      // area.
      if (szString == nullptr || *szString == 0) return trace.Result(E_INVALIDARG);
      next = Qualified(WideView(szString));
      if (!m_Engine->IsArea(next)) return trace.Result(E_INVALIDARG);
      break;
    case OPCAE_BROWSE_TO:
      // Browsing to a null or empty string returns to the root; any other value must be a fully
      // qualified known area.
      next = szString != nullptr ? WString(WideView(szString)) : WString();
      if (!next.empty() && !m_Engine->IsArea(next)) return trace.Result(E_INVALIDARG);
      break;
    default:
      ZV_TRACE(1, "IOPCEventAreaBrowser::ChangeBrowsePosition: invalid dwBrowseDirection");
      return trace.Result(E_INVALIDARG);
  }
  CWriteLock lock(m_Lock);
  m_Position = std::move(next);
  return trace.Result(S_OK);
}

HRESULT COPCEventAreaBrowser::BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType,
                                             LPCWSTR szFilterCriteria,
                                             LPENUMSTRING* ppIEnumString) {
  ZV_OPC_CALL(trace, "OPCEventAreaBrowser", IOPCEventAreaBrowser, BrowseOPCAreas);
  if (ppIEnumString == nullptr) {
    return trace.Result(NullArgument("IOPCEventAreaBrowser::BrowseOPCAreas"));
  }
  *ppIEnumString = nullptr;
  // Only area and source browsing are accepted; any other filter type gives E_INVALIDARG before
  // the engine is read.
  if (dwBrowseFilterType != OPC_AREA && dwBrowseFilterType != OPC_SOURCE) {
    ZV_TRACE(1, "IOPCEventAreaBrowser::BrowseOPCAreas: invalid dwBrowseFilterType");
    return trace.Result(E_INVALIDARG);
  }
  const WStringView filter = szFilterCriteria != nullptr ? WideView(szFilterCriteria) : WStringView();
  const WString position = Position();
  // The names one level below the position: of areas, or of sources directly in it.
  std::set<WString> names;
  // Maps a full ID to its name relative to the position, or to empty when the ID lies outside it;
  // at position "Plant", "Plant.Line1.Cell" becomes "Line1.Cell" and is dropped below for
  // containing a dot, while "Plant.Line1" becomes "Line1".
  auto child = [&](const WString& id) -> WString {
    if (!position.empty() && !COPCEventEngine::SourceInArea(id, position)) return {};
    return position.empty() ? id : id.substr(position.size() + 1);
  };
  HRESULT hr = TryAllocate([&] {
    if (dwBrowseFilterType == OPC_AREA) {
      for (const WString& area : m_Engine->Areas()) {
        const WString name = child(area);
        if (!name.empty() && name.find(u'.') == WString::npos) names.insert(name);
      }
    } else {
      // Sources are found through the alarm items, and the set collapses the many items of one
      // source into a single sorted name.
      for (const COPCAlarmItemPtr& item : m_Engine->Items()) {
        const WString name = child(item->Source());
        if (!name.empty() && name.find(u'.') == WString::npos) names.insert(name);
      }
    }
  });
  if (FAILED(hr)) return trace.Result(hr);
  std::vector<WString> listed;
  for (const WString& name : names) {
    // A failed match means the filter itself is unusable and fails the whole call; S_OK keeps the
    // name and any other success code skips it.
    const HRESULT match = MatchNamePattern(name, filter);
    if (FAILED(match)) return trace.Result(E_INVALIDARG);
    if (match == S_OK) listed.push_back(name);
  }
  // An empty result still returns an enumerator, but with S_FALSE instead of S_OK.
  const bool empty = listed.empty();
  hr = MakeEnumerator<COPCEnumString>(std::move(listed), ppIEnumString);
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(empty ? S_FALSE : S_OK);
}

HRESULT COPCEventAreaBrowser::GetQualifiedAreaName(LPCWSTR szAreaName,
                                                   LPWSTR* pszQualifiedAreaName) {
  ZV_OPC_CALL(trace, "OPCEventAreaBrowser", IOPCEventAreaBrowser, GetQualifiedAreaName);
  if (pszQualifiedAreaName == nullptr || szAreaName == nullptr) {
    return trace.Result(NullArgument("IOPCEventAreaBrowser::GetQualifiedAreaName"));
  }
  *pszQualifiedAreaName = nullptr;
  // The name is taken relative to the current position and must be a known area once qualified;
  // otherwise E_INVALIDARG.
  const WString name = Qualified(WideView(szAreaName));
  if (!m_Engine->IsArea(name)) return trace.Result(E_INVALIDARG);
  *pszQualifiedAreaName = TaskMemString(name);
  return trace.Result(*pszQualifiedAreaName != nullptr ? S_OK : E_OUTOFMEMORY);
}

HRESULT COPCEventAreaBrowser::GetQualifiedSourceName(LPCWSTR szSourceName,
                                                     LPWSTR* pszQualifiedSourceName) {
  ZV_OPC_CALL(trace, "OPCEventAreaBrowser", IOPCEventAreaBrowser, GetQualifiedSourceName);
  if (pszQualifiedSourceName == nullptr || szSourceName == nullptr) {
    return trace.Result(NullArgument("IOPCEventAreaBrowser::GetQualifiedSourceName"));
  }
  *pszQualifiedSourceName = nullptr;
  // A qualified source name counts as valid only when at least one alarm item belongs to that
  // source.
  const WString name = Qualified(WideView(szSourceName));
  if (m_Engine->ItemsOfSource(name).empty()) return trace.Result(E_INVALIDARG);
  *pszQualifiedSourceName = TaskMemString(name);
  return trace.Result(*pszQualifiedSourceName != nullptr ? S_OK : E_OUTOFMEMORY);
}
